/*
 * Runs a pre-shared-key MIKEY exchange from either side and derives traffic keys from it. An
 * initiator sets the key, adds senders, creates its message and then authenticates the answer. A
 * responder sets the key, authenticates the offer and then creates its answer. Both sides keep
 * their progress in CMikeyImpl, where the key agreement object ka carries keys, sessions and
 * received messages from one step to the next. Each offer created or received starts with a new
 * ka, so results of an earlier exchange do not carry over.
 */
#include "streamsvr/protocol/mikey/Mikey.h"

#include <cstring>
#include <set>
#include <vector>

#include "base/Infra3/Print.h"
#include "base/Infra3/SimpleMutex.h"
#include "base/Utils/Base64.h"
#include "streamsvr/protocol/mikey/MikeyReplayCache.h"
#include "streamsvr/protocol/mikey/keyagreement/KeyAgreementPSK.h"
#include "streamsvr/protocol/mikey/message/MikeyMessage.h"
#include "streamsvr/protocol/mikey/payload/MikeyPayloadT.h"

// Every facade line is an error line whose text names the source place.
#define MIKEY_LOG(format, ...)                                                                                         \
    ::Orvik::Infra::printLog(                                                                                          \
        ::Orvik::Infra::printLevelError, "Unknown", __FILE__, __FUNCTION__, __LINE__, "", format, ##__VA_ARGS__)

namespace Orvik {
namespace StreamSvr {

namespace {

const int32_t exchangeTypePsk = 0;
const int32_t exchangeTypeNone = 3;
// Includes the terminating zero, so a key has at most 1023 bytes.
const int pskCapacity = 1024;
const int tgkLength = 192;
const int tekLength = 16;
// The decoded message and the decoder's zero byte.
const size_t decodeCapacity = 2048;

} // namespace

// The state behind CMikey. Its methods do not lock: the public methods that call them already hold
// mutex.
class CMikeyImpl {
public:
    int createKeyAgreement();
    void addSenderToKa();
    std::unique_ptr<CMikeyMessage> decode(const char* text);
    int encode(CMikeyMessage& message, char* output, int32_t* capacity);

    std::unique_ptr<CKeyAgreement> ka;
    int32_t state = CMikey::stateNone;
    int32_t exchangeType = exchangeTypeNone;
    char psk[pskCapacity] = {};
    // Sorted and free of duplicates, so sessions are numbered by ascending SSRC and not in the
    // order of the addSender calls.
    std::set<uint32_t> senders;
    std::shared_ptr<CMikeyReplayCache> replayCache = CMikeyReplayCache::processCache();
    Infra::CSimpleMutex mutex;
};

// Replaces ka with a fresh one. An unknown type returns before the old ka is dropped. An empty key
// returns after that, so the later steps find no ka and refuse.
int CMikeyImpl::createKeyAgreement()
{
    if (exchangeType != exchangeTypePsk) {
        MIKEY_LOG("%s:%d UNKOWN ExchageKeyType\n", __FILE__, __LINE__);
        return -1;
    }
    ka.reset();
    // Every key derived from an empty key is the same.
    if (psk[0] == '\0') {
        MIKEY_LOG("%s:%d empty pre-shared key\n", __FILE__, __LINE__);
        return -1;
    }
    ka.reset(new CKeyAgreementPSK(reinterpret_cast<const uint8_t*>(psk), static_cast<int>(strlen(psk))));
    ka->generateTgk(tgkLength);
    // An initiator's offer has to list its sessions, so they are added now. A responder adds its
    // own in responderCreateMessage, once the offer has been taken.
    if (state == CMikey::stateInitiator) {
        addSenderToKa();
    }
    return 0;
}

// The k-th sender has crypto sessions 2k-1 (its SSRC) and 2k (SSRC 0).
void CMikeyImpl::addSenderToKa()
{
    if (!ka) {
        MIKEY_LOG("addSenderToKa failed, ka is null \n");
        return;
    }
    // With the SSRCs 50 and 20 added, 20 is first and has sessions 1 and 2, and 50 has 3 and 4.
    // The initiator creates these sessions. The responder creates none and writes its SSRCs into
    // the second of each pair, here 2 and 4.
    ka->setCsIdMapType(0);
    int k = 1;
    for (uint32_t ssrc : senders) {
        if (state == CMikey::stateInitiator) {
            uint8_t policy = ka->addDefaultSrtpPolicy(MIKEY_PROTO_SRTP);
            ka->addCryptoSession(ssrc, 0, policy);
            ka->addCryptoSession(0, 0, policy);
        } else {
            ka->setSsrc(ssrc, static_cast<uint8_t>(2 * k));
            ka->setRoc(0, static_cast<uint8_t>(2 * k));
        }
        ++k;
    }
}

std::unique_ptr<CMikeyMessage> CMikeyImpl::decode(const char* text)
{
    // decodeBase64 is not told the size of the buffer, so the bound must be checked before the
    // call.
    if (Utils::base64DecodedSize(text) > decodeCapacity) {
        MIKEY_LOG("%s:%d MikeyMessage longer than %zu bytes\n", __FILE__, __LINE__, decodeCapacity - 1);
        return nullptr;
    }
    std::vector<uint8_t> bytes(decodeCapacity);
    int32_t length = Utils::decodeBase64(bytes.data(), text);
    return CMikeyMessage::parseMessage(bytes.data(), length);
}

// capacity is the room in output on entry and is overwritten only on success. The needed size is
// compared first, so a short buffer is left unwritten.
int CMikeyImpl::encode(CMikeyMessage& message, char* output, int32_t* capacity)
{
    int length = message.length();
    if (length == 0 || capacity == nullptr || output == nullptr
        || Utils::base64EncodedSize(static_cast<size_t>(length)) > static_cast<size_t>(*capacity)) {
        return -1;
    }
    *capacity = Utils::encodeBase64(output, message.rawMessageData(), length);
    return 0;
}

CMikey::CMikey()
    : m_impl(new CMikeyImpl())
{
}

CMikey::~CMikey() = default;

// Takes no lock, so it must not run beside an exchange call. The type is stored before the checks:
// after a refused type, createKeyAgreement fails as well until a valid configuration is set. A
// refused key leaves the previous one in place.
int CMikey::setMikeyConfig(int32_t type, const char* key, int32_t length)
{
    m_impl->exchangeType = type;
    if (key == nullptr || length < 0) {
        MIKEY_LOG("%s:%d SetMikeyConfig fail.\n", __FILE__, __LINE__);
        return -1;
    }
    if (type != exchangeTypePsk) {
        MIKEY_LOG("%s:%d Unsupport Key Exchange Type\n", __FILE__, __LINE__);
        return -1;
    }
    if (length >= pskCapacity) {
        MIKEY_LOG("%s:%d SetMikeyConfig fail.\n", __FILE__, __LINE__);
        return -1;
    }
    // A length of 0 is accepted here and yields an empty key, which createKeyAgreement then
    // refuses.
    memcpy(m_impl->psk, key, static_cast<size_t>(length));
    m_impl->psk[length] = '\0';
    return 0;
}

int CMikey::addSender(uint32_t ssrc)
{
    Infra::CGuard guard(m_impl->mutex);
    m_impl->senders.insert(ssrc);
    return 0;
}

int CMikey::initiatorCreateMessage(char* output, int32_t* capacity)
{
    Infra::CGuard guard(m_impl->mutex);
    // Must be set before createKeyAgreement, which adds the senders only in this state. It stays
    // set when a later step fails.
    m_impl->state = stateInitiator;
    if (m_impl->senders.empty() || m_impl->exchangeType == exchangeTypeNone || m_impl->createKeyAgreement() != 0) {
        MIKEY_LOG("%s:%d InitiatorCreateMessage Fail.\n", __FILE__, __LINE__);
        return -1;
    }
    // Every call has made a new TGK by now, so only an answer to the latest message can match.
    std::unique_ptr<CMikeyMessage> message = m_impl->ka->createMessage();
    if (!message) {
        MIKEY_LOG("%s,%d initiatormessage is NULL \n", __FILE__, __LINE__);
        return -1;
    }
    if (m_impl->encode(*message, output, capacity) != 0) {
        MIKEY_LOG("%s:%d Mikey Message length error.\n", __FILE__, __LINE__);
        return -1;
    }
    return 0;
}

// Needs the ka left by initiatorCreateMessage. Only the sign of length is tested, and decode reads
// text up to its terminating zero.
bool CMikey::initiatorAuthenticate(const char* text, int32_t length)
{
    Infra::CGuard guard(m_impl->mutex);
    if (text == nullptr || length < 0 || m_impl->exchangeType == exchangeTypeNone || !m_impl->ka) {
        MIKEY_LOG("%s:%d InitiatorAuthenticate Responder's MikeyMessage Error!\n", __FILE__, __LINE__);
        return false;
    }
    std::unique_ptr<CMikeyMessage> message = m_impl->decode(text);
    if (!message) {
        MIKEY_LOG("%s:%d Initiator Parse Responder's MIkeyMessage Fail\n", __FILE__, __LINE__);
        return false;
    }
    // The plain pointer is taken before ownership moves into ka, as message is null afterwards.
    CMikeyMessage* received = message.get();
    m_impl->ka->setResponseData(std::move(message));
    // authenticate reports failure with a true value, so this branch is the refusal.
    if (received->authenticate(m_impl->ka.get())) {
        MIKEY_LOG("%s:%d InitiatorAuthenticate fail.\n", __FILE__, __LINE__);
        return false;
    }
    m_impl->state = stateAuthenticated;
    return true;
}

// The steps build on each other: a new ka from the key, the decoded message handed to it, the MAC
// check, the replay check, and last the taking of the offer. The state becomes authenticated only
// when all of them succeed.
bool CMikey::responderAuthenticate(const char* text, int32_t length)
{
    Infra::CGuard guard(m_impl->mutex);
    m_impl->state = stateResponder;
    if (text == nullptr || length < 0 || m_impl->exchangeType == exchangeTypeNone
        || m_impl->createKeyAgreement() != 0) {
        MIKEY_LOG("%s:%d ResponderAuthenticate  MikeyMessage Error!\n", __FILE__, __LINE__);
        return false;
    }
    std::unique_ptr<CMikeyMessage> message = m_impl->decode(text);
    if (!message) {
        MIKEY_LOG("%s:%d Responder Parse Initiator MIKEYMessage Fail.\n", __FILE__, __LINE__);
        return false;
    }
    CMikeyMessage* received = message.get();
    m_impl->ka->setInitData(std::move(message));
    if (received->authenticate(m_impl->ka.get())) {
        MIKEY_LOG("%s:%d ResponderAuthenticate fail.\n", __FILE__, __LINE__);
        return false;
    }
    // Only an authenticated message enters the cache, so a forger cannot
    // fill it.
    const CMikeyPayloadT* stamp
        = dynamic_cast<const CMikeyPayloadT*>(received->findPayload(MIKEYPAYLOAD_T_PAYLOAD_TYPE));
    // A message without a time stamp payload gives a null stamp and is refused. An admitted offer
    // stays in the cache even if setOffer fails below, so the same bytes are refused the next
    // time.
    if (stamp == nullptr || !m_impl->replayCache->admit(*stamp, received->rawMessageData(), received->length())) {
        MIKEY_LOG(
            "%s:%d ResponderAuthenticate time stamp out of the clock skew or message replayed.\n", __FILE__, __LINE__);
        return false;
    }
    // An offer not taken whole would leave this side's own random TGK, and
    // no TEK would match the initiator's.
    if (!received->setOffer(m_impl->ka.get())) {
        MIKEY_LOG("%s:%d ResponderAuthenticate fail.\n", __FILE__, __LINE__);
        return false;
    }
    m_impl->state = stateAuthenticated;
    return true;
}

// Without a cache the current one stays, so responderAuthenticate can use the pointer unchecked. A
// new cache counts from the next offer on.
int CMikey::setReplayCache(std::shared_ptr<CMikeyReplayCache> cache)
{
    Infra::CGuard guard(m_impl->mutex);
    if (!cache) {
        MIKEY_LOG("%s:%d SetReplayCache fail, no cache.\n", __FILE__, __LINE__);
        return -1;
    }
    m_impl->replayCache = std::move(cache);
    return 0;
}

int CMikey::responderCreateMessage(char* output, int32_t* capacity)
{
    Infra::CGuard guard(m_impl->mutex);
    if (m_impl->exchangeType == exchangeTypeNone || !m_impl->ka) {
        MIKEY_LOG("%s:%d ResponderCreateMessage Fail.\n", __FILE__, __LINE__);
        return -1;
    }
    // responderAuthenticate put the offer here through setInitData, so that call has to come
    // first.
    CMikeyMessage* initData = m_impl->ka->initData();
    if (initData == nullptr) {
        MIKEY_LOG("%s %d Build ResponderMessage Fail .No initData\n", __FILE__, __LINE__);
        return -1;
    }
    // The SSRCs must be in ka before the answer is built from it.
    m_impl->addSenderToKa();
    std::unique_ptr<CMikeyMessage> message = initData->buildResponderMessage(m_impl->ka.get());
    if (!message) {
        MIKEY_LOG("%s %d Build ResponderMessage Fail\n", __FILE__, __LINE__);
        return -1;
    }
    if (m_impl->encode(*message, output, capacity) != 0) {
        MIKEY_LOG("%s:%d ResponderCreateMessage Fali.\n", __FILE__, __LINE__);
        return -1;
    }
    return 0;
}

// length is written but not read, so output must have room for 16 bytes whatever it holds on
// entry. The SSRC selects the crypto session, and the key is derived for that session's id.
int CMikey::generateTEK(uint32_t ssrc, uint8_t* output, int32_t* length)
{
    Infra::CGuard guard(m_impl->mutex);
    if (m_impl->exchangeType == exchangeTypeNone || !m_impl->ka || m_impl->state == stateNone) {
        MIKEY_LOG("%s:%d GenerateTEK Error,exchange_type=%d, ka=%p, state=%d\n", __FILE__, __LINE__,
            m_impl->exchangeType, static_cast<void*>(m_impl->ka.get()), m_impl->state);
        return -1;
    }
    *length = tekLength;
    m_impl->ka->deriveTek(m_impl->ka->csIdOf(ssrc), output, tekLength);
    return 0;
}

// Salts are not supported: the call logs, returns -1 and leaves both outputs untouched.
int CMikey::generateSalt(uint32_t, uint8_t*, int32_t*)
{
    MIKEY_LOG("GenerateSalt unSup\n");
    return -1;
}

int CMikey::getState() const { return m_impl->state; }

// Setting stateNone makes generateTEK refuse until another exchange sets the state, although ka is
// kept. Neither this nor getState takes the lock.
void CMikey::setState(int32_t state) { m_impl->state = state; }

} // namespace StreamSvr
} // namespace Orvik

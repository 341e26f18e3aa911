/*
 * Runs the responder side of a MIKEY exchange and then passes, encrypts or decrypts frames by a
 * mode kept per media. setParameter reads the settings, takes the device's message from the SDP,
 * authenticates it and fills one slot per SETUP reply with a mode and a traffic key. After that
 * inputData turns a frame into a waiting output and getOutput collects it. The slots share one
 * stored interleave header and one waiting frame per direction, so an output has to be collected
 * before the next input of that direction replaces it.
 */
#include "streamapp/mediaadapter/MikeyAdapter.h"

#include <cstring>

#include "streamapp/mediaadapter/MediaAdapterFactory.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamsvr/protocol/SdpParser.h"
#include "streamsvr/util/FrameEncrypt.h"

namespace Orvik {
namespace StreamApp {

using StreamSvr::CMediaFrame;
using StreamSvr::CSdpParser;

namespace {

const char* const logModule = "MikeyAdapter";
// The private interleave header: '$', channel, 32-bit big-endian length.
const size_t privateHeaderSize = 6;
// Longest MIKEY text taken from the SDP or made as the answer.
const int mikeyTextCapacity = 1024;

// Writes the length behind the '$' and channel bytes, most significant byte first: 70000 is stored
// as 00 01 11 70. The header must hold at least six bytes.
void putLength(CMediaFrame& header, size_t length)
{
    uint8_t* at = header.getBuffer() + 2;
    at[0] = static_cast<uint8_t>(length >> 24);
    at[1] = static_cast<uint8_t>(length >> 16);
    at[2] = static_cast<uint8_t>(length >> 8);
    at[3] = static_cast<uint8_t>(length);
}

// Gives an invalid frame when no packet could be had, so callers check valid() before using the
// copy.
CMediaFrame copyOf(const uint8_t* bytes, size_t size)
{
    CMediaFrame copy(size, CMediaFrame::memoryPacket);
    if (copy.valid()) {
        memcpy(copy.getBuffer(), bytes, size);
    }
    return copy;
}

CMediaFrame copyOf(const CMediaFrame& frame)
{
    return copyOf(frame.getBuffer(), frame.size());
}

} // namespace

// Value-initialising the slots sets each mode to 0, which is modeSendPass. Frames therefore go
// through unchanged until setParameter assigns modes, and also when it returns early because the
// settings ask for no encryption.
CMikeyAdapter::CMikeyAdapter()
    : m_slots()
{
}

CMikeyAdapter::~CMikeyAdapter() = default;

int CMikeyAdapter::setParameter(StreamSvr::IMediaAdapterParameter* parameter)
{
    // The cast gives null for a null parameter as well as for another parameter type, so one test
    // covers both.
    auto* info = dynamic_cast<AdapterParameterInfo*>(parameter);
    if (info == nullptr || info->encryptInfo == nullptr || info->rtspInfo == nullptr || info->sdp == nullptr) {
        RTSP_LOG(this, logModule, Error, "invalid parameter\n");
        return -1;
    }
    const EncryptInfo& encrypt = *info->encryptInfo;
    if (encrypt.dataUnvarnished != 0 || encrypt.keyExchangeType == EncryptInfo::keyExchangeNone
        || encrypt.encryptLevel == 0) {
        RTSP_LOG(this, logModule, Info, "data unvarnished(%d) , the key exchange alg(%d) , encrypt level(%d)\n",
            encrypt.dataUnvarnished, encrypt.keyExchangeType, encrypt.encryptLevel);
        return 0;
    }
    // A length beyond the field would have the key read past it.
    if (encrypt.pskLen < 0 || encrypt.pskLen > EncryptInfo::pskCapacity) {
        RTSP_LOG(this, logModule, Error, "psk length(%d) out of range[%d]\n", encrypt.pskLen, EncryptInfo::pskCapacity);
        return -1;
    }
    if (m_mikey.setMikeyConfig(encrypt.keyExchangeType, encrypt.psk, encrypt.pskLen) < 0) {
        RTSP_LOG(this, logModule, Error, "set mikey config failed, key exchange type:%d, psk len:%d\n",
            encrypt.keyExchangeType, encrypt.pskLen);
        return -1;
    }
    CSdpParser sdp;
    if (sdp.parse(info->sdp) < 0) {
        RTSP_LOG(this, logModule, Error, "attach sdp failed,sdp %s \n", info->sdp);
        return -1;
    }
    char message[mikeyTextCapacity + 1];
    // Goes in as the size of the buffer and is then used as the length of the message found.
    int messageLength = sizeof(message);
    if (sdp.getMikeyMessage(message, &messageLength) < 0) {
        RTSP_LOG(this, logModule, Error, "get mikey msg failed\n");
        return -1;
    }
    if (!m_mikey.responderAuthenticate(message, messageLength)) {
        RTSP_LOG(this, logModule, Error, "authenticate responder failed, key exchange type:%d, psk len:%d, mikey msg:%s\n",
            encrypt.keyExchangeType, encrypt.pskLen, message);
        return -2;
    }
    char answer[mikeyTextCapacity + 1];
    int32_t answerLength = sizeof(answer);
    if (m_mikey.responderCreateMessage(answer, &answerLength) < 0) {
        RTSP_LOG(this, logModule, Error,
            "create mikey responder msg failed, key exchange type:%d, psk len:%d, mikey msg:%s\n",
            encrypt.keyExchangeType, encrypt.pskLen, message);
        return -1;
    }
    bool audioEncrypt = strstr(info->sdp, "audio-encrypt") != nullptr;
    // Held for the whole loop, so the frame operations cannot see a slot whose mode is already set
    // while its key is still being made.
    std::lock_guard<std::mutex> guard(m_lock);
    for (const RtspSetupReply& reply : info->rtspInfo->setupReplies) {
        int index = reply.mediaIndex;
        // Replies for media the SDP does not list are skipped: with two media, index 2 is ignored.
        // An index the SDP does list but that is 8 or more fails the whole call instead.
        if (index < 0 || index >= sdp.getMediaTotal()) {
            continue;
        }
        // The slot is the media's own: the server picks the channels (200
        // and up) and UDP client ports are thousands.
        int slot = index;
        if (slot >= slotCount) {
            RTSP_LOG(this, logModule, Error, "media index[%d] out of range[%d]\n", slot, slotCount);
            return -1;
        }
        int type = sdp.getMediaType(index);
        // Anything that is neither video nor send-only audio keeps this mode and is received
        // unchanged, without a key. Send-only audio is the talk direction, encrypted only if
        // "audio-encrypt" occurs somewhere in the SDP.
        int32_t mode = modeReceivePass;
        if (type == CSdpParser::mediaVideo) {
            mode = modeDecrypt;
        } else if (type == CSdpParser::mediaAudio && sdp.getMediaDirection(index) == CSdpParser::directionSendOnly) {
            mode = audioEncrypt ? modeEncryptForced : modeSendPass;
        }
        m_slots[slot].mode = mode;
        if (mode == modeReceivePass) {
            continue;
        }
        RTSP_LOG(this, logModule, Info, "generate tek start,  index:%d, ssrc:0x%x\n", slot, reply.transport.ssrc);
        // Passed in as the room in the slot's key. The key is derived from the SSRC of the SETUP
        // reply, so each media gets its key by its own stream.
        int32_t length = keyLength;
        if (m_mikey.generateTEK(reply.transport.ssrc, m_slots[slot].key, &length) < 0) {
            RTSP_LOG(this, logModule, Error, "generate tek failed,  index:%d, ssrc:0x%x\n", slot, reply.transport.ssrc);
            return -1;
        }
    }
    return 0;
}

int CMikeyAdapter::inputData(int mediaIndex, CMediaFrame& frame)
{
    if (mediaIndex < 0 || mediaIndex >= slotCount) {
        RTSP_LOG(this, logModule, Error, "media index[%d] out of range[%d]\n", mediaIndex, slotCount);
        return -1;
    }
    if (!frame.valid()) {
        RTSP_LOG(this, logModule, Error, "invalid frame, media index[%d]\n", mediaIndex);
        return -1;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // Recognised by its exact size and first byte before the slot's mode is looked at. The header
    // is kept until the body arrives, because its length field must give the size of the processed
    // body, not of the one received.
    if (frame.size() == privateHeaderSize && frame.getBuffer()[0] == '$') {
        // The bytes may lie in a receive buffer that is reused.
        m_header = copyOf(frame);
        return m_header.valid() ? 0 : -1;
    }
    const Slot& slot = m_slots[mediaIndex];
    switch (slot.mode) {
    case modeSendPass:
        m_sendOutput = frame;
        break;
    case modeEncrypt:
    case modeEncryptForced: {
        // A private transformat hands its interleave header on as the
        // frame's prefix; the encrypted body is longer.
        Stream::CMediaFrame carried = frame.getPrefixPacket();
        bool framed = carried.valid() && carried.size() == privateHeaderSize && carried.getBuffer()[0] == '$';
        if (StreamSvr::encryptFrame(frame, m_sendOutput, slot.key, slot.mode == modeEncryptForced) < 0) {
            RTSP_LOG(this, logModule, Error, "encrypt frame failed, media index[%d]\n", mediaIndex);
            return -1;
        }
        // A header carried by the frame itself takes precedence over the stored one. The length is
        // rewritten in a copy, leaving the source header untouched, and only after encryption: if
        // a 160-byte body grows to 176, the field becomes 00 00 00 B0.
        if (framed || m_header.valid()) {
            CMediaFrame prefix = framed ? copyOf(carried.getBuffer(), carried.size()) : copyOf(m_header);
            if (!prefix.valid()) {
                return -1;
            }
            putLength(prefix, m_sendOutput.size());
            m_sendOutput.setPrefixPacket(prefix.getPacket());
        }
        break;
    }
    case modeReceivePass:
        m_receiveOutput = frame;
        break;
    default:
        if (StreamSvr::decryptFrame(frame, m_receiveOutput, slot.key, slot.mode == modeDecryptForced) < 0) {
            RTSP_LOG(this, logModule, Error, "decrypt frame failed, media index[%d]\n", mediaIndex);
            return -1;
        }
        break;
    }
    return 1;
}

int CMikeyAdapter::getOutput(int mediaIndex, CMediaFrame& frame)
{
    if (mediaIndex < 0 || mediaIndex >= slotCount) {
        RTSP_LOG(this, logModule, Error, "media index[%d] out of range[%d]\n", mediaIndex, slotCount);
        return -1;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // Relies on the order of Mode: values from modeReceivePass up are the receiving ones, so a new
    // mode must be added on the right side of it.
    bool receiveSide = m_slots[mediaIndex].mode >= modeReceivePass;
    CMediaFrame& output = receiveSide ? m_receiveOutput : m_sendOutput;
    if (!output.valid()) {
        return -1;
    }
    // A received frame with a stored header takes two calls. For a 1460-byte output the first call
    // gives the header with length 00 00 05 B4 and returns 0, and the second gives the body and
    // returns 1. A header alone yields -1, since the output was tested first.
    if (receiveSide && m_header.valid()) {
        putLength(m_header, output.size());
        frame = m_header;
        m_header = CMediaFrame();
        return 0;
    }
    frame = output;
    // Clearing the output makes a further call return -1 instead of giving the same frame twice.
    output = CMediaFrame();
    return 1;
}

void CMikeyAdapter::destroy()
{
    RTSP_LOG(this, logModule, Info, "destroy mikey adpater ...\n");
    // The factory deletes this object during the call if it is in its map, so no member may be
    // touched afterwards.
    CMediaAdapterFactory::instance()->destoryMediaAdapter(this);
}

} // namespace StreamApp
} // namespace Orvik

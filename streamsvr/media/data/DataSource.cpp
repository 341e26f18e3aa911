/*
 * Picks the factory for a live or playback source and holds what both kinds share: the list of
 * event procedures, the relay of stream events to that list and the choice of a packet converter.
 * A session registers its procedure on the source; the subclass then passes what its stream
 * reports to notifyEvent, which calls the list. Operations that a kind of source may lack have
 * default bodies here, so callers can work through the base pointer and judge by the result.
 */
#include "streamsvr/media/data/DataSource.h"

#include <mutex>

#include "base/Component/ComPtr.h"
#include "base/Component/ComponentFactory.h"
#include "streamsvr/media/data/LiveDataSource.h"
#include "streamsvr/media/data/VodDataSource.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

namespace {

std::mutex creatorLock;
// Indexed by the source type, so the order must follow typeLive = 0 and typeVod = 1. Reads and
// writes hold creatorLock.
CDataSource::Creator creators[2] = { CLiveDataSource::make, CVodDataSource::make };

// The packet types that the component factory's converters are used for; createTransformat needs
// both ends of a conversion in this set.
bool innerType(int type)
{
    return type == transformatVX || type == transformatRtp || type == transformatTsOverRtp || type == transformatRtpVX
        || type == transformatTs;
}

} // namespace

CDataSource* CDataSource::create(int type, const char* id)
{
    // Keeps the index inside the two-element table: typeNone is 2 and would read past its end.
    if (type != typeLive && type != typeVod) {
        STREAMSVR_LOG(nullptr, Error, "invalid data source type:%d.\n", type);
        return nullptr;
    }
    Creator creator;
    {
        // Only the pointer is copied under the lock. The creator runs after the release, so it may
        // itself call create or setCreator without blocking on this non-recursive mutex.
        std::lock_guard<std::mutex> guard(creatorLock);
        creator = creators[type];
    }
    return creator(id);
}

void CDataSource::setCreator(int type, Creator creator)
{
    if (type != typeLive && type != typeVod) {
        return;
    }
    std::lock_guard<std::mutex> guard(creatorLock);
    // The table never holds null, which is why create calls the entry unchecked.
    creators[type] = creator != nullptr ? creator : (type == typeLive ? CLiveDataSource::make : CVodDataSource::make);
}

CDataSource::CDataSource(const char* id)
    : m_source_id(id != nullptr ? id : "")
    , m_event_procs(eventProcCapacity)
{
    STREAMSVR_LOG(this, Debug, "create CDataSource \n");
}

CDataSource::~CDataSource() { STREAMSVR_LOG(this, Debug, "destroy CDataSource \n"); }

int CDataSource::registerEventProc(const EventProc& proc)
{
    int result = m_event_procs.attach(proc, ProcList<EventProc>::modeFirstFree);
    // Registering an equal procedure twice counts as success, so a caller may repeat the call.
    if (result == ProcList<EventProc>::errorExists) {
        STREAMSVR_LOG(this, Info, "this event proc already exist!\n");
        return 0;
    }
    if (result < 0) {
        STREAMSVR_LOG(this, Error, "attach failed.ret:%d\n", result);
        return -1;
    }
    return 0;
}

int CDataSource::unRegisterEventProc(const EventProc& proc)
{
    int result = m_event_procs.detach(proc, true);
    // Here -1 means that the list has no such entry. That is answered with 0, which makes
    // unregistering repeatable; other negative results are real failures.
    if (result == -1) {
        STREAMSVR_LOG(this, Info, "this event proc not found!\n");
        return 0;
    }
    if (result < 0) {
        STREAMSVR_LOG(this, Error, "detach failed.ret:%d\n", result);
        return -1;
    }
    return 0;
}

// The defaults from here on answer -1 for an operation the source does not have. applyTrackParam
// and setPacketAttr answer 0 instead: a source without them has nothing to set up, and the caller
// can go on.
int CDataSource::initLive(const LiveStreamCreateProc&) { return -1; }

int CDataSource::initVod(const VodStreamCreateProc&) { return -1; }

int CDataSource::applyTrackParam(int) { return 0; }

int CDataSource::setPacketAttr(int, int, int, const TransformatCreateProc&, int) { return 0; }

int CDataSource::playByByte(const int64_t*, const int64_t*, float, bool) { return -1; }

int CDataSource::playByTime(const PlayClockTime*, const PlayClockTime*, float, bool) { return -1; }

int CDataSource::playByNpt(int64_t, int64_t, float, bool) { return -1; }

int CDataSource::getPlayPos(int64_t*, int64_t*) { return -1; }

int CDataSource::getPlayTime(PlayClockTime*, PlayClockTime*) { return -1; }

int CDataSource::getPlayNpt(int64_t*, int64_t*, bool) { return -1; }

int CDataSource::pause() { return -1; }

int CDataSource::setMediaAdapter(const std::shared_ptr<IMediaAdapter>&) { return -1; }

int CDataSource::addRef() { return -1; }

int CDataSource::release() { return -1; }

int CDataSource::getRef() { return -1; }

// The listed events go out unchanged with the caller's description. Any other value reaches the
// procedures as streamEventInitFailed.
void CDataSource::notifyEvent(unsigned event, SdpInfo* sdp)
{
    switch (event) {
    case streamEventInitSdpSuccess:
    case streamEventInitSdpChange:
    case streamEventFilePlayComplete:
    case streamEventException:
    case streamEventEncryptConfigChange:
    case streamEventPlayOver:
    case streamEventSrcReady:
    case streamEventInitSdpChanging:
        m_event_procs.invoke(static_cast<int>(event), sdp);
        return;
    default: {
        STREAMSVR_LOG(this, Error, "stream source init failed eventType:%d!\n", static_cast<int>(event));
        // Procedures get a pointer to an empty description in this case, whatever sdp was. It
        // lives only until invoke returns.
        SdpInfo empty;
        m_event_procs.invoke(static_cast<int>(streamEventInitFailed), &empty);
        return;
    }
    }
}

ITransformat* CDataSource::createTransformat(int src, int dst)
{
    // One end outside the set is enough to send the pair to the user's procedure.
    if (innerType(src) && innerType(dst)) {
        STREAMSVR_LOG(this, Debug, "create inner support transformat. \n");
        initStreamSvrParseCreaterComponent();
        Component::TComPtr<IStreamParseCreater> creater = Component::createComponentObject<IStreamParseCreater>(
            Component::localClassId, Component::emptyServerInfo);
        if (creater.get() == nullptr) {
            STREAMSVR_LOG(this, Error,
                "<srcPacketType:%d, dstPacketType:%d> createComponentObject<IStreamParseCreater>  failed!\n", src, dst);
            return nullptr;
        }
        return creater->createTransformat(src, dst);
    }
    STREAMSVR_LOG(this, Info, "create user provide transformat. \n");
    // Empty until a subclass stores the caller's procedure. Null tells the subclass that no
    // converter exists for the pair.
    return m_user_transformat_proc.empty() ? nullptr : m_user_transformat_proc(src, dst);
}

} // namespace StreamSvr
} // namespace Orvik

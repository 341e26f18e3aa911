/*
 * Sends the frames queued in one stream's policy through a consume procedure, either from a
 * channel-handler thread's tick or, in synchronous mode, from the push itself. Both paths take the
 * channel's mutex, send only while the state reads running, and end in filterHandler, which pops a
 * frame once the previous one is used up, lets a uniform or constrain handler size the run, and
 * keeps what was not taken for the next run. config must supply the procedure before start, which
 * hands the tick to CAssistance. The queue and the busy mark together tell, without locks, whether
 * the channel may be skipped.
 */
#include "naa/StreamChannel.h"

#include <atomic>
#include <string>

#include "base/Infra3/SimpleMutex.h"
#include "base/Infra3/Time.h"
#include "naa/Assistance.h"
#include "naa/ChannelHandler.h"
#include "naa/Constrain.h"
#include "naa/NaaLog.h"
#include "naa/Uniform.h"

namespace {

const char naaLogSource[] = ".\\Src\\Assistance\\StreamChannel";

} // namespace

namespace Orvik {
namespace NetAutoAdaptor {

namespace {

using Infra::printLevelError;
using Infra::printLevelFatal;
using Infra::printLevelInfo;
using Infra::printLevelWarn;

// tick hands these values out through keep, where closed is the zero one; a paused channel still
// reports a nonzero value.
enum { stateClosed = 0, stateCreated = 1, stateRunning = 2, statePaused = 3 };

// Sizes only the number of consume calls in a run without a handler; each call is still offered
// all the bytes left of that run.
const int32_t pieceBytes = 16384;
// Caps the filterHandler runs of one fast tick, and so how long the tick holds the mutex that
// pause and close wait for.
const int fastRuns = 10;
const int uniformRefreshFrames = 100;
const int32_t constrainPeriodMs = 500;
const int syncSlotMs = 50;
const char* const rule = "------------------------------------------------\n";

struct BitName {
    int32_t bit;
    const char* name;
};

// The names of the set bits in order; the zero value prints its own name.
template <size_t N>
std::string bitNames(int32_t value, const char* zeroName, const BitName (&names)[N])
{
    if (value == 0) {
        return zeroName;
    }
    std::string text;
    // The names bring their own separating spaces. A bit without an entry prints nothing, so a
    // value made only of such bits gives an empty string.
    for (const BitName& entry : names) {
        if ((value & entry.bit) != 0) {
            text += entry.name;
        }
    }
    return text;
}

// The table is indexed by the SrcMode values 0 to 2, so its order must follow that enum; a value
// outside the range never reaches the index.
const char* srcModeName(int32_t mode)
{
    static const char* const names[] = {"SrcModeRT", "SrcModeFL", "SrcModeNT"};
    return mode >= 0 && mode < 3 ? names[mode] : "SrcInvalid";
}

// Creates a send handler through the registry.
template <typename Handler>
Handler* createHandler(const char* name)
{
    // Registration comes first because the lookup goes by name. A missing factory, or one of
    // another type, turns null in the cast and gives a null handler; otherwise the caller owns the
    // result.
    Handler::registerFactory();
    typename Handler::CFactory* factory = dynamic_cast<typename Handler::CFactory*>(ISimpleFactory::findFactory(name));
    return factory != nullptr ? factory->create() : nullptr;
}

} // namespace

struct CStreamChannel::Internal {
    // The policy must not be null, as it is asked for the identity at once. This copy is the one
    // passed to the consume procedure.
    explicit Internal(const Memory::TSharedPtr<INAAPolicy>& owner) : policy(owner) { policy->getUserInfo(userInfo); }
    ~Internal()
    {
        // A running synchronous channel must not be called once it is gone.
        if (state != stateClosed && isSync()) {
            policy->setSyncProc(INAAPolicy::SyncProc());
        }
        // The wake procedure is bound to this object as well, so the policy must drop it before
        // the object goes.
        if (wake) {
            policy->setFrameWake(INAAPolicy::FrameWakeProc());
        }
    }

    bool isSync() const { return (channelInfo.sendMode & ChannelInfo::SendModeSync) != 0; }
    int start(const CStreamChannel& owner, const Memory::TSharedPtr<CStreamChannel>& channel);
    int tick(int& keep);
    int syncSend(const FramePtr& pushed, INAAPolicy::ILockHelper& lock, const UserInfo& info);
    int filterHandler();
    void dumpConfigInformation();
    // Runs from the policy's hook without taking the channel's mutex. wake is not checked here:
    // servedBy installs the hook only for a non-empty one.
    void wakeHandler() { wake->markReady(ready); }

    FramePtr frame;
    Memory::TSharedPtr<INAAPolicy> policy;
    ChannelInfo channelInfo;
    UserInfo userInfo;
    ConsumeProc m_proc;
    Infra::CSimpleMutex mutex;
    std::unique_ptr<CUniform> m_uniform;
    std::unique_ptr<CConstrain> m_constrain;
    int32_t state = stateCreated;
    // Bytes of the frame in hand that are still to be sent; at zero the next run pops a new frame.
    int32_t left = 0;
    int32_t frameCounter = 0;
    // Under the mutex, set before a send may pop a frame and kept while part
    // of one is left or the channel is closed: the pass must then tick.
    std::atomic<bool> busy {false};
    // The handler serving this channel, from start on, and the channel's
    // place in its ready list.
    std::shared_ptr<CPassWake> wake;
    CPassReady ready;
};

// Returns the bytes sent by this tick. Normal mode makes one run; fast mode repeats while runs
// make progress, ten at most, so a blocked consumer or an empty queue ends the loop early.
int CStreamChannel::Internal::tick(int& keep)
{
    Infra::CGuard guard(mutex);
    keep = state;
    // Leaves before busy is touched, so the mark set by close survives, as does that of a frame
    // paused halfway.
    if (state != stateRunning) {
        return 0;
    }
    busy.store(true, std::memory_order_relaxed);
    int total = 0;
    int runs = 0;
    int sent;
    do {
        sent = filterHandler();
        total += sent;
    } while ((channelInfo.sendMode & ChannelInfo::SendModeFast) != 0 && sent > 0 && ++runs < fastRuns);
    busy.store(left != 0, std::memory_order_release);
    return total;
}

// Ignores the pushed frame and sends whatever the policy pops next, so a frame already partly sent
// is finished first. It makes a single run even in fast mode.
int CStreamChannel::Internal::syncSend(const FramePtr&, INAAPolicy::ILockHelper& lock, const UserInfo&)
{
    // The policy's mutex goes first, so the channel's is never taken after it.
    lock.enter();
    int sent = 0;
    {
        // The guard has its own block so that the channel's mutex is released before lock.leave
        // runs.
        Infra::CGuard guard(mutex);
        if (state == stateRunning) {
            // Before the pop: a pass that finds the queue empty meanwhile
            // ticks, and waits for this send, as it would without the mark.
            busy.store(true, std::memory_order_relaxed);
            sent = filterHandler();
            busy.store(left != 0, std::memory_order_release);
        }
    }
    lock.leave();
    return sent;
}

// One run: picks the frame, sizes the run, calls the consume procedure and books the result. The
// caller holds the mutex and has set busy.
int CStreamChannel::Internal::filterHandler()
{
    bool handled = (channelInfo.hdlPolicy & (ChannelInfo::HdlUniform | ChannelInfo::HdlConstrain)) != 0;
    if (left == 0) {
        if (policy->popFrame(frame) < 0) {
            return 0;
        }
        // Adding zero reads how much of the frame is already marked sent, so only the rest is
        // owed.
        left = frame->getLength() - frame->addSentLength(0);
        if (m_uniform) {
            // The counter is tested before it grows, so the 102nd popped frame is the one that
            // sees 101 and resets it. setParam then brings in the current fps and the key-frame
            // distance measured by onFrame, in time for this frame's slices.
            if (frameCounter++ > uniformRefreshFrames) {
                frameCounter = 0;
                m_uniform->setParam(policy->getFps(), channelInfo.keyLevel);
            }
            m_uniform->onFrame(frame->getLevel(), left);
        }
    }
    // The handler that sizes this run also takes back what it did not send;
    // a handler left from an earlier configuration does neither.
    CConstrain* constrain = handled ? m_constrain.get() : nullptr;
    CUniform* uniform = handled && constrain == nullptr ? m_uniform.get() : nullptr;
    int32_t len = left;
    bool last = false;
    if (constrain != nullptr) {
        uint64_t now = Infra::CTime::monotonicMilliseconds();
        last = constrain->check(len, now);
    } else if (uniform != nullptr) {
        last = uniform->nextSlice(len);
    }
    // No quota or no bytes: left is untouched, so a frame in hand waits for a later run.
    if (len <= 0) {
        return 0;
    }
    INFRA_ASSERT(!m_proc.empty());
    // Without a handler, 40000 bytes allow 40000 / 16384 + 1 = 3 calls, each offered the whole
    // rest. A quota or slice gets one call.
    int calls = handled ? 1 : len / pieceBytes + 1;
    int32_t sent = 0;
    int32_t rest = len;
    for (;;) {
        int r = m_proc(frame, rest, last, userInfo);
        // Zero ends the run with the rest still pending. A value below -1, or more than was
        // offered, ends it too and is not counted.
        if (r == 0 || r < -1 || sent + r > len) {
            break;
        }
        if (r == -1) {
            NAA_LOG(printLevelWarn, "chn:%d,stream:%d, drop current frame, send error!\n", userInfo.channelId,
                    userInfo.streamType);
            // After a send error the bytes this run still wanted count as sent, so they are not
            // offered again.
            r = rest;
        }
        sent += r;
        rest -= r;
        frame->addSentLength(r);
        if (--calls == 0 || rest <= 0) {
            break;
        }
    }
    left -= sent;
    // The handler sized the run at len, so it is told the shortfall: if 1000 bytes of a 1666-byte
    // slice were taken, 666 go back to the uniform handler.
    if (constrain != nullptr) {
        constrain->adjust(len - sent, 1);
    } else if (uniform != nullptr) {
        uniform->adjust(len - sent, 0);
    }
    INFRA_ASSERT((sent < 0 || sent <= len));
    return sent;
}

// Takes no channel mutex. The first block prints the channel's own copies, the second asks the
// policy afresh.
void CStreamChannel::Internal::dumpConfigInformation()
{
    static const BitName hdlNames[] = {{ChannelInfo::HdlUniform, "HdlUniform "},
                                       {ChannelInfo::HdlConstrain, "HdlConstrain"}};
    static const BitName sendNames[] = {{ChannelInfo::SendModeFast, "SendModeFast "},
                                        {ChannelInfo::SendModeSync, "SendModeSync"}};
    std::string hdl = bitNames(channelInfo.hdlPolicy, "HdlNone ", hdlNames);
    std::string send = bitNames(channelInfo.sendMode, "SendModeNormal ", sendNames);
    NAA_LOG(printLevelInfo, "%s", rule);
    NAA_LOG(printLevelInfo, "-      naastat channel config information      -\n");
    NAA_LOG(printLevelInfo, "%s", rule);
    NAA_LOG(printLevelInfo, "-ChannelId    :%d\n", userInfo.channelId);
    NAA_LOG(printLevelInfo, "-StreamType   :%d\n", userInfo.streamType);
    NAA_LOG(printLevelInfo, "-Uid          :%d\n", userInfo.uid);
    NAA_LOG(printLevelInfo, "-HandlePolicy :%s\n", hdl.c_str());
    NAA_LOG(printLevelInfo, "-SrcMode      :%s\n", srcModeName(channelInfo.srcMode));
    NAA_LOG(printLevelInfo, "-Bandwidth    :%d kbps\n", channelInfo.bandwidth);
    NAA_LOG(printLevelInfo, "-KeyLevel     :%d\n", channelInfo.keyLevel);
    NAA_LOG(printLevelInfo, "-SendMode     :%s\n", send.c_str());
    NAA_LOG(printLevelInfo, "%s", rule);
    NAAConfig config;
    policy->getConfig(config);
    UserInfo info;
    policy->getUserInfo(info);
    NAA_LOG(printLevelInfo, "%s", rule);
    NAA_LOG(printLevelInfo, "-      naastat policy config information       -\n");
    NAA_LOG(printLevelInfo, "%s", rule);
    NAA_LOG(printLevelInfo, "-ChannelId            :%d\n", info.channelId);
    NAA_LOG(printLevelInfo, "-StreamType           :%s\n", info.streamType == 0 ? "Main" : "Aux");
    NAA_LOG(printLevelInfo, "-Uid                  :%d\n", info.uid);
    NAA_LOG(printLevelInfo, "-Policy(DropFrame)    :%s\n", (config.policy & NAAConfig::DropFrame) != 0 ? "YES" : "NO");
    NAA_LOG(printLevelInfo, "-Policy(AdjustBitrate):%s\n",
            (config.policy & NAAConfig::AdjustBitrate) != 0 ? "YES" : "NO");
    NAA_LOG(printLevelInfo, "-MaxDelay             :%d(ms)\n", config.maxQueueDelay);
    NAA_LOG(printLevelInfo, "-MaxDataLength        :%d(Kbyte)\n", config.maxDataLength);
    NAA_LOG(printLevelInfo, "-Threshold            :%d(ms)\n", config.threshold);
    NAA_LOG(printLevelInfo, "-StatSlot             :%d(ms)\n", config.statSlot);
    NAA_LOG(printLevelInfo, "-ResumeSlot           :%d(ms)\n", config.resumeSlot);
    NAA_LOG(printLevelInfo, "%s", rule);
}

Memory::TSharedPtr<CStreamChannel> CStreamChannel::create(const Memory::TSharedPtr<INAAPolicy>& policy)
{
    INFRA_ASSERT(policy.get() != nullptr);
    return Memory::TSharedPtr<CStreamChannel>(new CStreamChannel(policy));
}

CStreamChannel::CStreamChannel(const Memory::TSharedPtr<INAAPolicy>& policy) : m_internal(new Internal(policy)) { }

CStreamChannel::~CStreamChannel() = default;

// An empty procedure is refused before anything changes, so the earlier configuration stays. No
// mutex is taken, hence the call belongs before start.
int CStreamChannel::config(const ChannelInfo& info, const ConsumeProc& proc)
{
    Internal& self = *m_internal;
    if (proc.empty()) {
        return -1;
    }
    self.channelInfo = info;
    self.m_proc = proc;
    // Uniform wins when both bits are set, as only its handler is then set up. An existing handler
    // is reused and just gets the new parameters.
    if ((info.hdlPolicy & ChannelInfo::HdlUniform) != 0) {
        if (!self.m_uniform) {
            self.m_uniform.reset(createHandler<CUniform>("CUniform"));
        }
        INFRA_ASSERT(self.m_uniform);
        self.m_uniform->setParam(self.policy->getFps(), info.keyLevel);
    } else if ((info.hdlPolicy & ChannelInfo::HdlConstrain) != 0) {
        if (!self.m_constrain) {
            self.m_constrain.reset(createHandler<CConstrain>("CConstrain"));
        }
        INFRA_ASSERT(self.m_constrain);
        self.m_constrain->init(info.bandwidth, constrainPeriodMs);
    }
    if (self.isSync()) {
        CAssistance::setSlot(syncSlotMs, true);
    }
    return 0;
}

int CStreamChannel::start(const Memory::TSharedPtr<CStreamChannel>& channel)
{
    return m_internal->start(*this, channel);
}

int CStreamChannel::Internal::start(const CStreamChannel& owner, const Memory::TSharedPtr<CStreamChannel>& channel)
{
    const UserInfo& info = userInfo;
    // The pool is given this pointer to keep while it calls procedures bound to this object, so it
    // must own this very channel.
    if (channel.get() != &owner) {
        NAA_LOG(printLevelError, "chn:%d,stream:%d, different object!\n", info.channelId, info.streamType);
        return -1;
    }
    if (m_proc.empty()) {
        NAA_LOG(printLevelError, "chn:%d,stream:%d, consume proc is empty!\n", info.channelId, info.streamType);
        return -1;
    }
    Infra::CGuard guard(mutex);
    // A paused channel is still registered and resumes without a second addChannel. Only the
    // policy is reset: a frame partly sent before the pause remains in left and is finished first.
    switch (state) {
    case statePaused:
        // Frames queued before the pause are not sent.
        policy->reset();
        state = stateRunning;
        return 0;
    case stateRunning:
        NAA_LOG(printLevelWarn, "chn:%d,stream:%d, This channel already started!\n", info.channelId, info.streamType);
        return 0;
    case stateClosed:
        NAA_LOG(printLevelFatal, "chn:%d,stream%d, assert This channel already closed!\n", info.channelId,
                info.streamType);
        INFRA_ASSERT_TEXT(state != stateClosed, "This channel already closed!\n");
        return -1;
    default:
        break;
    }
    // A push arriving from here on waits for the mutex held by start, then finds the state already
    // settled.
    if (isSync()) {
        policy->setSyncProc(INAAPolicy::SyncProc(&Internal::syncSend, this));
    }
    if (CAssistance::addChannel(info.channelId, channel, ChannelProc(&Internal::tick, this),
                                ChannelDumpProc(&Internal::dumpConfigInformation, this)) != 0) {
        // Not started: read as running, it would queue frames that no thread ever sends.
        if (isSync()) {
            policy->setSyncProc(INAAPolicy::SyncProc());
        }
        NAA_LOG(printLevelError, "chn:%d,stream:%d, no channel handler serves this channel\n", info.channelId,
                info.streamType);
        return -1;
    }
    // Set only after registration succeeded; a failed start leaves the channel created, so start
    // may be tried again.
    state = stateRunning;
    return 0;
}

int CStreamChannel::pause()
{
    Internal& self = *m_internal;
    Infra::CGuard guard(self.mutex);
    if (self.state == stateRunning) {
        // The tick and the synchronous procedure stay installed and send nothing until start
        // resumes the channel.
        self.state = statePaused;
    } else {
        NAA_LOG(printLevelWarn, "chn:%d,stream:%d, Can't pause a channel not in running state!\n",
                self.userInfo.channelId, self.userInfo.streamType);
    }
    return 0;
}

int CStreamChannel::close()
{
    Internal& self = *m_internal;
    Infra::CGuard guard(self.mutex);
    if (self.isSync()) {
        self.policy->setSyncProc(INAAPolicy::SyncProc());
    }
    bool wasClosed = self.state == stateClosed;
    self.state = stateClosed;
    // Makes idle return false from now on, so the channel stays due for the tick that reports the
    // closed state.
    self.busy.store(true, std::memory_order_release);
    if (self.wake) {
        // Its frames no longer matter; the handler lets it go at its next
        // slot. Once it has, nothing may put the channel in its list again.
        self.policy->setFrameWake(INAAPolicy::FrameWakeProc());
        if (!wasClosed) {
            self.wake->markReady(self.ready);
        }
    }
    return 0;
}

// The item is stored before the wake procedure is installed, so a push that fires it finds the
// place in the ready list filled in.
CPassReady& CStreamChannel::servedBy(const std::shared_ptr<CPassWake>& wake, void* item)
{
    Internal& self = *m_internal;
    Infra::CGuard guard(self.mutex);
    self.ready.item = item;
    self.wake = wake;
    self.policy->setFrameWake(wake ? INAAPolicy::FrameWakeProc(&Internal::wakeHandler, &self)
                                   : INAAPolicy::FrameWakeProc());
    return self.ready;
}

// Reading busy first could go wrong: it reads false, a send then marks itself busy, pops the last
// frame and sends half, and the queue reads empty, so a channel with bytes left would pass as
// idle.
bool CStreamChannel::idle() const
{
    const Internal& self = *m_internal;
    // The queue first: a send that empties it has marked itself busy before.
    return !self.policy->mayHaveFrames() && !self.busy.load(std::memory_order_acquire);
}

} // namespace NetAutoAdaptor
} // namespace Orvik

// The common base of both tunnel ends: one PTCP channel (the main channel)
// carrying Tou packets, and the proxy sessions forwarded over it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/Infra3/Function.h"
#include "base/Infra3/ReadWriteMutex.h"
#include "base/Infra3/SimpleMutex.h"
#include "base/Memory/Packet.h"
#include "base/Memory/SharedPtr.h"
#include "tunnel/PTCP/PtcpChannel.h"
#include "tunnel/Proxy/ProxySession.h"

namespace Orvik {
namespace Tou {

enum ProxyChannelState { proxyChannelInit = 0, proxyChannelDisconnect = 1, proxyChannelConnSuccess = 2 };

enum { switchStateInit = 0 };

// Threads: the "ProxyChannel Thread" (reading passes), the PTCP receive
// thread (the ends' data callbacks), the owner's periodic thread and query
// callers. m_stateLock and m_switchLock guard their one word each;
// m_sessionLock the table (held for a whole reading pass, and may be held
// while m_channelLock is taken shared); m_channelLock the channel pointers
// (taken exclusively only to replace them, never with m_sessionLock).
class CProxyChannel {
public:
    typedef std::map<uint32_t, ProxySessionPtr> SessionTable;
    typedef uint64_t (*ClockProc)();

    explicit CProxyChannel(ClockProc clock = nullptr);
    virtual ~CProxyChannel();
    CProxyChannel(const CProxyChannel&) = delete;
    CProxyChannel& operator=(const CProxyChannel&) = delete;

    virtual bool sendKeepAlive();
    virtual bool sendResume(uint32_t channelId);

    int getState();
    void setState(int state);
    int getSwitchState();
    void setSwitchState(int state);
    void transferState();

    int sendData(const Memory::CPacket& packet);
    int writev(const Memory::CPacket* packets, int count, int* queued);
    int freeSendSpace();

    // Each is false when the packet did not go out (no channel, or the
    // stream refused it): the caller sends it again at its next step.
    bool sendPause();
    bool sendPauseAck(uint32_t channelId);
    bool sendResumeAck(uint32_t channelId);
    bool sendResumeSuccess();
    bool sendSyn(uint32_t sessionId, const char* ip, uint16_t port);
    bool sendAck(uint32_t sessionId, int code);

    // How long a release waits for the stream to carry what is queued.
    static const uint64_t releaseDrainMs = 2000;

    ProxySessionPtr createSession(uint32_t id, int mtu, const std::string& ip, uint16_t port);
    void attachReadTask();
    void detachReadTask();
    // One reading pass (the task of the "ProxyChannel Thread").
    bool readTask();

    bool getStatistics(PtcpChannelStatistics* statistics);
    // The main channel's status record; all zero, and false, without one.
    bool getStatus(PtcpStatus* status);
    bool getRemoteInfo(PtcpRemoteInfo* info);
    int getLocalPort();
    uint32_t getPtcpChannelId();
    size_t sessionCount();
    uint64_t clockNow() const { return m_clock(); }
    ProxySessionPtr findSession(uint32_t id);
    std::vector<uint32_t> sessionIds();

protected:
    // The control senders: true when sendData queued the packet.
    bool sendControl(const Memory::CPacket& packet, const char* what);
    static Memory::CPacket controlPacket(size_t size);
    // Closes sessions whose pending packet made no progress for too long;
    // true when one was closed (the receive path may move again).
    bool closeStalledSessions(uint64_t now);
    bool anyPending();
    // The periodic step of a connected end: closes stalled sessions and
    // moves the stream again when one was closed or a packet waits, as no
    // new data may come to call the receive handling while the window is shut.
    void moveStalledStream(uint64_t now);
    // Every fifth step a keep-alive on the main channel; one the stream
    // refused goes out at the next step.
    void keepAliveStep();
    // Sends the disconnect acknowledgement of each disconnected session and
    // drops those whose acknowledgement went out.
    void ackDisconnectedSessions();
    // Steps each session and drops those that ended; the ones ended by a
    // repeated id go to repeated, when given, for the caller to open again.
    void sweepSessions(std::vector<ProxySessionPtr>* repeated);
    // A data or acknowledgement packet, to the session it names.
    void deliverToSession(const Memory::CPacket& packet, bool* consumed);
    // Derived ends call it first in their destructors: no receive pass runs
    // into them once it returns.
    void stopReceiving();
    // Returns once the main channel has sent and seen acknowledged all it
    // queued, is no longer connected, or the deadline (monotonic ms) passed.
    void drainSendQueue(uint64_t deadline);
    // Empties the channel pointer slot (m_channel or one of a derived end)
    // and releases what it held outside our locks: no callback reaches us
    // from it any more, and the manager's table lets it go.
    void dropChannel(Memory::TSharedPtr<CPtcpChannel>& slot);
    // The receive handling shared by both ends: reads the PTCP channel
    // chosen by pick and hands each packet to onTouPacket, but for runs of
    // one session's touTypeData packets, which go to the session at once.
    void receive(uint32_t channelId);
    // Pops count packets from channel while pick still chooses it.
    bool popFrom(uint32_t channelId, const Memory::TSharedPtr<CPtcpChannel>& channel, int count);
    // How many packets from the first are a run of one session's valid
    // touTypeData packets; 0 when the first is not one.
    static int dataRun(const Memory::CPacket* packets, int count);
    virtual bool onTouPacket(const Memory::CPacket& packet, bool* consumed) = 0;
    // The PTCP channel that reported data (the main channel by default).
    virtual Memory::TSharedPtr<CPtcpChannel> pickChannel(uint32_t channelId);

    ClockProc m_clock;
    Infra::CSimpleMutex m_stateLock;
    int m_state = proxyChannelInit;
    Infra::CSimpleMutex m_switchLock;
    int m_switchState = switchStateInit;
    Infra::CSimpleMutex m_sessionLock;
    SessionTable m_sessions;
    uint64_t m_createTime;
    uint32_t m_keepAliveTicks = 0;
    uint32_t m_resumeId = 0;
    Infra::CReadWriteMutex m_channelLock;
    Memory::TSharedPtr<CPtcpChannel> m_channel;
    // One receive pass at a time: the PTCP thread and the periodic work
    // (which retries stalled packets) both run it.
    Infra::CSimpleMutex m_receiveLock;
    bool m_receiving = true;
    Infra::CSimpleMutex m_taskLock;
    bool m_taskAttached = false;
};

} // namespace Tou
} // namespace Orvik

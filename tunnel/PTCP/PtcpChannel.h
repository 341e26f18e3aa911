// One PhonyTcp stream over a link that a link-through found (the link's UDP
// socket and the peer's address), with the small state machine its proxy
// channel watches; and the "ProxyChannel Thread" workers on which proxy
// channels run their reading passes.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "base/Infra3/Function.h"
#include "base/Infra3/SimpleMutex.h"
#include "base/Infra3/Thread.h"
#include "base/Memory/Packet.h"
#include "base/Memory/SharedPtr.h"
#include "tunnel/PTCP/PhonyTcp.h"
#include "tunnel/PTCP/PhonyTcpTransport.h"
#include "tunnel/iceagent/IceConnInfo.h"
#include "tunnel/net/Socket.h"

namespace Orvik {
namespace Tou {

class CPtcp;

enum PtcpChannelState {
    ptcpChannelInit = 0,
    ptcpChannelConnStart = 1,
    ptcpChannelConnFail = 2,
    ptcpChannelConnSuccess = 3,
    ptcpChannelDisconnect = 4
};

struct PtcpChannelStatistics {
    uint64_t recvKBytes;
    uint64_t sendKBytes;
    double recvRate; // kilobits per second, as the stream counts them
    double sendRate;
    double avgRecvRate; // kilobytes x 8 per second of age
    double avgSendRate;
    double reservedRatio; // the stream's third counter per byte received
    uint64_t age; // seconds since the connect started
};
static_assert(sizeof(PtcpChannelStatistics) == 64, "channel statistics record is 64 bytes");

// Both texts are cut to 63 characters and always terminated.
struct PtcpRemoteInfo {
    char peerId[64];
    char peerIp[64];
    uint16_t peerPort;
};

struct PtcpAddrInfo {
    std::string peerId;
    char peerIp[128];
    uint16_t peerPort;
    char localIp[128];
    uint16_t localPort;
    int linkKind;
};

// Callers: the owner's periodic work (heartbeat, longTimeTaskDeal), the
// "ProxyChannel Thread" (recv, pop), the owner's sending threads, and the
// transport's reactor and timer threads (the IPtcpNotify calls). Three leaf
// locks, never two at once: m_stateLock the state, m_timeLock the two times,
// m_idLock the id and the data callback; none is held while the callback runs.
class CPtcpChannel : public IPtcpNotify {
public:
    // Called with (now in ms, channel id) when the stream has data to read.
    typedef Infra::TFunction2<void, uint64_t, uint32_t> DataProc;
    // The millisecond clock of the channel's times (monotonic by default).
    typedef uint64_t (*ClockProc)();

    CPtcpChannel(int number, int sendBufferSize, int recvBufferSize, const DataProc& callback,
        const NATTraver::IceConnInfo& info, const Memory::TSharedPtr<NATTraver::Socket>& socket,
        const std::string& peerId, int linkKind);
    ~CPtcpChannel() override;
    CPtcpChannel(const CPtcpChannel&) = delete;
    CPtcpChannel& operator=(const CPtcpChannel&) = delete;

    // Set before connect or listen; tests drive the time-outs through it.
    void setClock(ClockProc clock);

    bool connect();
    bool listen();
    // Conn Start for more than 10 s becomes Conn Fail, Conn Fail becomes Disconnect.
    void heartbeat(uint64_t now);
    // Conn Success without readable data for more than 30 s becomes Disconnect.
    void longTimeTaskDeal(uint64_t now);

    int send(const Memory::CPacket& packet);
    int sendv(const Memory::CPacket* packets, int count, int* queued);
    // The next packet, left in the stream until pop.
    int recv(Memory::CPacket& packet);
    void pop();
    // Up to count packets, left in the stream until pop(count): how many,
    // or a failure as recv answers it.
    int peek(Memory::CPacket* packets, int count);
    void pop(int count);
    int getSendSpace();
    int setsockopt(int option, const void* value, int length);
    void getStatus(PtcpStatus* status);
    void getStatistics(PtcpChannelStatistics* statistics);

    void setCallback(const DataProc& callback);
    void setId(uint32_t id);
    uint32_t getId();
    void setState(int state);
    int getState();

    void getRemoteInfo(PtcpRemoteInfo* info);
    void getAddrInfo(PtcpAddrInfo* info);
    int getLocalPort();
    int getLinkKind();

    void onConnect(int result) override;
    void onException(int error) override;
    void onClose() override;
    void onReadable() override;
    void onWriteable() override;

private:
    bool open(bool active);
    void stampTimes();

    Infra::CSimpleMutex m_stateLock;
    int m_state = ptcpChannelInit;
    CPtcp* m_ptcp;
    int m_sendBufferSize;
    int m_recvBufferSize;
    Infra::CSimpleMutex m_timeLock;
    uint64_t m_lastDataTime = 0;
    uint64_t m_connectStartTime;
    NATTraver::IceConnInfo m_info;
    Memory::TSharedPtr<NATTraver::Socket> m_socket;
    std::string m_peerId;
    Infra::CSimpleMutex m_idLock;
    uint32_t m_id = 0;
    DataProc m_callback;
    int m_linkKind;
    ClockProc m_clock;
};

// Runs its tasks every 10 ms on "ProxyChannel Thread"; a task answering false
// is dropped. Any thread adds and removes; m_lock guards the list and is held
// for a whole pass, so tasks must not add or remove on their own thread.
class CProxySingleThread : public Infra::CThread {
public:
    typedef Infra::TFunction0<bool> Task;

    CProxySingleThread();
    ~CProxySingleThread() override;

    void addTask(const Task& task);
    // Returns after the pass in progress; false when no task is equal.
    bool removeTask(const Task& task);
    int taskCount();

    void threadProc() override;

private:
    std::list<Task> m_tasks;
    int m_count = 0;
    Infra::CSimpleMutex m_lock;
};

// The process-wide workers of the proxy channels; lives to the end of the
// process. Any thread; the threads guard their own lists.
class CProxyThreadPool {
public:
    // The first call makes the pool with count threads; later ones ignore count.
    static CProxyThreadPool* instance(int count);

    explicit CProxyThreadPool(int count);
    // Adds the task to the thread with the fewest tasks (the lowest on ties).
    void attach(const CProxySingleThread::Task& task);
    bool detach(const CProxySingleThread::Task& task);
    int threadCount() const { return static_cast<int>(m_threads.size()); }

private:
    std::vector<std::unique_ptr<CProxySingleThread>> m_threads;
};

} // namespace Tou
} // namespace Orvik

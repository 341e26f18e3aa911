// A UDP endpoint read by polling: the shared "udp client thread" calls every
// registered client each 10 ms, and the client hands the poll to its notify
// interface (the P2P client or the P2P device).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>

#include "base/Infra3/Function.h"
#include "base/Infra3/Thread.h"
#include "tunnel/P2PSDK/HttpQuery.h"

namespace Orvik {
namespace Tou {

// Called on the "udp client thread", onStop on the thread that stops.
class IUdpClientNotify {
public:
    virtual ~IUdpClientNotify() = default;
    virtual void onPacket() {}
    virtual void onBroadCast() {}
    virtual bool onStop() { return true; }
    virtual void onTimer() {}
};

typedef Infra::TFunction0<bool> UdpPollProc;

// Process-wide, created at first use and never stopped. The list mutex
// guards the poll functions and is held while they run.
class CUdpClientSingleThread : public Infra::CThread {
public:
    static CUdpClientSingleThread* instance();

    void addPoll(const UdpPollProc& proc);
    void removePoll(const UdpPollProc& proc);

    void threadProc() override;

private:
    CUdpClientSingleThread();
    ~CUdpClientSingleThread() override;

    std::mutex m_mutex;
    std::list<UdpPollProc> m_polls;
};

// start, stop and the sends run on the owner's threads; the poll on the
// "udp client thread". The timer fields are atomics read by the poll.
class CUdpClient {
public:
    explicit CUdpClient(IUdpClientNotify* notify);
    ~CUdpClient();
    CUdpClient(const CUdpClient&) = delete;
    CUdpClient& operator=(const CUdpClient&) = delete;

    // local may be null: the system picks the port at the first send.
    bool start(NATTraver::Address* local);
    bool stop();
    bool bindBroadCastPort();
    void startTimer(int32_t periodSeconds);

    int sendTo(const char* data, int length, const NATTraver::Address& to);
    int recvFrom(char* buffer, int size, NATTraver::Address& from);
    int recvBroadcast(char* buffer, int size, NATTraver::Address& from, int waitMs);
    void closeBroadcast();
    UdpSocketPtr getSocket() const { return m_socket; }

    enum { discoveryPort = 28591 };

private:
    bool poll();

    IUdpClientNotify* m_notify;
    UdpSocketPtr m_socket;
    UdpSocketPtr m_broadcastSocket;
    std::atomic<int32_t> m_timerPeriod{0};
    std::atomic<int64_t> m_timerStart{0};
    bool m_polling = false;
};

} // namespace Tou
} // namespace Orvik

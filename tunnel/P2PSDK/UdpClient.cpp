/*
 * Runs the polls of all started UDP clients on one shared thread, which calls each client's notify
 * object for packets, broadcasts and an optional timer. start creates the socket and registers the
 * client's poll; stop removes the poll before it releases the socket. The polls run with the list
 * mutex held, so a callback must not call start, stop or the destructor of a client, which would
 * lock it again, and a slow callback delays the other clients.
 */
#include "tunnel/P2PSDK/UdpClient.h"

#include <ctime>

#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace Tou {

using NATTraver::Address;
using NATTraver::Socket;

CUdpClientSingleThread::CUdpClientSingleThread() : CThread("udp client thread", 64, 0, 0) {}

CUdpClientSingleThread::~CUdpClientSingleThread() = default;

CUdpClientSingleThread* CUdpClientSingleThread::instance()
{
    // Never freed: clients may stop while the process ends.
    static CUdpClientSingleThread* thread = [] {
        CUdpClientSingleThread* t = new CUdpClientSingleThread();
        t->CreateThread();
        return t;
    }();
    return thread;
}

void CUdpClientSingleThread::addPoll(const UdpPollProc& proc)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_polls.push_back(proc);
}

// Finds the entry by equality, so the caller builds the same method and object pair it registered.
// Without a match nothing happens.
void CUdpClientSingleThread::removePoll(const UdpPollProc& proc)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    for (std::list<UdpPollProc>::iterator it = m_polls.begin(); it != m_polls.end(); ++it) {
        if (*it == proc) {
            m_polls.erase(it);
            return;
        }
    }
}

void CUdpClientSingleThread::threadProc()
{
    while (looping()) {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            for (std::list<UdpPollProc>::iterator it = m_polls.begin(); it != m_polls.end();) {
                // A poll that returns false is taken off the list. CUdpClient::poll returns true,
                // so it stays until removePoll.
                if ((*it)()) {
                    ++it;
                } else {
                    it = m_polls.erase(it);
                }
            }
        }
        sleepMs(10);
    }
}

CUdpClient::CUdpClient(IUdpClientNotify* notify) : m_notify(notify) {}

CUdpClient::~CUdpClient()
{
    if (m_polling) {
        CUdpClientSingleThread::instance()->removePoll(UdpPollProc(&CUdpClient::poll, this));
    }
}

bool CUdpClient::start(Address* local)
{
    UdpSocketPtr socket(new Socket(true));
    // The system socket exists before the poll reads it: a lazy creation at
    // the first send would race with the "udp client thread".
    if (socket->createSocket(local != nullptr ? *local : Address("0.0.0.0", 0)) < 0) {
        return false;
    }
    if (local != nullptr && socket->bind(*local) < 0) {
        NAT_LOG(NATTraver::logError, "bind fail\n");
        return false;
    }
    socket->setConnected(true);
    // Set before addPoll, because the shared thread may call poll, and through it recvFrom, as
    // soon as the entry is in the list.
    m_socket = socket;
    m_polling = true;
    CUdpClientSingleThread::instance()->addPoll(UdpPollProc(&CUdpClient::poll, this));
    return true;
}

bool CUdpClient::stop()
{
    if (m_polling) {
        // Returns after a poll in progress has finished: the list mutex.
        CUdpClientSingleThread::instance()->removePoll(UdpPollProc(&CUdpClient::poll, this));
        m_polling = false;
    }
    // No poll can be using the socket by now, and onStop runs on the caller's thread. The
    // broadcast socket is left to closeBroadcast.
    m_socket.reset();
    return m_notify->onStop();
}

bool CUdpClient::bindBroadCastPort()
{
    UdpSocketPtr socket(new Socket(true));
    Address any("0.0.0.0", discoveryPort);
    if (socket->createSocket(any) < 0) {
        NAT_LOG(NATTraver::logError, "create socket fail\n");
        return false;
    }
    // Address reuse has to be set before bind to have an effect on it.
    socket->setOption(Socket::optionReuseAddr, 1);
    if (socket->bind(any) < 0) {
        NAT_LOG(NATTraver::logError, "bind fail\n");
        return false;
    }
    NAT_LOG(NATTraver::logTrace, "bind success, port:%d\n", discoveryPort);
    m_broadcastSocket = socket;
    return true;
}

void CUdpClient::startTimer(int32_t periodSeconds)
{
    // The period goes in first because poll reads the start first: once it sees the new start, it
    // also sees the new period.
    m_timerPeriod.store(periodSeconds);
    m_timerStart.store(static_cast<int64_t>(std::time(nullptr)));
}

int CUdpClient::sendTo(const char* data, int length, const Address& to)
{
    return m_socket ? m_socket->sendTo(data, length, to) : -1;
}

int CUdpClient::recvFrom(char* buffer, int size, Address& from)
{
    return m_socket ? m_socket->recvFrom(buffer, size, from, 0) : -1;
}

int CUdpClient::recvBroadcast(char* buffer, int size, Address& from, int waitMs)
{
    return m_broadcastSocket ? m_broadcastSocket->recvFrom(buffer, size, from, waitMs) : -1;
}

void CUdpClient::closeBroadcast()
{
    m_broadcastSocket.reset();
}

bool CUdpClient::poll()
{
    m_notify->onPacket();
    m_notify->onBroadCast();
    int64_t start = m_timerStart.load();
    if (start != 0) {
        int64_t elapsed = static_cast<int64_t>(std::time(nullptr)) - start;
        // With a period of 5 started at 100 the timer fires from 105 on, and also at 99: a clock
        // set back fires it at once instead of prolonging the wait.
        if (elapsed >= m_timerPeriod.load() || elapsed < 0) {
            // Cleared before the callback, so the timer fires once and onTimer can call startTimer
            // again without losing the new start.
            m_timerStart.store(0);
            m_notify->onTimer();
        }
    }
    return true;
}

} // namespace Tou
} // namespace Orvik

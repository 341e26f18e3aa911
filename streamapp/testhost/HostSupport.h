// Small pieces the test host's components share.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

namespace Orvik {
namespace TestHost {

// Ends a worker thread whose loop was told to stop: joined, or let go when
// the caller is that thread (a procedure that stops its own source from the
// worker cannot wait for it).
inline void endWorker(std::thread& worker)
{
    if (!worker.joinable()) {
        return;
    }
    if (worker.get_id() == std::this_thread::get_id()) {
        worker.detach();
    } else {
        worker.join();
    }
}

// A TCP listener on 127.0.0.1 (port 0: one the kernel picks); its
// descriptor with bound set to its port, or -1 with errno kept. Its backlog
// is the system's largest, so that hundreds of clients may connect at once.
inline int listenOnLoopback(int port, int& bound)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        return -1;
    }
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof(address);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, SOMAXCONN) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        int error = errno;
        close(listener);
        errno = error;
        return -1;
    }
    bound = ntohs(address.sin_port);
    return listener;
}

// The wait of a listener's accept loop: it sleeps until a connection comes
// or stop is called, rather than waking every so often to look at a flag.
// The loop's thread calls accept; any thread calls stop after telling the
// loop to end (again does no harm).
class CAcceptWait {
public:
    CAcceptWait() : m_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~CAcceptWait()
    {
        if (m_wake >= 0) {
            close(m_wake);
        }
    }
    CAcceptWait(const CAcceptWait&) = delete;
    CAcceptWait& operator=(const CAcceptWait&) = delete;

    // A connection taken from the listener; -1 once stop was called, or when
    // waiting or taking failed (the caller looks at its flag and calls again).
    int accept(int listener)
    {
        pollfd ready[2] = {{listener, POLLIN, 0}, {m_wake, POLLIN, 0}};
        // Without the wake descriptor the loop looks at its flag every 100 ms.
        if (poll(ready, 2, m_wake >= 0 ? -1 : 100) <= 0 || ready[1].revents != 0 || ready[0].revents == 0) {
            return -1;
        }
        return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    // Wakes the loop's accept for good.
    void stop()
    {
        uint64_t one = 1;
        if (m_wake >= 0 && write(m_wake, &one, sizeof(one)) < 0) {
            // The counter cannot overflow from one write; nothing to do.
        }
    }

private:
    int m_wake;
};

} // namespace TestHost
} // namespace Orvik

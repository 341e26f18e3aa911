/*
 * Carries decrypted bytes between a TLS connection and the RTSP server, which sees only a plain
 * local socket. For each connection serveWith's callback makes a socket pair, gives one end to the
 * server with the bytes already read, and starts a thread that pumps the other end until either
 * side closes or fails.
 */
#include "streamapp/testhost/TlsBridge.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "streamapp/rtsp/server/StreamApp.h"

namespace Orvik {
namespace TestHost {

namespace {

bool sendAll(int fd, const char* data, int length)
{
    while (length > 0) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the process.
        ssize_t n = ::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        length -= static_cast<int>(n);
    }
    return true;
}

bool sendAllTls(CTlsConnection& tls, const char* data, int length)
{
    while (length > 0) {
        int n = tls.send(data, length);
        if (n <= 0) {
            return false;
        }
        data += n;
        length -= n;
    }
    return true;
}

// One thread per connection, the only user of its TLS object.
void pump(TlsConnectionPtr tls, int plain)
{
    char buffer[16384];
    for (;;) {
        // Bytes already decrypted inside the TLS object no longer make its descriptor readable, so
        // polling now could wait forever with data at hand.
        if (tls->pending() == 0) {
            pollfd ready[2] = {{tls->fd(), POLLIN, 0}, {plain, POLLIN, 0}};
            if (::poll(ready, 2, -1) < 0) {
                break;
            }
            if ((ready[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                ssize_t n = ::recv(plain, buffer, sizeof(buffer), 0);
                if (n <= 0 || !sendAllTls(*tls, buffer, static_cast<int>(n))) {
                    break;
                }
            }
            if ((ready[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
        }
        int n = tls->recv(buffer, sizeof(buffer));
        if (n <= 0 || !sendAll(plain, buffer, n)) {
            break;
        }
    }
    ::close(plain);
}

} // namespace

void CTlsBridge::serveWith(CTestHost& host, StreamApp::IStreamApp& app)
{
    // The callback keeps only this pointer, so the server must live as long as the callback can be
    // called.
    StreamApp::IStreamApp* server = &app;
    host.setTlsConsumer([server](const TlsConnectionPtr& tls, const char* bytes, int length) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            return -1;
        }
        // The server closes its end when it refuses it.
        if (server->addNewConnect(pair[0], bytes, length) != 0) {
            ::close(pair[1]);
            return -1;
        }
        std::thread(pump, tls, pair[1]).detach();
        return 0;
    });
}

} // namespace TestHost
} // namespace Orvik

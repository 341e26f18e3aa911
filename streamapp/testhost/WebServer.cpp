/*
 * Accepts loopback connections on one thread and sorts out those that belong to the RTSP server.
 * It collects a connection's first bytes until the registered checker decides; accepted ones go to
 * the adder with those bytes, and others get a 404 and are closed. Connections are served one
 * after another, and registerRtspHandler may be called while the thread runs.
 */
#include "streamapp/testhost/WebServer.h"
#include "streamapp/testhost/HostSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "streamapp/rtsp/RtspLog.h"

namespace Orvik {
namespace TestHost {

namespace {

const char notFound[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

} // namespace

CWebServer::CWebServer(int port)
{
    m_listener = listenOnLoopback(port, m_port);
    if (m_listener < 0) {
        RTSP_LOG(this, "WebServer", Error, "web server cannot listen on port %d: %s\n", port, strerror(errno));
        return;
    }
    // Set before the thread starts, because run() would otherwise see false and return at once.
    m_running = true;
    m_thread = std::thread(&CWebServer::run, this);
}

CWebServer::~CWebServer()
{
    // The order matters: the flag ends the loop, stop() ends the wait for a connection, and the
    // listener is closed only after the join, when the thread can no longer use it.
    m_running = false;
    m_wait.stop();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_listener >= 0) {
        close(m_listener);
    }
}

Infra::CModuleVersion CWebServer::getVersion() const
{
    return Infra::CModuleVersion("CWebServer", 1, 0, 0, "$Rev: 0 $", __DATE__);
}

bool CWebServer::registerRtspHandler(const ConnectionAdder& adder, const RequestChecker& checker)
{
    if (adder.empty() || checker.empty()) {
        return false;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_adder = adder;
    m_checker = checker;
    return true;
}

void CWebServer::run()
{
    while (m_running) {
        int fd = m_wait.accept(m_listener);
        if (fd >= 0) {
            serve(fd);
        }
    }
}

void CWebServer::serve(int fd)
{
    // Copied under the lock so that the handlers run without it and a new registration cannot
    // change them halfway.
    ConnectionAdder adder;
    RequestChecker checker;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        adder = m_adder;
        checker = m_checker;
    }
    std::string bytes;
    // Stays -1 when no checker is registered or no bytes arrive, which leads to the 404.
    int verdict = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(readLimitMs);
    while (!checker.empty() && bytes.size() < maxFirstBytes && std::chrono::steady_clock::now() < deadline) {
        pollfd ready = {fd, POLLIN, 0};
        // Waits in steps of 100 ms so that the deadline is checked again even when the client
        // sends nothing.
        if (poll(&ready, 1, 100) <= 0) {
            continue;
        }
        char buffer[maxFirstBytes];
        ssize_t n = recv(fd, buffer, maxFirstBytes - bytes.size(), 0);
        if (n <= 0) {
            break;
        }
        bytes.append(buffer, static_cast<size_t>(n));
        // The checker gets everything received so far, not just the newest piece. An answer of -2
        // asks for more bytes, 0 accepts the connection and anything else rejects it.
        verdict = checker(bytes.c_str(), static_cast<int>(bytes.size()));
        if (verdict != -2) {
            break;
        }
    }
    if (verdict == 0) {
        // The adder owns the handle from here, whatever it answers.
        adder(fd, bytes.c_str(), static_cast<int>(bytes.size()));
        return;
    }
    send(fd, notFound, sizeof(notFound) - 1, MSG_NOSIGNAL);
    close(fd);
}

CWebServerFactory::CWebServerFactory(int port) : m_server(port) { registerFor(WebApp::IWebApp::iid()); }

CWebServerFactory::~CWebServerFactory() { unregisterFor(WebApp::IWebApp::iid()); }

const char* CWebServerFactory::getClassID() { return Component::localClassId.name; }

} // namespace TestHost
} // namespace Orvik

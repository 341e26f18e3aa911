// The test host's web server: a listener on 127.0.0.1 that reads each
// connection's first bytes and, when the registered checker claims them,
// hands the connection to the registered adder; anything else gets a 404.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "streamapp/host/WebApp.h"
#include "streamapp/testhost/HostSupport.h"

namespace Orvik {
namespace TestHost {

// The server's thread accepts and reads; m_lock guards the two handlers,
// which the server's thread calls without it held.
class CWebServer : public WebApp::IWebApp {
public:
    enum { maxFirstBytes = 4096, readLimitMs = 5000 };

    // Port 0: one the system picks. Listens at once; port() is 0 when it cannot.
    explicit CWebServer(int port);
    ~CWebServer() override;

    void destroy() override {}
    Infra::CModuleVersion getVersion() const override;
    bool registerRtspHandler(const ConnectionAdder& adder, const RequestChecker& checker) override;

    int port() const { return m_port; }

private:
    void run();
    void serve(int fd);

    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_running{false};
    CAcceptWait m_wait;
    std::mutex m_lock;
    ConnectionAdder m_adder;
    RequestChecker m_checker;
    std::thread m_thread;
};

class CWebServerFactory : public WebApp::IWebApp::IFactory {
public:
    explicit CWebServerFactory(int port);
    ~CWebServerFactory() override;
    const char* getClassID() override;
    WebApp::IWebApp* instance() override { return &m_server; }
    CWebServer& server() { return m_server; }

private:
    CWebServer m_server;
};

} // namespace TestHost
} // namespace Orvik

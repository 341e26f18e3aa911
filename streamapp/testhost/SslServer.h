// The test host's TLS listener: on 127.0.0.1 whatever address the server
// names, it accepts connections, does the TLS handshake with the certificate
// and key of device.json ("SslCertFile", "SslKeyFile"; relative to the root
// folder) and hands each connection, with its first bytes, to the consumer
// the test host was given, as its web server hands plain connections over.
// The TLS is the host's own (libssl): the system's TLS stream has none.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "streamapp/config/RtspSvrSessionConfig.h"
#include "streamapp/host/SslSvr.h"
#include "streamapp/testhost/HostSupport.h"

namespace Orvik {
namespace TestHost {

// One handshaken connection; its owner sends and receives through it.
class CTlsConnection {
public:
    CTlsConnection(int fd, SSL* ssl) : m_fd(fd), m_ssl(ssl) {}
    ~CTlsConnection();
    CTlsConnection(const CTlsConnection&) = delete;
    CTlsConnection& operator=(const CTlsConnection&) = delete;

    // Blocking; bytes moved, 0 when the peer closed, -1 on error.
    int recv(char* buffer, int length);
    int send(const char* data, int length);
    // For a poll on the connection: its socket, and the decrypted bytes a
    // recv returns without reading the socket.
    int fd() const { return m_fd; }
    int pending() const;

private:
    int m_fd;
    SSL* m_ssl;
};

typedef std::shared_ptr<CTlsConnection> TlsConnectionPtr;
// (connection, first bytes NUL-terminated, their length) → 0 taken; negative
// refused: the listener closes the connection.
typedef std::function<int(const TlsConnectionPtr&, const char*, int)> TlsConsumer;

// The accepting thread handshakes and reads one connection at a time;
// m_lock guards the configuration.
class CSslServer : public StreamApp::ISslSvr {
public:
    enum { maxFirstBytes = 4096, handshakeLimitMs = 5000 };

    // Listens at once; port() is 0 when the context or the socket failed.
    CSslServer(SSL_CTX* context, int port, const TlsConsumer& consumer);
    ~CSslServer() override;

    void destroy() override { delete this; }
    Infra::CModuleVersion getVersion() const override;
    bool setConfig(const StreamApp::RtspSvrSessionConfig& config) override;
    bool stop(bool force) override;
    int addNewConnect(const Memory::TSharedPtr<NetFramework::CSock>& sock, const char* bytes,
                      const StreamApp::ConnectionRecord* record) override;

    int port() const { return m_port; }
    StreamApp::RtspSvrSessionConfig config() const;

private:
    void run();
    void serve(int fd);

    SSL_CTX* m_context;
    TlsConsumer m_consumer;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_running{false};
    CAcceptWait m_wait;
    std::thread m_thread;
    mutable std::mutex m_lock;
    StreamApp::RtspSvrSessionConfig m_config;
};

class CSslServerFactory : public StreamApp::ISslSvr::IFactory {
public:
    // Certificate and key paths: absolute, or relative to root; empty: none.
    CSslServerFactory(const std::string& root, const std::string& certFile, const std::string& keyFile);
    ~CSslServerFactory() override;
    const char* getClassID() override;
    // Null without a consumer or a usable certificate and key, or when the port cannot be bound.
    StreamApp::ISslSvr* create(const char* parameter, const char* address, int port) override;

    void setConsumer(const TlsConsumer& consumer);

private:
    std::string m_certFile;
    std::string m_keyFile;
    std::mutex m_lock;
    TlsConsumer m_consumer;
};

} // namespace TestHost
} // namespace Orvik

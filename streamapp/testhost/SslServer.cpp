/*
 * Accepts TLS connections on a listener thread and passes each one on once its handshake is done
 * and its first bytes are read. The factory builds a context from the certificate and key, and the
 * server made from it owns that context and the thread. That thread handshakes, reads and calls
 * the consumer in turn, so a slow step delays the next accept. A connection lives as long as
 * someone holds its shared pointer, and its destructor ends the TLS session and closes the socket.
 */
#include "streamapp/testhost/SslServer.h"
#include "streamapp/testhost/HostSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>

#include <cerrno>
#include <cstring>

#include "streamapp/rtsp/RtspLog.h"

namespace Orvik {
namespace TestHost {

namespace {

// Takes the oldest entry of the calling thread's libssl error queue and drops the rest, so a later
// failure is not blamed on this one. With an empty queue the text comes from errno, which is why
// serve zeroes errno before the handshake.
std::string tlsError()
{
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return errno != 0 ? strerror(errno) : "connection closed";
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

// If the peer can no longer be asked, the zeroed address gives "?:0", so a log line still has
// something to show.
std::string peerOf(int fd)
{
    sockaddr_in peer = {};
    socklen_t length = sizeof(peer);
    char text[INET_ADDRSTRLEN] = "?";
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    }
    return std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
}

// With root "/srv/h", "ssl/a.pem" becomes "/srv/h/ssl/a.pem" and "/ssl/a.pem" stays. An empty path
// stays empty so that serverContext still sees that none is configured.
std::string underRoot(const std::string& root, const std::string& path)
{
    if (path.empty() || path[0] == '/') {
        return path;
    }
    return root + "/" + path;
}

// A server context of the certificate and key; null, logged, when either is unusable.
SSL_CTX* serverContext(const std::string& certFile, const std::string& keyFile)
{
    if (certFile.empty() || keyFile.empty()) {
        RTSP_LOG(nullptr, "SslServer", Error, "no TLS certificate and key configured\n");
        return nullptr;
    }
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) {
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // The key check comes last because it compares the loaded key with the loaded certificate.
    if (SSL_CTX_use_certificate_chain_file(context, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context) != 1) {
        RTSP_LOG(nullptr, "SslServer", Error, "TLS certificate \"%s\" or key \"%s\" unusable: %s\n",
                 certFile.c_str(), keyFile.c_str(), tlsError().c_str());
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

// libssl writes with write(), so a write to a peer that went away would raise
// SIGPIPE in the whole process; this blocks it on the calling thread for the
// guard's life and takes back a signal that the writes raised.
class CSigpipeGuard {
public:
    CSigpipeGuard()
    {
        sigset_t pending;
        sigpending(&pending);
        // Noted before blocking: a SIGPIPE already pending belongs to someone else, and the
        // destructor must leave it alone.
        m_wasPending = sigismember(&pending, SIGPIPE) == 1;
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &block, &m_old);
    }
    ~CSigpipeGuard()
    {
        sigset_t pending;
        sigpending(&pending);
        // The signal has to be consumed before the old mask returns, or unblocking would deliver
        // it. The zero timeout makes sigtimedwait return at once.
        if (!m_wasPending && sigismember(&pending, SIGPIPE) == 1) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            timespec now = {0, 0};
            sigtimedwait(&pipe, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }

private:
    bool m_wasPending = false;
    sigset_t m_old;
};

} // namespace

// SSL_shutdown may write a closing alert, so it needs the guard and a socket still open. SSL_free
// does not close a descriptor set with SSL_set_fd, hence the separate close.
CTlsConnection::~CTlsConnection()
{
    CSigpipeGuard guard;
    SSL_shutdown(m_ssl);
    SSL_free(m_ssl);
    close(m_fd);
}

int CTlsConnection::recv(char* buffer, int length)
{
    CSigpipeGuard guard;
    int n = SSL_read(m_ssl, buffer, length);
    if (n > 0) {
        return n;
    }
    // Just a TLS closing alert counts as an orderly end; a socket that ends without one, or a read
    // that times out, gives -1.
    return SSL_get_error(m_ssl, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

// If a recv takes 4096 bytes of a 16384-byte record, 12288 remain here while the socket may show
// nothing to read, so check this before polling.
int CTlsConnection::pending() const { return SSL_pending(m_ssl); }

int CTlsConnection::send(const char* data, int length)
{
    CSigpipeGuard guard;
    int n = SSL_write(m_ssl, data, length);
    return n > 0 ? n : -1;
}

// Takes ownership of the context even when listening fails; the destructor frees it.
CSslServer::CSslServer(SSL_CTX* context, int port, const TlsConsumer& consumer)
    : m_context(context), m_consumer(consumer), m_config(StreamApp::defaultRtspSvrSessionConfig())
{
    m_listener = listenOnLoopback(port, m_port);
    if (m_listener < 0) {
        RTSP_LOG(this, "SslServer", Error, "TLS listener cannot listen on port %d: %s\n", port, strerror(errno));
        return;
    }
    // Set before the thread starts, since run would otherwise find it false and end at once.
    m_running = true;
    m_thread = std::thread(&CSslServer::run, this);
}

CSslServer::~CSslServer()
{
    // The thread makes sessions from m_context, so it is joined before the context is freed.
    stop(true);
    SSL_CTX_free(m_context);
}

Infra::CModuleVersion CSslServer::getVersion() const
{
    return Infra::CModuleVersion("CSslServer", 1, 0, 0, "$Rev: 0 $", __DATE__);
}

bool CSslServer::setConfig(const StreamApp::RtspSvrSessionConfig& config)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_config = config;
    return true;
}

StreamApp::RtspSvrSessionConfig CSslServer::config() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_config;
}

bool CSslServer::stop(bool)
{
    // A handshake in progress ends at its time limit; connections already
    // handed over belong to the consumer either way.
    m_running = false;
    m_wait.stop();
    // A consumer runs on the listener thread and may call stop from there; joining itself would
    // deadlock, so the loop ends through m_running instead.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
        m_thread.join();
    }
    if (m_listener >= 0) {
        close(m_listener);
        // The destructor calls stop again; -1 keeps it from closing a descriptor number reused
        // since.
        m_listener = -1;
    }
    return true;
}

int CSslServer::addNewConnect(const Memory::TSharedPtr<NetFramework::CSock>& sock, const char*,
                              const StreamApp::ConnectionRecord*)
{
    // The system's TLS stream carries no session, so there is nothing to take over.
    RTSP_LOG(this, "SslServer", Error, "TLS stream handed over (type %d) carries no session, refused\n",
             sock ? sock->GetType() : -1);
    return -1;
}

void CSslServer::run()
{
    while (m_running) {
        int fd = m_wait.accept(m_listener);
        if (fd >= 0) {
            serve(fd);
        }
    }
}

void CSslServer::serve(int fd)
{
    // A silent or stalled peer holds the listener for the time limit at most.
    timeval limit = {handshakeLimitMs / 1000, (handshakeLimitMs % 1000) * 1000};
    // 5000 ms becomes 5 s and 0 µs, set before the handshake because SSL_accept blocks on this
    // socket.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    std::string peer = peerOf(fd);
    SSL* ssl = SSL_new(m_context);
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
        RTSP_LOG(this, "SslServer", Error, "TLS session for %s cannot be made: %s\n", peer.c_str(),
                 tlsError().c_str());
        // SSL_free accepts null, so this branch also covers a failed SSL_new.
        SSL_free(ssl);
        close(fd);
        return;
    }
    errno = 0;
    ERR_clear_error();
    int accepted;
    {
        CSigpipeGuard guard;
        accepted = SSL_accept(ssl);
    }
    if (accepted != 1) {
        RTSP_LOG(this, "SslServer", Error, "TLS handshake with %s failed, closed: %s\n", peer.c_str(),
                 tlsError().c_str());
        SSL_free(ssl);
        close(fd);
        return;
    }
    // From here the connection owns the socket and session, so the returns below close neither by
    // hand.
    TlsConnectionPtr connection = std::make_shared<CTlsConnection>(fd, ssl);
    // One byte beyond the limit leaves room for the terminating NUL after a full 4096-byte read.
    char bytes[maxFirstBytes + 1];
    int n = connection->recv(bytes, maxFirstBytes);
    if (n <= 0) {
        RTSP_LOG(this, "SslServer", Warn, "TLS connection from %s sent nothing, closed\n", peer.c_str());
        return;
    }
    bytes[n] = '\0';
    // The consumer's reads wait as long as it chooses.
    timeval none = {0, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
    // A consumer that accepts must keep a copy of the pointer; otherwise the last reference goes
    // when serve returns and the connection closes.
    if (m_consumer(connection, bytes, n) < 0) {
        RTSP_LOG(this, "SslServer", Warn, "TLS connection from %s refused by its consumer\n", peer.c_str());
    }
}

CSslServerFactory::CSslServerFactory(const std::string& root, const std::string& certFile,
                                     const std::string& keyFile)
    : m_certFile(underRoot(root, certFile)), m_keyFile(underRoot(root, keyFile))
{
    registerFor(StreamApp::ISslSvr::iid());
}

CSslServerFactory::~CSslServerFactory() { unregisterFor(StreamApp::ISslSvr::iid()); }

const char* CSslServerFactory::getClassID() { return Component::localClassId.name; }

void CSslServerFactory::setConsumer(const TlsConsumer& consumer)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_consumer = consumer;
}

// Copies the consumer under the lock, so a later setConsumer affects just the servers created
// after it.
StreamApp::ISslSvr* CSslServerFactory::create(const char*, const char* address, int port)
{
    TlsConsumer consumer;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        consumer = m_consumer;
    }
    if (!consumer) {
        RTSP_LOG(this, "SslServer", Error, "no consumer for TLS connections on [%s]:%d\n",
                 address != nullptr ? address : "", port);
        return nullptr;
    }
    SSL_CTX* context = serverContext(m_certFile, m_keyFile);
    if (context == nullptr) {
        return nullptr;
    }
    CSslServer* server = new CSslServer(context, port, consumer);
    // The server already owns the context, so destroying it is enough to release both.
    if (server->port() == 0) {
        server->destroy();
        return nullptr;
    }
    return server;
}

} // namespace TestHost
} // namespace Orvik

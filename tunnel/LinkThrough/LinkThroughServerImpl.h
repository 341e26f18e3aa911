// The device end of link establishment: keeps the device registered at the
// P2P server, takes the clients' channel requests and runs one device-side
// link-through per request until its link is up, then reports the link.
#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <string>

#include "base/Infra3/Thread.h"
#include "tunnel/LinkThrough/P2PLinkThroughServer.h"

namespace Orvik {
namespace Tou {

typedef Memory::TSharedPtr<CP2PLinkThroughServer> P2PLinkThroughServerPtr;

// The "Link Through Server" thread dispatches requests, steps the
// link-throughs and reports links; the API thread asks counts and options.
// m_linkMutex guards the list; the port-guess flag is an atomic.
class CLinkThroughServerImpl : public Infra::CThread {
public:
    CLinkThroughServerImpl(const char* host, int port, const char* password, const char* deviceId,
                           const LinkReportProc& report, const Memory::TSharedPtr<CProxyServerConfig>& config);
    ~CLinkThroughServerImpl() override;

    int getServerState();
    int getLinkCount();
    bool setProxyOption(unsigned int option, int value);
    int getProxyOption(unsigned int option);
    bool setDeviceInfo(const char* info);

    void threadProc() override;
    // One pass of the thread.
    void step();

private:
    void dealP2PMessage();
    void onP2PChannelHandler(const SignalMessage& request);
    bool onRelayChannelHandler(const SignalMessage& request);
    void onLocalChannelHandler(const SignalMessage& request);
    void append(const P2PLinkThroughServerPtr& link);

    int m_serverState = 2;
    Memory::TSharedPtr<CProxyP2PClient> m_client;
    std::mutex m_linkMutex;
    std::list<P2PLinkThroughServerPtr> m_links;
    LinkReportProc m_report;
    ServerAddress m_server;
    NATTraver::StunClientConfig m_stunConfig;
    std::string m_deviceId;
    std::atomic<uint8_t> m_portGuess{1};
};

// The front the proxy server holds.
class CLinkThroughServer {
public:
    CLinkThroughServer(const char* host, int port, const char* password, const char* deviceId,
                       const LinkReportProc& report, const Memory::TSharedPtr<CProxyServerConfig>& config);
    ~CLinkThroughServer();
    CLinkThroughServer(const CLinkThroughServer&) = delete;
    CLinkThroughServer& operator=(const CLinkThroughServer&) = delete;

    int getServerState() { return m_impl->getServerState(); }
    int getLinkCount() { return m_impl->getLinkCount(); }
    bool setProxyOption(unsigned int option, int value) { return m_impl->setProxyOption(option, value); }
    int getProxyOption(unsigned int option) { return m_impl->getProxyOption(option); }
    bool setDeviceInfo(const char* info) { return m_impl->setDeviceInfo(info); }

private:
    CLinkThroughServerImpl* m_impl;
};

// The stream type of a request's "Type": 1 audio, 2 video, else 0.
int channelTypeOf(SignalBody& body);

} // namespace Tou
} // namespace Orvik

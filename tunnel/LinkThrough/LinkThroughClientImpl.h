// The link search for one port mapping: the P2P, relay and local-network
// link-throughs run side by side on the one "link through client thread",
// and the first link found is taken by the order P2P, local, relay.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "base/Infra3/Thread.h"
#include "base/Memory/SharedPtr.h"
#include "tunnel/LinkThrough/P2PLinkThroughClient.h"
#include "tunnel/LinkThrough/P2PLinkThroughLocal.h"
#include "tunnel/LinkThrough/P2PLinkThroughRelay.h"
#include "tunnel/Proxy/ProxyClientConfig.h"

namespace Orvik {
namespace Tou {

// Whether a device of this version can have its link switched later and
// take local P2P: a text "N.x.y" with N of 5 or more.
bool isPeerSupportLinkSwitchAndLocalP2P(const std::string& version);

struct LinkSwitches {
    uint8_t relay = 0;
    uint8_t portGuess = 0;
    uint8_t local = 0;
    uint8_t linkSwitch = 0;
};

// tick runs on the link-search thread, the handlers on the same thread (the
// link-throughs report from their heartbeats), getLinkResult on the owner's.
// m_lock guards the method states and records, the result and the choice.
class CLinkThroughClientImpl {
public:
    enum { resultSearching = 0, resultChosen = 1, resultFailed = 2 };
    enum { methodSearching = 0, methodFound = 1, methodFailed = 2 };

    CLinkThroughClientImpl(const Memory::TSharedPtr<CProxyP2PClient>& client, const ServerAddress& server,
                           const LinkSwitches& switches, const std::string& deviceId, int localPort,
                           int channelType, const std::string& localUser = "P2PClient",
                           const std::string& localPassword = std::string());
    virtual ~CLinkThroughClientImpl();
    CLinkThroughClientImpl(const CLinkThroughClientImpl&) = delete;
    CLinkThroughClientImpl& operator=(const CLinkThroughClientImpl&) = delete;

    // One pass; false once the search is decided.
    bool tick(uint64_t now);
    bool checkState();
    int getLinkResult(LinkThroughResult* record, int* kind);

    void onP2PResult(int event, LinkThroughResult* result, int kind);
    void onRelayResult(int event, LinkThroughResult* result, int kind);
    void onLocalResult(int event, LinkThroughResult* result, int kind);
    void onPeerVersion(const std::string& version);

    // For tests: the methods' states as their reports would set them.
    void setMethodState(int method, int state);
    const Memory::TSharedPtr<CP2PLinkThroughClient>& p2p() const { return m_p2p; }
    const Memory::TSharedPtr<CP2PLinkThroughRelay>& relay() const { return m_relay; }
    const Memory::TSharedPtr<CP2PLinkThroughLocal>& local() const { return m_local; }
    enum { methodP2P = 0, methodRelay = 1, methodLocal = 2 };

private:
    void store(int method, int event, LinkThroughResult* result);

    Memory::TSharedPtr<CProxyP2PClient> m_client;
    ServerAddress m_server;
    Memory::TSharedPtr<CP2PLinkThroughClient> m_p2p;
    Memory::TSharedPtr<CP2PLinkThroughRelay> m_relay;
    Memory::TSharedPtr<CP2PLinkThroughLocal> m_local;
    int m_states[3] = { methodSearching, methodSearching, methodSearching };
    LinkThroughResult m_records[3];
    std::mutex m_lock;
    int m_result = resultSearching;
    LinkThroughResult m_chosen;
    int m_kind = linkP2P;
    uint8_t m_relayOn;
    uint8_t m_portGuess;
    uint8_t m_localOn;
    uint8_t m_linkSwitch;
    uint8_t m_peerSupports = 1;
};

typedef Memory::TSharedPtr<CLinkThroughClientImpl> LinkThroughClientImplPtr;

// The process-wide "link through client thread": created at first use and
// never ended. m_lock guards the list; ticks run on a copy of it.
class CLinkThroughSingleThread : public Infra::CThread {
public:
    static CLinkThroughSingleThread* instance();

    void attach(const LinkThroughClientImplPtr& impl);
    void detach(const LinkThroughClientImplPtr& impl);
    void detach(const CLinkThroughClientImpl* impl);
    void threadProc() override;

private:
    CLinkThroughSingleThread();
    ~CLinkThroughSingleThread() override;

    std::mutex m_lock;
    std::list<LinkThroughClientImplPtr> m_clients;
};

class CLinkThroughClient {
public:
    // The proxy client's search: switches from the option store.
    CLinkThroughClient(const Memory::TSharedPtr<CProxyP2PClient>& client, const ServerAddress& server,
                       CProxyClientConfig& options, const std::string& deviceId, int localPort, int extra);
    // The link switch's search, with its own switches.
    CLinkThroughClient(const Memory::TSharedPtr<CProxyP2PClient>& client, const ServerAddress& server, uint8_t relay,
                       uint8_t portGuess, uint8_t local, uint8_t linkSwitch, const std::string& deviceId,
                       int localPort, int extra);
    ~CLinkThroughClient();
    CLinkThroughClient(const CLinkThroughClient&) = delete;
    CLinkThroughClient& operator=(const CLinkThroughClient&) = delete;

    int getLinkResult(LinkThroughResult* record, int* kind);

private:
    LinkThroughClientImplPtr m_impl;
};

} // namespace Tou
} // namespace Orvik

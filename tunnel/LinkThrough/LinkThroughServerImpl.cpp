/*
 * Runs the device side of link set-up. The constructor logs in at the signalling server and starts
 * a thread, which in each pass first turns the queued requests into link objects and then gives
 * every link in the list a heartbeat, dropping those that return false. A request's path decides
 * how its new link is primed before it joins the list. All links share the one signalling client
 * and the report callback, and each takes the port-guess flag as it stands when the link is
 * created.
 */
#include "tunnel/LinkThrough/LinkThroughServerImpl.h"

#include <cstdio>

#include "tunnel/P2PSDK/P2PMessageParser.h"
#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace Tou {

using NATTraver::Address;

int channelTypeOf(SignalBody& body)
{
    // find() leaves a request without "Type" unchanged, where body["Type"] would add an empty
    // entry. The match is exact, so "Audio" gives 0.
    SignalBody::const_iterator it = body.find("Type");
    if (it == body.end()) {
        return 0;
    }
    if (it->second == "audio") {
        return 1;
    }
    return it->second == "video" ? 2 : 0;
}

CLinkThroughServerImpl::CLinkThroughServerImpl(const char* host, int port, const char* password,
                                               const char* deviceId, const LinkReportProc& report,
                                               const Memory::TSharedPtr<CProxyServerConfig>& config)
    : CThread("Link Through Server", 64, 0, 0),
      m_client(new CProxyP2PClient(CProxyP2PClient::roleDevice)),
      m_report(report),
      m_deviceId(deviceId != nullptr ? deviceId : "")
{
    // Null texts become empty strings here, because std::string must not be built from a null
    // pointer.
    m_server.host = host != nullptr ? host : "";
    m_server.port = static_cast<uint16_t>(port);
    m_server.password = password != nullptr ? password : "";
    m_client->initDevice(m_server, deviceId, config);
    m_client->login();
    // STUN requests go to the same host and port as the signalling. snprintf cuts a host name that
    // is too long for the field and still terminates it.
    std::snprintf(m_stunConfig.serverIp, sizeof(m_stunConfig.serverIp), "%s", m_server.host.c_str());
    m_stunConfig.serverPort = static_cast<uint32_t>(m_server.port);
    // Each link gets its own copy of this record, and CP2PLinkThrough::startStun() puts 3000 in
    // place of this timeout before a request goes out.
    m_stunConfig.timeout = 10000;
    // Started last: the thread may enter step() at once, and that uses the client and the STUN
    // settings filled in above.
    CreateThread();
}

CLinkThroughServerImpl::~CLinkThroughServerImpl()
{
    m_client->logout();
    // The thread is ended before the list is cleared and the client released, because step() works
    // with both.
    DestroyThread();
    {
        std::lock_guard<std::mutex> guard(m_linkMutex);
        m_links.clear();
    }
    m_client.reset();
}

int CLinkThroughServerImpl::getServerState()
{
    // Turns the client's states into the numbers given to callers: 0 unauthorized, 1 forbidden, 3
    // online, and 2 for any other state, stateInit included.
    switch (m_client->getState()) {
    case CProxyP2PClient::stateUnauthorized: m_serverState = 0; break;
    case CProxyP2PClient::stateForbidden: m_serverState = 1; break;
    case CProxyP2PClient::stateOnline: m_serverState = 3; break;
    default: m_serverState = 2; break;
    }
    return m_serverState;
}

int CLinkThroughServerImpl::getLinkCount()
{
    std::lock_guard<std::mutex> guard(m_linkMutex);
    // Counts the links still being worked on; step() removes a link once its heartbeat returns
    // false.
    return static_cast<int>(m_links.size());
}

bool CLinkThroughServerImpl::setProxyOption(unsigned int option, int value)
{
    if (option != optionPortGuess) {
        NAT_LOG(NATTraver::logError, "Invalid option[%u].\r\n", option);
        return false;
    }
    // Any non-zero value is stored as 1. Links already created keep the flag they were built with,
    // so a change reaches only later requests.
    m_portGuess.store(value != 0 ? 1 : 0);
    NAT_LOG(NATTraver::logTrace, "set proxy option[PortGuess] value[%d]\r\n", value);
    return true;
}

int CLinkThroughServerImpl::getProxyOption(unsigned int option)
{
    if (option != optionPortGuess) {
        NAT_LOG(NATTraver::logError, "Invalid option[%u].\r\n", option);
        // -1 marks an unknown option, since a stored flag is 0 or 1.
        return -1;
    }
    return m_portGuess.load();
}

bool CLinkThroughServerImpl::setDeviceInfo(const char* info)
{
    return m_client->setDeviceInfo(info);
}

void CLinkThroughServerImpl::threadProc()
{
    while (looping()) {
        step();
        sleepMs(10);
    }
}

void CLinkThroughServerImpl::step()
{
    // Must come before the lock: the handlers call append(), which takes m_linkMutex itself, and a
    // std::mutex cannot be locked twice by one thread. Going first also gives a new link its first
    // heartbeat in the same pass.
    dealP2PMessage();
    std::lock_guard<std::mutex> guard(m_linkMutex);
    for (std::list<P2PLinkThroughServerPtr>::iterator it = m_links.begin(); it != m_links.end();) {
        // Heartbeats run with m_linkMutex held, so nothing they call on this thread, the report
        // callback included, may call getLinkCount() or append().
        if ((*it)->heartbeat()) {
            ++it;
        } else {
            // erase() returns the following element, so the loop goes on without touching the
            // removed node.
            it = m_links.erase(it);
        }
    }
}

void CLinkThroughServerImpl::append(const P2PLinkThroughServerPtr& link)
{
    std::lock_guard<std::mutex> guard(m_linkMutex);
    m_links.push_back(link);
}

void CLinkThroughServerImpl::dealP2PMessage()
{
    if (m_client->getState() == CProxyP2PClient::stateInit) {
        return;
    }
    SignalMessage request;
    // Empties the whole queue in one pass, so several requests that arrive together each get a
    // link before the heartbeats run.
    while (m_client->popRequest(request)) {
        if (request.path == "p2p-channel") {
            onP2PChannelHandler(request);
        } else if (request.path == "relay-channel") {
            NAT_LOG(NATTraver::logTrace, "ProxyServer Recv Relay Channel Request!\n");
            onRelayChannelHandler(request);
        } else if (request.path == "local-channel") {
            NAT_LOG(NATTraver::logTrace, "ProxyServer Recv Local Channel Request!\n");
            onLocalChannelHandler(request);
        } else {
            NAT_LOG(NATTraver::logError, "unkown p2p message type:[%s]\n", request.path.c_str());
        }
    }
    // No response is acted on at this end; they are taken off the queue and logged.
    SignalResponse response;
    while (m_client->popResponse(response)) {
        NAT_LOG(NATTraver::logError, "unkown response:[%d:%s]\n", response.status, response.reason.c_str());
    }
}

void CLinkThroughServerImpl::onP2PChannelHandler(const SignalMessage& request)
{
    // A copy, because channelTypeOf() and operator[] need a body that is not const.
    SignalBody body = request.body;
    NATTraver::IceAgentConfig candidates;
    CP2PMessageParser parser;
    // Without readable peer addresses no link is created and no answer is sent.
    if (!parser.parseAddrInfo(body, candidates)) {
        return;
    }
    int type = channelTypeOf(body);
    std::string version;
    if (body.count("version") != 0) {
        version = body["version"];
        NAT_LOG(NATTraver::logTrace, "ProxyChannel find client version:%s\n", version.c_str());
    }
    P2PLinkThroughServerPtr link(new CP2PLinkThroughServer(m_client, m_deviceId, m_report, type,
                                                           static_cast<uint32_t>(request.cseq), m_portGuess.load()));
    NAT_LOG(NATTraver::logTrace, "P2P create P2PLinkThroughServerPtr[%p]\r\n", static_cast<void*>(link.get()));
    if (!version.empty()) {
        link->setPeerVersion(version);
    }
    // The answer repeats the request's cseq, by which the client matches it. On a 100 the client
    // restarts its resend wait, so it holds back the next copy of the request while this end
    // works.
    SignalResponse trying;
    trying.cseq = request.cseq;
    trying.status = 100;
    trying.reason = "Trying";
    m_client->sendResponseTo(trying, -1, nullptr);
    // Both records are in place before append(), so the link's first heartbeat finds the STUN
    // settings and the peer's candidates together.
    link->setStunConfig(m_stunConfig);
    link->setPeerCandidate(candidates);
    append(link);
}

bool CLinkThroughServerImpl::onRelayChannelHandler(const SignalMessage& request)
{
    SignalBody body = request.body;
    HostPort agent;
    CP2PMessageParser parser;
    parser.string2HostPort(body["agentAddr"], agent);
    Address address(agent.host.c_str(), static_cast<unsigned short>(agent.port));
    NAT_LOG(NATTraver::logTrace, "RelayChannel AgentAddr[%s:%d]\n", address.getIp(), address.getPort());
    int type = channelTypeOf(body);
    P2PLinkThroughServerPtr link(new CP2PLinkThroughServer(m_client, m_deviceId, m_report, type,
                                                           static_cast<uint32_t>(request.cseq), m_portGuess.load()));
    NAT_LOG(NATTraver::logTrace, "Relay create P2PLinkThroughServerPtr[%p]\r\n", static_cast<void*>(link.get()));
    // A relay link is given the agent's address instead of STUN settings and peer candidates, and
    // no "Trying" is sent for it.
    link->setRelayAgentAddr(address);
    append(link);
    return true;
}

void CLinkThroughServerImpl::onLocalChannelHandler(const SignalMessage& request)
{
    // The channel type is always 0 here; a "Type" in the request is not looked at.
    P2PLinkThroughServerPtr link(new CP2PLinkThroughServer(m_client, m_deviceId, m_report, 0,
                                                           static_cast<uint32_t>(request.cseq), m_portGuess.load()));
    NAT_LOG(NATTraver::logTrace, "Local create P2PLinkThroughServerPtr[%p]\r\n", static_cast<void*>(link.get()));
    // The link receives the whole request and answers it before it joins the list.
    link->answerLocalChannel(request);
    append(link);
}

CLinkThroughServer::CLinkThroughServer(const char* host, int port, const char* password, const char* deviceId,
                                       const LinkReportProc& report,
                                       const Memory::TSharedPtr<CProxyServerConfig>& config)
    : m_impl(new CLinkThroughServerImpl(host, port, password, deviceId, report, config))
{
}

CLinkThroughServer::~CLinkThroughServer()
{
    // Deleting the implementation logs the device out, ends the thread and drops the links still
    // in progress.
    delete m_impl;
}

} // namespace Tou
} // namespace Orvik

/*
 * Receives or sends media over UDP while RTSP runs on TCP. The description makes
 * generateSocketPairs bind one socket pair per media section, prepareSetup announces the next
 * pair, and on_setup_rsp matches the answer to that pair and moves its sockets into one media
 * channel shared by the sections. closePairs undoes all of it and may run more than once.
 * m_exchangeLock guards the parsed description and the replies, m_pairLock the pairs and the
 * channel; code that needs both copies what it wants under the first and releases it before it
 * takes the second.
 */
#include "streamapp/rtsp/client/RtspUdpSession.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <mutex>
#include <vector>

#include "net/NetFramework/SockAddrStorage.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamsvr/transport/Transport.h"
#include "streamsvr/transport/TransportStrategy.h"
#include "streamsvr/transport/mediaadapter/MediaAdapter.h"

#define UDP_SESSION_LOG(severity, format, ...) RTSP_LOG(this, "RtspUdpSession", severity, format, ##__VA_ARGS__)

namespace Orvik {
namespace StreamApp {

using NetFramework::CSockAddrStorage;

namespace {

constexpr int firstPairPort = 10000;
// The last RTP port handed out; its RTCP port is 59999.
constexpr int lastPairPort = 59998;
// (59998 - 10000) / 2 + 1 = 25000 pairs, the bound for one search.
constexpr int pairsInRange = (lastPairPort - firstPairPort) / 2 + 1;
// Pairs tried for one media section when the pair that was free a moment
// ago cannot be bound on the server's family.
constexpr int pairAttempts = 16;
// Longest destination text that prepareSetup puts into a SETUP; anything beyond it is cut off.
constexpr size_t maxDestination = 127;

std::mutex portLock;
// Guarded by portLock. It starts even and moves in steps of 2, so RTP ports stay even and each
// RTCP port is the odd one above.
int nextPairPort = firstPairPort;

// Binds a UDP socket on any IPv4 address and the port, without address
// reuse: on Linux a reusing bind succeeds on a port another reusing socket
// holds. The socket, or -1.
int bindProbe(int port)
{
    // SOCK_CLOEXEC keeps a program started by another thread from inheriting the probe and holding
    // the port.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Holds both probes at once and closes them before it returns, so the answer is true only for that
// moment. The RTCP port is not probed when the RTP port is taken, hence a valid rtcp means that
// both were free.
bool pairFree(int port)
{
    int rtp = bindProbe(port);
    int rtcp = rtp < 0 ? -1 : bindProbe(port + 1);
    for (int fd : { rtp, rtcp }) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    return rtcp >= 0;
}

} // namespace

CRtspUdpSession::CRtspUdpSession(int transProtocol)
{
    m_transProtocol = transProtocol;
    UDP_SESSION_LOG(Info, "create RtspUdpSession,transProtocol=%d\n", transProtocol);
}

CRtspUdpSession::~CRtspUdpSession()
{
    // After closeTransport this finds no channel and no pairs and does nothing; it matters for a
    // session destroyed without that call.
    closePairs();
    UDP_SESSION_LOG(Info, "destroy RtspUdpSession\n");
}

// Makes at most one lap of the range, then gives up with -1 and leaves both outputs untouched. The
// ports are not reserved, so the caller has to bind them and be ready to ask again.
int CRtspUdpSession::getContinuousPair(int& rtpPort, int& rtcpPort)
{
    for (int tried = 0; tried < pairsInRange; ++tried) {
        int port = 0;
        {
            // Covers the counter alone, not the slow probes, so concurrent sessions probe
            // different pairs. After 59998 is handed out the counter stands at 60000, and the next
            // caller wraps it to 10000.
            std::lock_guard<std::mutex> guard(portLock);
            if (nextPairPort > lastPairPort) {
                nextPairPort = firstPairPort;
            }
            port = nextPairPort;
            nextPairPort += 2;
        }
        if (pairFree(port)) {
            rtpPort = port;
            rtcpPort = port + 1;
            return 0;
        }
    }
    return -1;
}

std::string CRtspUdpSession::anyAddress() { return m_ipFamily == CSockAddrStorage::familyIPv6 ? "::" : "0.0.0.0"; }

// Trusts a source in the answer only when it differs from the address in the request url, since an
// equal one may just be the reader's filler. Then the address of the connected peer is used. The
// result is empty when that address has no text form, which on_setup_rsp refuses for unicast.
std::string CRtspUdpSession::mediaSource(const TransportInfo& answer)
{
    char text[CSockAddrStorage::textSize] = {};
    Infra::CGuard guard(m_exchangeLock);
    // Without a source the answer reader puts in the url's host, which
    // may name other addresses than the one connected.
    CSockAddrStorage url;
    bool urlHost = CRtspParser::getUrlAddress(m_exchange.url.c_str(), url) == 0
        && url.GetIpStr(text, sizeof(text)) != nullptr && answer.source == text;
    if (!answer.source.empty() && !urlHost) {
        return answer.source;
    }
    return m_serverAddress.GetIpStr(text, sizeof(text)) == nullptr ? std::string() : std::string(text);
}

// Opens both sockets or neither. After a failure both are closed, so the same pair can be tried
// again with other ports.
bool CRtspUdpSession::openPair(SocketPair& pair, const std::string& host)
{
    // Members of a multicast group share its port with the other members.
    bool reuse = m_transProtocol == transMulticast;
    CSockAddrStorage rtp(host.c_str(), static_cast<uint16_t>(pair.rtpPort));
    CSockAddrStorage rtcp(host.c_str(), static_cast<uint16_t>(pair.rtcpPort));
    if (pair.rtpSocket.Open(&rtp, reuse) == 0 && pair.rtcpSocket.Open(&rtcp, reuse) == 0) {
        return true;
    }
    pair.rtpSocket.Close();
    pair.rtcpSocket.Close();
    return false;
}

int CRtspUdpSession::generateSocketPairs()
{
    // A copy of what the description says about one media section, so that the sockets are bound
    // without holding m_exchangeLock.
    struct Section {
        std::list<StreamSvr::SdpConnection> connections;
        int port = 0;
    };
    std::list<StreamSvr::SdpConnection> session;
    std::vector<Section> sections;
    {
        Infra::CGuard guard(m_exchangeLock);
        m_sdpParser.getSessionConnections(session);
        // A description without media sections still gets one pair, bound from the session's
        // connection.
        sections.resize(static_cast<size_t>(std::max(m_sdpParser.getMediaTotal(), 1)));
        for (size_t index = 0; index < sections.size(); ++index) {
            m_sdpParser.getMediaConnections(static_cast<int>(index), sections[index].connections);
            sections[index].port = m_sdpParser.getMediaPort(static_cast<int>(index));
        }
    }
    const std::string any = anyAddress();
    Infra::CGuard guard(m_pairLock);
    // Set together with the array, before a socket is opened: when a later section fails,
    // closePairs still finds and closes the pairs opened so far.
    m_pairCount = static_cast<int>(sections.size());
    m_socketPairs.reset(new SocketPair[sections.size()]);
    for (size_t index = 0; index < sections.size(); ++index) {
        SocketPair& pair = m_socketPairs[index];
        const std::list<StreamSvr::SdpConnection>& own = sections[index].connections;
        // The section's own connection line goes before the session's, as SDP defines it, and the
        // first of several is taken. With neither there is no address to work with and the whole
        // description fails.
        if (!own.empty()) {
            pair.address = own.front().address;
            pair.ttl = own.front().ttl;
        } else if (session.empty()) {
            UDP_SESSION_LOG(Error, "no conn ip info in sdp!\n");
            return -1;
        } else {
            pair.address = session.front().address;
            pair.ttl = session.front().ttl;
        }
        // The wildcard names no group. Left empty, it makes a multicast pair bind on any address
        // and sends no destination in SETUP.
        if (pair.address == "0.0.0.0") {
            pair.address.clear();
        }
        // Binding to the group's address makes Linux deliver only datagrams sent to that group,
        // not those of other groups on the same port.
        const std::string host = m_transProtocol == transMulticast && !pair.address.empty() ? pair.address : any;
        // A port in the description is binding: 5004 gives RTP 5004 and RTCP 5005, and a failure
        // is final because no other pair would do. Port 0 leaves the choice to this side.
        if (sections[index].port >= 1) {
            pair.rtpPort = sections[index].port;
            pair.rtcpPort = sections[index].port + 1;
            if (!openPair(pair, host)) {
                UDP_SESSION_LOG(Error, "open rtp or rtcp socket error!\n");
                return -1;
            }
            continue;
        }
        // A free pair may be taken before it is bound, or be free only for
        // IPv4: the next one is tried.
        bool opened = false;
        // Each round gets new ports, because the shared counter has moved on since the last one.
        for (int attempt = 0; attempt < pairAttempts && !opened; ++attempt) {
            if (getContinuousPair(pair.rtpPort, pair.rtcpPort) != 0) {
                UDP_SESSION_LOG(Error, "getContinuousPair fail!\n");
                return -1;
            }
            opened = openPair(pair, host);
        }
        if (!opened) {
            UDP_SESSION_LOG(Error, "open rtp or rtcp socket error!\n");
            return -1;
        }
    }
    return 0;
}

int CRtspUdpSession::on_describe_rsp()
{
    {
        // Released before generateSocketPairs, which takes the same lock. A second description is
        // refused here without failing the owner, and the bound pairs stay as they are.
        Infra::CGuard guard(m_pairLock);
        if (m_socketPairs) {
            return -1;
        }
    }
    if (generateSocketPairs() != 0) {
        UDP_SESSION_LOG(Error, "generateSocketPairs fail!\n");
        failOwner(0);
        return -1;
    }
    return 0;
}

// Picks the pair by the number of SETUPs already queued, not by mediaIndex: the third SETUP
// announces pair 2. on_setup_rsp takes free pairs in the same order, so answers have to arrive in
// the order of the requests.
int CRtspUdpSession::prepareSetup(int mediaIndex)
{
    RtspSetupInfo setup;
    size_t made = 0;
    {
        Infra::CGuard guard(m_exchangeLock);
        made = m_exchange.setups.size();
        const char* control = m_sdpParser.getMediaControl(mediaIndex);
        setup.control = control == nullptr ? "" : control;
    }
    bool paired = false;
    {
        Infra::CGuard guard(m_pairLock);
        if (m_socketPairs && made < static_cast<size_t>(m_pairCount)) {
            const SocketPair& pair = m_socketPairs[made];
            setup.transport.clientPort[0] = static_cast<uint32_t>(pair.rtpPort);
            setup.transport.clientPort[1] = static_cast<uint32_t>(pair.rtcpPort);
            // A description without a TTL gives 0, which would keep the group's datagrams on the
            // host; 1 lets them reach the local network. Only multicast keeps this value.
            setup.transport.ttl = pair.ttl == 0 ? 1 : pair.ttl;
            setup.transport.destination = pair.address.substr(0, maxDestination);
            paired = true;
        }
    }
    if (!paired) {
        UDP_SESSION_LOG(Error, "m_sock_pairs is NULL!\n");
        failOwner(0);
        return -1;
    }
    setup.mediaIndex = mediaIndex;
    if (m_pushMode) {
        setup.mode = "record";
    }
    if (m_transProtocol == transMulticast) {
        setup.transport.transMode = TransportInfo::udpMulticast;
        setup.transport.multicast = 1;
    } else {
        setup.transport.transMode = TransportInfo::udpUnicast;
        // Unicast needs neither field, so the values copied from the pair above are dropped again.
        setup.transport.ttl = 0;
        setup.transport.destination.clear();
    }
    Infra::CGuard guard(m_exchangeLock);
    setup.transport.packetType = m_packetType;
    m_exchange.setups.push_back(setup);
    return 0;
}

// Runs under the m_pairLock that on_setup_rsp holds, at the first answer; later answers add their
// sockets to the same channel. After a failed step the channel stays in m_mediaChannel, where
// closePairs destroys it.
int CRtspUdpSession::createMediaChannel()
{
    m_mediaChannel = StreamSvr::CTransportChannelIndepent::create(0);
    if (m_mediaChannel == nullptr) {
        UDP_SESSION_LOG(Error, "CRtspUdpSession::on_setup_rsp >>> create failed.");
        return -1;
    }
    if (m_mediaSession == nullptr) {
        UDP_SESSION_LOG(Error, "CRtspUdpSession::on_setup_rsp >>> not initialized. \n");
        return -1;
    }
    if (m_pushMode) {
        // The channel deletes it with itself.
        auto* strategy = new StreamSvr::CTransportStrategy;
        // The strategy is attached before setTransport, so the media session never gets a push
        // channel without it.
        strategy->init(0, 1, nullptr, nullptr);
        StreamSvr::StreamSendStrategyConfig config;
        strategy->setTransStrategy(config);
        m_mediaChannel->setTransStrategyProcessor(strategy);
    }
    if (m_mediaSession->setTransport(m_mediaChannel, nullptr) != 0) {
        UDP_SESSION_LOG(Error, "CRtspUdpSession::on_setup_rsp >>> setTransport failed. \n");
        return -1;
    }
    return 0;
}

int CRtspUdpSession::on_setup_rsp(uint32_t cseq, int mediaIndex)
{
    TransportInfo answer;
    bool found = false;
    {
        Infra::CGuard guard(m_exchangeLock);
        // Copies the reply out so that the lock is not held during the socket work. The loop runs
        // to the end, so the last reply with this CSeq counts.
        for (const RtspSetupReply& reply : m_exchange.setupReplies) {
            if (reply.cseq == cseq) {
                answer = reply.transport;
                found = true;
            }
        }
    }
    if (!found) {
        return -1;
    }
    const bool unicast = answer.transMode != TransportInfo::udpMulticast;
    const std::string any = anyAddress();
    // Asked before m_pairLock is taken, because mediaSource locks m_exchangeLock.
    const std::string server = mediaSource(answer);
    Infra::CGuard guard(m_pairLock);
    if (!m_socketPairs) {
        UDP_SESSION_LOG(Error, "m_sock_pairs is NULL!\n");
        return -1;
    }
    // The first pair no answer has taken yet. When all are taken, the server has answered more
    // SETUPs than there are media sections, and the session fails.
    SocketPair* pair = nullptr;
    for (int index = 0; index < m_pairCount && pair == nullptr; ++index) {
        if (m_socketPairs[index].setupSeq == 0) {
            pair = &m_socketPairs[index];
        }
    }
    if (pair == nullptr) {
        UDP_SESSION_LOG(Error, "too many setup channel!\n");
        failOwner(0);
        return -1;
    }
    // Marks the pair as taken. This relies on a CSeq other than 0, since 0 stands for a free pair.
    pair->setupSeq = cseq;
    pair->ssrc = answer.ssrc;
    // An answer without client ports would move the pair to port 0: a random port the server never sends to.
    const bool named = answer.clientPort[0] != 0 || answer.clientPort[1] != 0;
    // One differing port is enough to rebind both sockets. If 10000 and 10001 were asked and the
    // answer says 10002 and 10003, the pair is closed and opened again on the answered ports.
    if (named
        && (answer.clientPort[0] != static_cast<uint32_t>(pair->rtpPort)
            || answer.clientPort[1] != static_cast<uint32_t>(pair->rtcpPort))) {
        UDP_SESSION_LOG(Warn, "rtsp setup response port %d is different with request %d!\n",
            static_cast<int>(answer.clientPort[0]), pair->rtpPort);
        const std::string host = unicast || answer.destination.empty() ? any : answer.destination;
        // Members of a multicast group share its port with the other members.
        const bool reuse = !unicast;
        // The references let one loop rebind both sockets and write each new port back into the
        // pair once its socket is open.
        struct Move {
            NetFramework::CSockDgram& socket;
            int& port;
            uint32_t answered;
            const char* failure;
        } moves[] = {
            { pair->rtpSocket, pair->rtpPort, answer.clientPort[0], "Open rtp Addr fail!\n" },
            { pair->rtcpSocket, pair->rtcpPort, answer.clientPort[1], "Open rtcp Addr fail!\n" },
        };
        // Both go first: an answered port may be the other socket's.
        for (Move& move : moves) {
            move.socket.Close();
        }
        for (Move& move : moves) {
            CSockAddrStorage local(host.c_str(), static_cast<uint16_t>(move.answered));
            if (move.socket.Open(&local, reuse) != 0) {
                UDP_SESSION_LOG(Error, "%s", move.failure);
                failOwner(0);
                return -1;
            }
            move.port = static_cast<int>(move.answered);
        }
    }
    if (m_mediaChannel == nullptr && createMediaChannel() != 0) {
        return -1;
    }
    // Numbered like the interleaved channels of the TCP session: section 1 has RTP on 2 and RTCP
    // on 3.
    const int rtpChannel = 2 * mediaIndex;
    const int rtcpChannel = rtpChannel + 1;
    const int serverRtp = static_cast<int>(answer.serverPort[0]);
    const int serverRtcp = static_cast<int>(answer.serverPort[1]);
    // Unicast media come only from the server's address: from its named
    // ports, else from the port of the first datagram, so that nobody else
    // on the network feeds frames or a goodbye into the session.
    CSockAddrStorage rtpSource(server.c_str(), static_cast<uint16_t>(serverRtp));
    CSockAddrStorage rtcpSource(server.c_str(), static_cast<uint16_t>(serverRtcp));
    // Without a usable address the sender could not be checked, so the setup is refused instead of
    // taking datagrams from anyone.
    if (unicast && (server.empty() || rtpSource.GetFamily() == CSockAddrStorage::familyNone)) {
        UDP_SESSION_LOG(Error, "setup refused: no server address for the media, source \"%s\"\n", server.c_str());
        failOwner(failProtocol);
        return -1;
    }
    // A group's sender is left as the answer names it: connecting the socket
    // to another address would refuse the group's datagrams.
    const std::string peer = unicast ? server : answer.source;
    // Detach gives the socket to the channel, so from here on its end comes with the channel's
    // destroy in closePairs, not with the pair. A multicast channel gets no source filter.
    if (m_mediaChannel->addDataChannel(
            pair->rtpSocket.Detach(), rtpChannel, peer.c_str(), serverRtp, true, unicast ? &rtpSource : nullptr)
        != 0) {
        UDP_SESSION_LOG(Error, "addDataChannel for rtp channel %d failed. \n", rtpChannel);
    }
    // Zero or less leaves the receive buffer at its default size.
    if (m_udpRecvBufSize > 0) {
        m_mediaChannel->configDataChannel(rtpChannel, StreamSvr::CTransport::optRecvBuffer, m_udpRecvBufSize);
    }
    m_mediaChannel->configDataChannel(rtpChannel, 6, static_cast<int>(pair->ssrc));
    // A multicast group's RTCP stays on the pair's socket.
    if (unicast) {
        if (m_mediaChannel->addDataChannel(
                pair->rtcpSocket.Detach(), rtcpChannel, server.c_str(), serverRtcp, true, &rtcpSource)
            != 0) {
            UDP_SESSION_LOG(Error, "addDataChannel for rtcp channel %d failed. remoteip is %s:%d !\n", rtcpChannel,
                server.c_str(), serverRtcp);
        } else {
            UDP_SESSION_LOG(Info, "add udp rtcp channel %d with port %d \n", rtcpChannel, pair->rtcpPort);
        }
    }
    return 0;
}

// The base stops first, without m_pairLock held. The channel is stopped but kept, and closePairs
// destroys it later; once it is gone, a further call skips it.
int CRtspUdpSession::stopMedia()
{
    CRtspClientSessionImpl::stopMedia();
    Infra::CGuard guard(m_pairLock);
    if (m_mediaChannel != nullptr) {
        m_mediaChannel->stop();
    }
    return 0;
}

int CRtspUdpSession::closeTransport()
{
    // The media channel hands datagrams to the media session on the receive
    // threads: after the goodbye it ends, waiting out a datagram in hand,
    // before the close destroys the media session.
    stopMedia();
    closePairs();
    return CRtspClientSessionImpl::closeTransport();
}

// Takes the adapter over in either case. Before the first SETUP answer and after closePairs there
// is no channel, and the adapter is destroyed at once.
void CRtspUdpSession::setMediaAdapter(StreamSvr::IMediaAdapter* adapter)
{
    Infra::CGuard guard(m_pairLock);
    if (m_mediaChannel != nullptr) {
        m_mediaChannel->setMediaAdapter(adapter);
    } else {
        adapter->destroy();
    }
}

// Safe to repeat: the null channel and the zero count turn a second call into a no-op. The channel
// goes first, as it works on the sockets detached from the pairs.
void CRtspUdpSession::closePairs()
{
    Infra::CGuard guard(m_pairLock);
    if (m_mediaChannel != nullptr) {
        m_mediaChannel->destroy();
        m_mediaChannel = nullptr;
    }
    for (int index = 0; index < m_pairCount; ++index) {
        m_socketPairs[index].rtpSocket.Close();
        m_socketPairs[index].rtcpSocket.Close();
    }
    m_socketPairs.reset();
    m_pairCount = 0;
}

void CRtspUdpSession::resetTransport()
{
    // The media session forgets the media channel before it goes.
    if (m_mediaSession != nullptr) {
        int all = -1;
        m_mediaSession->stopMedia(&all);
    }
    // Leaves m_socketPairs null, which on_describe_rsp requires before it binds pairs for the next
    // description.
    closePairs();
}

} // namespace StreamApp
} // namespace Orvik

/*
 * Feeds one live stream to a changing list of UDP destinations. The constructor opens the stream
 * and turns the encode configuration into an audio and a video SDP part; AddTransfDst and Modify
 * create connections, and prev_send then gives each its SDP, a bound socket and a track. Frames
 * enter at onLocalStreamEx, which joins split ones, and leave through onLocalStream to the
 * attached connections of their kind. Where both locks are needed, m_sdpLock is taken before
 * m_connLock. start and stop switch the two kinds on and off without touching the connections, and
 * the factory shares one object per key.
 */
#include "streamapp/rtsp/server/QuickMulticast.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <list>

#include "base/Component/ComponentError.h"
#include "base/Infra3/Error.h"
#include "streamapp/host/ConfigManager.h"
#include "streamapp/rtsp/RtspDefine.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/rtsp/server/RtspServiceLoader.h"
#include "streamapp/streamsource/MediaTables.h"

namespace Orvik {
namespace StreamApp {

#define QUICK_LOG(severity, format, ...) RTSP_LOG(this, "QuickMulticast", severity, format, ##__VA_ARGS__)
// For places whose this is no CQuickMulticast: the Connection destructor and the registration
// function at the end.
#define QUICK_SLOG(severity, format, ...) RTSP_LOG(nullptr, "QuickMulticast", severity, format, ##__VA_ARGS__)

namespace {

// Records the error and hands back false, so each default body below fits in one return; the int
// methods turn that false into 0.
bool notSupported()
{
    Infra::setLastError(Component::errorNotSupported);
    return false;
}

struct AudioRow {
    int code;
    int rate;
    int payloadType;
    const char* name;
};

// Row order matters: when no row has both the code and the rate, add_media_info falls back to the
// first row with the code. Several names share payload type 97 without a clash, because an SDP
// built here has one audio line and its rtpmap says which name is meant.
const AudioRow audioRows[] = {
    { 7, 8000, 8, "PCMA" }, { 8, 8000, 18, "G729" }, { 9, 8000, 5, "DVI4" }, { 9, 16000, 6, "DVI4" },
    { 10, 8000, 0, "PCMU" }, { 11, 8000, 2, "G721" }, { 12, 8000, 97, "PCM8_VWIS" }, { 13, 8000, 5, "MS_ADPCM" },
    { 14, 8000, 8, "PCMA" }, { 15, 8000, 97, "AMR-NB" }, { 16, 16000, 97, "L16" }, { 25, 8000, 97, "G723.1" },
    { 26, 8000, 97, "AAC" },
};

bool isMulticastGroup(const char* address)
{
    in_addr v4;
    if (inet_pton(AF_INET, address, &v4) == 1) {
        return IN_MULTICAST(ntohl(v4.s_addr));
    }
    in6_addr v6;
    return inet_pton(AF_INET6, address, &v6) == 1 && IN6_IS_ADDR_MULTICAST(&v6);
}

// Text that is not an IPv6 address, a host name included, gives false, and prev_send then opens an
// IPv4 socket for it.
bool isIpv6(const char* address)
{
    in6_addr v6;
    return inet_pton(AF_INET6, address, &v6) == 1;
}

// Kind and TTL are left out on purpose of the match: the audio and the video connection to one
// address and port both count as the same destination. The bound on the comparison keeps it inside
// the 64-byte field.
bool sameDestination(const TransfDstInfo& a, const TransfDstInfo& b)
{
    return strncmp(a.address, b.address, sizeof(a.address)) == 0 && a.port == b.port;
}

} // namespace

bool IUdpMediaSender::start(int) { return notSupported(); }
bool IUdpMediaSender::stop(int) { return notSupported(); }
int IUdpMediaSender::AddTransfDst(const TransfDstInfo*, int, int) { return notSupported() ? 1 : 0; }
int IUdpMediaSender::DelTransfDst(const TransfDstInfo*, int, int) { return notSupported() ? 1 : 0; }
int IUdpMediaSender::Modify(const TransfDstInfo&, const TransfDstInfo&) { return notSupported() ? 1 : 0; }
int IUdpMediaSender::Clean(int) { return notSupported() ? 1 : 0; }
int IUdpMediaSender::getState() { return notSupported() ? 1 : 0; }

// One destination of one kind: its packer and its socket, bound on first
// send.
struct CQuickMulticast::Connection {
    TransfDstInfo info;
    IUdpStreamSender* sender = nullptr;
    // Stays -1 until prev_send binds a socket. From then on later passes keep that socket, so the
    // local port does not change.
    int fd = -1;
    int localPort = 0;
    // Stays -1 for a unicast destination, which goes out with the system's default TTL.
    int ttl = -1;
    // Set once Attach has succeeded. Until then the connection is given no frames and still owns
    // its socket.
    int trackId = -1;

    // The track is detached while the sender still exists; after destroy() the sender must not be
    // touched. Erasing an entry of m_connections runs this, so it happens with m_connLock held.
    ~Connection()
    {
        if (sender != nullptr) {
            if (trackId >= 0) {
                sender->detach(trackId);
            }
            sender->destroy();
        }
        QUICK_SLOG(Info, "conn->sock:[%p]\n", reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
        // Attached sockets belong to the sender's channel.
        if (fd >= 0 && trackId < 0) {
            ::close(fd);
        }
    }
};

int CQuickMulticast::audioCode(const std::string& name) { return audioEncodeTypeOfName(name.c_str()); }

CQuickMulticast::CQuickMulticast(int channel, int stream, int third, int fourth)
    : m_key { channel, stream, third, fourth }
    , m_baseSdp("v=0\r\n")
{
    QUICK_LOG(Info, "%s :%d quickMulticast start \n", __FILE__, __LINE__);
    Component::IClient* client = nullptr;
    auto* factory = dynamic_cast<Stream::IStreamSource::IFactory*>(Component::getComponentFactory(
        Stream::IStreamSource::iid(), Component::ClassID { "Local.MediaRealStream" }, Component::emptyServerInfo,
        client));
    // A missing factory or stream is not fatal: m_localStream stays empty, destinations can still
    // be added and removed, and start() answers true without asking for frames.
    if (factory != nullptr) {
        Component::IUnknown* object = Component::prepareNewObject(factory->createRealStream(channel, stream, "Orvik3"));
        m_localStream = Component::TComPtr<Stream::IStreamSource>(
            Component::Detail::takeObject<Stream::IStreamSource>(object), client);
    }
    if (m_localStream.get() == nullptr) {
        QUICK_LOG(Error, "%s %d m_local_stream == NULL\n", __FILE__, __LINE__);
    }
    GetLocalSdp();
}

// Both sources of callbacks are cut off before the connections go: stop() ends the frames if a
// kind is enabled, then the configuration observer is detached. Clearing the list first would let
// a late callback work on an object half torn down.
CQuickMulticast::~CQuickMulticast()
{
    stop(TransfDstInfo::kindBoth);
    Component::TComPtr<Manager::IConfigManager> manager = Component::getComponentInstance<Manager::IConfigManager>(
        Component::localClassId, Component::emptyServerInfo);
    if (manager.get() != nullptr) {
        // Built from the same method and object as the one given to attach in get_av_info, so that
        // it names the same observer.
        manager->detach("Encode", Manager::IConfigManager::ConfigProc(&CQuickMulticast::onEncodeConfig, this));
    }
    std::lock_guard<std::recursive_mutex> guard(m_connLock);
    QUICK_LOG(Info, "~CQuickMulticast(), CleanOneConn\n");
    m_connections.clear();
}

Infra::CModuleVersion CQuickMulticast::getVersion() const
{
    return Infra::CModuleVersion("StreamApp.UdpMediaSender", 1, 0, 0, "$Rev: 0 $", "Jul 28 2016");
}

// Reads the values for this stream out of the whole "Encode" table; the caller holds m_sdpLock.
// The first key picks the channel, a negative one counting as 0. The second picks the format: 0 is
// MainFormat[0], 1 is ExtraFormat[0], 2 is ExtraFormat[1]. An unsupported video compression
// returns false before any member is written, so the earlier values stay in force.
bool CQuickMulticast::extract(const Json::Value& encode)
{
    const Json::Value& channel = encode[static_cast<Json::ArrayIndex>(m_key[0] >= 0 ? m_key[0] : 0)];
    const Json::Value& format = m_key[1] == 0 ? channel["MainFormat"][0]
                                              : channel["ExtraFormat"][static_cast<Json::ArrayIndex>(m_key[1] - 1)];
    std::string video = format["Video"]["Compression"].asString();
    // These numbers are shared with add_media_info, which maps 2, 1 and 5 back to an SDP name; 0
    // marks a compression it could not describe.
    int kind = video == "H.264" ? 2 : video == "MPEG4" ? 1 : (video == "MJPG" || video == "JPEG") ? 5 : 0;
    if (kind == 0) {
        QUICK_LOG(Error, "%s:%d video encode type unsurpport[%s]\n", __FILE__, __LINE__, video.c_str());
        return false;
    }
    m_videoKind = kind;
    m_frameRate = format["Video"]["FPS"].isNumeric() ? format["Video"]["FPS"].asDouble() : 25.0;
    m_audioCode = audioCode(format["Audio"]["Compression"].asString());
    // A missing frequency becomes 0, which matches no row of audioRows; add_media_info then
    // replaces it with the rate of the first row for the code.
    m_audioRate = format["Audio"]["Frequency"].isNumeric() ? format["Audio"]["Frequency"].asInt() : 0;
    return true;
}

bool CQuickMulticast::get_av_info()
{
    Component::TComPtr<Manager::IConfigManager> manager = Component::getComponentInstance<Manager::IConfigManager>(
        Component::localClassId, Component::emptyServerInfo);
    if (manager.get() == nullptr) {
        QUICK_LOG(Error, "%s:%d getComponentInstance<Manager::IConfigManager> fail\n", __FILE__, __LINE__);
        return false;
    }
    // Attached before the read, so a change that lands between the two calls still reaches
    // onEncodeConfig, which waits on m_sdpLock until GetLocalSdp is done. The observer also stays
    // when the read below fails, and a later change can then fill in the SDP.
    manager->attach("Encode", Manager::IConfigManager::ConfigProc(&CQuickMulticast::onEncodeConfig, this));
    Json::Value encode;
    if (!manager->getConfig("Encode", encode)) {
        QUICK_LOG(Error, "%s:%d getConfig Encode fail \n", __FILE__, __LINE__);
        return false;
    }
    return extract(encode);
}

// Called from the constructor, when there are no connections yet, so unlike onEncodeConfig it has
// no need of prev_send. On failure both parts stay empty until the configuration changes.
void CQuickMulticast::GetLocalSdp()
{
    std::lock_guard<std::mutex> guard(m_sdpLock);
    if (!get_av_info()) {
        QUICK_LOG(Error, "%s:%d get_av_info fail\n", __FILE__, __LINE__);
        return;
    }
    m_audioSdp.clear();
    m_videoSdp.clear();
    add_media_info(TransfDstInfo::kindAudio);
    add_media_info(TransfDstInfo::kindVideo);
}

// Appends to the part of the given kind, so callers clear both parts first, and they hold
// m_sdpLock. The port in the m= line stays 0 because the real destination port is passed to
// Attach. H.264 at 25 frames gives payload type 96, "framerate:25.000000" and "rtpmap:96
// H264/90000".
bool CQuickMulticast::add_media_info(int kind)
{
    char line[256];
    if (kind == TransfDstInfo::kindVideo) {
        const char* name = m_videoKind == 2 ? "H264" : m_videoKind == 1 ? "MP4V-ES" : m_videoKind == 5 ? "JPEG" : nullptr;
        if (name == nullptr) {
            return false;
        }
        // 26 is the static RTP payload type of JPEG; the other two have none and use the dynamic
        // 96.
        int payloadType = m_videoKind == 5 ? 26 : 96;
        snprintf(line, sizeof(line), "m=video 0 RTP/AVP %d\r\na=framerate:%f\r\na=rtpmap:%d %s/90000\r\n", payloadType,
            m_frameRate, payloadType, name);
        m_videoSdp += line;
        return true;
    }
    const AudioRow* row = nullptr;
    // First an exact match of code and rate: code 9 at 16000 finds payload type 6.
    for (const AudioRow& candidate : audioRows) {
        if (candidate.code == m_audioCode && candidate.rate == m_audioRate) {
            row = &candidate;
            break;
        }
    }
    // Fallback on the code alone. The null test makes the first such row win, and m_audioRate is
    // changed to its rate so that the rtpmap agrees with the table: code 9 at 44100 becomes
    // payload type 5 at 8000.
    for (const AudioRow& candidate : audioRows) {
        if (row == nullptr && candidate.code == m_audioCode) {
            row = &candidate;
            m_audioRate = candidate.rate;
        }
    }
    if (row == nullptr || m_audioRate == 0) {
        QUICK_LOG(Error, "%s:%d get_audio_playload faile\n", __FILE__, __LINE__);
        return false;
    }
    snprintf(line, sizeof(line), "m=audio 0 RTP/AVP %d\r\na=rtpmap:%d %s/%d\r\n\r\n", row->payloadType,
        row->payloadType, row->name, m_audioRate);
    m_audioSdp += line;
    return true;
}

// Rebuilds both parts when the host's configuration changes and passes them on to the existing
// connections. When extract refuses the new values, the old SDP and the running senders are left
// alone.
void CQuickMulticast::onEncodeConfig(const char*, const Json::Value& value)
{
    std::lock_guard<std::mutex> guard(m_sdpLock);
    if (!extract(value)) {
        return;
    }
    m_audioSdp.clear();
    m_videoSdp.clear();
    add_media_info(TransfDstInfo::kindAudio);
    add_media_info(TransfDstInfo::kindVideo);
    prev_send();
}

// Brings each connection up to date: new SDP for the packer and, if it has no socket yet, a local
// port, the multicast TTL and the attachment. The caller must hold m_sdpLock, since the SDP parts
// are read here; m_connLock is taken inside. It can be repeated freely, as connections that
// already have a socket get just the SDP.
void CQuickMulticast::prev_send()
{
    std::lock_guard<std::recursive_mutex> guard(m_connLock);
    for (size_t i = 0; i < m_connections.size(); ++i) {
        Connection& conn = *m_connections[i];
        bool audio = conn.info.kind == TransfDstInfo::kindAudio;
        std::string sdp = m_baseSdp + (audio ? m_audioSdp : m_videoSdp);
        // Track numbers run opposite to the kinds: kindAudio is 0 but goes out as track 1, and
        // kindVideo is 1 but goes out as track 0.
        int trackId = audio ? 1 : 0;
        QUICK_LOG(Info, "prev_send,>>>>m_vec_conninfo[%d]->trackID :[%d].\n", static_cast<int>(i), trackId);
        int indexes[8] = { 8, 8, 8, 8, 8, 8, 8, 8 };
        int ret = conn.sender->attachSdp(sdp.c_str(), indexes, 8);
        if (ret < 1) {
            QUICK_LOG(Error, "%s:%d Parse Sdp Info Failed, ret:%d\n", __FILE__, __LINE__, ret);
            return;
        }
        if (conn.fd >= 0) {
            QUICK_LOG(Info, "prev_send, m_vec_conninfo[%d]->sock->IsValid(), and hanldefd = %d\n",
                static_cast<int>(i), conn.fd);
            continue;
        }
        bool v6 = isIpv6(conn.info.address);
        // Looks for a free local port from 20000 to 39999, with a new socket for each try because
        // the refused one is closed. If 20000 and 20001 are taken, the connection ends up on
        // 20002.
        for (int port = 20000; port < 40000 && conn.fd < 0; ++port) {
            int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_storage local = {};
            socklen_t length = 0;
            if (v6) {
                auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
                in6->sin6_family = AF_INET6;
                in6->sin6_addr = in6addr_any;
                in6->sin6_port = htons(static_cast<uint16_t>(port));
                length = sizeof(*in6);
            } else {
                auto* in4 = reinterpret_cast<sockaddr_in*>(&local);
                // The address stays zero from the initializer, which for IPv4 means any local
                // interface.
                in4->sin_family = AF_INET;
                in4->sin_port = htons(static_cast<uint16_t>(port));
                length = sizeof(*in4);
            }
            void* sock = reinterpret_cast<void*>(static_cast<intptr_t>(fd));
            if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&local), length) == 0) {
                QUICK_LOG(Info, "guess_local_port, sock.Open:[%p]\n", sock);
                conn.fd = fd;
                conn.localPort = port;
            } else if (fd >= 0) {
                QUICK_LOG(Info, "guess_local_port, sock>close :[%p]\n", sock);
                ::close(fd);
            }
        }
        // The connection stays in the list without a socket, so the next prev_send tries again.
        if (conn.fd < 0) {
            QUICK_LOG(Error, "%s:%d error alloc port\n", __FILE__, __LINE__);
            continue;
        }
        // The options read an int, so the one-byte TTL of the record is widened first.
        if (isMulticastGroup(conn.info.address)) {
            // Both families: an IPv6 group needs its hop limit as much.
            int ttl = conn.info.ttl;
            if (v6) {
                setsockopt(conn.fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof(ttl));
            } else {
                setsockopt(conn.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
            }
            conn.ttl = ttl;
        }
        if (!conn.sender->Attach(conn.fd, trackId, conn.info.address, conn.info.port, true)) {
            QUICK_LOG(Error, "%s:%d Attach Failed \n", __FILE__, __LINE__);
            continue;
        }
        // From here on onLocalStream sends to this connection, and the destructor leaves closing
        // the socket to the sender. After a failed Attach the value stays -1 and neither holds.
        conn.trackId = trackId;
    }
}

// Kinds add up over calls: start(kindVideo) and then start(kindAudio) leaves both on. m_connLock
// is held until the flags are set, so a frame that arrives early on another thread waits and then
// sees them.
bool CQuickMulticast::start(int kind)
{
    std::lock_guard<std::recursive_mutex> guard(m_connLock);
    if (quickMulticastDebugOn()) {
        const char* state = m_localStream.get() == nullptr ? "NULL" : "not NULL";
        printf("quickmulticast start, m_local_stream is %s\r\n", state);
        QUICK_LOG(Info, "m_local_stream is %s\r\n", state);
    }
    if (m_localStream.get() == nullptr) {
        QUICK_LOG(Error, "%s:%d, _________________m_local_stream == NULL_____________\r\n", __FILE__, __LINE__);
        return true;
    }
    m_localStream->start(Stream::IStreamSource::FrameProc(&CQuickMulticast::onLocalStreamEx, this));
    m_audioEnable = m_audioEnable || kind == TransfDstInfo::kindAudio || kind == TransfDstInfo::kindBoth;
    m_videoEnable = m_videoEnable || kind == TransfDstInfo::kindVideo || kind == TransfDstInfo::kindBoth;
    return true;
}

// Clears the named kinds and stops the source when the last one goes. With both on,
// stop(kindVideo) leaves audio running; a following stop(kindAudio) ends the frames. Connections
// stay, so a later start serves the same destinations.
bool CQuickMulticast::stop(int kind)
{
    bool stopStream = false;
    {
        std::lock_guard<std::recursive_mutex> guard(m_connLock);
        if (!m_audioEnable && !m_videoEnable) {
            QUICK_LOG(Info, "m_audio_enable == false && m_video_enable == false, not need stop!\r\n");
            return true;
        }
        m_audioEnable = m_audioEnable && kind != TransfDstInfo::kindAudio && kind != TransfDstInfo::kindBoth;
        m_videoEnable = m_videoEnable && kind != TransfDstInfo::kindVideo && kind != TransfDstInfo::kindBoth;
        // Decided under the lock, acted on after it.
        stopStream = !m_audioEnable && !m_videoEnable && m_localStream.get() != nullptr;
    }
    // Outside lock B: the stop waits for a running frame callback, which takes it.
    if (stopStream) {
        m_localStream->stop(Stream::IStreamSource::FrameProc(&CQuickMulticast::onLocalStreamEx, this));
    }
    return true;
}

// The caller holds m_connLock. New connections have neither socket nor track, so a prev_send must
// follow before they carry anything.
int CQuickMulticast::addLocked(const TransfDstInfo* records, int count)
{
    for (int i = 0; i < count; ++i) {
        const TransfDstInfo& record = records[i];
        for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
            if (!sameDestination((*it)->info, record)) {
                continue;
            }
            if (record.kind == TransfDstInfo::kindBoth || record.kind == (*it)->info.kind) {
                QUICK_LOG(Info, "AdjustAddrInfo CleanOneConn [%d]\n", static_cast<int>(it - m_connections.begin()));
                m_connections.erase(it);
            }
            break;
        }
    }
    for (int i = 0; i < count; ++i) {
        const int kinds[2] = { TransfDstInfo::kindAudio, TransfDstInfo::kindVideo };
        // A kindBoth record becomes two connections, audio first, each with its own sender. An
        // entry in the list therefore has kindAudio or kindVideo and never kindBoth, which the
        // comparisons with info.kind elsewhere depend on.
        for (int kind : kinds) {
            if (records[i].kind != TransfDstInfo::kindBoth && records[i].kind != kind) {
                continue;
            }
            auto conn = std::unique_ptr<Connection>(new Connection);
            conn->info = records[i];
            // A caller may have filled all 64 bytes, while the address is later read as a C
            // string.
            conn->info.address[sizeof(conn->info.address) - 1] = '\0';
            conn->info.kind = kind;
            conn->sender = createUdpStreamSender(CUdpStreamSender::senderTypeUdp);
            // prev_send and onLocalStream use the sender without a test, so a connection without
            // one must not enter the list.
            if (conn->sender != nullptr) {
                m_connections.push_back(std::move(conn));
            }
        }
    }
    return 1;
}

// Answers -1 for an empty request and otherwise 1, which says that the records were taken in, not
// that each was attached; prev_send logs what fails.
int CQuickMulticast::AddTransfDst(const TransfDstInfo* records, int count, int)
{
    if (records == nullptr || count <= 0) {
        QUICK_LOG(Error, "%s %d addr_info == NULL or size == 0\n", __FILE__, __LINE__);
        return -1;
    }
    if (quickMulticastDebugOn()) {
        printf("add IP:%s, port:%d!\r\n", records[0].address, records[0].port);
    }
    QUICK_LOG(Info, "add IP:%s, port:%d!\r\n", records[0].address, records[0].port);
    {
        std::lock_guard<std::recursive_mutex> guard(m_connLock);
        addLocked(records, count);
    }
    // m_connLock has been released by now. prev_send takes it again inside m_sdpLock, the same
    // order as in onEncodeConfig; holding it here while waiting for m_sdpLock could deadlock with
    // a configuration change.
    std::lock_guard<std::mutex> sdpGuard(m_sdpLock);
    prev_send();
    return 1;
}

// Removes the connections to this address and port whatever their kind; the kind in the record is
// not looked at. The caller holds m_connLock, so no frame is being sent through a connection while
// it is destroyed.
void CQuickMulticast::cleanAddr(const TransfDstInfo& record)
{
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        if (sameDestination((*it)->info, record)) {
            QUICK_LOG(Info, "CleanAddrInVec CleanOneConn [%d]\n", static_cast<int>(it - m_connections.begin()));
            it = m_connections.erase(it);
        } else {
            ++it;
        }
    }
}

// A destination that is not in the list is no error: the answer is 1 all the same.
int CQuickMulticast::DelTransfDst(const TransfDstInfo* records, int count, int)
{
    if (records == nullptr || count <= 0) {
        QUICK_LOG(Error, "%s %d addr_info == NULL or size == 0\n", __FILE__, __LINE__);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(m_connLock);
    if (quickMulticastDebugOn()) {
        printf("remove IP:%s, port:%d!\r\n", records[0].address, records[0].port);
        QUICK_LOG(Info, "remove IP:%s, port:%d!\r\n", records[0].address, records[0].port);
    }
    for (int i = 0; i < count; ++i) {
        cleanAddr(records[i]);
    }
    return 1;
}

// Answers 0 when the old destination is unknown, -1 when address, port and kind are all unchanged,
// and 1 after a change. A new address or port replaces the connections; a new kind alone keeps
// those still wanted, with their socket and local port. Going from audio to both leaves the audio
// connection as it is and adds a video one.
int CQuickMulticast::Modify(const TransfDstInfo& newInfo, const TransfDstInfo& oldInfo)
{
    {
        std::lock_guard<std::recursive_mutex> guard(m_connLock);
        bool found = false;
        for (const auto& conn : m_connections) {
            found = found || sameDestination(conn->info, oldInfo);
        }
        if (!found) {
            QUICK_LOG(Error, "%s %d old_info not found!\n", __FILE__, __LINE__);
            return 0;
        }
        if (!sameDestination(newInfo, oldInfo)) {
            cleanAddr(oldInfo);
            addLocked(&newInfo, 1);
        } else if (newInfo.kind == oldInfo.kind) {
            return -1;
        } else {
            // Exactly the new kinds stay: a missing one is added, a surplus one removed.
            for (auto it = m_connections.begin(); it != m_connections.end();) {
                bool wanted = newInfo.kind == TransfDstInfo::kindBoth || (*it)->info.kind == newInfo.kind;
                if (sameDestination((*it)->info, oldInfo) && !wanted) {
                    QUICK_LOG(Info, "delAddrofType CleanOneConn [%d]\n", static_cast<int>(it - m_connections.begin()));
                    it = m_connections.erase(it);
                } else {
                    ++it;
                }
            }
            const int kinds[2] = { TransfDstInfo::kindAudio, TransfDstInfo::kindVideo };
            for (int kind : kinds) {
                bool present = false;
                for (const auto& conn : m_connections) {
                    present = present || (sameDestination(conn->info, newInfo) && conn->info.kind == kind);
                }
                if (!present && (newInfo.kind == TransfDstInfo::kindBoth || newInfo.kind == kind)) {
                    TransfDstInfo added = newInfo;
                    // Narrowed to one kind, since a kindBoth record would make addLocked create
                    // the other kind a second time.
                    added.kind = kind;
                    addLocked(&added, 1);
                }
            }
        }
    }
    std::lock_guard<std::mutex> sdpGuard(m_sdpLock);
    prev_send();
    return 1;
}

// Drops connections but leaves the enable flags and the source alone, so destinations added
// afterwards are served without another start.
int CQuickMulticast::Clean(int kind)
{
    std::lock_guard<std::recursive_mutex> guard(m_connLock);
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        if (kind == TransfDstInfo::kindBoth) {
            QUICK_LOG(Info, "Clean CleanOneConn [%d], [%p]\n", static_cast<int>(it - m_connections.begin()),
                static_cast<void*>(it->get()));
            it = m_connections.erase(it);
        } else if ((*it)->info.kind == kind) {
            QUICK_LOG(Info, "Clean CleanOneConn [%d]\n", static_cast<int>(it - m_connections.begin()));
            it = m_connections.erase(it);
        } else {
            ++it;
        }
    }
    return 1;
}

// Tells which kinds are enabled, whether or not there are destinations: 3 for both, 2 for audio, 1
// for video, -1 for none. These are not the values of TransfDstInfo::Kind.
int CQuickMulticast::getState()
{
    std::lock_guard<std::recursive_mutex> guard(m_connLock);
    if (m_audioEnable && m_videoEnable) {
        return 3;
    }
    return m_audioEnable ? 2 : m_videoEnable ? 1 : -1;
}

// A copy made under the lock, so it may be read while connections change. An entry without a
// socket shows local port 0.
std::vector<CQuickMulticast::ConnectionView> CQuickMulticast::connections() const
{
    std::lock_guard<std::recursive_mutex> guard(m_connLock);
    std::vector<ConnectionView> views;
    for (const auto& conn : m_connections) {
        views.push_back({ conn->info.address, conn->info.port, conn->info.kind, conn->localPort, conn->ttl });
    }
    return views;
}

std::string CQuickMulticast::sdpPart(int kind) const
{
    std::lock_guard<std::mutex> guard(m_sdpLock);
    return kind == TransfDstInfo::kindAudio ? m_audioSdp : m_videoSdp;
}

// Joins a frame that arrives in pieces. In the extension header byte 1 marks the first piece, byte
// 2 the last, and bytes 24 to 27 of the first hold the full length. With a length of 3000 and
// pieces of 1400, 1400 and 200, m_frameFill goes 1400, 2800, 3000 and the frame is passed on. A
// frame with no header or a short one counts as whole.
void CQuickMulticast::onLocalStreamEx(const Stream::CMediaFrame& frame)
{
    if (quickMulticastDebugOn()) {
        printf("frame arrvies at onlocalstreamEx!\r\n");
        QUICK_LOG(Info, "frame arrvies at onlocalstreamEx!\r\n");
    }
    if (!frame.valid()) {
        return;
    }
    const uint8_t* header = frame.getExtBuffer();
    bool first = header == nullptr || frame.getExtSize() < 28 || header[1] == 1;
    bool last = header == nullptr || frame.getExtSize() < 28 || header[2] == 1;
    // A whole frame goes straight on without being copied. Past this point header cannot be null,
    // because a null header sets both flags.
    if (first && last) {
        onLocalStream(frame);
        return;
    }
    Stream::CMediaFrame whole;
    {
        std::lock_guard<std::recursive_mutex> guard(m_connLock);
        if (first) {
            uint32_t total = 0;
            memcpy(&total, header + 24, sizeof(total));
            // The length must cover at least this first piece and is capped at 64 MiB, which
            // bounds the allocation below. On refusal m_frame is emptied, so the remaining pieces
            // are dropped as well.
            if (total < frame.size() || total > (64u << 20)) {
                QUICK_LOG(Error, "%s:%d %s m_m_cur_video_frame_packet invalid, len:%d\n", __FILE__, __LINE__,
                    __func__, static_cast<int>(total));
                m_frame = Stream::CMediaFrame();
                return;
            }
            // A new first piece discards a frame that was still unfinished.
            m_frame = Stream::CMediaFrame(total);
            memcpy(m_frame.getExtBuffer(), header, std::min(m_frame.getExtSize(), frame.getExtSize()));
            m_frameFill = 0;
        }
        // Catches a piece that had no accepted first piece before it, and pieces that add up to
        // more than the announced length; writing them would run past the buffer.
        if (!m_frame.valid() || m_frameFill + frame.size() > m_frame.size()) {
            QUICK_LOG(Error, "%s:%d %s m_m_cur_video_frame_packet invalid\n", __FILE__, __LINE__, __func__);
            m_frame = Stream::CMediaFrame();
            return;
        }
        memcpy(m_frame.getBuffer() + m_frameFill, frame.getBuffer(), frame.size());
        m_frameFill += frame.size();
        if (!last) {
            return;
        }
        // Cut to what really came in, in case the pieces add up to less than the announced length.
        m_frame.resize(m_frameFill);
        whole = m_frame;
        m_frame = Stream::CMediaFrame();
    }
    onLocalStream(whole);
}

// Holds m_connLock across the sends, so that no connection can be removed in the middle of the
// loop.
void CQuickMulticast::onLocalStream(const Stream::CMediaFrame& frame)
{
    std::lock_guard<std::recursive_mutex> guard(m_connLock);
    if (!m_audioEnable && !m_videoEnable) {
        if (quickMulticastDebugOn()) {
            printf("m_audio_enable:%d, m_video_enable:%d \n", m_audioEnable ? 1 : 0, m_videoEnable ? 1 : 0);
        }
        return;
    }
    int type = frame.getType();
    if (debugPrintSelected(
            ".\\Src\\Rtsp\\Server\\QuickMulticast", "Orvik::StreamApp::CQuickMulticast::onLocalStream")) {
        // Asked for from the console ("rtsp -p"): shown whatever the print level.
        QUICK_LOG(Warn, "aframe type=%c, size=%d, pts=%llu, sequence=%d \n", type, static_cast<int>(frame.size()),
            static_cast<unsigned long long>(frame.getTimestamp()), frame.getSequence());
    }
    // Stays -1 for an unknown frame type and for a kind that is switched off; such a frame is
    // dropped.
    int kind = -1;
    if (type == 'A' && m_audioEnable) {
        kind = TransfDstInfo::kindAudio;
    } else if ((type == 'P' || type == 'I' || type == 'B' || type == 'J' || type == 1 || type == 2) && m_videoEnable) {
        kind = TransfDstInfo::kindVideo;
    }
    if (kind < 0) {
        return;
    }
    for (const auto& conn : m_connections) {
        if (conn->info.kind != kind || conn->trackId < 0) {
            continue;
        }
        if (quickMulticastDebugOn()) {
            printf("dispatch frame to sender!\r\n");
        }
        StreamSvr::CMediaFrame media(frame);
        conn->sender->sendFrame(conn->trackId, media);
    }
}

namespace {

// One sender per key of four integers, kept for the process.
class CQuickMulticastFactory : public IUdpMediaSender::IFactory {
public:
    CQuickMulticastFactory() { registerFor(IUdpMediaSender::iid()); }
    const char* getClassID() override { return "Local"; }
    // Callers with the same four integers get the same object and so share its destinations and
    // flags. Search and creation happen under one lock, so two callers at once cannot create two
    // senders for a key. The third and fourth integers just tell objects apart; the stream and its
    // configuration are chosen by the first two.
    IUdpMediaSender* create(int channel, int stream, int third, int fourth) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const auto& entry : *m_senders) {
            if (entry.key[0] == channel && entry.key[1] == stream && entry.key[2] == third && entry.key[3] == fourth) {
                return entry.sender;
            }
        }
        auto* sender = new CQuickMulticast(channel, stream, third, fourth);
        m_senders->push_back({ { channel, stream, third, fourth }, sender });
        return sender;
    }

private:
    struct Entry {
        int key[4];
        CQuickMulticast* sender;
    };
    std::mutex m_lock;
    // Never freed: the senders live for the process, and released with the
    // factory at exit they would reach the host's stream and configuration
    // after the host is gone.
    std::list<Entry>* m_senders = new std::list<Entry>;
};

} // namespace

// May be called repeatedly: the first call builds the factory, whose constructor registers it, and
// the static keeps it alive after the lambda returns.
void initStreamAppQuickMulticastComponent()
{
    static std::once_flag once;
    std::call_once(once, [] {
        QUICK_SLOG(Info, "[StreamAppComponent] initStreamAppQuickMulticastComponent \n");
        static CQuickMulticastFactory factory;
    });
}

} // namespace StreamApp
} // namespace Orvik

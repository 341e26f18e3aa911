/*
 * Relays the live stream of a channel, from the device's own real stream if that opens, else from
 * the remote device the configuration assigns to the channel. init opens the stream and starts
 * delivery at once; handle_frame builds the description from the first frames, reports it by event
 * and then passes frames on while start has opened the gate. stop closes the gate and has the
 * stream stopped by a message to itself, and release ends in handle_closed, which deletes the
 * object. m_lock guards the description, state and callbacks, m_streamLock the stream pointer and
 * its delivery flag, m_configLock the configured values; callbacks run outside all three.
 */
#include "streamapp/streamsource/RemoteLiveStreamSource.h"

#include <chrono>
#include <thread>

#include "base/Component/ComponentFactory.h"
#include "base/Infra3/Error.h"
#include "streamapp/config/ConfigSupplier.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/streamsource/RtspStreamSource.h"

#define REMOTE_LOG(severity, format, ...) RTSP_LOG(this, "RemoteLiveStreamSource", severity, format, ##__VA_ARGS__)

namespace Orvik {
namespace StreamApp {

namespace {

const Component::ClassID localRealStream = {"Local.MediaRealStream"};

bool isVideoType(int type)
{
    return type == 'P' || type == 'I' || type == 'B' || type == 'J' || type == 1 || type == 2;
}

// The "StreamSource" factory of a class and, for a remote device, its client.
Stream::IStreamSource* openLive(const Component::ClassID& classId, const Component::ServerInfo& info, int channel,
    int stream, const char* protocol, Component::IClient*& client)
{
    // Cleared first, so that the caller can release the client after any failure without knowing
    // how far this got.
    client = nullptr;
    auto* factory = dynamic_cast<Stream::IStreamSource::IFactory*>(
        Component::getComponentFactory(Stream::IStreamSource::iid(), classId, info, client));
    if (factory == nullptr) {
        return nullptr;
    }
    // The client id is set for this thread, so it has to be set before the create call and on the
    // same thread.
    if (client != nullptr) {
        Component::setThreadClientId(client);
    }
    Component::IUnknown* object = Component::prepareNewObject(factory->createRealStream(channel, stream, protocol));
    return Component::Detail::takeObject<Stream::IStreamSource>(object);
}

} // namespace

// Channels count from 1 here and from 0 inside: channel 1 is stored as 0. The object ends through
// release, not through delete by the caller.
CRemoteLiveStreamSource* CRemoteLiveStreamSource::create(int channel, int stream)
{
    if (channel <= 0) {
        RTSP_LOG(nullptr, "RemoteLiveStreamSource", Error, "channel:%d  invalid \n", channel);
        return nullptr;
    }
    RTSP_LOG(nullptr, "RemoteLiveStreamSource", Info, "create remote live streamsource, channel=%d, stream=%d\n",
        channel, stream);
    return new CRemoteLiveStreamSource(channel - 1, stream);
}

// Number of existing sources, raised in the constructor and lowered in the destructor.
std::atomic<int> CRemoteLiveStreamSource::s_live{0};

// The channel is kept twice: m_channel stays fixed and picks the configuration entry, while
// m_channelNo, which SetChannelNo may change, is used to open the local stream.
CRemoteLiveStreamSource::CRemoteLiveStreamSource(int channel, int subtype)
    : m_channel(channel), m_subtype(subtype), m_channelNo(channel), m_remoteStream(subtype)
{
    ++s_live;
}

CRemoteLiveStreamSource::~CRemoteLiveStreamSource()
{
    REMOTE_LOG(Info, "destroy remote live streamsource, chanel=%d, stream=%d\n", m_channel, m_subtype);
    if (m_supplier != nullptr) {
        CConfigSupplier::destroy(m_supplier);
    }
    --s_live;
}

// Takes a number from 1 like create. obtainStream reads the value when it opens the stream,
// without a lock, so this belongs before init.
int CRemoteLiveStreamSource::SetChannelNo(int channel)
{
    if (channel < 1) {
        REMOTE_LOG(Error, "ChannelNo maybe too small, ChannelNo:%d.\n", channel);
        return -1;
    }
    m_channelNo = channel - 1;
    REMOTE_LOG(Info, "SetChannelNo:%d.\n", channel);
    return 0;
}

int CRemoteLiveStreamSource::initState()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_initState;
}

std::string CRemoteLiveStreamSource::classId()
{
    std::lock_guard<std::mutex> guard(m_configLock);
    return m_classId;
}

std::string CRemoteLiveStreamSource::protocolName()
{
    std::lock_guard<std::mutex> guard(m_configLock);
    return m_protocolName;
}

// Locks m_configLock itself, so it must not be called with that lock held. Protocol types other
// than those named give an empty text, which obtainStream passes on as null.
std::string CRemoteLiveStreamSource::protocolText()
{
    std::lock_guard<std::mutex> guard(m_configLock);
    if (m_protocolType == "Orvik2" || m_protocolType == "Private" || m_protocolType == "Private2") {
        return "Orvik2.0-DVRIP";
    }
    if (m_protocolType == "Orvik3" || m_protocolType == "Private3") {
        return "Orvik3.0-RPC";
    }
    return std::string();
}

bool CRemoteLiveStreamSource::startedFlag()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_started;
}

// The event callback is stored before any frame can come, since handle_frame reports through it. A
// return of 0 means only that delivery runs; whether the description succeeds is told later by
// event.
int CRemoteLiveStreamSource::init(const EventProc& proc)
{
    if (proc.empty()) {
        REMOTE_LOG(Error, "<channel:%d, stream:%d> invalid param!\n", m_channel, m_subtype);
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_eventProc = proc;
    }
    if (obtainStream() != 0) {
        REMOTE_LOG(Error, "get streamsource failed!\n");
        return -1;
    }
    // Must be cleared before the start, or handle_frame would drop the frames of a source that had
    // been stopped.
    m_stopping = false;
    Component::TComPtr<Stream::IStreamSource> stream;
    {
        // The flag is raised together with taking the pointer and ahead of the start, so that a
        // stopDelivery during the start finds something to stop.
        std::lock_guard<std::mutex> guard(m_streamLock);
        stream = m_stream;
        m_deliveryOn = true;
    }
    // Outside the locks: frames may come before the start returns.
    if (!stream->start(Stream::IStreamSource::FrameProc(&CRemoteLiveStreamSource::handle_frame, this))) {
        REMOTE_LOG(Error, "IStreamSource start failed\n");
        // Taken back after a failed start, so that stopDelivery does not stop a stream that never
        // ran.
        std::lock_guard<std::mutex> guard(m_streamLock);
        m_deliveryOn = false;
        return -1;
    }
    return 0;
}

// Tries the local stream first and goes to the configured device only when that fails. On success
// m_stream holds the new stream along with the client it came through; on failure m_stream is
// unchanged.
int CRemoteLiveStreamSource::obtainStream()
{
    initStreamAppRtspStreamSourceComponent();
    Component::IClient* client = nullptr;
    Stream::IStreamSource* stream =
        openLive(localRealStream, Component::emptyServerInfo, m_channelNo, m_subtype, "Orvik3", client);
    if (stream != nullptr) {
        REMOTE_LOG(Info,
            "<channel:%d, stream:%d> Get IStreamSource Success: streamsourc=%p, class_id = \"Local.MediaRealStream\"\n",
            m_channel, m_subtype, static_cast<void*>(stream));
        std::lock_guard<std::mutex> guard(m_streamLock);
        m_stream = Component::TComPtr<Stream::IStreamSource>(stream, client);
        return 0;
    }
    // openLive may hand back a client even without a stream; it is let go here before the variable
    // is used for the remote attempt.
    Component::releaseObject(Component::Detail::clientObject(client));
    REMOTE_LOG(Warn,
        "<channel:%d, stream:%d> Get IStreamSource failed, classID = \"Local.MediaRealStream\", error_no[%d]\n",
        m_channel, m_subtype, Infra::getLastError());

    // The supplier is kept until the destructor, so a repeated init does not attach the observers
    // a second time.
    if (m_supplier == nullptr) {
        m_supplier = CConfigSupplier::create();
        if (m_supplier == nullptr) {
            REMOTE_LOG(Error, "init config failed.\n");
            return -1;
        }
        CConfigSupplier::ConfigObserver observer(&CRemoteLiveStreamSource::onRemoteConfig, this);
        if (m_supplier->attachObserver("RemoteChannel", observer) != 0) {
            REMOTE_LOG(Error, "register remote channel observer failed.\n");
            return -1;
        }
        if (m_supplier->attachObserver("RemoteDevice", observer) != 0) {
            m_supplier->detachObserver("RemoteChannel");
            REMOTE_LOG(Error, "register remote device observer failed.\n");
            return -1;
        }
        // The channel entry comes first because it sets m_deviceId, by which onRemoteConfig then
        // looks up the device. Observers are attached before this, so that they are there for what
        // the registration reports.
        if (m_supplier->registerConfigCallback("RemoteChannel") != 0
            || m_supplier->registerConfigCallback("RemoteDevice") != 0) {
            REMOTE_LOG(Error, "init config failed.\n");
            return -1;
        }
    }
    std::string address, user, password, protocolText, urlRule, classIdText, protocol;
    int port = 0, remoteChannel = 0, remoteStream = 0, transport = 0;
    {
        // The values are copied under the lock and used after it, so opening the remote stream
        // does not hold up a configuration change.
        std::lock_guard<std::mutex> guard(m_configLock);
        if (!m_enabled) {
            REMOTE_LOG(Error, "channel[%d] is disable.\n", m_channel);
            return -1;
        }
        // Both are filled in once onRemoteConfig has found the device entry of this channel; empty
        // means there is nothing to connect to.
        if (m_address.empty() || m_classId.empty()) {
            REMOTE_LOG(Error, "get server info failed\n");
            return -1;
        }
        address = m_address;
        user = m_user;
        password = m_password;
        port = m_port;
        // Only the type "General" uses a configured address rule; for the others it is passed as
        // null below.
        urlRule = m_protocolType == "General" ? m_urlRule : std::string();
        transport = m_serviceType == "UDP" ? 1 : 0;
        classIdText = m_classId;
        protocol = m_protocolName;
        remoteChannel = m_remoteChannel;
        remoteStream = m_remoteStream;
    }
    // Called after the block above has closed: protocolText takes the same non-recursive lock and
    // would deadlock inside it.
    protocolText = this->protocolText();
    // The text fields point into the local strings above, which therefore have to stay alive and
    // unchanged until openLive returns.
    Component::ServerInfo info;
    info.ip = address.c_str();
    info.port = port;
    info.userName = user.c_str();
    info.auxText1 = password.c_str();
    info.auxText2 = protocolText.empty() ? nullptr : protocolText.c_str();
    info.auxNumber1 = 2000;
    info.auxText3 = urlRule.empty() ? nullptr : urlRule.c_str();
    info.auxNumber2 = remoteStream;
    info.auxNumber3 = transport;
    Component::ClassID classId = {classIdText.c_str()};
    stream = openLive(classId, info, remoteChannel, m_subtype, protocol.c_str(), client);
    if (stream == nullptr) {
        Component::releaseObject(Component::Detail::clientObject(client));
        REMOTE_LOG(Error, "<channel:%d, stream1:%d> get IStreamSource failed, classID = %s, error_no[%d]\n", m_channel,
            m_subtype, classIdText.c_str(), Infra::getLastError());
        return -1;
    }
    REMOTE_LOG(Info, "streamsource paramters:channel=%d, subtype=%d, streamsourc=%p, url_rule = %s, class_id = %s\n",
        remoteChannel, m_subtype, static_cast<void*>(stream), urlRule.c_str(), classIdText.c_str());
    std::lock_guard<std::mutex> guard(m_streamLock);
    m_stream = Component::TComPtr<Stream::IStreamSource>(stream, client);
    return 0;
}

// Takes over the channel entry or the device entry, depending on the name, and reports the source
// as broken when the change makes the running stream wrong. A configuration of another type, or a
// name other than these two, changes nothing.
void CRemoteLiveStreamSource::onRemoteConfig(const char* name, const Memory::TSharedPtr<IConfigItems>& config)
{
    std::string which = name != nullptr ? name : "";
    bool broken = false;
    if (which == "RemoteChannel") {
        auto* channels = dynamic_cast<const CRemoteChannelsConfig*>(config.get());
        if (channels == nullptr) {
            return;
        }
        // m_channel counts from 0, so with 4 configured channels 0 to 3 pass.
        if (m_channel >= channels->count()) {
            REMOTE_LOG(Error, "remote channel config, config channel nums=%d, req channel=%d \n", channels->count(),
                m_channel);
            return;
        }
        const RemoteChannelItemConfig& item = channels->m_channels[static_cast<size_t>(m_channel)];
        std::lock_guard<std::mutex> guard(m_configLock);
        // Compared with the old device id, so this and the next line must come before the
        // assignment. The first device of an enabled channel counts as changed but not as broken,
        // since there was no device before; a move from one device to another is broken, and so is
        // a disabled entry.
        bool changed = !item.enable || item.device != m_deviceId;
        bool hadDevice = !m_deviceId.empty();
        m_deviceId = item.device;
        m_enabled = item.enable;
        m_remoteChannel = item.channel;
        m_remoteStream = m_subtype;
        broken = changed && (hadDevice || !item.enable);
        if (broken) {
            REMOTE_LOG(Warn, "source (channel:%d) disabled.\n", m_channel);
        }
    } else if (which == "RemoteDevice") {
        auto* devices = dynamic_cast<const CRemoteDevicesConfig*>(config.get());
        if (devices == nullptr) {
            return;
        }
        std::lock_guard<std::mutex> guard(m_configLock);
        // The loop runs to the end, so of several devices with the same name the last one counts.
        const RemoteDeviceItemConfig* found = nullptr;
        for (const RemoteDeviceItemConfig& device : devices->m_devices) {
            if (device.name == m_deviceId) {
                found = &device;
            }
        }
        if (found == nullptr) {
            REMOTE_LOG(Error, "devicesId can't find DeviceId=%s, req channel=%d \n", m_deviceId.c_str(), m_channel);
            return;
        }
        // User and password are left out of the comparison: new ones are stored for the next
        // opening without disturbing the running stream.
        bool same = found->address == m_address && found->port == m_port && found->protocolType == m_protocolType;
        bool ready = false;
        {
            // m_lock is taken here while m_configLock is held. Code that holds m_lock must
            // therefore not ask for m_configLock, or the two could deadlock.
            std::lock_guard<std::mutex> stateGuard(m_lock);
            ready = m_initState == stateReady;
        }
        // While a ready source has another address, port or protocol type in use, the stored
        // values stay and the change is only reported.
        if (!ready || same) {
            m_user = found->userName;
            m_password = found->password;
            m_address = found->address;
            m_port = found->port;
            m_protocolType = found->protocolType;
            m_serviceType = found->serviceType;
            // Picks the component class and protocol name by type. The listed types share two
            // classes; any other type names its own, so "General" gives "General.MediaRealStream"
            // with the protocol name "General".
            const std::string& t = m_protocolType;
            if (t == "Orvik2" || t == "Private" || t == "Private2") {
                m_classId = "Orvik2.MediaRealStream";
                m_protocolName = "Orvik";
            } else if (t == "Orvik3" || t == "Private3" || t == "Rtsp") {
                m_classId = "Rtsp.MediaRealStream";
                m_protocolName = "Orvik";
            } else {
                m_classId = t + ".MediaRealStream";
                m_protocolName = t;
            }
            // Stream 0 uses the main address rule, every other subtype the extra one.
            if (t == "General") {
                m_urlRule = m_subtype == 0 ? found->mainStreamUrl : found->extraStreamUrl;
            }
        } else {
            broken = true;
        }
    }
    if (!broken) {
        return;
    }
    Outbox out;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Before the description is ready there is no running playback to report, so the change
        // stays silent; init works with the new values.
        if (m_initState != stateReady || m_eventProc.empty()) {
            return;
        }
        out.eventProc = m_eventProc;
    }
    StreamSvr::SdpInfo empty;
    // Called with all locks released, so the listener may call back into the source. The number is
    // the one handle_frame uses for a failed description.
    out.eventProc(1, &empty);
}

int CRemoteLiveStreamSource::start(const FrameProc& proc)
{
    Component::TComPtr<Stream::IStreamSource> stream;
    {
        // The pointer is copied in a block of its own, so that m_streamLock and m_lock are not
        // held together; the copy keeps the stream alive for the request below.
        std::lock_guard<std::mutex> streamGuard(m_streamLock);
        stream = m_stream;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_initState < stateReady || stream.get() == nullptr) {
            REMOTE_LOG(Error, "<channel:%d, stream:%d> has not init!\n", m_channel, m_subtype);
            return -1;
        }
        m_started = true;
        m_dataProc = proc;
    }
    stream->requestIFrame();
    REMOTE_LOG(Info, "CRemoteLiveStreamSource::start\n");
    return 0;
}

// Holds frames back at once through the two flags; the stream itself is stopped when
// handle_message receives the message. start does not clear m_stopping, so frames flow again only
// after another init.
int CRemoteLiveStreamSource::stop()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_started = false;
        m_stopping = true;
    }
    Notify(GetID(), msgStopStream, 0);
    return 0;
}

void CRemoteLiveStreamSource::stopDelivery()
{
    Component::TComPtr<Stream::IStreamSource> stream;
    {
        std::lock_guard<std::mutex> guard(m_streamLock);
        // Testing and clearing the flag under one lock makes the stop happen once, for instance
        // when release follows a stop whose message has already been handled.
        if (!m_deliveryOn) {
            return;
        }
        m_deliveryOn = false;
        stream = m_stream;
    }
    // Outside the locks: the stream waits for a frame in progress on
    // another thread, which may be waiting for m_lock.
    if (stream.get() != nullptr) {
        stream->stop(Stream::IStreamSource::FrameProc(&CRemoteLiveStreamSource::handle_frame, this));
    }
}

int CRemoteLiveStreamSource::handle_message(int senderId, int msg, int)
{
    if (senderId == GetID() && msg == msgStopStream) {
        stopDelivery();
    }
    return 0;
}

// A source without a stream counts as success, since there is nothing to ask.
int CRemoteLiveStreamSource::setIFrame()
{
    Component::TComPtr<Stream::IStreamSource> stream;
    {
        std::lock_guard<std::mutex> guard(m_streamLock);
        stream = m_stream;
    }
    if (stream.get() == nullptr) {
        return 0;
    }
    if (!stream->requestIFrame()) {
        REMOTE_LOG(Error, "set I frame failed! \n");
        return -1;
    }
    return 0;
}

// Only the assist medium is counted; video and audio depend on start alone. handle_frame passes
// assist frames while the count is at least 1, so each call needs its disableOneMedia.
int CRemoteLiveStreamSource::enableOneMedia(int mediaIndex)
{
    REMOTE_LOG(Debug, "<channel:%d, stream:%d> enable media is not implemenet!\n", m_channel, m_subtype);
    if (mediaIndex == m_assistIndex) {
        ++m_assistUses;
    }
    return 0;
}

int CRemoteLiveStreamSource::disableOneMedia(int mediaIndex)
{
    REMOTE_LOG(Debug, "<channel:%d, stream:%d> disable media is not implemenet!\n", m_channel, m_subtype);
    if (mediaIndex == m_assistIndex) {
        --m_assistUses;
    }
    return 0;
}

// Ends the object: frames are refused first, then the stream is stopped, and Close leads to
// handle_closed, which deletes it. The caller must not use the pointer afterwards.
int CRemoteLiveStreamSource::release()
{
    m_stopping = true;
    stopDelivery();
    Close();
    return 0;
}

// Must not run on a thread that is itself inside handle_frame, for the count would then never
// reach 0. Delivery has been stopped by release before, so no new frames keep the wait going.
int CRemoteLiveStreamSource::handle_closed(NetFramework::CNetHandler*)
{
    // A frame the relay stream was handing over on its own thread when the
    // source was let go from inside it has left by now.
    while (m_inFrame.load() != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        // The stream is dropped before the object goes, because it was given a callback bound to
        // this object.
        std::lock_guard<std::mutex> guard(m_streamLock);
        m_stream = Component::TComPtr<Stream::IStreamSource>();
    }
    delete this;
    return 0;
}

// Runs under m_lock and puts the event into the outbox of the handle_frame call in progress;
// without such a call, or without a listener, the event is dropped. The description text is read
// at this moment, so a later change of m_sdp belongs to the next event.
void CRemoteLiveStreamSource::queueEvent(int event, bool withSdp)
{
    if (m_eventProc.empty() || m_outbox == nullptr) {
        return;
    }
    std::shared_ptr<StreamSvr::SdpInfo> info(new StreamSvr::SdpInfo(withSdp ? m_sdp.getSdpString() : nullptr, 0));
    if (withSdp) {
        info->value = m_mediaInfo.videoInfo.h264SubKind;
    }
    m_outbox->eventProc = m_eventProc;
    m_outbox->events.push_back({event, info});
}

// Decides under m_lock and calls out after it, with everything needed collected in a local outbox.
// One call can carry events and a frame, for example when the encoding changes.
void CRemoteLiveStreamSource::handle_frame(const Stream::CMediaFrame& packet)
{
    // Counts the calls in progress for handle_closed. It is raised before m_stopping is tested, so
    // a frame that got past the test is already counted, and as the first local it is lowered
    // last, after the callbacks, on every way out.
    struct InFrame {
        std::atomic<int>& count;
        explicit InFrame(std::atomic<int>& c) : count(c) { ++count; }
        ~InFrame() { --count; }
    } inFrame(m_inFrame);
    if (m_stopping.load()) {
        return;
    }
    Outbox out;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // After a failed description all later frames are dropped without another event.
        if (m_initState == stateFailed) {
            return;
        }
        m_outbox = &out;
        // An invalid packet stands for a lost stream: event 1 if the description was still being
        // built, event 4 afterwards. The state itself is not changed.
        if (!packet.valid()) {
            REMOTE_LOG(Error, "maybe remote streamsource disconnect!\n");
            queueEvent(m_initState == stateInit || m_initState == stateIniting ? 1 : 4, false);
        } else {
            StreamSvr::CMediaFrame frame(packet);
            int type = frame.getType();
            // The check runs for each frame in both states, but only a ready source reacts to it,
            // so one change of encoding is reported once and not again for the frames that follow.
            if ((m_initState == stateReady || m_initState == stateRebuilding) && checkEncodeChange(frame) == -1
                && m_initState == stateReady) {
                initSessionSdp();
                m_initState = stateRebuilding;
                // Only the changed kind loses its done flag; the parameters of the other are kept.
                if (type == 'A') {
                    m_audioInfoDone = 0;
                } else {
                    m_mediaInfo.keyInfoDone = 0;
                }
                queueEvent(14, true);
                REMOTE_LOG(Warn, "<channel:%d, stream:%d> encode format exchange for type(%d), init_flag(%d)!\n",
                    m_channel, m_subtype, type, m_initState);
            }
            if (m_initState == stateInit || m_initState == stateIniting) {
                m_initState = stateIniting;
                // Marks slot 0 as awaited at the first audio frame, and no more once the audio is
                // known.
                if (type == 'A' && m_awaiting.empty() && m_audioInfoDone == 0) {
                    m_awaiting[0] = 0;
                }
                int result = initSdp(frame);
                if (result < 0) {
                    REMOTE_LOG(Error, "init sdp failed\n");
                    m_initState = stateFailed;
                    queueEvent(1, false);
                } else if (result == 1) {
                    // The frame that completes the description is not passed on as data; delivery
                    // begins with a later one, when start has opened the gate.
                    REMOTE_LOG(Info, "init sdp success\n");
                    m_initState = stateReady;
                    queueEvent(0, true);
                    queueEvent(12, true);
                }
            } else {
                int index = noIndex;
                if (type == 'A') {
                    index = m_audioIndex;
                } else if (isVideoType(type)) {
                    index = m_videoIndex;
                } else {
                    const uint8_t* bytes = frame.getBuffer();
                    // Frames neither audio nor video are assist data. Those with 13 in the sixth
                    // byte are held back, and so are all of them while no one has enabled the
                    // medium; the size is tested before the byte is read.
                    bool assistDropped = frame.size() > 5 && bytes != nullptr && bytes[5] == 13;
                    index = assistDropped || m_assistUses.load() < 1 ? noIndex : m_assistIndex;
                }
                // A medium without a line in the description has no index below noIndex and is
                // left out here.
                if (index >= 0 && index < noIndex && m_started && !m_dataProc.empty()) {
                    frame.setLevel(get_frame_level(frame));
                    out.dataProc = m_dataProc;
                    out.index = index;
                    out.frame = frame;
                }
            }
        }
        // Reset before the lock is released, because the pointer leads to a local of this call.
        m_outbox = nullptr;
    }
    // Events go before the frame, so the listener learns of a new encoding before it gets the
    // first frame that uses it. A callback may release the source here: the count above keeps the
    // object until this call has returned.
    for (auto& event : out.events) {
        out.eventProc(event.first, event.second.get());
    }
    if (!out.dataProc.empty()) {
        out.dataProc(out.index, out.frame);
    }
}

// Collects the parameters from the first frames and builds the description when it is due: 0 to
// wait, 1 when built, -1 on failure. Runs under m_lock, called by handle_frame until the state
// leaves initialisation.
int CRemoteLiveStreamSource::initSdp(const StreamSvr::CMediaFrame& frame)
{
    int type = frame.getType();
    if (type == 1 || type == 'I' || type == 'J') {
        if (m_mediaInfo.keyInfoDone == 0) {
            if (initVideoInfo(frame) != 0) {
                REMOTE_LOG(Error, "<channel:%d stream:%d> init video failed!\n", m_channel, m_subtype);
                return -1;
            }
            REMOTE_LOG(Debug, "frame_type:%#x \n", type);
        }
        // The wait for audio is thereby about one second of video, whatever the frame rate.
        if (m_mediaInfo.videoInfo.frame_rate > 0) {
            m_frameMax = m_mediaInfo.videoInfo.frame_rate;
        }
        ++m_videoCount;
    } else if (type == 2 || type == 'B' || type == 'P') {
        ++m_videoCount;
    } else if (type == 'A') {
        if (m_audioInfoDone == 0 && initAudioInfo(frame) != 0) {
            REMOTE_LOG(Error, "<channel:%d, stream:%d> init audio failed!\n", m_channel, m_subtype);
            return -1;
        }
        ++m_audioCount;
    }
    bool key = m_mediaInfo.keyInfoDone != 0;
    bool audio = m_audioInfoDone != 0;
    // Due when both kinds are known; with video alone at once for subtype 4, else after more than
    // m_frameMax video frames, at 25 frames a second the 26th; with audio alone after more than
    // m_audioOnlyMax audio frames. The last case needs a stream without a single video frame: once
    // one has come, a key frame is waited for.
    bool due = (key && audio) || (key && !audio && (m_subtype == 4 || m_videoCount > m_frameMax))
        || (audio && m_videoCount == 0 && m_audioCount > m_audioOnlyMax);
    if (!due) {
        return 0;
    }
    REMOTE_LOG(Info,
        "remote live streamsource init success! m_initInfo.video_count=%d,m_initInfo.audio_count=%d \n", m_videoCount,
        m_audioCount);
    int result = 1;
    if (key) {
        // The video line comes first, then audio, assist and back channel. If it fails, the audio
        // line is left out, the rest is still added, and the -1 puts the source into the failed
        // state.
        if (addVideoMedia() != 0) {
            REMOTE_LOG(Error, "<channel:%d, stream:%d> init video sdp failed!\n", m_channel, m_subtype);
            m_videoIndex = mediaVideo;
            addAssistMedia();
            m_assistIndex = mediaAssist;
            addBackChannelMedia();
            return -1;
        }
        m_videoIndex = mediaVideo;
    }
    if (audio) {
        // Unlike the video line, a failure here does not return early; the result is kept and the
        // remaining lines follow.
        if (addAudioMedia(0, 0) != 0) {
            REMOTE_LOG(Error, "<channel:%d, stream:%d> init audio sdp failed!\n", m_channel, m_subtype);
            result = -1;
        } else {
            m_audioIndex = mediaAudio0;
        }
    }
    // Added to every description, whether or not assist data has been seen. From the next line on,
    // enableOneMedia and disableOneMedia can recognise the medium by its index.
    addAssistMedia();
    m_assistIndex = mediaAssist;
    addBackChannelMedia();
    return result;
}

} // namespace StreamApp
} // namespace Orvik

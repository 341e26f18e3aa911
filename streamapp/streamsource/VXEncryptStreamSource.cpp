/*
 * Adds encryption to the live, relayed and recorded sources. CVXEncryptKeys holds the pre-shared
 * key, the SSRCs, the MIKEY state and the derived keys, and the sources drive it in a fixed order:
 * setPsk, completeSdp while the description is built, deriveTeks at start, then seal for the
 * frames passing through. Live and relayed sources share a template that puts its own callback
 * between the base source and the caller and publishes the talk track's key in VXEncryptHelper.
 * The playback source seals inside handle_frame and has a single track and no talk key.
 */
#include "streamapp/streamsource/VXEncryptStreamSource.h"

#include <cstring>

#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/streamsource/VXEncryptHelper.h"
#include "streamsvr/util/FrameEncrypt.h"

#define KEYS_LOG(severity, format, ...) RTSP_LOG(this, "VXEncryptStreamSource", severity, format, ##__VA_ARGS__)
#define ENC_LOG(severity, format, ...) RTSP_LOG(this, "VXEncryptStreamSource", severity, format, ##__VA_ARGS__)

namespace Orvik {
namespace StreamApp {

namespace {

std::string channelLabel(int channel, int subtype)
{
    char text[64];
    snprintf(text, sizeof(text), "<channel:%d, subtype:%d> ", channel, subtype);
    return text;
}

// Decides what seal encrypts: the letter codes and the number 1 are treated alike, and a frame of
// type 'P', say, passes through unchanged.
bool isKeyFrameType(int type) { return type == 'I' || type == 'J' || type == 1; }

} // namespace

// ---------------------------------------------------------------------------

CVXEncryptKeys::CVXEncryptKeys(const std::string& label, int tracks)
    : m_label(label), m_tracks(tracks > 0 && tracks < trackCount ? tracks : trackCount)
{
    // Each source draws its own SSRCs: no process-wide generator seeded by the clock.
    std::random_device device;
    std::mt19937 generator(device());
    memset(m_ssrc, 0, sizeof(m_ssrc));
    // A track count outside 1 to trackCount - 1 has fallen back to trackCount, so loops bounded by
    // m_tracks stay inside the arrays. Slots past m_tracks keep SSRC 0, a value the redraw rules
    // out for the tracks in use.
    for (int i = 0; i < m_tracks; ++i) {
        do {
            m_ssrc[i] = static_cast<uint32_t>(generator());
        } while (m_ssrc[i] == 0);
    }
    memset(m_tek, 0, sizeof(m_tek));
    // A track's key counts as usable once deriveTeks sets its flag, and seal goes by that flag.
    memset(m_tekReady, 0, sizeof(m_tekReady));
}

// Takes effect at the next completeSdp, which reads the key into the MIKEY object. A description
// already built keeps the old one.
void CVXEncryptKeys::setPsk(const std::string& psk)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_psk = psk;
}

int CVXEncryptKeys::completeSdp(StreamSvr::CSdpParser& sdp, bool audio)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (audio) {
        sdp.addSessionAttribute("audio-encrypt", "supported");
    }
    // A new MIKEY object replaces any earlier one, so senders from a previous description do not
    // pile up. Keys derived from here on belong to the message created below.
    m_mikey.reset(new (std::nothrow) StreamSvr::CMikey());
    if (!m_mikey) {
        KEYS_LOG(Error, "new StreamSvr::CMikey() error \n");
        return -1;
    }
    if (m_mikey->setMikeyConfig(0, m_psk.c_str(), static_cast<int32_t>(m_psk.size())) < 0) {
        KEYS_LOG(Error, "%sset mikey config failed!\n", m_label.c_str());
        return -1;
    }
    int result = 0;
    for (int i = 0; i < sdp.getMediaTotal(); ++i) {
        // The SSRC follows the track id in the control text, not the position in the description:
        // a second medium whose control names track 0 registers m_ssrc[0]. deriveTeks uses the
        // same track positions, so the two must stay in step.
        int track = sdp.getTrackIdByControl(sdp.getMediaControl(i));
        if (track < 0 || track >= m_tracks) {
            KEYS_LOG(Error, "track id error! trackid=%d \n", track);
            result = -1;
            break;
        }
        if (m_mikey->addSender(m_ssrc[track]) < 0) {
            KEYS_LOG(Error, "%sadd mikey sener failed!\n", m_label.c_str());
            result = -1;
            break;
        }
    }
    if (result == 0) {
        char message[1024] = "mikey ";
        // Prefix and message share one buffer. The prefix takes 6 of the 1024 bytes, which leaves
        // 1018 for the message written straight after it.
        int32_t capacity = static_cast<int32_t>(sizeof(message) - strlen("mikey "));
        if (m_mikey->initiatorCreateMessage(message + strlen("mikey "), &capacity) < 0) {
            KEYS_LOG(Error, "%smikey create message failed!\n", m_label.c_str());
            result = -1;
        } else {
            sdp.addSessionAttribute("key-mgmt", message);
        }
    }
    // The description holds no key: the MIKEY message carries it wrapped.
    const char* text = sdp.getSdpString();
    KEYS_LOG(Info, "%s\n", text != nullptr ? text : "");
    return result;
}

int CVXEncryptKeys::deriveTeks(int count)
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (int i = 0; i < count && i < m_tracks; ++i) {
        // length goes in as the buffer's capacity and comes back as the key's size. Fewer than
        // frameKeyLength bytes count as a failure, because seal copies that many. Without an
        // earlier completeSdp there is no MIKEY object, and the call fails as well.
        int32_t length = tekCapacity;
        if (!m_mikey || m_mikey->generateTEK(m_ssrc[i], m_tek[i], &length) < 0 || length < StreamSvr::frameKeyLength) {
            KEYS_LOG(Error, "%sgenerateTEK failed!\n", m_label.c_str());
            return -1;
        }
        m_tekReady[i] = true;
    }
    return 0;
}

// The caller's buffer must hold tekCapacity bytes, since that is the capacity announced to
// generateTEK. The key is derived on demand and not kept in m_tek.
int CVXEncryptKeys::backChannelKey(uint8_t* key, int32_t& length)
{
    std::lock_guard<std::mutex> guard(m_lock);
    length = tekCapacity;
    if (!m_mikey || m_mikey->generateTEK(m_ssrc[backTrack], key, &length) < 0) {
        KEYS_LOG(Error, "%sback channel generateTEK failed!\n", m_label.c_str());
        return -1;
    }
    return 0;
}

void CVXEncryptKeys::seal(int index, StreamSvr::CMediaFrame& frame)
{
    if (!isKeyFrameType(frame.getType())) {
        return;
    }
    uint8_t key[StreamSvr::frameKeyLength];
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (index < 0 || index >= trackCount || !m_tekReady[index]) {
            // A key frame never leaves in clear: without its key it is dropped.
            frame = StreamSvr::CMediaFrame();
            return;
        }
        // The copy lets the encryption run outside the lock, so a large frame does not hold up
        // other users of the keys.
        memcpy(key, m_tek[index], sizeof(key));
    }
    StreamSvr::CMediaFrame sealed;
    if (StreamSvr::encryptFrame(frame, sealed, key, 0) != 0) {
        KEYS_LOG(Error, "%sencrypt frame failed, dropped\n", m_label.c_str());
        // An empty frame is how a drop is signalled: the live sources' onFrame tests valid() and
        // does not pass it on.
        frame = StreamSvr::CMediaFrame();
        return;
    }
    frame = sealed;
}

void CVXEncryptKeys::ssrcList(uint32_t* ssrcs, int& count)
{
    // A count below 0 or above m_tracks becomes m_tracks: with one track, a request for 3 fills
    // one entry and comes back as 1. No lock is taken, as the SSRCs are drawn in the constructor
    // and the methods here leave them alone.
    if (count > m_tracks || count < 0) {
        KEYS_LOG(Error, "ssrcNum = %d \n", count);
        count = m_tracks;
    }
    if (ssrcs == nullptr) {
        count = 0;
        return;
    }
    for (int i = 0; i < count; ++i) {
        ssrcs[i] = m_ssrc[i];
    }
}

void CVXEncryptKeys::setCallerProc(const StreamSvr::ILiveStreamSource::FrameProc& proc)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_callerProc = proc;
}

StreamSvr::ILiveStreamSource::FrameProc CVXEncryptKeys::callerProc()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Returned as a copy, so the frame path can invoke it without holding m_lock.
    return m_callerProc;
}

// ---------------------------------------------------------------------------

template <class Base>
TVXEncryptLiveSource<Base>::TVXEncryptLiveSource(int channel, int subtype, const char* content)
    : Base(channel, subtype), m_content(content), m_keys(channelLabel(channel, subtype))
{
}

template <class Base>
void TVXEncryptLiveSource<Base>::SetEncryptInfo(const char* key)
{
    if (key == nullptr) {
        ENC_LOG(Error, "invalid param!\n");
        return;
    }
    m_keys.setPsk(key);
}

template <class Base>
int TVXEncryptLiveSource<Base>::init(const typename Base::EventProc& proc)
{
    IEncryptSettings* settings = encryptSettings();
    // m_observing keeps a repeated init from attaching twice. A failed attach is logged, and the
    // source carries on without change notices.
    if (!m_observing && settings != nullptr) {
        int result = settings->attachEncrypt(EncryptObserver(&TVXEncryptLiveSource::onSetting, this));
        if (result < 0) {
            ENC_LOG(Error, "attachConfig RtspSvrConfigKQMTEncrypt error, ret=%d \n", result);
        } else {
            m_observing = true;
        }
    }
    return Base::init(proc);
}

template <class Base>
int TVXEncryptLiveSource<Base>::getSsrcList(uint32_t* ssrcs, int& count)
{
    m_keys.ssrcList(ssrcs, count);
    for (int i = 0; ssrcs != nullptr && i < count; ++i) {
        ENC_LOG(Info, "get ssrc, mediaIndex:%d, ssrc:0x%x\n", i, ssrcs[i]);
    }
    return 0;
}

template <class Base>
int TVXEncryptLiveSource<Base>::release()
{
    IEncryptSettings* settings = encryptSettings();
    if (m_observing && settings != nullptr) {
        // The observer is rebuilt from the same method and object so that it can be matched with
        // the attached one. Detaching precedes Base::release(), so that no settings notice is
        // aimed at an object on its way out.
        int result = settings->detachEncrypt(EncryptObserver(&TVXEncryptLiveSource::onSetting, this));
        if (result < 0) {
            ENC_LOG(Error, "detachConfig RtspSvrConfigKQMTEncrypt error, ret=%d \n", result);
        }
        m_observing = false;
    }
    // Removed, not kept: a client naming ever new source ids would grow the table, keys and all, without bound.
    VXEncryptHelper::instance().removeTek(m_content.c_str(), this);
    // Kept last: nothing here uses the object once the base has released it.
    return Base::release();
}

template <class Base>
int TVXEncryptLiveSource<Base>::initSdp(const StreamSvr::CMediaFrame& frame)
{
    int result = Base::initSdp(frame);
    // The value 1 is what lets the MIKEY attributes be added; other results go back untouched. If
    // completeSdp fails, the 1 turns into -1.
    if (result != 1) {
        return result;
    }
    return m_keys.completeSdp(this->m_sdp, true) == 0 ? 1 : -1;
}

template <class Base>
int TVXEncryptLiveSource<Base>::publishBackChannelKey()
{
    uint8_t key[CVXEncryptKeys::tekCapacity] = {};
    int32_t length = 0;
    if (m_keys.backChannelKey(key, length) != 0) {
        return -1;
    }
    // Stored with this as the owner, which is how release() can tell its own entry from one that
    // another source has since put under the same id.
    int stored = VXEncryptHelper::instance().setTek(length, m_content.c_str(), key, this);
    memset(key, 0, sizeof(key));
    return stored;
}

template <class Base>
StreamSvr::ILiveStreamSource::FrameProc TVXEncryptLiveSource<Base>::sealingProc()
{
    // The base source is started with this proc in place of the caller's, which puts onFrame, and
    // with it seal, in the path of the frames it delivers.
    return StreamSvr::ILiveStreamSource::FrameProc(&TVXEncryptLiveSource::onFrame, this);
}

template <class Base>
void TVXEncryptLiveSource<Base>::onFrame(int index, StreamSvr::CMediaFrame& frame)
{
    m_keys.seal(index, frame);
    // The caller's proc is fetched anew for the frame at hand. A frame that seal has emptied ends
    // here.
    StreamSvr::ILiveStreamSource::FrameProc proc = m_keys.callerProc();
    if (frame.valid() && !proc.empty()) {
        proc(index, frame);
    }
}

template <class Base>
void TVXEncryptLiveSource<Base>::onSetting(const StreamEncryptConfig&)
{
    ENC_LOG(Info, "<channel:%d, subtype:%d> encrypt config changed\n", this->m_channel, this->m_subtype);
    // The changed setting is not applied to this source; the event just tells its user. The proc
    // is copied under the lock and called after it is released, so this method holds no lock while
    // a handler calls back into the source.
    CStreamSource::SourceEventProc proc;
    {
        std::lock_guard<decltype(this->m_lock)> guard(this->m_lock);
        proc = this->m_eventProc;
    }
    if (!proc.empty()) {
        StreamSvr::SdpInfo empty;
        proc(StreamSvr::streamEventEncryptConfigChange, &empty);
    }
}

// The template bodies live in this translation unit, so other units link against these two
// instantiations. A further base class would need its own line here.
template class TVXEncryptLiveSource<CLocalLiveStreamSource>;
template class TVXEncryptLiveSource<CRemoteLiveStreamSource>;

// ---------------------------------------------------------------------------

CVXEncryptLiveStreamSource* CVXEncryptLiveStreamSource::create(int channel, int subtype, const char* content)
{
    if (channel <= 0 || content == nullptr) {
        RTSP_LOG(nullptr, "VXEncryptStreamSource", Error, "channel:%d  invalid \n", channel);
        return nullptr;
    }
    // Callers count channels from 1 and the base class gets them from 0: channel 5 is passed on as
    // 4. That is why 0 is refused above along with negative numbers.
    return new CVXEncryptLiveStreamSource(channel - 1, subtype, content);
}

CVXEncryptLiveStreamSource::CVXEncryptLiveStreamSource(int channel, int subtype, const char* content)
    : TVXEncryptLiveSource(channel, subtype, content)
{
    m_encrypted = true;
    ENC_LOG(Info, "create encrypt live streamsource: channel:%d, subtype:%d\n", channel, subtype);
}

CVXEncryptLiveStreamSource::~CVXEncryptLiveStreamSource()
{
    ENC_LOG(Info, "destroy encrypt live streamsource: channel:%d, subtype:%d\n", m_channel, m_subtype);
}

int CVXEncryptLiveStreamSource::start(const FrameProc& proc)
{
    // The keys and the caller's proc must be in place before the base starts, because a frame may
    // arrive at once and seal drops a key frame whose key is not ready. The keys in turn need the
    // MIKEY object that initSdp set up.
    if (m_keys.deriveTeks(CVXEncryptKeys::startedTracks) != 0) {
        return -1;
    }
    m_keys.setCallerProc(proc);
    if (CLocalLiveStreamSource::start(sealingProc()) != 0) {
        ENC_LOG(Error, "<channel:%d, subtype:%d> CLocalLiveStreamSource::start error! \n", m_channel, m_subtype);
        return -1;
    }
    return publishBackChannelKey();
}

// ---------------------------------------------------------------------------

CVXEncryptRemoteLiveStreamSource* CVXEncryptRemoteLiveStreamSource::create(
    int channel, int subtype, const char* content)
{
    if (channel <= 0 || content == nullptr) {
        RTSP_LOG(nullptr, "VXEncryptStreamSource", Error, "channel:%d  invalid \n", channel);
        return nullptr;
    }
    return new CVXEncryptRemoteLiveStreamSource(channel - 1, subtype, content);
}

CVXEncryptRemoteLiveStreamSource::CVXEncryptRemoteLiveStreamSource(int channel, int subtype, const char* content)
    : TVXEncryptLiveSource(channel, subtype, content)
{
    ENC_LOG(Info, "create encrypt remote live streamsource: channel:%d, subtype:%d\n", channel, subtype);
}

CVXEncryptRemoteLiveStreamSource::~CVXEncryptRemoteLiveStreamSource()
{
    ENC_LOG(Info, "destroy encrypt live streamsource: channel:%d\n", m_channel);
}

int CVXEncryptRemoteLiveStreamSource::start(const FrameProc& proc)
{
    // The back channel's key is in the table before the relay's frames flow.
    if (m_keys.deriveTeks(CVXEncryptKeys::startedTracks) != 0 || publishBackChannelKey() != 0) {
        return -1;
    }
    m_keys.setCallerProc(proc);
    if (CRemoteLiveStreamSource::start(sealingProc()) != 0) {
        ENC_LOG(Error, "<channel:%d> CRemoteLiveStreamSource::start error! \n", m_channel);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------

CVXEncryptVodStreamSource* CVXEncryptVodStreamSource::create(const char* content)
{
    RtspVodInfo vod;
    // The content is parsed before construction, so an id that cannot be read gives null and no
    // half-built source.
    if (!CLocalVodStreamSource::readContent(content, vod, true)) {
        return nullptr;
    }
    return new CVXEncryptVodStreamSource(content, vod);
}

// The key set is limited to one track, to match the single medium that init() declares. The empty
// label leaves its log lines without a channel prefix.
CVXEncryptVodStreamSource::CVXEncryptVodStreamSource(const std::string& content, const RtspVodInfo& vodInfo)
    : CVodFileStreamSource(content, vodInfo), m_keys("", 1)
{
    ENC_LOG(Info, "create encrypt vod streamsource ,content:%s create!\n", CRtspUrlParser::redacted(content).c_str());
}

CVXEncryptVodStreamSource::~CVXEncryptVodStreamSource()
{
    ENC_LOG(Info, "destroy encrypt vod streamsource ,content:%s destroy!\n", CRtspUrlParser::redacted(m_content).c_str());
}

void CVXEncryptVodStreamSource::SetEncryptInfo(const char* key)
{
    if (key == nullptr) {
        ENC_LOG(Error, "invalid param!\n");
        return;
    }
    m_keys.setPsk(key);
}

// Failure shows in two ways: a missing proc, stream or file range returns -1 at once, while a
// description that cannot be built returns 0 and sends streamEventInitFailed to the proc.
// SetEncryptInfo has to come first, since completeSdp uses the key stored there.
int CVXEncryptVodStreamSource::init(const EventProc& proc)
{
    if (proc.empty()) {
        ENC_LOG(Error, "invalid proc !\n");
        return -1;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_eventProc = proc;
    }
    if (!openFileStream(true)) {
        ENC_LOG(Error, "get data source failed!\n");
        return -1;
    }
    if (!readFileRange(rangeTextsShort)) {
        ENC_LOG(Error, "get file range failed!\n");
        return -1;
    }
    Outbox out;
    SourceEventProc events;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        events = m_eventProc;
        char range[64];
        // Dividing by a million turns m_duration into seconds: 90500000 becomes "npt=0-90.500000".
        snprintf(range, sizeof(range), "npt=0-%f", static_cast<double>(m_duration) / 1000000.0);
        m_sdp.addSessionAttribute("range", range);
        // One medium of private frames: every frame of the recording goes on track 0.
        int failed = m_sdp.addMedia("video", 0, 1, "RTP/AVP", "96", mediaVideo) != 0
            || m_sdp.addMediaAttribute(m_sdp.getMediaTotal() - 1, "recvonly", "") != 0
            || m_keys.completeSdp(m_sdp, false) != 0;
        // The chain above stops at the first step that fails. completeSdp stands last because it
        // walks the media already added and registers a sender for them.
        ENC_LOG(Info, "init sdp, sdpInitFlag: %d \n", failed);
        if (failed != 0) {
            m_initState = stateFailed;
            out.events.emplace_back(StreamSvr::streamEventInitFailed, StreamSvr::SdpInfo());
        } else {
            m_initState = stateReady;
            m_videoIndex = mediaVideo;
            out.events.emplace_back(StreamSvr::streamEventInitSdpSuccess, StreamSvr::SdpInfo(m_sdp.getSdpString(), 0));
            out.events.emplace_back(StreamSvr::streamEventSrcReady, StreamSvr::SdpInfo(m_sdp.getSdpString(), 0));
        }
    }
    // The queued events go out once the lock is released, the description ahead of the ready
    // event. The data proc is empty because there is no frame to deliver yet.
    dispatch(out, events, SourceDataProc());
    return 0;
}

int CVXEncryptVodStreamSource::start(const FrameProc& proc)
{
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // Stored before the stream starts, so that an immediate first packet finds its receiver.
        m_dataProc = proc;
    }
    if (m_keys.deriveTeks(1) != 0) {
        return -1;
    }
    // hasStream() is asked first, so m_stream is not dereferenced when there is none.
    if (!hasStream() || !m_stream->start(packetProc())) {
        ENC_LOG(Error, "IStreamSource start failed\n");
        return -1;
    }
    return 0;
}

int CVXEncryptVodStreamSource::stop()
{
    ENC_LOG(Info, "CVXEncryptVodStreamSource::stop \n");
    return CVodFileStreamSource::stop();
}

int CVXEncryptVodStreamSource::enableOneMedia(int)
{
    ENC_LOG(Info, "content:%s enable media is not implemenet!\n", CRtspUrlParser::redacted(m_content).c_str());
    return 0;
}

int CVXEncryptVodStreamSource::disableOneMedia(int)
{
    ENC_LOG(Info, "content:%s disable media is not implemenet!\n", CRtspUrlParser::redacted(m_content).c_str());
    return 0;
}

int CVXEncryptVodStreamSource::destroy()
{
    // The stream is stopped before the object that receives its packets goes away. The object must
    // have come from new, as in create(), and may not be used after this call.
    if (m_stream.get() != nullptr) {
        stop();
    }
    delete this;
    return 0;
}

int CVXEncryptVodStreamSource::getSsrcList(uint32_t* ssrcs, int& count)
{
    if (ssrcs == nullptr) {
        ENC_LOG(Error, "invalid parameter\n");
        count = 0;
        return 0;
    }
    // Whatever count came in is replaced by 1, so a non-null array needs room for one entry.
    count = 1;
    m_keys.ssrcList(ssrcs, count);
    return 0;
}

void CVXEncryptVodStreamSource::handle_frame(const Stream::CMediaFrame& packet)
{
    Outbox out;
    SourceEventProc events;
    SourceDataProc data;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        events = m_eventProc;
        data = m_dataProc;
        // An invalid packet marks an end, and the kind of the last valid one tells which: after
        // kind 1 it is a finished playback, otherwise an exception. A packet of kind 1 thus raises
        // streamEventFilePlayComplete, and an invalid one right after it raises
        // streamEventPlayOver.
        if (!packet.valid()) {
            if (m_lastKind == 1) {
                ENC_LOG(Info, "VOD StreamSource playback completed\n");
                out.events.emplace_back(StreamSvr::streamEventPlayOver, StreamSvr::SdpInfo());
            } else {
                ENC_LOG(Info, "invalid packet!\n");
                out.events.emplace_back(StreamSvr::streamEventException, StreamSvr::SdpInfo());
            }
        } else {
            StreamSvr::CMediaFrame frame(packet);
            std::string content;
            std::string direct;
            bool matches = debugContent(content, direct) && content == m_content;
            char name[64];
            snprintf(name, sizeof(name), "playback_enc_%p.vav", static_cast<void*>(this));
            writeDebugFrame(frame, matches, name, "create debug file fail");
            m_keys.seal(mediaVideo, frame);
            out.index = mediaVideo;
            out.frame = frame;
            int kind = 0;
            // The frame is already queued, so it goes out even when the packet's kind cannot be
            // read. m_lastKind then keeps its earlier value.
            if (!m_stream->getPacketType(kind)) {
                ENC_LOG(Error, "IStreamSource do not implement getPacketType()!\n");
                out.events.emplace_back(StreamSvr::streamEventException, StreamSvr::SdpInfo());
            } else {
                m_lastKind = kind;
                if (kind == 1) {
                    ENC_LOG(Info, "content:%s play complete!\n", CRtspUrlParser::redacted(m_content).c_str());
                    out.events.emplace_back(StreamSvr::streamEventFilePlayComplete, StreamSvr::SdpInfo());
                }
            }
        }
    }
    // Runs after the lock is released, with the procs copied under it, so a handler may take its
    // time or call back without this method holding m_lock.
    dispatch(out, events, data);
}

} // namespace StreamApp
} // namespace Orvik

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
    snprintf(text, sizeof(text), "<channel:%d, subtype:%d>", channel, subtype);
    return text;
}

bool isKeyFrameType(int type) { return type == 'I' || type == 'J' || type == 1; }

} // namespace

// ---------------------------------------------------------------------------

CVXEncryptKeys::CVXEncryptKeys(const std::string& label) : m_label(label)
{
    // Each source draws its own SSRCs: no process-wide generator seeded by the clock.
    std::random_device device;
    std::mt19937 generator(device());
    for (uint32_t& ssrc : m_ssrc) {
        do {
            ssrc = static_cast<uint32_t>(generator());
        } while (ssrc == 0);
    }
    memset(m_tek, 0, sizeof(m_tek));
    memset(m_tekReady, 0, sizeof(m_tekReady));
}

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
    m_mikey.reset(new (std::nothrow) StreamSvr::CMikey());
    if (!m_mikey) {
        KEYS_LOG(Error, "new StreamSvr::CMikey() error \n");
        return -1;
    }
    if (m_mikey->setMikeyConfig(0, m_psk.c_str(), static_cast<int32_t>(m_psk.size())) < 0) {
        KEYS_LOG(Error, "%s set mikey config failed!\n", m_label.c_str());
        return -1;
    }
    int result = 0;
    for (int i = 0; i < sdp.getMediaTotal(); ++i) {
        int track = sdp.getTrackIdByControl(sdp.getMediaControl(i));
        if (track < 0 || track >= trackCount) {
            KEYS_LOG(Error, "track id error! trackid=%d \n", track);
            result = -1;
            break;
        }
        if (m_mikey->addSender(m_ssrc[track]) < 0) {
            KEYS_LOG(Error, "%s add mikey sener failed!\n", m_label.c_str());
            result = -1;
            break;
        }
    }
    if (result == 0) {
        char message[1024] = "mikey ";
        int32_t capacity = static_cast<int32_t>(sizeof(message) - strlen("mikey "));
        if (m_mikey->initiatorCreateMessage(message + strlen("mikey "), &capacity) < 0) {
            KEYS_LOG(Error, "%s mikey create message failed!\n", m_label.c_str());
            result = -1;
        } else {
            sdp.addSessionAttribute("key-mgmt", message);
        }
    }
    KEYS_LOG(Info, "%s encrypt sdp %s\n", m_label.c_str(), result == 0 ? "completed" : "failed");
    return result;
}

int CVXEncryptKeys::deriveTeks(int count)
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (int i = 0; i < count && i < trackCount; ++i) {
        int32_t length = tekCapacity;
        if (!m_mikey || m_mikey->generateTEK(m_ssrc[i], m_tek[i], &length) < 0 || length < StreamSvr::frameKeyLength) {
            KEYS_LOG(Error, "%s generateTEK failed!\n", m_label.c_str());
            return -1;
        }
        m_tekReady[i] = true;
    }
    return 0;
}

int CVXEncryptKeys::backChannelKey(uint8_t* key, int32_t& length)
{
    std::lock_guard<std::mutex> guard(m_lock);
    length = tekCapacity;
    if (!m_mikey || m_mikey->generateTEK(m_ssrc[backTrack], key, &length) < 0) {
        KEYS_LOG(Error, "%s back channel generateTEK failed!\n", m_label.c_str());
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
        memcpy(key, m_tek[index], sizeof(key));
    }
    StreamSvr::CMediaFrame sealed;
    if (StreamSvr::encryptFrame(frame, sealed, key, 0) != 0) {
        KEYS_LOG(Error, "%s encrypt frame failed, dropped\n", m_label.c_str());
        frame = StreamSvr::CMediaFrame();
        return;
    }
    frame = sealed;
}

void CVXEncryptKeys::ssrcList(uint32_t* ssrcs, int& count)
{
    if (count > trackCount || count < 0) {
        KEYS_LOG(Error, "ssrcNum = %d \n", count);
        count = trackCount;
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
        int result = settings->detachEncrypt(EncryptObserver(&TVXEncryptLiveSource::onSetting, this));
        if (result < 0) {
            ENC_LOG(Error, "detachConfig RtspSvrConfigKQMTEncrypt error, ret=%d \n", result);
        }
        m_observing = false;
    }
    VXEncryptHelper::instance().removeTek(m_content.c_str(), this);
    return Base::release();
}

template <class Base>
int TVXEncryptLiveSource<Base>::initSdp(const StreamSvr::CMediaFrame& frame)
{
    int result = Base::initSdp(frame);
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
    int stored = VXEncryptHelper::instance().setTek(length, m_content.c_str(), key, this);
    memset(key, 0, sizeof(key));
    return stored;
}

template <class Base>
StreamSvr::ILiveStreamSource::FrameProc TVXEncryptLiveSource<Base>::sealingProc()
{
    return StreamSvr::ILiveStreamSource::FrameProc(&TVXEncryptLiveSource::onFrame, this);
}

template <class Base>
void TVXEncryptLiveSource<Base>::onFrame(int index, StreamSvr::CMediaFrame& frame)
{
    m_keys.seal(index, frame);
    StreamSvr::ILiveStreamSource::FrameProc proc = m_keys.callerProc();
    if (frame.valid() && !proc.empty()) {
        proc(index, frame);
    }
}

template <class Base>
void TVXEncryptLiveSource<Base>::onSetting(const StreamEncryptConfig&)
{
    ENC_LOG(Info, "<channel:%d, subtype:%d> encrypt config changed\n", this->m_channel, this->m_subtype);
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

template class TVXEncryptLiveSource<CLocalLiveStreamSource>;
template class TVXEncryptLiveSource<CRemoteLiveStreamSource>;

// ---------------------------------------------------------------------------

CVXEncryptLiveStreamSource* CVXEncryptLiveStreamSource::create(int channel, int subtype, const char* content)
{
    if (channel <= 0 || content == nullptr) {
        RTSP_LOG(nullptr, "VXEncryptStreamSource", Error, "channel:%d  invalid \n", channel);
        return nullptr;
    }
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
    if (content != nullptr && strstr(content, "token=") != nullptr) {
        RTSP_LOG(nullptr, "VXEncryptStreamSource", Error, "%s %d, LocalVodStreamSource don't implement Onvif Playback!\n",
            __FILE__, __LINE__);
        return nullptr;
    }
    RtspVodInfo vod;
    if (!readContent(content, vod)) {
        return nullptr;
    }
    return new CVXEncryptVodStreamSource(content, vod);
}

CVXEncryptVodStreamSource::CVXEncryptVodStreamSource(const std::string& content, const RtspVodInfo& vodInfo)
    : CLocalVodStreamSource(content, vodInfo), m_keys("<playback>")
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

int CVXEncryptVodStreamSource::start(const FrameProc& proc)
{
    if (m_keys.deriveTeks(CVXEncryptKeys::startedTracks) != 0) {
        return -1;
    }
    return CLocalVodStreamSource::start(proc);
}

int CVXEncryptVodStreamSource::getSsrcList(uint32_t* ssrcs, int& count)
{
    m_keys.ssrcList(ssrcs, count);
    return 0;
}

int CVXEncryptVodStreamSource::completeSdp() { return m_keys.completeSdp(m_sdp, false); }

void CVXEncryptVodStreamSource::sealFrame(int index, StreamSvr::CMediaFrame& frame) { m_keys.seal(index, frame); }

} // namespace StreamApp
} // namespace Orvik

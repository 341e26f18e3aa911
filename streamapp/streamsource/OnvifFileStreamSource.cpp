/*
 * Plays back a recording found by its token, in two runs of one file stream. init resolves the
 * token, opens the stream and starts it; handle_frame feeds those first frames to sdpStep until
 * readiness says the description can be closed, then stops the stream. start runs the same stream
 * again, and once the source is ready handle_frame passes enabled media to the data callback, with
 * recorded times filled in where they are missing. The state both sides use is guarded by m_lock,
 * while the stream's start and stop and the final dispatch run outside it.
 */
#include "streamapp/streamsource/OnvifFileStreamSource.h"

#include <cstring>

#include <json/value.h>

#include "base/Component/ComponentFactory.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/streamsource/StreamSourceCreate.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"

#define ONVIF_LOG(severity, format, ...) RTSP_LOG(this, "OnvifFileStreamSource", severity, format, ##__VA_ARGS__)

namespace Orvik {
namespace StreamApp {

COnvifFileStreamSource* COnvifFileStreamSource::create(const char* content)
{
    if (content == nullptr) {
        RTSP_LOG(nullptr, "OnvifFileStreamSource", Error, "%s: %d invalid content!\n", __FILE__, __LINE__);
        return nullptr;
    }
    RtspUrlInfo info;
    if (!CRtspUrlParser::parseContent(content, info)) {
        RTSP_LOG(nullptr, "OnvifFileStreamSource", Error, "%s: %d parser url content failed!\n", __FILE__, __LINE__);
        return nullptr;
    }
    if (info.urlType != urlVod) {
        RTSP_LOG(nullptr, "OnvifFileStreamSource", Error, "%s: %d invalid url type:%d\n", __FILE__, __LINE__,
            info.urlType);
        return nullptr;
    }
    RtspVodInfo vod;
    // Playback by time or by file name is playback content too, so the kind is checked as well as
    // the result. init hands the token on without testing it again.
    if (CRtspUrlParser::getUrlInfo(info, vod) != 0 || vod.kind != RtspVodInfo::kindToken || vod.token.empty()) {
        RTSP_LOG(nullptr, "OnvifFileStreamSource", Error, "%s: %d get playback info failed!\n", __FILE__, __LINE__);
        return nullptr;
    }
    COnvifFileStreamSource* source = new COnvifFileStreamSource(content, vod);
    RTSP_LOG(source, "OnvifFileStreamSource", Info, "%s: %d COnvifFileStreamSource::create end\n", __FILE__,
        __LINE__);
    return source;
}

COnvifFileStreamSource::COnvifFileStreamSource(const std::string& content, const RtspVodInfo& vodInfo)
    : CVodFileStreamSource(content, vodInfo)
{
}

COnvifFileStreamSource::~COnvifFileStreamSource() = default;

// Returns once the first run has been started; the description itself comes later through proc,
// from handle_frame. When a step fails the source has not become ready, so a later start refuses.
int COnvifFileStreamSource::init(const EventProc& proc)
{
    if (proc.empty()) {
        ONVIF_LOG(Error, "invalid proc !\n");
        return -1;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_eventProc = proc;
        initSessionSdp();
    }
    // The host's procedure runs without m_lock, so a slow one does not hold up other users of the
    // lock.
    OnvifPlaybackSdpProc resolve = onvifPlaybackSdpProc();
    if (resolve == nullptr) {
        ONVIF_LOG(Error, "onvif playback streamsource callback == 0. \n");
        return -1;
    }
    Json::Value options;
    if (resolve(m_vodInfo.token.c_str(), options) != 0) {
        ONVIF_LOG(Error, "callback failed, token=%s. \n", m_vodInfo.token.c_str());
        return -1;
    }
    if (!options.isArray() || options.empty()) {
        ONVIF_LOG(Error, "callback failed, token=%s. \n", m_vodInfo.token.c_str());
        return -1;
    }
    // Shifts the host's channel by the start channel less one: with a start channel of 1, channel
    // 3 stays 3, and an option without an integral channel gets 0. Entries that are not objects
    // are passed on as they are.
    for (Json::Value& option : options) {
        if (option.isObject()) {
            option["Channel"] = option["Channel"].isIntegral() ? option["Channel"].asInt() + vodStartChannel() - 1
                                                               : vodStartChannel() - 1;
        }
    }
    Component::IClient* client = nullptr;
    auto* factory = dynamic_cast<Stream::IStreamSource::IFactory*>(Component::getComponentFactory(
        Stream::IStreamSource::iid(), Component::ClassID { "Local.MediaFileStream" }, Component::emptyServerInfo,
        client));
    Stream::IStreamSource* stream = factory != nullptr ? factory->createFileStream(options, "Orvik") : nullptr;
    if (stream == nullptr) {
        ONVIF_LOG(Error, "create streamsource failed\n");
        ONVIF_LOG(Error, "get data source failed!\n");
        return -1;
    }
    m_stream = Component::TComPtr<Stream::IStreamSource>(stream, nullptr);
    if (!readFileRange(rangeTextsShort)) {
        ONVIF_LOG(Error, "get file range failed!\n");
        ONVIF_LOG(Error, "init data source failed.\n");
        return -1;
    }
    {
        // Set ahead of the start, since frames may arrive before it returns; set afterwards, it
        // could overwrite a ready state that handle_frame had already reached.
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_initState = stateIniting;
    }
    if (!m_stream->start(packetProc())) {
        ONVIF_LOG(Error, "IStreamSource start failed\n");
        ONVIF_LOG(Error, "init data source failed.\n");
        return -1;
    }
    ONVIF_LOG(Info, "COnvifFileStreamSource init finished.\n");
    return 0;
}

// The stream gets the same packetProc as in init; it is the ready state that makes handle_frame
// deliver frames instead of describing them. The data callback is stored first, so that no frame
// of this run misses it, and the lock is released before the stream starts.
int COnvifFileStreamSource::start(const FrameProc& proc)
{
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (m_initState < stateReady || m_stream.get() == nullptr) {
            ONVIF_LOG(Error, "content:%s stream source has not inited!!\n", CRtspUrlParser::redacted(m_content).c_str());
            return -1;
        }
        m_dataProc = proc;
    }
    ONVIF_LOG(Info, " onvif playback Istreamsource start!\n\n");
    if (!m_stream->start(packetProc())) {
        ONVIF_LOG(Error, "IStreamSource start failed\n");
        return -1;
    }
    return 0;
}

int COnvifFileStreamSource::stop()
{
    ONVIF_LOG(Info, "onvif playback IStreamSource stop.\n");
    return CVodFileStreamSource::stop();
}

// Deletes the object itself, so it must come from new, as in create, and the caller's pointer is
// dead afterwards.
int COnvifFileStreamSource::destroy()
{
    // Stopped first: a file stream still delivering would call the deleted source.
    if (m_stream.get() != nullptr) {
        stop();
    }
    delete this;
    return 0;
}

int COnvifFileStreamSource::limitByTime(const Infra::CTime& begin, const Infra::CTime& end)
{
    if (!hasStream()) {
        return -1;
    }
    ONVIF_LOG(Info, "limit startTime: %04d%02d%02dT%02d%02d%02d\n", begin.year, begin.month, begin.day, begin.hour,
        begin.minute, begin.second);
    ONVIF_LOG(Info, "limit endTime: %04d%02d%02dT%02d%02d%02d\n", end.year, end.month, end.day, end.hour, end.minute,
        end.second);
    return m_stream->setLimit(begin, end) ? 0 : -1;
}

// Counts the frame and tells whether the description can be closed: 0 to go on reading, 1 when
// due, -1 when reading the video or audio parameters failed. Runs under m_lock. Frames of other
// types are not counted, but the limits below are tested for them too.
int COnvifFileStreamSource::readiness(const StreamSvr::CMediaFrame& frame)
{
    int type = frame.getType();
    if (type == 1 || type == 'I' || type == 'J') {
        if (m_mediaInfo.keyInfoDone == 0) {
            if (initVideoInfo(frame) != 0) {
                ONVIF_LOG(Error, "content:%s init video failed!\n", CRtspUrlParser::redacted(m_content).c_str());
                return -1;
            }
            // The frame rate replaces the default cap of 100 frames, so after the key frame the
            // wait is about one second of video, less when audio frames are counted along.
            if (m_mediaInfo.videoInfo.frame_rate > 0) {
                m_maxFrames = static_cast<int>(m_mediaInfo.videoInfo.frame_rate);
            }
        }
        ++m_videoCount;
    } else if (type == 2 || type == 'B' || type == 'P') {
        ++m_videoCount;
    } else if (type == 'A') {
        if (m_audioInfoDone == 0) {
            if (initAudioInfo(frame) != 0) {
                ONVIF_LOG(Error, "content:%s init audio failed!\n", CRtspUrlParser::redacted(m_content).c_str());
                return -1;
            }
            // A successful initAudioInfo alone is not enough: the audio counts as known only when
            // nothing is awaited any more and the table holds an entry. Until then each audio
            // frame is tried again.
            if (m_awaiting.empty() && m_audioTable.count > 0) {
                m_audioInfoDone = 1;
            }
        }
        ++m_audioCount;
    }
    std::string shown = CRtspUrlParser::redacted(m_content);
    bool key = m_mediaInfo.keyInfoDone != 0;
    // More than 50 video frames without usable key frame information: the wait ends at the 51st,
    // and sdpStep leaves the video line out.
    if (m_videoCount > 0 && !key && m_videoCount > 50) {
        ONVIF_LOG(Info, "No video, acount=%d, ainitflag=%d,url=%s \n", m_audioCount, m_audioInfoDone, shown.c_str());
        return 1;
    }
    // With the video known, audio is waited for only this long: the 16th video frame ends the wait
    // for encode type 5, the 26th for the others.
    if (m_videoCount > 0 && key
        && m_videoCount > (m_mediaInfo.videoInfo.encode_type == 5 ? 15 : 25)) {
        ONVIF_LOG(Info, "No audio!url=%s \n", shown.c_str());
        return 1;
    }
    // A recording that has shown no video is closed at its 51st audio frame.
    if (m_videoCount == 0 && m_audioCount > 50) {
        ONVIF_LOG(Info, "No video!url=%s \n", shown.c_str());
        return 1;
    }
    // Video and audio frames count together here. At 12 frames a second the cap is 12, so the 13th
    // frame ends the wait, well before the limit of 25 video frames above.
    if (!key || m_audioInfoDone == 0) {
        if (m_videoCount + m_audioCount <= m_maxFrames) {
            return 0;
        }
        ONVIF_LOG(Info, "content:%s frame count reach max[%d], we think init finished!\n", shown.c_str(), m_maxFrames);
        return 1;
    }
    ONVIF_LOG(Info, "content:%s onvif streamsource init success!\n", shown.c_str());
    return 1;
}

bool COnvifFileStreamSource::sdpStep(const StreamSvr::CMediaFrame& frame, Outbox& out)
{
    // Any answer but 0 closes the description, a failure included; which lines it gets is decided
    // by the two done flags alone.
    if (readiness(frame) == 0) {
        return false;
    }
    int result = 0;
    if (m_mediaInfo.keyInfoDone != 0) {
        // Taken before the line is added: the present total is the index the new line will have,
        // and the track attribute must go to that line.
        int line = m_sdp.getMediaTotal();
        if (addVideoMedia() != 0) {
            ONVIF_LOG(Error, "content:%s init video sdp failed!\n", CRtspUrlParser::redacted(m_content).c_str());
            result = -1;
        } else {
            m_sdp.addMediaAttribute(line, "x-onvif-track", "VIDEO001");
            m_videoIndex = mediaVideo;
        }
    }
    if (result == 0 && m_audioInfoDone != 0) {
        int line = m_sdp.getMediaTotal();
        if (addAudioMedia(0, 0) != 0) {
            ONVIF_LOG(Error, "content:%s init audio sdp failed!\n", CRtspUrlParser::redacted(m_content).c_str());
            result = -1;
        } else {
            m_sdp.addMediaAttribute(line, "x-onvif-track", "AUDIO001");
            m_audioIndex = mediaAudio0;
        }
    }
    // Reached after a failed line too, so the outcome goes out either way, and the true result
    // makes handle_frame stop the first run.
    finishSdp(result, out);
    return true;
}

// Keeps one clock for each media index: the header's whole seconds anchor it, and the differences
// of the 16-bit millisecond count move it on. Frames that already have a time, are shorter than 24
// bytes or lack the header mark stay as they are. The caller guarantees an index below 8.
void COnvifFileStreamSource::stampRecordedTime(int index, StreamSvr::CMediaFrame& frame)
{
    const uint8_t* header = frame.getBuffer();
    if (frame.getTime() != 0.0 || header == nullptr || frame.size() < 24 || memcmp(header, "VXAV", 4) != 0) {
        return;
    }
    int64_t seconds = static_cast<int64_t>(StreamSvr::vxavHeaderTime(header));
    uint16_t ms = static_cast<uint16_t>(header[20] | header[21] << 8);
    RecordedClock& clock = m_clocks[index];
    if (clock.anchored) {
        // The cast to 16 bits carries the difference over the count's wrap: from 65500 to 20 it
        // gives 56, not a negative step.
        clock.elapsedMs += static_cast<uint16_t>(ms - clock.lastMs);
    }
    clock.lastMs = ms;
    // Example: anchored at second 100 with 960 ms elapsed, a step of 40 gives 101000. A header
    // that says 101 confirms it and the frame gets 101.0005; a header still at 100 starts the
    // count again at 100.
    int64_t at = clock.anchorSeconds * 1000 + clock.elapsedMs;
    // The count runs from the first frame, which sits at the start of its
    // second; a frame outside the second its header names (a gap, a
    // seek) starts the count again.
    if (!clock.anchored || at / 1000 != seconds) {
        clock.anchored = true;
        clock.anchorSeconds = seconds;
        clock.elapsedMs = 0;
        at = seconds * 1000;
    }
    // Half a millisecond over: the frame keeps whole milliseconds, cut down.
    frame.setTime(static_cast<double>(at / 1000) + (static_cast<double>(at % 1000) + 0.5) / 1000.0);
}

// Works in two parts: under m_lock it decides what is to go out and copies the callbacks, and
// after the lock it stops the stream and calls them. A callback can therefore call back into the
// source, and a change of callback meanwhile does not affect this frame.
void COnvifFileStreamSource::handle_frame(const Stream::CMediaFrame& packet)
{
    Outbox out;
    SourceEventProc events;
    SourceDataProc data;
    bool stopStream = false;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        events = m_eventProc;
        data = m_dataProc;
        if (!packet.valid()) {
            ONVIF_LOG(Info, "packet is not valid. \n");
            return;
        } else {
            StreamSvr::CMediaFrame frame(packet);
            if (m_initState == stateInit || m_initState == stateIniting) {
                // Registers slot 0 as awaited for the first audio frame; readiness marks the audio
                // as done only once m_awaiting is empty again.
                if (frame.getType() == 'A' && m_awaiting.empty()) {
                    m_awaiting[0] = 0;
                }
                stopStream = sdpStep(frame, out);
            } else if (m_initState == stateReady) {
                int status = 0;
                // Neither the exception nor the completion event holds the frame back: the frame
                // that reports status 1 is still delivered if its medium is enabled.
                if (!m_stream->getPacketType(status)) {
                    ONVIF_LOG(Error, "IStreamSource do not implement getPacketType()!\n");
                    out.events.emplace_back(StreamSvr::streamEventException, StreamSvr::SdpInfo());
                } else if (status == 1) {
                    ONVIF_LOG(Info, "content:%s play complete!\n", CRtspUrlParser::redacted(m_content).c_str());
                    out.events.emplace_back(StreamSvr::streamEventFilePlayComplete, StreamSvr::SdpInfo());
                }
                int index = mediaIndexOf(frame.getType(), false);
                // The bound keeps m_enabled and m_clocks within their range; it has to be tested
                // before either is indexed.
                if (index < 8 && m_enabled[index] != 0 && !data.empty()) {
                    stampRecordedTime(index, frame);
                    out.index = index;
                    out.frame = frame;
                }
            }
        }
    }
    // Stopped without m_lock, because a stream that waits there for another delivery would
    // deadlock with a frame waiting for the lock. It also comes before dispatch: a listener that
    // calls start on the ready event would otherwise have its run stopped right after.
    if (stopStream) {
        m_stream->stop(packetProc());
    }
    dispatch(out, events, data);
}

} // namespace StreamApp
} // namespace Orvik

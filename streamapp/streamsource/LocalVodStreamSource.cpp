/*
 * Serves a recording as a stream source in two passes over the same file stream. init opens the
 * recording, works out its time range and starts the first pass, in which handle_frame gives each
 * frame to sdpStep until readiness finds enough known for a session description. The stream is
 * then stopped and the outcome reported through the event procedure; a later start runs the stream
 * again and enabled frames go to the data procedure. m_lock guards the state, and what a frame
 * causes is collected under it in an Outbox and dispatched after it is let go.
 */
#include "streamapp/streamsource/LocalVodStreamSource.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <json/value.h>
#include <json/writer.h>

#include "streamapp/host/DevInputs.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/streamsource/MediaTables.h"
#include "streamapp/streamsource/StreamSourceCreate.h"

#define VOD_LOG(severity, format, ...) RTSP_LOG(this, "LocalVodStreamSource", severity, format, ##__VA_ARGS__)

namespace Orvik {
namespace StreamApp {

// The content is checked before anything is constructed, so a source exists only for a recording
// URL that readContent accepts.
CLocalVodStreamSource* CLocalVodStreamSource::create(const char* content)
{
    RtspVodInfo vod;
    if (!readContent(content, vod)) {
        return nullptr;
    }
    return new CLocalVodStreamSource(content, vod);
}

// Checks run from the cheapest to the most specific, and vod counts only when the result is true.
// The channel and subtype limits apply to kindChannelTime alone: channel 1 with subtype 3 passes,
// while channel 0 or subtype 4 is refused.
bool CLocalVodStreamSource::readContent(const char* content, RtspVodInfo& vod, bool encrypted)
{
    if (content == nullptr) {
        RTSP_LOG(nullptr, "LocalVodStreamSource", Error, "%s:%d,invalid content!\n", __FILE__, __LINE__);
        return false;
    }
    RtspUrlInfo info;
    if (!CRtspUrlParser::parseContent(content, info)) {
        RTSP_LOG(nullptr, "LocalVodStreamSource", Error, "%s:%d,parser url content failed!\n", __FILE__, __LINE__);
        return false;
    }
    if (info.urlType != urlVod) {
        RTSP_LOG(nullptr, "LocalVodStreamSource", Error, "%s %d, invalid url type:%d\n", __FILE__, __LINE__,
            info.urlType);
        return false;
    }
    // Turns a token away before the URL details are read; without the encrypted flag, the
    // kindToken test below does the refusing.
    if (encrypted && strstr(content, "token=") != nullptr) {
        RTSP_LOG(nullptr, "LocalVodStreamSource", Error, "%s %d, LocalVodStreamSource don't implement Onvif Playback!\n",
            __FILE__, __LINE__);
        return false;
    }
    if (CRtspUrlParser::getUrlInfo(info, vod) != 0 || vod.kind == RtspVodInfo::kindToken) {
        RTSP_LOG(nullptr, "LocalVodStreamSource", Error,
            encrypted ? "%s:%dget playback info failed!\n" : "%s:%d get playback info failed!\n", __FILE__, __LINE__);
        return false;
    }
    // Channels are counted from 1; 0 would reach the channel before the first.
    if (vod.kind == RtspVodInfo::kindChannelTime && (vod.channel < 1 || vod.subtype < 0 || vod.subtype > 3)) {
        RTSP_LOG(nullptr, "LocalVodStreamSource", Error, "%s:%d invalid channel %d or subtype %d\n", __FILE__,
            __LINE__, vod.channel, vod.subtype);
        return false;
    }
    return true;
}

CLocalVodStreamSource::CLocalVodStreamSource(const std::string& content, const RtspVodInfo& vodInfo)
    : CVodFileStreamSource(content, vodInfo)
{
    VOD_LOG(Info, "create local vod streamsource ,content:%s create!\n", CRtspUrlParser::redacted(m_content).c_str());
}

CLocalVodStreamSource::~CLocalVodStreamSource()
{
    VOD_LOG(Info, "destroy local vod streamsource ,content:%s destroy!\n", CRtspUrlParser::redacted(m_content).c_str());
}

// A return of 0 means only that the first pass is running; whether a description came of it is
// told later through proc, which is why an empty proc is refused.
int CLocalVodStreamSource::init(const EventProc& proc)
{
    if (proc.empty()) {
        VOD_LOG(Error, "invalid proc !\n");
        return -1;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // Stored before the stream starts, because handle_frame reads it for every packet.
        m_eventProc = proc;
        initSessionSdp();
    }
    if (!openFileStream(false)) {
        VOD_LOG(Error, "get data source failed!\n");
        return -1;
    }
    if (!readFileRange(rangeTextsLocal)) {
        VOD_LOG(Error, "get file range failed!\n");
        return -1;
    }
    if (m_vodInfo.kind == RtspVodInfo::kindChannelTime) {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // Narrows the recording's range to the time asked for. A recording from 10:00 to 11:00
        // asked for 10:15 to 10:30 becomes 10:15 to 10:30, a duration of 900 seconds.
        if (m_beginTime < m_vodInfo.startTime) {
            m_beginTime = m_vodInfo.startTime;
        }
        if (m_endTime > m_vodInfo.endTime) {
            // When the request ends before the begin time, the range becomes empty instead of
            // negative: 09:00 to 09:30 asked of that same recording gives 10:00 to 10:00 and a
            // duration of 0.
            m_endTime = m_vodInfo.endTime < m_beginTime ? m_beginTime : m_vodInfo.endTime;
        }
        // Kept in microseconds, as sdpStep divides by a million again. The cast comes first so
        // that the product is formed in 64 bits: 3600 seconds already give 3600000000, more than a
        // signed 32-bit integer holds.
        m_duration = static_cast<uint64_t>(secondsBetween(m_beginTime, m_endTime)) * 1000000ULL;
    }
    Infra::CTime begin;
    Infra::CTime unused;
    getTimeRange(begin, unused);
    // A year of 0 and the start of 1970 both stand for an unknown begin time, for which no seek is
    // made.
    if (begin.year != 0 && begin != Infra::CTime(1970, 1, 1, 0, 0, 0)) {
        VOD_LOG(Info, "VodStreamSource init, seekbytime to find first I frame.\n");
        seekByTime(begin);
    } else {
        VOD_LOG(Info, "VodStreamSource init, fileInfo begin time is zero, not go to seekbytime.\n");
    }
    // Asks for eightfold speed for the pass that gathers the description; a stream that refuses is
    // still used, as the failure is only logged.
    if (!m_stream->setSpeed(8.0f)) {
        VOD_LOG(Info, "Vod init sdp m_streamSource->setSpeed 8.0 false! \n");
    }
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // Set before the stream starts, because setting it afterwards could overwrite the state a
        // frame has already brought about.
        m_initState = stateIniting;
    }
    if (!m_stream->start(packetProc())) {
        VOD_LOG(Error, "IStreamSource start failed\n");
        return -1;
    }
    VOD_LOG(Info, "CLocalVodStreamSource::init success \n");
    return 0;
}

// Runs the second pass. It works only after the description is ready, since handle_frame stopped
// the stream at that point and frames before it serve the description alone.
int CLocalVodStreamSource::start(const FrameProc& proc)
{
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (m_initState < stateReady || m_stream.get() == nullptr) {
            VOD_LOG(Error, "content:%s stream source has not inited!!\n", CRtspUrlParser::redacted(m_content).c_str());
            return -1;
        }
        // In place before the stream starts again, so that the first frame already finds its
        // receiver.
        m_dataProc = proc;
    }
    if (!m_stream->start(packetProc())) {
        VOD_LOG(Error, "IStreamSource start failed\n");
        return -1;
    }
    VOD_LOG(Info, "CLocalVodStreamSource::start success \n");
    return 0;
}

int CLocalVodStreamSource::stop()
{
    if (CVodFileStreamSource::stop() != 0) {
        return -1;
    }
    VOD_LOG(Info, "CLocalVodStreamSource::stop success \n");
    return 0;
}

int CLocalVodStreamSource::destroy()
{
    // No stream is there when init was not called or failed to open one, and then there is nothing
    // to stop. The source must not be used once this returns.
    if (m_stream.get() != nullptr) {
        stop();
    }
    delete this;
    return 0;
}

int CLocalVodStreamSource::getByteRange(int64_t& begin, int64_t& end)
{
    // On failure both arguments are left as the caller set them.
    if (!hasStream()) {
        return -1;
    }
    begin = m_byteBegin;
    end = m_byteEnd;
    return 0;
}

// The stream takes its limit as times, so the byte positions are turned into times by seeking to
// each one and reading the stream's current time there.
int CLocalVodStreamSource::limit(int64_t begin, int64_t end)
{
    if (!hasStream()) {
        return -1;
    }
    // Has to be read before the seeks below, which move the stream.
    Infra::CTime before;
    bool placed = m_stream->getCurrentTime(before);
    Infra::CTime from;
    Infra::CTime to;
    // The chain ends at the first step that fails. The position is put back before the result is
    // looked at, so a failed limit does not leave the stream at one of the probed places.
    bool known = m_stream->seek(begin, 0) && m_stream->getCurrentTime(from) && m_stream->seek(end, 0)
        && m_stream->getCurrentTime(to);
    // The seeks above moved the stream; the play goes on from where it was.
    if (placed) {
        m_stream->seekByTime(before);
    } else {
        // Without a known earlier position, the stream goes back to byte 0.
        m_stream->seek(0, 0);
    }
    if (!known) {
        VOD_LOG(Error, "limit Fail\n");
        return -1;
    }
    VOD_LOG(Info, "starttime:%s, endtime:%s\n", timeText(from).c_str(), timeText(to).c_str());
    if (!m_stream->setLimit(from, to)) {
        VOD_LOG(Error, "limit Fail\n");
        return -1;
    }
    return 0;
}

int CLocalVodStreamSource::limitByTime(const Infra::CTime&, const Infra::CTime&) { return 0; }

int CLocalVodStreamSource::getPosition(int64_t& position)
{
    VOD_LOG(Debug, "getPosition() has not been implemented yet, set cur_pos to 0!\n");
    position = 0;
    return 0;
}

int CLocalVodStreamSource::seekByByte(int64_t position)
{
    return hasStream() && m_stream->seek(position, 0) ? 0 : -1;
}

// Decides after each frame whether the description can be built: 0 waits for more frames, 1 goes
// ahead with what is known, and -1 reports that a frame could not be interpreted. The frame counts
// put a limit on the wait, so a recording that lacks video or audio still comes to a result.
int CLocalVodStreamSource::readiness(const StreamSvr::CMediaFrame& frame)
{
    // Done for the first frame only, as every branch below moves m_audioFormat away from
    // audioFormatUnread.
    if (m_audioFormat == audioFormatUnread) {
        Json::Value format;
        if (!m_stream->getEncodeFormat(format)) {
            VOD_LOG(Error, "getEncodeFormat failed!\n");
            m_audioFormat = audioFormatNone;
        } else {
            VOD_LOG(Info, "getEncodeFormat success!\nformat:\n%s\n", format.toStyledString().c_str());
            // A missing "AudioEnable" reads as a JSON null, whose asBool is false, so it counts as
            // audio switched off.
            if (format.isObject() && format["AudioEnable"].asBool()) {
                const Json::Value& audio = format["Audio"];
                // One arm is a reference and the other a temporary, so the result is a copy, which
                // the const reference keeps alive to the end of the block.
                const Json::Value& channels = audio.isObject() ? audio["Channels"] : Json::Value();
                if (!channels.isArray() || channels.empty()) {
                    VOD_LOG(Error, "getEncodeFormat channel is empty!\n");
                    m_audioFormat = audioFormatNone;
                } else {
                    // The recording says what its audio is: no audio frame needs to be read for it.
                    const std::string name = audio["Compression"].isString() ? audio["Compression"].asString() : "";
                    const int frequency = audio["Frequency"].isIntegral() ? audio["Frequency"].asInt() : 0;
                    const int inputs = Media::audioInputCount();
                    // Channels beyond maxAudioChannels are left out.
                    m_audioTable.count = std::min<int>(static_cast<int>(channels.size()), maxAudioChannels);
                    for (int i = 0; i < m_audioTable.count; ++i) {
                        AudioChannelEntry& entry = m_audioTable.entry[i];
                        // An entry that is not a whole number takes its position as channel
                        // number: ["x", 5] gives 0 and 5.
                        entry.audioChannelNO = channels[i].isIntegral() ? channels[i].asInt() : i;
                        entry.enable = 1;
                        entry.encode_type = audioEncodeTypeOfName(name.c_str());
                        entry.frequency = frequency;
                        entry.channels = inputs;
                    }
                    // Also drops the channel that handle_frame noted as awaited when this first
                    // frame is an audio frame; with m_audioInfoDone set, no audio frame is
                    // examined below.
                    m_awaiting.clear();
                    m_audioInfoDone = 1;
                    m_audioFormat = audioFormatRead;
                }
            } else {
                VOD_LOG(Info, "audio unenable!\n");
                m_audioFormat = audioFormatOff;
                // With audio off, the video details are all that is needed, so nothing is left to
                // wait for if they are there.
                if (m_mediaInfo.keyInfoDone != 0) {
                    return 1;
                }
            }
        }
    }
    int type = frame.getType();
    int result = 0;
    // Only these types are used to learn the video details; 'B', 'P' and 2 merely add to the
    // count.
    if (type == 1 || type == 'I' || type == 'J') {
        if (m_mediaInfo.keyInfoDone == 0) {
            if (initVideoInfo(frame) != 0) {
                VOD_LOG(Error, "content:%s init video failed!\n", CRtspUrlParser::redacted(m_content).c_str());
                return -1;
            }
            if (m_mediaInfo.videoInfo.codecFlag != 0) {
                // Whatever its name suggests, the value is used as a number of frames: how many
                // video frames may pass before the tests below give up on the missing part.
                m_maxVideoNoKey = m_mediaInfo.videoInfo.codecFlag;
            }
            if (m_mediaInfo.videoInfo.frame_rate > 0) {
                // At 25 frames per second this allows 2 * 25 + 50 = 100 frames, video and audio
                // counted together.
                m_maxFrames = 2 * static_cast<int>(m_mediaInfo.videoInfo.frame_rate) + 50;
            }
        }
        ++m_videoCount;
    } else if (type == 2 || type == 'B' || type == 'P') {
        ++m_videoCount;
    } else if (type == 'A') {
        if (m_audioInfoDone == 0) {
            if (initAudioInfo(frame) != 0) {
                VOD_LOG(Error, "content:%s init audio failed!\n", CRtspUrlParser::redacted(m_content).c_str());
                return -1;
            }
            // An empty m_awaiting alone proves nothing, as it is also empty before any channel was
            // noted; the table must hold at least one entry too.
            if (m_awaiting.empty() && m_audioTable.count > 0) {
                m_audioInfoDone = 1;
            }
        }
        ++m_audioCount;
    }
    std::string shown = CRtspUrlParser::redacted(m_content);
    bool key = m_mediaInfo.keyInfoDone != 0;
    // Enough video frames have gone by without the video details becoming known, so the wait ends
    // and any description is made without video.
    if (m_videoCount > 0 && !key && m_videoCount > m_maxVideoNoKey) {
        VOD_LOG(Info, "No video, acount=%d, ainitflag=%d,url=%s \n", m_audioCount, m_audioInfoDone, shown.c_str());
        return 1;
    }
    // The video is known but not one audio frame has come among more than m_maxVideoNoKey video
    // frames, so no audio is waited for.
    if (key && m_videoCount > m_maxVideoNoKey && m_audioCount == 0) {
        VOD_LOG(Info, "No audio!url=%s \n", shown.c_str());
        return 1;
    }
    // The 51st audio frame without any video frame ends the wait, leaving a description of audio
    // alone.
    if (m_videoCount == 0 && m_audioCount > 50) {
        VOD_LOG(Info, "No video!url=%s \n", shown.c_str());
        return 1;
    }
    // Something is still missing here; audio counts as missing only if the recording did not say
    // it is off. With a limit of 100, the 100th frame still waits and the 101st ends the wait.
    if (!key || (m_audioInfoDone == 0 && m_audioFormat != audioFormatOff)) {
        if (m_videoCount + m_audioCount <= m_maxFrames) {
            return result;
        }
        VOD_LOG(Info, "content:%s frame count reach max[%d], we think init finished!\n", shown.c_str(), m_maxFrames);
        return 1;
    }
    VOD_LOG(Info, "videoEnc initFlag:%d, audioEnc initFlag:%d, GetEncStat:%d \n", m_mediaInfo.keyInfoDone, m_audioInfoDone,
        m_audioFormat);
    VOD_LOG(Info, "content:%s local vod streamsource init success!\n", shown.c_str());
    return 1;
}

// Returns false while more frames are needed. Any other answer of readiness, -1 included, ends the
// first pass: the description is put together from the parts marked as done, and true tells
// handle_frame to stop the stream.
bool CLocalVodStreamSource::sdpStep(const StreamSvr::CMediaFrame& frame, Outbox& out)
{
    if (readiness(frame) == 0) {
        return false;
    }
    int result = 0;
    // Large enough for any duration: the highest 64-bit count of microseconds prints as "npt=0-"
    // with 14 digits, a point and 6 decimals, 27 characters in all.
    char range[64];
    uint64_t duration = 0;
    getDuration(duration);
    // A duration of 90000000 microseconds becomes "npt=0-90.000000".
    snprintf(range, sizeof(range), "npt=0-%f", static_cast<double>(duration) / 1000000.0);
    m_sdp.addSessionAttribute("range", range);
    if (m_mediaInfo.keyInfoDone != 0) {
        if (addVideoMedia() != 0) {
            VOD_LOG(Error, "content:%s init video sdp failed!\n", CRtspUrlParser::redacted(m_content).c_str());
            result = -1;
        } else {
            m_videoIndex = mediaVideo;
        }
    }
    // Audio is not tried once the video part has failed, since the description as a whole has then
    // failed.
    if (result == 0 && m_audioInfoDone != 0) {
        if (addAudioMedia(0, 0) != 0) {
            VOD_LOG(Error, "content:%s init audio sdp failed!\n", CRtspUrlParser::redacted(m_content).c_str());
            result = -1;
        } else {
            m_audioIndex = mediaAudio0;
        }
    }
    // Called for failure as well as success, so either outcome is put into out for the caller to
    // dispatch.
    finishSdp(result, out);
    return true;
}

// Runs for every packet of both passes. The procedures are copied and the results gathered under
// m_lock, but called only after it is released, so a receiver can call the source without this
// thread holding the lock.
void CLocalVodStreamSource::handle_frame(const Stream::CMediaFrame& packet)
{
    Outbox out;
    SourceEventProc events;
    SourceDataProc data;
    bool stopStream = false;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        events = m_eventProc;
        data = m_dataProc;
        if (m_initState == stateFailed) {
            VOD_LOG(Error, "m_initFlag failed!\n");
            return;
        }
        // An invalid packet carries no frame but marks an end. It is the regular one if the status
        // kept from an earlier frame was 1, and an exception otherwise.
        if (!packet.valid()) {
            if (m_lastStatus == 1) {
                VOD_LOG(Info, "VOD StreamSource playback completed\n");
                out.events.emplace_back(StreamSvr::streamEventPlayOver, StreamSvr::SdpInfo());
            } else {
                VOD_LOG(Error, "invalid packet!\n");
                out.events.emplace_back(StreamSvr::streamEventException, StreamSvr::SdpInfo());
            }
        } else {
            StreamSvr::CMediaFrame frame(packet);
            if (m_initState == stateInit || m_initState == stateIniting) {
                VOD_LOG(Debug, "have't init sdp yet\n");
                // With no channel known yet, one is noted as awaited, so that readiness has an
                // entry to settle from this audio frame.
                if (frame.getType() == 'A' && m_audioTable.count == 0 && m_awaiting.empty()) {
                    m_awaiting[0] = 0;
                }
                stopStream = sdpStep(frame, out);
            } else {
                int index = mediaIndexOf(frame.getType(), true);
                // A frame of a medium that is not enabled is not handed on, but the status check
                // below still runs for it, so the end is noticed whatever is enabled.
                if (index < 8 && m_enabled[index] != 0) {
                    std::string content;
                    std::string direct;
                    bool matches = debugContent(content, direct) && content == m_content;
                    char name[64];
                    // The object's address in the name keeps the debug files of two sources that
                    // exist at once apart.
                    snprintf(name, sizeof(name), "playback_enc_%p.vav", static_cast<void*>(this));
                    writeDebugFrame(frame, matches, name);
                    out.index = index;
                    out.frame = frame;
                }
                int status = 0;
                if (!m_stream->getPacketType(status)) {
                    VOD_LOG(Error, "IStreamSource do not implement getPacketType()!\n");
                    out.events.emplace_back(StreamSvr::streamEventException, StreamSvr::SdpInfo());
                } else {
                    // Kept for the packets to come: after a status of 1, the invalid packet that
                    // follows is reported as the end of play and not as an exception.
                    m_lastStatus = status;
                    if (status == 1) {
                        VOD_LOG(Info, "content:%s play complete!\n", CRtspUrlParser::redacted(m_content).c_str());
                        out.events.emplace_back(StreamSvr::streamEventFilePlayComplete, StreamSvr::SdpInfo());
                    }
                }
            }
        }
    }
    if (stopStream) {
        VOD_LOG(Info, "CLocalVodStreamSource::init_sdp  m_streamSource->stop\n");
        // Must come before the dispatch: a receiver that calls start as soon as it learns of the
        // description would otherwise have its new pass stopped here.
        m_stream->stop(packetProc());
    }
    dispatch(out, events, data);
    if (stopStream) {
        VOD_LOG(Info, "CLocalVodStreamSource::init_sdp  m_streamSource->stop end\n");
    }
}

} // namespace StreamApp
} // namespace Orvik

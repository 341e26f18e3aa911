/*
 * Opens the host's file stream for a playback, reads the recording's time span from it and carries
 * events and frames to the caller's procedures. openFileStream has to succeed before readFileRange
 * is called; the pass-through operations return -1 while there is no stream. finishSdp gathers the
 * description's events in an Outbox, and dispatch later hands them on together with a frame, if
 * there is one. Media indexes start as noTrack, and a frame whose index is still noTrack is
 * dropped in dispatch.
 */
#include "streamapp/streamsource/VodFileStreamSource.h"

#include <json/value.h>

#include "base/Component/ComponentFactory.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/streamsource/StreamSourceCreate.h"

#define VODFILE_LOG(severity, format, ...) RTSP_LOG(this, "LocalVodStreamSource", severity, format, ##__VA_ARGS__)

namespace Orvik {
namespace StreamApp {

int64_t secondsBetween(const Infra::CTime& from, const Infra::CTime& to) { return to - from; }

std::string timeText(const Infra::CTime& time)
{
    char text[64] = {};
    time.format(text, "yyyy-MM-dd HH:mm:ss");
    return text;
}

CVodFileStreamSource::CVodFileStreamSource(const std::string& content, const RtspVodInfo& vodInfo)
    : m_content(content), m_vodInfo(vodInfo)
{
    for (CFrameClock& clock : m_clocks) {
        clock = CFrameClock(true);
    }
}

CVodFileStreamSource::~CVodFileStreamSource()
{
    if (m_dump != nullptr) {
        fclose(m_dump);
        m_dump = nullptr;
    }
}

bool CVodFileStreamSource::hasStream() const
{
    if (m_stream.get() == nullptr) {
        RTSP_LOG(this, "LocalVodStreamSource", Error, "invalid streamsource ptr!\n");
        return false;
    }
    return true;
}

// Built anew on every call from the same method and object, so that stop names the same procedure
// each time.
Stream::IStreamSource::FrameProc CVodFileStreamSource::packetProc()
{
    return Stream::IStreamSource::FrameProc(&CVodFileStreamSource::onPacket, this);
}

// Only queues the events, because m_lock is held here and the caller's procedure must not run
// under it; dispatch sends them afterwards.
void CVodFileStreamSource::finishSdp(int result, Outbox& out)
{
    // Runs before the result is looked at, so the assist index may be set for a failed description
    // too. When no assist medium could be added, the index keeps its value and assist frames find
    // no track.
    if (addAssistMedia() == 0) {
        m_assistIndex = mediaAssist;
    }
    if (result < 0) {
        VODFILE_LOG(Error, "init sdp failed\n");
        m_initState = stateFailed;
        out.events.emplace_back(StreamSvr::streamEventInitFailed, StreamSvr::SdpInfo());
    } else {
        VODFILE_LOG(Info, "init sdp success\n");
        m_initState = stateReady;
        out.events.emplace_back(StreamSvr::streamEventInitSdpSuccess, StreamSvr::SdpInfo(m_sdp.getSdpString(), 0));
        // Both events carry the same description text, and they reach the caller in this order.
        out.events.emplace_back(StreamSvr::streamEventSrcReady, StreamSvr::SdpInfo(m_sdp.getSdpString(), 0));
    }
}

void CVodFileStreamSource::dispatch(Outbox& out, const SourceEventProc& events, const SourceDataProc& data)
{
    // An Outbox without a frame keeps index -1, and a frame of unknown type has noTrack (8); both
    // fail this test, which also keeps the index inside m_clocks. The clock is not guarded by
    // m_lock, so frames have to come from the file stream's thread alone.
    if (out.index >= 0 && out.index < noTrack && !data.empty()) {
        m_clocks[out.index].stamp(out.frame);
        data(out.index, out.frame);
    }
    for (auto& event : out.events) {
        if (!events.empty()) {
            events(event.first, &event.second);
        }
    }
}

int CVodFileStreamSource::stop()
{
    if (!hasStream()) {
        return -1;
    }
    // m_lock is not held during the stream's own calls, so a packet that needs the lock can pass
    // meanwhile.
    return m_stream->stop(packetProc()) ? 0 : -1;
}

int CVodFileStreamSource::enableOneMedia(int mediaIndex)
{
    // The bounds are those of m_enabled, which has eight entries.
    if (mediaIndex < 0 || mediaIndex > 7) {
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_enabled[mediaIndex] = 1;
    return 0;
}

int CVodFileStreamSource::disableOneMedia(int mediaIndex)
{
    if (mediaIndex < 0 || mediaIndex > 7) {
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_enabled[mediaIndex] = 0;
    return 0;
}

// The && binds tighter than the ?:, so a missing stream and a refused operation both give -1.
// hasStream comes first and keeps the null pointer from being used. The one-line operations below
// follow the same pattern.
int CVodFileStreamSource::pause() { return hasStream() && m_stream->pause() ? 0 : -1; }
int CVodFileStreamSource::resume() { return hasStream() && m_stream->resume() ? 0 : -1; }
int CVodFileStreamSource::setSpeed(float speed) { return hasStream() && m_stream->setSpeed(speed) ? 0 : -1; }
int CVodFileStreamSource::seekByTime(const Infra::CTime& time)
{
    return hasStream() && m_stream->seekByTime(time) ? 0 : -1;
}
int CVodFileStreamSource::stepFrame(int first, int second)
{
    return hasStream() && m_stream->stepFrame(first, second) ? 0 : -1;
}
int CVodFileStreamSource::getCurTime(Infra::CTime& time)
{
    return hasStream() && m_stream->getCurrentTime(time) ? 0 : -1;
}
int CVodFileStreamSource::getSpeed(float& speed) { return hasStream() && m_stream->getSpeed(speed) ? 0 : -1; }

// Gives the times stored by the last successful readFileRange, not the stream's present state.
// Unlike the operations above, a missing stream is not logged.
int CVodFileStreamSource::getTimeRange(Infra::CTime& begin, Infra::CTime& end)
{
    if (m_stream.get() == nullptr) {
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    begin = m_beginTime;
    end = m_endTime;
    return 0;
}

// In microseconds, and 0 until readFileRange has succeeded.
int CVodFileStreamSource::getDuration(uint64_t& duration)
{
    if (m_stream.get() == nullptr) {
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    duration = m_duration;
    return 0;
}

bool CVodFileStreamSource::readFileRange(RangeTexts texts)
{
    const bool local = texts == rangeTextsLocal;
    const std::string shown = CRtspUrlParser::redacted(m_content);
    // The second argument picks the reference point, 2 for the end and 0 for the start. The end is
    // visited first so that a successful call leaves the stream at its beginning, ready to play; a
    // failure in between can leave it elsewhere.
    if (!m_stream->seek(0, 2)) {
        VODFILE_LOG(Error, local ? "content: %s seek end fail\n" : "content: %s seek fail\n", shown.c_str());
        return false;
    }
    Infra::CTime end;
    if (!m_stream->getCurrentTime(end)) {
        VODFILE_LOG(Error, local ? "content: %s getTime end time fail\n" : "content: %s getTime fail\n", shown.c_str());
        return false;
    }
    if (!m_stream->seek(0, 0)) {
        VODFILE_LOG(Error, local ? "content: %s seek begin fail\n" : "content: %s seek fail\n", shown.c_str());
        return false;
    }
    Infra::CTime begin;
    if (!m_stream->getCurrentTime(begin)) {
        VODFILE_LOG(Error, local ? "content: %s getTime begin time fail\n" : "content: %s getTime fail\n",
            shown.c_str());
        return false;
    }
    // Equal times pass and give a duration of 0. A negative span has to stop here, since the cast
    // to unsigned below would turn it into a huge duration.
    if (end < begin) {
        if (local) {
            VODFILE_LOG(Error, "invalid time, end_time(%s) < begin_time(%s)!\n", timeText(end).c_str(),
                timeText(begin).c_str());
        } else {
            VODFILE_LOG(Error, "invalid time !\n");
        }
        return false;
    }
    // The three fields change together under the lock, and only after all the checks, so a failed
    // call leaves the earlier range intact. A recording from 10:00:00 to 10:01:30 gives 90
    // seconds, stored as 90000000.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_beginTime = begin;
    m_endTime = end;
    m_duration = static_cast<uint64_t>(secondsBetween(begin, end)) * 1000000ULL;
    return true;
}

bool CVodFileStreamSource::openFileStream(bool openEndless)
{
    static const char* const streamNames[] = { "Main", "Extra1", "Extra2", "Extra3", "Snapshot" };
    Infra::CTime::setFormatString("yyyy-MM-dd HH:mm:ss");
    Component::IClient* client = nullptr;
    auto* factory = dynamic_cast<Stream::IStreamSource::IFactory*>(Component::getComponentFactory(
        Stream::IStreamSource::iid(), Component::ClassID { "Local.MediaFileStream" }, Component::emptyServerInfo, client));
    Stream::IStreamSource* stream = nullptr;
    if (factory != nullptr && m_vodInfo.kind == RtspVodInfo::kindChannelTime) {
        Json::Value options(Json::objectValue);
        // Shifts the 1-based channel to the host's first playback channel: channel 3 stays 3 when
        // vodStartChannel() is 1 and becomes 2 when it is 0.
        options["Channel"] = m_vodInfo.channel + vodStartChannel() - 1;
        options["VideoStream"] = m_vodInfo.subtype >= 0 && m_vodInfo.subtype <= 4 ? streamNames[m_vodInfo.subtype] : "";
        options["StartTime"] = timeText(m_vodInfo.startTime);
        Infra::CTime end = m_vodInfo.endTime;
        // The epoch and year 0 both count as no end given. A start of 10:00:00 then ends at
        // 12:00:00, as 7200 is in seconds. The chosen end is written back to m_vodInfo so that
        // later readers see the span that was really opened.
        if (end == Infra::CTime(1970, 1, 1, 0, 0, 0) || end.year == 0) {
            end = openEndless ? Infra::CTime(2099, 1, 1, 0, 0, 0) : m_vodInfo.startTime + 7200;
            m_vodInfo.endTime = end;
        }
        options["EndTime"] = timeText(end);
        if (m_vodInfo.countFlag != 0) {
            options["Count"] = 1;
        }
        stream = factory->createFileStream(options, "Orvik");
    } else if (factory != nullptr) {
        VODFILE_LOG(Info, "get_data_source, filename=%s\n", m_vodInfo.fileName.c_str());
        stream = factory->createFileStreamByName(m_vodInfo.fileName.c_str(), "Orvik");
    }
    // Reached with null both when the factory was not found and when it made no stream; m_stream
    // is left as it was.
    if (stream == nullptr) {
        if (openEndless) {
            VODFILE_LOG(Error, "create stream source failed!\n");
        } else {
            VODFILE_LOG(Error, "create stream source failed!playbackType=%d\n", m_vodInfo.kind);
        }
        return false;
    }
    m_stream = Component::TComPtr<Stream::IStreamSource>(stream, nullptr);
    return true;
}

bool CVodFileStreamSource::isVideoType(int type)
{
    return type == 1 || type == 2 || type == 'B' || type == 'I' || type == 'J' || type == 'P';
}

// The result may be noTrack even for a known type, as long as the description has given that
// medium no index. Types M, W and X count only when the caller asks for assist data.
int CVodFileStreamSource::mediaIndexOf(int type, bool withAssist) const
{
    if (isVideoType(type)) {
        return m_videoIndex;
    }
    if (type == 'A') {
        return m_audioIndex;
    }
    if (withAssist && (type == 'M' || type == 'W' || type == 'X')) {
        return m_assistIndex;
    }
    return noTrack;
}

} // namespace StreamApp
} // namespace Orvik

/*
 * Feeds one session with frames from one playback stream source and keeps the state of that
 * playback. initVod() creates the stream and subscribes to its events; the ready event brings in
 * the recording's range and its description, and setPacketAttr() builds the channel that frames
 * leave through. A play call then works out the range, speed and seek, and start() attaches the
 * session and sets the stream going, after which each frame passes through onFrame() into the
 * channel. start() fails without a stream or, on the first start, without a channel, so initVod()
 * and setPacketAttr() must come first and destroy() last.
 */
#include "streamsvr/media/data/VodDataSource.h"

#include <cstring>

#include "streamsvr/media/data/VodStreamSource.h"
#include "streamsvr/media/transformat/TransformatChannel.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

namespace {

// Year 0 and 1970-01-01 00:00:00 both count as "no time given", which makes playTime() fall back
// to the file's range or the current position. A play bound of exactly that second therefore
// cannot be requested.
bool isZero(const Infra::CTime& time)
{
    return time.year == 0 || time == Infra::CTime(1970, 1, 1, 0, 0, 0);
}

// A null record or a year of 0 gives a default time instead of an error, so a request may leave
// out either bound. The seventh field of the record is not read.
Infra::CTime timeOfRecord(const PlayClockTime* record)
{
    if (record == nullptr || record->fields[0] == 0) {
        return Infra::CTime();
    }
    const int32_t* f = record->fields;
    return Infra::CTime(f[0], f[1], f[2], f[3], f[4], f[5]);
}

// A null record is skipped, so a caller of getPlayTime() may ask for just one end of the range.
void recordOfTime(const Infra::CTime& time, PlayClockTime* record)
{
    if (record == nullptr) {
        return;
    }
    record->fields[0] = time.year;
    record->fields[1] = time.month;
    record->fields[2] = time.day;
    record->fields[3] = time.hour;
    record->fields[4] = time.minute;
    record->fields[5] = time.second;
    record->fields[6] = 0;
}

// Returns a string of its own, so the c_str() taken from it in a log call lives until that
// statement ends.
std::string shown(const Infra::CTime& time)
{
    char text[64] = {};
    time.format(text, "yyyy-MM-dd HH:mm:ss");
    return text;
}

// Frame types come either as letters or as the number 1. A type not listed here is dropped while
// only key frames are wanted.
bool isKeyFrame(int type) { return type == 'I' || type == 'J' || type == 1; }

} // namespace

// The object must live on the heap, because destroy() ends with delete this.
CDataSource* CVodDataSource::make(const char* id) { return new CVodDataSource(id); }

CVodDataSource::CVodDataSource(const char* id)
    : CDataSource(id)
    , m_stream(nullptr)
    , m_channel(nullptr)
    , m_play_mode(playModeTime)
    , m_iframe_only(0)
{
    STREAMSVR_LOG(this, Info, "create vod data Source ,url =%s\n", m_source_id.c_str());
}

CVodDataSource::~CVodDataSource() { STREAMSVR_LOG(this, Info, "destroy vod data Source \n"); }

// Takes m_play_lock, which is not re-entrant, so it must not be called with that lock held.
// playTime() calls it before locking for this reason.
int CVodDataSource::state()
{
    std::lock_guard<std::mutex> guard(m_play_lock);
    return m_play_info.state;
}

// The stream stays in m_stream even when its init fails; destroy() is what frees it.
int CVodDataSource::initVod(const VodStreamCreateProc& proc)
{
    if (proc.empty()) {
        STREAMSVR_LOG(this, Error, "stream create proc empty.\n");
        return -1;
    }
    m_stream = proc(m_source_id.c_str());
    if (m_stream == nullptr) {
        STREAMSVR_LOG(this, Error, "create stream failed, stream id:%s\n", m_source_id.c_str());
        return -1;
    }
    if (m_stream->init(IVodStreamSource::EventProc(&CVodDataSource::onEvent, this)) < 0) {
        STREAMSVR_LOG(this, Error, "init stream failed. stream id:%s\n", m_source_id.c_str());
        return -1;
    }
    return 0;
}

// Runs on the stream source's thread. The range and description are stored before notifyEvent(),
// so a listener that reacts by playing finds them in place. No lock is held during the
// notification, since a listener calling back into state() or start() would block on m_play_lock.
void CVodDataSource::onEvent(int event, SdpInfo* info)
{
    switch (event) {
    case streamEventInitSdpChange:
        STREAMSVR_LOG(this, Error, "VOD data source sdp change, need close session.\n");
        break;
    case streamEventFilePlayComplete: {
        STREAMSVR_LOG(this, Info, "VOD data source streamEventFilePlayComplete.\n");
        std::lock_guard<std::mutex> guard(m_play_lock);
        // The next start() sees this state and replays the recording instead of refusing.
        m_play_info.state = stateFileEnd;
        break;
    }
    case streamEventInitSdpSuccess: {
        std::lock_guard<std::mutex> guard(m_play_lock);
        if (m_stream != nullptr) {
            // Only the range that matches the play mode is read. The mode is by time until
            // playByByte() changes it, and up to then the byte range keeps its default of 0 to
            // 2147483647.
            if (m_play_mode == playModeByte) {
                m_stream->getByteRange(m_file_info.fileBeginPos, m_file_info.fileEndPos);
            } else {
                m_stream->getTimeRange(m_file_info.fileBeginTime, m_file_info.fileEndTime);
            }
        }
        break;
    }
    default:
        break;
    }
    // The description is copied because start() needs it later, when the pointer given with the
    // event may no longer be valid.
    if ((event == streamEventInitSdpSuccess || event == streamEventInitSdpChange) && info != nullptr) {
        std::lock_guard<std::mutex> guard(m_play_lock);
        m_sdp = *info;
    }
    notifyEvent(static_cast<unsigned>(event), info);
}

// Takes only m_channel_lock, never m_play_lock: start(), pause() and the play calls hold
// m_play_lock while calling the stream, and a frame arriving meanwhile must not have to wait for
// them.
void CVodDataSource::onFrame(int mediaIndex, CMediaFrame& frame)
{
    if (!frame.valid()) {
        STREAMSVR_LOG(this, Error, "vod stream invalid frame!\n");
        return;
    }
    // The filter works on its own, so key-frame-only play holds even for a stream that refuses
    // optionIFrameOnly.
    if (m_iframe_only != 0 && !isKeyFrame(frame.getType())) {
        return;
    }
    // Held while the frame is converted and sent, so the detach in stop() waits for the frame in
    // hand.
    std::lock_guard<std::mutex> guard(m_channel_lock);
    if (m_channel != nullptr) {
        m_channel->input(mediaIndex, frame);
    }
}

// Called once per track. The first call creates the channel and fixes its packet type and packet
// size; later calls only add their track number, and their pktType and packetSize change nothing.
int CVodDataSource::setPacketAttr(
    int pktType, int mediaIndex, int channel, const TransformatCreateProc& proc, int packetSize)
{
    if (m_stream == nullptr) {
        STREAMSVR_LOG(this, Error, "have't init stream source yet\n");
        return -1;
    }
    const int sourceType = m_stream->getPacketType();
    m_user_transformat_proc = proc;
    STREAMSVR_LOG(this, Info, "CVodDataSource::setPacketAttr, src type=%d, dst type=%d\n", sourceType, pktType);
    std::lock_guard<std::mutex> guard(m_channel_lock);
    if (m_channel == nullptr) {
        ITransformat* transformat = nullptr;
        bool token = m_source_id.find("cam/playback?token=") != std::string::npos;
        // No transformat is made when the stream already gives the wanted type. For a source id
        // containing the playback token text, one is made only towards transformatRtp; any other
        // differing type goes on with a null transformat.
        if (pktType != sourceType && (!token || pktType == transformatRtp)) {
            transformat = createTransformat(sourceType, pktType);
            if (transformat == nullptr) {
                STREAMSVR_LOG(
                    this, Error, "get transformat failed! src Type: %d, dst Type:%d\n", sourceType, pktType);
                return -1;
            }
            int32_t size = packetSize;
            transformat->setOption("PKTSIZE", &size, sizeof(size));
        }
        // The transformat may be null here, when no conversion was chosen; the channel is created
        // all the same.
        m_channel = CTransformatChannel::create(transformat);
        if (m_channel == nullptr) {
            STREAMSVR_LOG(this, Error, "vod data source create transformat channel failed!\n");
            return -1;
        }
    }
    m_channel->setTrackId(mediaIndex, channel);
    return 0;
}

int CVodDataSource::getTrackInfo(TrackInfo& out, int mediaIndex, int pktType)
{
    (void)pktType;
    std::lock_guard<std::mutex> guard(m_channel_lock);
    if (m_channel == nullptr) {
        STREAMSVR_LOG(this, Error, "get srcInfo failed, m_transformat_channel is NULL.\n");
        return -1;
    }
    // A failure here is only logged, so the SSRC below can still be filled in and the caller still
    // gets 0.
    if (m_channel->getTrackInfo(out, mediaIndex) < 0) {
        STREAMSVR_LOG(this, Info, "get track info failed, may not rtpraw packet type\n");
    }
    if (m_stream != nullptr) {
        // count goes in as the room in the array and comes back as the number of values. With 2
        // values, media index 1 gets ssrcs[1], while index 2 keeps what the channel gave. The test
        // against 8 keeps the index inside the array even if the stream reports a larger count.
        uint32_t ssrcs[8] = {};
        int count = 8;
        if (m_stream->getSsrcList(ssrcs, count) == 0 && count > 0 && mediaIndex >= 0 && mediaIndex < count
            && mediaIndex < 8) {
            out.ssrc = ssrcs[mediaIndex];
        }
    }
    return 0;
}

// Fails only when there is no channel; a channel that has no such parameter is logged and still
// gives 0.
int CVodDataSource::applyTrackParam(int mediaIndex)
{
    std::lock_guard<std::mutex> guard(m_channel_lock);
    if (m_channel == nullptr) {
        STREAMSVR_LOG(this, Error, "get srcInfo failed, m_transformat_channel is NULL.\n");
        return -1;
    }
    if (m_channel->applyTrackParam(mediaIndex) < 0) {
        STREAMSVR_LOG(this, Info, "get track info failed, may not rtpraw packet type\n");
    }
    return 0;
}

int CVodDataSource::enableOneMedia(int mediaIndex)
{
    return m_stream == nullptr ? -1 : m_stream->enableOneMedia(mediaIndex);
}

int CVodDataSource::disableOneMedia(int mediaIndex)
{
    return m_stream == nullptr ? -1 : m_stream->disableOneMedia(mediaIndex);
}

// The callers have checked m_stream. The option's result is ignored because onFrame() filters as
// well, and the filter changes only once the speed is accepted, so a refused speed leaves the
// previous filter in force.
int CVodDataSource::setSpeedAndOption(float speed, bool onlyIframe)
{
    bool flag = onlyIframe;
    m_stream->setOption(IVodStreamSource::optionIFrameOnly, &flag);
    if (m_stream->setSpeed(speed) < 0) {
        STREAMSVR_LOG(this, Error, "vod stream setSpeed failed!\n");
        return -1;
    }
    m_iframe_only = onlyIframe ? 1 : 0;
    return 0;
}

// Prepares range, speed and position but does not start the stream; start() does that. A null,
// zero or negative bound means "not given".
int CVodDataSource::playByByte(const int64_t* start, const int64_t* end, float speed, bool onlyIframe)
{
    int64_t begin = start != nullptr ? *start : 0;
    int64_t last = end != nullptr ? *end : 0;
    STREAMSVR_LOG(this, Info, "startByte(file offset):%lld bytes, endByte:%lld, speed:%f, IFrameOnly:%s\n",
        static_cast<long long>(begin), static_cast<long long>(last), speed, onlyIframe ? "TRUE" : "FALSE");
    if (m_stream == nullptr) {
        STREAMSVR_LOG(this, Error, "vod stream get curTime failed!\n");
        return -1;
    }
    int64_t current = 0;
    int64_t beginPos = 0;
    int64_t endPos = 0;
    FileInfo file;
    {
        std::lock_guard<std::mutex> guard(m_play_lock);
        m_play_mode = playModeByte;
        // A stream that has not been started is not asked for its position, and current stays 0.
        if (m_play_info.state != stateReady && (m_stream->getPosition(current) < 0 || current < 0)) {
            STREAMSVR_LOG(this, Error, "vod stream get curTime failed!\n");
            return -1;
        }
        bool fresh = m_play_info.state == stateReady;
        file = m_file_info;
        // Forward play fills a missing start, reverse play a missing end, with the current
        // position, or with the file's edge before the first start. With a file of 0 to 1000 and
        // position 300, speed 1 and an end of 5000 give 300 to 1000; speed -1 without bounds gives
        // 0 to 300.
        if (speed >= 0) {
            beginPos = begin > 0 ? std::max(begin, file.fileBeginPos) : (fresh ? file.fileBeginPos : current);
            endPos = last > 0 && last <= file.fileEndPos ? last : file.fileEndPos;
        } else {
            endPos = last > 0 ? std::min(last, file.fileEndPos) : (fresh ? file.fileEndPos : current);
            beginPos = begin > 0 && begin >= file.fileBeginPos ? begin : file.fileBeginPos;
        }
        m_play_info.beginPos = beginPos;
        m_play_info.endPos = endPos;
    }
    if (setSpeedAndOption(speed, onlyIframe) < 0) {
        return -1;
    }
    STREAMSVR_LOG(this, Info,
        "\nm_play_info.beginPos %lld\nm_file_info.fileBeginPos %lld\nm_play_info.endPos %lld\nm_file_info.fileEndPos "
        "%lld\n",
        static_cast<long long>(beginPos), static_cast<long long>(file.fileBeginPos), static_cast<long long>(endPos),
        static_cast<long long>(file.fileEndPos));
    // The start is not clamped to the file's end in forward play, so this is where it is caught: a
    // start of 1200 in a file of 0 to 1000 gives 1200 to 1000 and is refused.
    if (endPos < beginPos || beginPos < file.fileBeginPos || endPos > file.fileEndPos) {
        STREAMSVR_LOG(this, Error, "out of file range\n");
        return -1;
    }
    // Not fatal, since a stream may lack range limits: the default limit() returns -1.
    if (m_stream->limit(beginPos, endPos) < 0) {
        STREAMSVR_LOG(this, Error, "limit Fail\n");
    }
    // Speed 0 never seeks, and neither does a play that carries on from where the stream stands.
    // Otherwise forward play seeks to the start of the range and reverse play to its end.
    if (speed == 0 || (speed > 0 && beginPos == current) || (speed < 0 && endPos == current)) {
        return 0;
    }
    STREAMSVR_LOG(this, Info, "cur_pos %lld\n", static_cast<long long>(current));
    if (m_stream->seekByByte(speed > 0 ? beginPos : endPos) < 0) {
        STREAMSVR_LOG(this, Error, "seekByByte failed!\n");
        return -1;
    }
    return 0;
}

int CVodDataSource::playByTime(const PlayClockTime* start, const PlayClockTime* end, float speed, bool onlyIframe)
{
    if (playTime(timeOfRecord(start), timeOfRecord(end), speed, onlyIframe) < 0) {
        STREAMSVR_LOG(this, Error, "process play failed!\n");
        return -1;
    }
    return 0;
}

// Offsets are in microseconds from the recording's start, and a negative one means "not given".
// Unlike in playByByte(), 0 is a real bound, the recording's first second. A start of 12700000
// divides to 12, so play begins 12 seconds in. The lock is let go before playTime(), which takes
// it itself.
int CVodDataSource::playByNpt(int64_t start, int64_t end, float speed, bool onlyIframe)
{
    Infra::CTime fileBegin;
    {
        std::lock_guard<std::mutex> guard(m_play_lock);
        fileBegin = m_file_info.fileBeginTime;
    }
    // Clients seek by whole seconds.
    Infra::CTime begin = start >= 0 ? fileBegin + start / 1000000 : Infra::CTime();
    Infra::CTime last = end >= 0 ? fileBegin + end / 1000000 : Infra::CTime();
    if (playTime(begin, last, speed, onlyIframe) < 0) {
        STREAMSVR_LOG(this, Error, "process play failed!\n");
        return -1;
    }
    return 0;
}

int CVodDataSource::playTime(const Infra::CTime& begin, const Infra::CTime& end, float speed, bool onlyIframe)
{
    if (m_stream == nullptr) {
        STREAMSVR_LOG(this, Error, "vod stream get curTime failed!\n");
        return -1;
    }
    // A playing stream is paused before its position is read, and stays paused when this call
    // returns; the following start() resumes it. Both calls take m_play_lock themselves, so they
    // must stay ahead of the block below.
    if (state() == statePlaying && pause() < 0) {
        STREAMSVR_LOG(this, Error, "vod stream pause failed\n");
        return -1;
    }
    Infra::CTime current;
    Infra::CTime playBegin;
    Infra::CTime playEnd;
    FileInfo file;
    {
        std::lock_guard<std::mutex> guard(m_play_lock);
        bool fresh = m_play_info.state == stateReady;
        if (!fresh && m_stream->getCurTime(current) < 0) {
            STREAMSVR_LOG(this, Error, "vod stream get curTime failed!\n");
            return -1;
        }
        file = m_file_info;
        // Same choice as for bytes. With a file from 10:00 to 11:00 paused at 10:20, forward play
        // from 09:00 to 12:00 becomes 10:00 to 11:00; without a start it goes on from 10:20, and
        // reverse play without an end runs from 10:20 back.
        if (speed >= 0) {
            playBegin = !isZero(begin) ? (begin < file.fileBeginTime ? file.fileBeginTime : begin)
                                       : (fresh ? file.fileBeginTime : current);
            playEnd = !isZero(end) && end <= file.fileEndTime ? end : file.fileEndTime;
        } else {
            playEnd = !isZero(end) ? (end > file.fileEndTime ? file.fileEndTime : end)
                                   : (fresh ? file.fileEndTime : current);
            playBegin = !isZero(begin) && begin >= file.fileBeginTime ? begin : file.fileBeginTime;
        }
        m_play_info.playBeginTime = playBegin;
        m_play_info.playEndTime = playEnd;
    }
    if (setSpeedAndOption(speed, onlyIframe) < 0) {
        return -1;
    }
    STREAMSVR_LOG(this, Info,
        "\nm_play_info.playBeginTime %s\nm_file_info.fileBeginTime %s\nm_play_info.playEndTime "
        "%s\nm_file_info.fileEndTime %s\n",
        shown(playBegin).c_str(), shown(file.fileBeginTime).c_str(), shown(playEnd).c_str(),
        shown(file.fileEndTime).c_str());
    STREAMSVR_LOG(this, Info, "curtime : %s, start_time: %s \n", shown(current).c_str(), shown(begin).c_str());
    // Refuses what the choice above leaves empty: forward from 11:30 in a file that ends at 11:00
    // puts the end before the start.
    if (playEnd < playBegin || playBegin < file.fileBeginTime || playEnd > file.fileEndTime) {
        STREAMSVR_LOG(this, Error, "out of file range\n");
        return -1;
    }
    if (m_stream->limitByTime(playBegin, playEnd) < 0) {
        STREAMSVR_LOG(this, Error, "limit Fail\n");
    }
    if (speed == 0 || (speed > 0 && playBegin == current) || (speed < 0 && playEnd == current)) {
        return 0;
    }
    if (m_stream->seekByTime(speed > 0 ? playBegin : playEnd) < 0) {
        STREAMSVR_LOG(this, Error, "seekByTime failed!\n");
        return -1;
    }
    return 0;
}

// Gives the range last set by playByByte(), or 0 and 2147483647 before that; play by time does not
// change it.
int CVodDataSource::getPlayPos(int64_t* start, int64_t* end)
{
    std::lock_guard<std::mutex> guard(m_play_lock);
    if (start != nullptr) {
        *start = m_play_info.beginPos;
    }
    if (end != nullptr) {
        *end = m_play_info.endPos;
    }
    STREAMSVR_LOG(this, Info, "startpos:%llu, endpos:%llu\n", static_cast<unsigned long long>(m_play_info.beginPos),
        static_cast<unsigned long long>(m_play_info.endPos));
    return 0;
}

int CVodDataSource::getPlayTime(PlayClockTime* start, PlayClockTime* end)
{
    std::lock_guard<std::mutex> guard(m_play_lock);
    recordOfTime(m_play_info.playBeginTime, start);
    recordOfTime(m_play_info.playEndTime, end);
    return 0;
}

// The start is the requested one when exact is set or nothing has been started, otherwise the
// stream's current position. The end is always the requested one. A start 12 seconds into the
// recording is given as 12000000.
int CVodDataSource::getPlayNpt(int64_t* start, int64_t* end, bool exact)
{
    Infra::CTime current;
    Infra::CTime fileBegin;
    Infra::CTime playEnd;
    {
        std::lock_guard<std::mutex> guard(m_play_lock);
        fileBegin = m_file_info.fileBeginTime;
        playEnd = m_play_info.playEndTime;
        if (m_play_info.state == stateReady || exact) {
            current = m_play_info.playBeginTime;
        } else if (m_stream == nullptr || m_stream->getCurTime(current) < 0) {
            STREAMSVR_LOG(this, Error, "vod stream get curTime failed!\n");
            return -1;
        }
    }
    if (start != nullptr) {
        *start = (current - fileBegin) * 1000000;
    }
    if (end != nullptr) {
        *end = (playEnd - fileBegin) * 1000000;
    }
    return 0;
}

int CVodDataSource::start(int pktType, const FrameProc& proc, NetFramework::CMediaStreamSender* sender)
{
    if (m_stream == nullptr) {
        STREAMSVR_LOG(this, Error, "invlid param\n");
        return -1;
    }
    // Held over the whole switch, so pause(), stop() and the play calls cannot change the state
    // between the check and the stream call. A stopped source refuses to start again.
    std::lock_guard<std::mutex> guard(m_play_lock);
    switch (m_play_info.state) {
    case statePlaying:
        STREAMSVR_LOG(this, Error, "vod stream has already been started\n");
        return -1;
    case stateStopped:
        STREAMSVR_LOG(this, Error, "vod stream has already been stopped\n");
        return -1;
    // Resume and replay keep the procedure attached by the first start; proc and sender are not
    // used on these two paths.
    case statePaused:
        if (m_stream->resume() < 0) {
            STREAMSVR_LOG(this, Error, "vod stream resume failed!\n");
            return -1;
        }
        break;
    case stateFileEnd:
        // replay() returns true on success, unlike the other stream calls with their 0 and -1.
        if (!m_stream->replay()) {
            STREAMSVR_LOG(this, Error, "vod stream Play repeat failed!\n");
            return -1;
        }
        break;
    default: {
        {
            // This lock ends before the stream starts, because onFrame() needs it for the first
            // frames. The attach comes first so that those frames already have a receiver.
            std::lock_guard<std::mutex> channel(m_channel_lock);
            if (m_channel == nullptr) {
                STREAMSVR_LOG(this, Error, "attach data proc failed, dstPacketType:%d.\n", pktType);
                return -1;
            }
            // The channel is given a copy, so whatever it does with the description leaves m_sdp
            // as it was.
            SdpInfo sdp = m_sdp;
            m_channel->setParameter(&sdp);
            if (m_channel->attach(proc, sender) < 0) {
                STREAMSVR_LOG(this, Error, "attach data proc failed, dstPacketType:%d.\n", pktType);
                return -1;
            }
        }
        if (m_stream->start(IVodStreamSource::FrameProc(&CVodDataSource::onFrame, this)) < 0) {
            STREAMSVR_LOG(this, Error, "vod start streamsource failed.\n");
            return -1;
        }
        break;
    }
    }
    m_play_info.state = statePlaying;
    return 0;
}

// The state changes only after the stream has paused, so a stream that refuses, as the default
// does, keeps its state. The next start() takes the resume path.
int CVodDataSource::pause()
{
    if (m_stream == nullptr) {
        STREAMSVR_LOG(this, Error, "invalid process for user!\n");
        return -1;
    }
    std::lock_guard<std::mutex> guard(m_play_lock);
    if (m_stream->pause() < 0) {
        STREAMSVR_LOG(this, Error, "vod stream pause failed\n");
        return -1;
    }
    m_play_info.state = statePaused;
    return 0;
}

// The state is set first, so that a start() arriving from now on is refused. Neither lock is held
// while the stream stops, because its threads may still be in onEvent() or onFrame() waiting for
// one of them. The session is detached only afterwards.
int CVodDataSource::stop(int pktType, const FrameProc& proc, NetFramework::CMediaStreamSender* sender)
{
    {
        std::lock_guard<std::mutex> guard(m_play_lock);
        m_play_info.state = stateStopped;
    }
    if (m_stream != nullptr) {
        m_stream->stop();
    }
    std::lock_guard<std::mutex> guard(m_channel_lock);
    if (m_channel != nullptr && m_channel->detach(proc, sender) < 0) {
        STREAMSVR_LOG(this, Error, "transformat channel detach failed!m_transformat_channel(%p), dstPacketType:%d\n",
            static_cast<void*>(m_channel), pktType);
        return -1;
    }
    return 0;
}

// The stream goes first because it calls onFrame() and onEvent() on this object and feeds the
// channel. The destructor frees neither of them, so this is the call that ends the source, and the
// pointer must not be used after it.
int CVodDataSource::destroy()
{
    if (m_stream != nullptr) {
        m_stream->destroy();
        m_stream = nullptr;
    }
    if (m_channel != nullptr) {
        m_channel->destroy();
        m_channel = nullptr;
    }
    delete this;
    return 0;
}

} // namespace StreamSvr
} // namespace Orvik

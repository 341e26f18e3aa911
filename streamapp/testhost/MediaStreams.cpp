/*
 * Delivers media frames to attached procs from two kinds of source: clip encoders, whose packets
 * are passed straight on, and recordings, which are loaded into memory and replayed by a worker
 * thread at the pace of their timestamps. In a recording stream m_control orders start and stop,
 * m_lock guards the position, limit, speed and pause state, and a generation counter tells the
 * worker to restart its clock after a change. Other functions write a recording from a clip and
 * turn a token or a file name into a file of the recordings folder. CStreamComponents owns the two
 * factories that create the streams and sets the folder the token lookup uses.
 */
#include "streamapp/testhost/MediaStreams.h"
#include "streamapp/testhost/HostSupport.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "streamapp/config/JsonRead.h"
#include "streamapp/streamsource/MediaTables.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/testhost/ClipEncoder.h"
#include "streamapp/testhost/Device.h"
#include "streamsvr/media/streamparser/VxavCodes.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"

namespace Orvik {
namespace TestHost {

namespace {

const char* logModule = "MediaStreams";
// Frames larger than this are taken for a damaged file.
const uint32_t maxFrameSize = 16 * 1024 * 1024;

// A kind that is not listed becomes 'X' instead of an error, so such a frame is still delivered.
int frameTypeOf(uint8_t kind)
{
    switch (kind) {
    case StreamSvr::vxavKindI:
        return 'I';
    case StreamSvr::vxavKindP:
        return 'P';
    case StreamSvr::vxavKindB:
        return 'B';
    case StreamSvr::vxavKindPicture:
        return 'J';
    case StreamSvr::vxavKindAudio:
        return 'A';
    default:
        return 'X';
    }
}

Stream::CMediaFrame wholeFrame(const RecordedFrame& frame)
{
    int type = frameTypeOf(frame.kind);
    return CClipReplay::piece(frame.bytes, 0, frame.bytes.size(), type, type != 'A');
}

// Reads the fields as UTC, so the result does not depend on the host's time zone: 1970-01-02
// 00:00:00 gives 86400. timeOf is the inverse, and the two must keep the same zone.
int64_t secondsOf(const Infra::CTime& time)
{
    struct tm fields = {};
    fields.tm_year = time.year - 1900;
    fields.tm_mon = time.month - 1;
    fields.tm_mday = time.day;
    fields.tm_hour = time.hour;
    fields.tm_min = time.minute;
    fields.tm_sec = time.second;
    return static_cast<int64_t>(timegm(&fields));
}

Infra::CTime timeOf(int64_t seconds)
{
    time_t value = static_cast<time_t>(seconds);
    struct tm fields = {};
    gmtime_r(&value, &fields);
    return Infra::CTime(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min,
                        fields.tm_sec);
}

// All six numbers must be there, and time is left alone if they are not: "2024-01-05" alone yields
// three and fails. Leading zeros are optional.
bool parseTime(const std::string& text, Infra::CTime& time)
{
    int y, mo, d, h, mi, s;
    if (sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6) {
        return false;
    }
    time = Infra::CTime(y, mo, d, h, mi, s);
    return true;
}

} // namespace

// Either encoder may be null, so each use below tests for it. The caller takes a reference on each
// encoder first, as createRealStream does.
CMediaRealStream::CMediaRealStream(Media::IDevVideoEnc* video, Media::IDevAudioEnc* audio)
    : m_video(video, nullptr), m_audio(audio, nullptr), m_procs(maxProcs)
{
}

CMediaRealStream::~CMediaRealStream()
{
    // Built from the same method and object as the proc given to start, so that it names the same
    // subscription.
    Media::EncodedPacketProc proc(&CMediaRealStream::onPacket, this);
    if (m_video.get() != nullptr) {
        m_video->stop(proc);
    }
    if (m_audio.get() != nullptr) {
        m_audio->stop(proc);
    }
}

void CMediaRealStream::destroy() { delete this; }

Infra::CModuleVersion CMediaRealStream::getVersion() const
{
    return Infra::CModuleVersion("Local.MediaRealStream", 1, 0, 0, "$Rev: 0 $", __DATE__);
}

bool CMediaRealStream::start(const FrameProc& proc)
{
    std::lock_guard<std::mutex> control(m_control);
    // attach gives the number of procs now attached, or a negative value on refusal. The first
    // proc starts the encoders and later ones share the running packets.
    int count = m_procs.attach(proc);
    if (count < 0) {
        return false;
    }
    if (count == 1) {
        Media::EncodedPacketProc packets(&CMediaRealStream::onPacket, this);
        bool started = m_video.get() != nullptr && m_video->start(packets);
        // A clip without audio leaves the stream video only.
        if (m_audio.get() != nullptr) {
            // The call stands left of the ||, so audio is started even when video already runs;
            // the other way round, short-circuiting would skip it.
            started = m_audio->start(packets) || started;
        }
        if (!started) {
            // Detached again, so that the next start counts as the first one and tries the
            // encoders anew.
            m_procs.detach(proc);
            return false;
        }
    }
    return true;
}

bool CMediaRealStream::stop(const FrameProc& proc)
{
    std::lock_guard<std::mutex> control(m_control);
    int remaining = m_procs.detach(proc);
    if (remaining < 0) {
        return false;
    }
    // The last proc to leave stops the encoders; while others remain, they keep running.
    if (remaining == 0) {
        Media::EncodedPacketProc packets(&CMediaRealStream::onPacket, this);
        if (m_video.get() != nullptr) {
            m_video->stop(packets);
        }
        if (m_audio.get() != nullptr) {
            m_audio->stop(packets);
        }
    }
    return true;
}

bool CMediaRealStream::getSpeed(float& speed)
{
    speed = 1.0f;
    return true;
}

bool CMediaRealStream::requestIFrame() { return m_video.get() != nullptr && m_video->setIFrame() == 1; }

// Takes no m_control, so packets can still pass while start or stop holds it.
void CMediaRealStream::onPacket(int, const Stream::CMediaFrame& packet) { m_procs.notify(packet); }

// Reads frames up to the end of the file or the first damaged one and keeps those before it. The
// caller owns the result and ends it with destroy. A file without a frame gives null, so a stream
// made here has at least one frame, which seek relies on when it calls front and back.
CMediaFileStream* CMediaFileStream::open(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        RTSP_LOG(nullptr, logModule, Error, "cannot open recording %s\n", path.c_str());
        return nullptr;
    }
    std::vector<RecordedFrame> frames;
    int64_t lastMs = -1;
    int64_t wraps = 0;
    for (;;) {
        uint8_t header[StreamSvr::vxavHeaderSize];
        if (!file.read(reinterpret_cast<char*>(header), sizeof(header))) {
            break;
        }
        uint32_t total = 0;
        // The length at offset 12 counts the whole frame, header and trailer included. It is
        // tested before use, because a value below the header size would make the subtraction in
        // the second read wrap around.
        memcpy(&total, header + 12, sizeof(total));
        if (memcmp(header, "VXAV", 4) != 0 || total < StreamSvr::vxavHeaderSize + StreamSvr::vxavTrailerSize ||
            total > maxFrameSize) {
            RTSP_LOG(nullptr, logModule, Error, "recording %s: no VXAV frame at frame %zu, the rest is left\n",
                     path.c_str(), frames.size());
            break;
        }
        RecordedFrame frame;
        frame.bytes.assign(reinterpret_cast<const char*>(header), sizeof(header));
        frame.bytes.resize(total);
        // A file cut off inside a frame loses that frame only.
        if (!file.read(&frame.bytes[sizeof(header)], total - sizeof(header))) {
            break;
        }
        frame.kind = header[4];
        frame.seconds = static_cast<int64_t>(StreamSvr::vxavHeaderTime(header));
        uint16_t ms = 0;
        memcpy(&ms, header + 20, sizeof(ms));
        // The header holds just 16 bits of milliseconds. A fall of more than 32768 is taken as the
        // counter starting over: after 65500, a raw 100 is below 32732, so the frame gets 65636. A
        // smaller fall, such as 2000 to 1990, is kept as a step back.
        if (lastMs >= 0 && ms + wraps < lastMs - 32768) {
            wraps += 65536;
        }
        frame.ms = ms + wraps;
        lastMs = frame.ms;
        frames.push_back(std::move(frame));
    }
    if (frames.empty()) {
        RTSP_LOG(nullptr, logModule, Error, "recording %s holds no frame\n", path.c_str());
        return nullptr;
    }
    return new CMediaFileStream(std::move(frames));
}

CMediaFileStream::CMediaFileStream(std::vector<RecordedFrame> frames) : m_frames(std::move(frames)), m_procs(maxProcs)
{
}

CMediaFileStream::~CMediaFileStream()
{
    // Ends the current worker first, then waits for one that a proc stopped from inside, since
    // both use the members destroyed after this.
    halt();
    joinRetired();
}

void CMediaFileStream::destroy() { delete this; }

Infra::CModuleVersion CMediaFileStream::getVersion() const
{
    return Infra::CModuleVersion("Local.MediaFileStream", 1, 0, 0, "$Rev: 0 $", __DATE__);
}

bool CMediaFileStream::start(const FrameProc& proc)
{
    std::lock_guard<std::mutex> control(m_control);
    // A thread a proc stopped from inside has left its loop by now or is
    // about to; it needs m_lock for that. Joined before the attach: attached
    // while that thread still delivers, the proc got its frame in a later
    // slot, and then the same frame again from the new run.
    joinRetired();
    if (m_procs.attach(proc) < 0) {
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // A further proc joins the running replay at its present position. After a full stop
        // m_next is kept, so a new start goes on from there and not from the beginning. m_control
        // keeps a second start from coming between the two lock scopes.
        if (m_running) {
            return true;
        }
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_running = true;
    m_thread = std::thread(&CMediaFileStream::run, this);
    return true;
}

void CMediaFileStream::joinRetired()
{
    std::thread retired;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Moved out under the lock but joined without it, because the thread needs m_lock to leave
        // its loop. An empty handle is ignored by endWorker.
        retired = std::move(m_retired);
    }
    endWorker(retired);
}

bool CMediaFileStream::stop(const FrameProc& proc)
{
    // A proc may stop the stream from inside its call while another
    // thread's stop holds the control lock and waits for that very call to
    // end: on the stream's own thread a held lock is not waited for.
    std::unique_lock<std::mutex> control(m_control, std::defer_lock);
    bool own;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // After halt has moved m_thread away its id matches no thread, so a later stop takes the
        // ordinary path.
        own = m_thread.get_id() == std::this_thread::get_id();
    }
    if (own) {
        control.try_lock();
    } else {
        control.lock();
    }
    int remaining = m_procs.detach(proc);
    if (remaining < 0) {
        return false;
    }
    if (remaining == 0) {
        halt();
    }
    return true;
}

void CMediaFileStream::halt()
{
    std::thread finished;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Set under m_lock, so the worker cannot test the flag, miss the notify and then sleep on.
        // Taking the handle out as well makes a repeated halt harmless.
        m_running = false;
        finished = std::move(m_thread);
    }
    m_wake.notify_all();
    if (finished.joinable() && finished.get_id() == std::this_thread::get_id()) {
        // Stopped by a proc on the stream's own thread: joined by the next
        // start or by the destructor, never left running past them.
        std::lock_guard<std::mutex> guard(m_lock);
        m_retired = std::move(finished);
        return;
    }
    endWorker(finished);
}

// Needs no wake: a worker sleeping until a frame is due tests m_paused again before it delivers.
bool CMediaFileStream::pause()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_paused = true;
    return true;
}

bool CMediaFileStream::resume()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_paused = false;
        // Makes run restart its clock at the next frame. Otherwise the time spent paused would
        // count, and the frames overdue by then would go out in one burst.
        ++m_generation;
    }
    m_wake.notify_all();
    return true;
}

bool CMediaFileStream::setSpeed(float speed)
{
    // Written as a negated comparison so that NaN is refused too; 64 itself is allowed.
    if (!(speed > 0.0f) || speed > 64.0f) {
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_speed = speed;
        ++m_generation;
    }
    m_wake.notify_all();
    return true;
}

// First frame at or after both the given second and the limit's start, or the frame count when
// there is none. With frames at seconds 10, 10, 11 and 12, asking for 11 gives index 2. The
// callers hold m_lock.
size_t CMediaFileStream::indexAt(int64_t seconds) const
{
    int64_t from = std::max(seconds, m_limitStart);
    for (size_t i = 0; i < m_frames.size(); ++i) {
        if (m_frames[i].seconds >= from) {
            return i;
        }
    }
    return m_frames.size();
}

// Origin 0 counts from the first frame, origin 2 back from the last. In a recording from second
// 100 to 160, position 10 leads to 110 with origin 0 and to 150 with origin 2.
bool CMediaFileStream::seek(int64_t position, int origin)
{
    if (position < 0 || (origin != 0 && origin != 2)) {
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        int64_t first = m_frames.front().seconds;
        int64_t last = m_frames.back().seconds;
        m_next = indexAt(origin == 0 ? first + position : last - position);
        // Cleared so that the empty closing packet is sent again when the replay next reaches the
        // end.
        m_lastDelivered = false;
        // The stream's time is the one of the position it went to.
        m_currentSeconds = m_frames[std::min(m_next, m_frames.size() - 1)].seconds;
        ++m_generation;
    }
    m_wake.notify_all();
    return true;
}

// Takes a point on the recording's own clock, where seek takes a distance from one of its ends.
bool CMediaFileStream::seekByTime(const Infra::CTime& time)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_next = indexAt(secondsOf(time));
        m_lastDelivered = false;
        // A time past the last frame leaves m_next at the frame count; the min then picks the last
        // frame's time instead of reading beyond the vector.
        m_currentSeconds = m_frames[std::min(m_next, m_frames.size() - 1)].seconds;
        ++m_generation;
    }
    m_wake.notify_all();
    return true;
}

bool CMediaFileStream::stepFrame(int, int)
{
    RTSP_LOG(this, logModule, Error, "stepFrame is not provided\n");
    return false;
}

bool CMediaFileStream::getCurrentTime(Infra::CTime& time)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_currentSeconds < 0) {
        return false;
    }
    time = timeOf(m_currentSeconds);
    return true;
}

bool CMediaFileStream::getSpeed(float& speed)
{
    std::lock_guard<std::mutex> guard(m_lock);
    speed = m_speed;
    return true;
}

// Both ends belong to the range in whole seconds, so equal times still let through the frames of
// that one second.
bool CMediaFileStream::setLimit(const Infra::CTime& start, const Infra::CTime& end)
{
    int64_t from = secondsOf(start);
    int64_t to = secondsOf(end);
    if (to < from) {
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_limitStart = from;
        m_limitEnd = to;
        // Keeps the position if it is late enough, going back at most to the first frame of its
        // second: at 130, a limit of 120 to 150 stays at 130, while from 100 it moves to the first
        // frame at or after 120. A replay that had run out starts over at the limit.
        m_next = indexAt(m_next < m_frames.size() ? m_frames[m_next].seconds : from);
        ++m_generation;
    }
    m_wake.notify_all();
    return true;
}

bool CMediaFileStream::getPacketType(int& status)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // 1 once the last frame of the recording (or of its limit) is out.
    bool atEnd = m_next >= m_frames.size() || m_frames[m_next].seconds > m_limitEnd;
    // Requiring m_next > 0 keeps a stream that has not moved past its first frame from being
    // reported as finished.
    status = m_lastDelivered || (atEnd && m_next > 0) ? 1 : 0;
    return true;
}

// Looks through the audio frames until one carries a format record and reports that one. Without
// such a record the result holds only AudioEnable false.
bool CMediaFileStream::getEncodeFormat(Json::Value& format)
{
    format = Json::Value(Json::objectValue);
    format["AudioEnable"] = false;
    for (const RecordedFrame& frame : m_frames) {
        if (frame.kind != StreamSvr::vxavKindAudio) {
            continue;
        }
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(frame.bytes.data());
        uint8_t extension = bytes[22];
        // Byte 22 gives the length of the tag area behind the fixed header. The walk goes on only
        // while a tag of the shortest size, 4 bytes, still fits.
        for (size_t at = StreamSvr::vxavHeaderSize; at + 4 <= static_cast<size_t>(StreamSvr::vxavHeaderSize) + extension;) {
            uint8_t tag = bytes[at];
            if (tag == StreamSvr::vxavTagAudioFormat || tag == 0x8C) {
                // Lets both layouts be read alike: the codec is record[1] and the rate code
                // record[2], which are bytes 2 and 3 of the short tag but bytes 3 and 4 of 0x8C.
                const uint8_t* record = bytes + at + (tag == 0x8C ? 2 : 1);
                // The recording's audio channel numbers and its codec's name.
                format["AudioEnable"] = true;
                format["Audio"]["Channels"] = Json::Value(Json::arrayValue);
                format["Audio"]["Channels"].append(0);
                const char* name = StreamApp::audioEncodeNameOf(record[1]);
                format["Audio"]["Compression"] = name != nullptr ? name : "";
                format["Audio"]["Frequency"] = StreamSvr::sampleRateFromCode(record[2]);
                return true;
            }
            // The tags named here take 8 bytes and others 4; a wrong step would read the middle of
            // a record as a tag.
            at += tag == 0x8C || tag == StreamSvr::vxavTagVideoFormat || tag == StreamSvr::vxavTagDataCheck ? 8 : 4;
        }
    }
    return true;
}

// The worker's loop. It holds m_lock except while waiting or calling procs, and after each of
// those it starts again from the top, since the position, limit, speed or run flag may have
// changed meanwhile.
void CMediaFileStream::run()
{
    typedef std::chrono::steady_clock Clock;
    std::unique_lock<std::mutex> lock(m_lock);
    // One behind the current value, so the first frame is sure to set the clock.
    unsigned generation = m_generation - 1;
    Clock::time_point origin;
    int64_t originMs = 0;
    while (m_running) {
        if (m_paused || m_next >= m_frames.size() || m_frames[m_next].seconds > m_limitEnd) {
            if (!m_paused && !m_lastDelivered && m_next > 0) {
                // The end of the recording: an invalid packet after the last one.
                m_lastDelivered = true;
                lock.unlock();
                m_procs.notify(Stream::CMediaFrame());
                lock.lock();
                continue;
            }
            m_wake.wait(lock);
            continue;
        }
        const RecordedFrame& frame = m_frames[m_next];
        // After a change the next frame is due at once, and later ones are timed from it.
        if (generation != m_generation) {
            generation = m_generation;
            origin = Clock::now();
            originMs = frame.ms;
        }
        // At speed 2, a frame stamped 1400 with originMs 1000 is due 200 ms after origin. A frame
        // stamped before originMs is already due.
        Clock::time_point due =
            origin + std::chrono::microseconds(static_cast<int64_t>((frame.ms - originMs) * 1000.0 / m_speed));
        if (Clock::now() < due) {
            m_wake.wait_until(lock, due);
            continue;
        }
        // Advanced before the lock is released, so a proc that seeks from inside its call sets the
        // position for good. Delivering without the lock is what lets it call such methods, and no
        // method here changes m_frames after construction.
        size_t index = m_next++;
        m_currentSeconds = frame.seconds;
        lock.unlock();
        m_procs.notify(wholeFrame(m_frames[index]));
        lock.lock();
    }
}

namespace {

// Kept outside any object because recordingTokenProc is a free function; CStreamComponents sets
// the folder.
std::mutex recordsLock;
std::string recordsFolder;

} // namespace

// Needs a video track; a clip whose audio does not load gives a recording with video only. Each
// track has its own builder and its own sequence numbers from 0.
bool writeClipRecording(const std::string& clip, const std::string& path, int64_t startSeconds, bool audio)
{
    struct Track {
        CClipTrack track;
        StreamSvr::CVxavFrameBuilder builder;
        size_t next = 0;
        uint32_t sequence = 0;
    };
    Track tracks[2];
    if (!tracks[0].track.load(clip, CClipTrack::kindVideo, true)) {
        return false;
    }
    int count = audio && tracks[1].track.load(clip, CClipTrack::kindAudio, false) ? 2 : 1;
    StreamSvr::CVxavFrameBuilder& video = tracks[0].builder;
    video.setChannel(0);
    video.setEncodeType(tracks[0].track.codec());
    video.setResolution(static_cast<uint16_t>(tracks[0].track.width()), static_cast<uint16_t>(tracks[0].track.height()));
    video.setFrameRate(static_cast<uint8_t>(tracks[0].track.frameRate()));
    if (count == 2) {
        StreamSvr::CVxavFrameBuilder& sound = tracks[1].builder;
        sound.setChannel(0);
        sound.setFrameType('A');
        sound.setEncodeType(tracks[1].track.codec());
        sound.setAudioFormat(static_cast<uint8_t>(tracks[1].track.channels()),
                             static_cast<uint8_t>(StreamSvr::sampleRateToCode(tracks[1].track.sampleRate())));
        sound.setAudioChannel(static_cast<uint8_t>(tracks[1].track.channels()), 0);
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) {
        RTSP_LOG(nullptr, logModule, Error, "cannot write recording %s\n", path.c_str());
        return false;
    }
    // The frames of both tracks by presentation time, video first on a tie.
    for (;;) {
        // Picks the track whose next packet is earliest, or -1 once both are used up. Video at 0
        // and 40 with audio at 0 and 20 is written as video 0, audio 0, audio 20, video 40.
        int chosen = -1;
        for (int i = 0; i < count; ++i) {
            const std::vector<ClipPacket>& packets = tracks[i].track.packets();
            if (tracks[i].next < packets.size()
                && (chosen < 0
                    || packets[tracks[i].next].ptsMs
                        < tracks[chosen].track.packets()[tracks[chosen].next].ptsMs)) {
                chosen = i;
            }
        }
        if (chosen < 0) {
            break;
        }
        Track& track = tracks[chosen];
        const ClipPacket& packet = track.track.packets()[track.next++];
        if (chosen == 0) {
            track.builder.setFrameType(packet.key ? 'I' : 'P');
        }
        // A negative time counts as 0, since the cast to 16 bits would turn -5 into 65531.
        int64_t ms = packet.ptsMs < 0 ? 0 : packet.ptsMs;
        track.builder.setSequence(track.sequence++);
        // Only the low 16 bits are stored: 70000 becomes 4464, with the time field at startSeconds
        // + 70. CMediaFileStream::open adds the lost 65536 back when it sees the fall.
        track.builder.setTimestamp(static_cast<uint16_t>(ms));
        track.builder.setTime(static_cast<time_t>(startSeconds + ms / 1000));
        uint32_t offset = 0;
        // The buffer has the size of the whole frame, and offset says where the payload goes; it
        // is copied in before build completes the frame.
        std::string frame(track.builder.expand_len(static_cast<uint32_t>(packet.bytes.size()), offset), '\0');
        memcpy(&frame[offset], packet.bytes.data(), packet.bytes.size());
        track.builder.build(reinterpret_cast<uint8_t*>(&frame[0]));
        file.write(frame.data(), static_cast<std::streamsize>(frame.size()));
    }
    // Flushed before the test, so an error in writing out buffered data counts; an earlier failed
    // write stays in the stream's state and shows here too.
    return static_cast<bool>(file.flush());
}

// Takes a token of 1 to 64 letters and digits and looks for its lower-case name: "Ab12" means
// ab12.vav. With no separators or dots let through, the name stays directly in the folder. On
// success options is an array of one object, the form createFileStream unwraps; on -1 it is left
// unchanged.
int recordingTokenProc(const char* token, Json::Value& options)
{
    if (token == nullptr || token[0] == '\0' || strlen(token) > 64) {
        return -1;
    }
    std::string name;
    for (const char* at = token; *at != '\0'; ++at) {
        if (!isalnum(static_cast<unsigned char>(*at))) {
            return -1;
        }
        name += static_cast<char>(tolower(static_cast<unsigned char>(*at)));
    }
    name += ".vav";
    std::string folder;
    {
        std::lock_guard<std::mutex> guard(recordsLock);
        folder = recordsFolder;
    }
    std::error_code error;
    if (folder.empty() || !std::filesystem::is_regular_file(folder + "/" + name, error)) {
        return -1;
    }
    options = Json::Value(Json::arrayValue);
    Json::Value entry(Json::objectValue);
    entry["Channel"] = 1;
    entry["FileName"] = name;
    options.append(entry);
    return 0;
}

// Gives the resolved path of a name below the folder, or an empty string when it is refused.
// "a/b.vav" passes, "/a.vav" and "../a.vav" do not. The file itself need not exist, since
// weakly_canonical resolves just the part that does.
std::string confinedPath(const std::string& folder, const std::string& name)
{
    namespace fs = std::filesystem;
    if (name.empty() || name.find('\0') != std::string::npos) {
        return std::string();
    }
    fs::path relative(name);
    if (relative.is_absolute()) {
        return std::string();
    }
    for (const fs::path& part : relative) {
        // Refused even where the path would end up inside, as in "a/../b.vav".
        if (part == "..") {
            return std::string();
        }
    }
    std::error_code error;
    // The folder has to exist, or canonical fails. Both sides of the later comparison are
    // resolved, so a folder that is itself reached through a link still matches.
    fs::path base = fs::canonical(folder, error);
    if (error) {
        return std::string();
    }
    // Symbolic links inside the folder must not lead out of it either.
    fs::path resolved = fs::weakly_canonical(base / relative, error);
    if (error) {
        return std::string();
    }
    // The closing slash keeps out a neighbour whose name begins the same: for /data/rec, the path
    // /data/rec2/a.vav does not match.
    std::string baseText = base.string() + "/";
    std::string resolvedText = resolved.string();
    if (resolvedText.compare(0, baseText.size(), baseText) != 0) {
        return std::string();
    }
    return resolvedText;
}

namespace {

class CRealStreamFactory : public Stream::IStreamSource::IFactory {
public:
    explicit CRealStreamFactory(const CTestDevice& device) : m_device(device)
    {
        registerFor(Stream::IStreamSource::iid());
    }
    ~CRealStreamFactory() override { unregisterFor(Stream::IStreamSource::iid()); }
    const char* getClassID() override { return "Local.MediaRealStream"; }
    Stream::IStreamSource* createRealStream(int channel, int stream, const char*) override
    {
        CClipVideoEnc* video = m_device.videoEncoder(channel, stream);
        CClipAudioEnc* audio = m_device.audioEncoder(channel, stream);
        // One of the two is enough, so an encoder slot with audio alone still makes a stream.
        if (video == nullptr && audio == nullptr) {
            return nullptr;
        }
        // Each encoder keeps one reference per user.
        if (video != nullptr) {
            video->addRef();
        }
        if (audio != nullptr) {
            audio->addRef();
        }
        return new CMediaRealStream(video, audio);
    }

private:
    const CTestDevice& m_device;
};

class CFileStreamFactory : public Stream::IStreamSource::IFactory {
public:
    explicit CFileStreamFactory(const std::string& folder) : m_folder(folder)
    {
        registerFor(Stream::IStreamSource::iid());
    }
    ~CFileStreamFactory() override { unregisterFor(Stream::IStreamSource::iid()); }
    const char* getClassID() override { return "Local.MediaFileStream"; }

    Stream::IStreamSource* createFileStreamByName(const char* fileName, const char*) override
    {
        // A null name becomes an empty one, which confinedPath refuses.
        std::string path = confinedPath(m_folder, fileName != nullptr ? fileName : "");
        if (path.empty()) {
            RTSP_LOG(this, logModule, Error, "recording name refused: %s\n", fileName != nullptr ? fileName : "");
            return nullptr;
        }
        return CMediaFileStream::open(path);
    }

    // The first recording (by name) of the channel and stream that holds
    // frames of the time range; its frames limited to the range.
    Stream::IStreamSource* createFileStream(const Json::Value& given, const char* protocol) override
    {
        using StreamApp::JsonRead::readInt;
        // An array (the token procedure's options): its first object.
        const Json::Value& options = given.isArray() ? given[0u] : given;
        if (!options.isObject()) {
            RTSP_LOG(this, logModule, Error, "recording request without options\n");
            return nullptr;
        }
        // A file name takes precedence, and the channel, stream and time range are then not read.
        if (options["FileName"].isString()) {
            return createFileStreamByName(options["FileName"].asCString(), protocol);
        }
        using StreamApp::JsonRead::readText;
        int channel = readInt(options, "Channel");
        std::string stream = readText(options, "VideoStream");
        Infra::CTime start;
        Infra::CTime end;
        if (!parseTime(readText(options, "StartTime"), start) || !parseTime(readText(options, "EndTime"), end)) {
            RTSP_LOG(this, logModule, Error, "recording request without a time range\n");
            return nullptr;
        }
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(m_folder, error)) {
            if (entry.path().extension() == ".vav") {
                names.push_back(entry.path().filename().string());
            }
        }
        // Directory order is unspecified; sorting makes the same request choose the same
        // recording.
        std::sort(names.begin(), names.end());
        // Recordings are named <channel>-<stream>-<anything>.vav.
        std::string prefix = std::to_string(channel) + "-" + (stream.empty() ? "Main" : stream) + "-";
        for (const std::string& name : names) {
            // The prefix for channel 1 without a stream name is "1-Main-". Its last dash keeps a
            // request for Extra1 from matching Extra10.
            if (name.compare(0, prefix.size(), prefix) != 0) {
                continue;
            }
            CMediaFileStream* recording = CMediaFileStream::open(m_folder + "/" + name);
            if (recording == nullptr) {
                continue;
            }
            int64_t from = secondsOf(start);
            int64_t to = secondsOf(end);
            // The recording and the range must overlap, ends included: a range of 100 to 200
            // accepts a recording from 50 to 100 but not one from 201 to 300.
            if (recording->frames().back().seconds >= from && recording->frames().front().seconds <= to) {
                recording->setLimit(start, end);
                return recording;
            }
            // Not handed out, so it has to be freed here before the next one is opened.
            recording->destroy();
        }
        RTSP_LOG(this, logModule, Error, "no recording of channel %d %s in the time range\n", channel,
                 stream.c_str());
        return nullptr;
    }

private:
    std::string m_folder;
};

} // namespace

// Both factories register for the same interface under different class IDs, and each overrides
// just the create calls it serves.
struct CStreamComponents::Factories {
    Factories(const CTestDevice& device, const std::string& folder) : real(device), file(folder) {}
    CRealStreamFactory real;
    CFileStreamFactory file;
};

CStreamComponents::CStreamComponents(const CTestDevice& device, const std::string& folder)
    : m_factories(new Factories(device, folder))
{
    // An existing folder is no error. If it cannot be created, requests by name fail later, when
    // confinedPath cannot resolve it.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    std::lock_guard<std::mutex> guard(recordsLock);
    // The object constructed last decides the folder for token lookups, and the destructor leaves
    // it set.
    recordsFolder = folder;
}

CStreamComponents::~CStreamComponents() = default;

} // namespace TestHost
} // namespace Orvik

/*
 * Plays a clip in a loop as if it were a live encoder. The first start loads the track and
 * launches a thread that waits for each packet's time, wraps it in a frame and sends it in pieces
 * to the attached procedures; detaching the last procedure ends the thread. m_control puts start
 * and stop in sequence and is taken before m_lock, which guards the running flag, the key frame
 * request and the thread handle. The track stays unchanged once loaded, so the thread reads it
 * without a lock.
 */
#include "streamapp/testhost/ClipEncoder.h"
#include "streamapp/testhost/HostSupport.h"

#include <chrono>
#include <cstring>
#include <ctime>

#include "streamsvr/media/streamparser/VxavCodes.h"

namespace Orvik {
namespace TestHost {

namespace {

// Offsets in the frame-information header of a media frame.
enum { markKind = 0, markFirst = 1, markLast = 2, markVideoType = 18, markWholeSize = 24 };

} // namespace

CClipReplay::CClipReplay(const std::string& clip, CClipTrack::Kind kind, bool annexB, int channel)
    : m_clip(clip), m_kind(kind), m_annexB(annexB), m_channel(channel), m_procs(maxProcs)
{
}

// Called under m_lock. m_track is set only after a complete load, so a failed start can be tried
// again, and later starts return early without touching the builder the thread is using.
bool CClipReplay::loadTrack()
{
    if (m_track) {
        return true;
    }
    std::unique_ptr<CClipTrack> track(new CClipTrack());
    if (!track->load(m_clip, m_kind, m_annexB)) {
        return false;
    }
    m_track = std::move(track);
    m_builder.setChannel(static_cast<uint8_t>(m_channel));
    if (m_kind == CClipTrack::kindVideo) {
        m_builder.setFrameType('I');
        m_builder.setEncodeType(m_track->codec());
        m_builder.setResolution(static_cast<uint16_t>(m_track->width()), static_cast<uint16_t>(m_track->height()));
        m_builder.setFrameRate(static_cast<uint8_t>(m_track->frameRate()));
    } else {
        m_builder.setFrameType('A');
        m_builder.setEncodeType(m_track->codec());
        int code = StreamSvr::sampleRateToCode(m_track->sampleRate());
        m_builder.setAudioFormat(static_cast<uint8_t>(m_track->channels()), static_cast<uint8_t>(code));
        m_builder.setAudioChannel(static_cast<uint8_t>(m_track->channels()), 0);
    }
    return true;
}

// A std::thread destroyed while still joinable would terminate the program.
CClipReplay::~CClipReplay() { halt(); }

bool CClipReplay::start(const Media::EncodedPacketProc& proc)
{
    std::lock_guard<std::mutex> control(m_control);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!loadTrack()) {
            return false;
        }
    }
    // Attached after the clip is known to load, so a bad clip leaves no procedure behind, and
    // before the thread starts, so the first procedure gets the first frame. A later caller joins
    // the replay wherever it is.
    if (m_procs.attach(proc) < 0) {
        return false;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_running) {
        if (m_thread.joinable()) {
            m_thread.join();
        }
        m_running = true;
        m_thread = std::thread(&CClipReplay::run, this);
    }
    return true;
}

bool CClipReplay::stop(const Media::EncodedPacketProc& proc)
{
    std::lock_guard<std::mutex> control(m_control);
    int remaining = m_procs.detach(proc);
    if (remaining < 0) {
        return false;
    }
    // m_control is still held, so no start can attach a new procedure between the count reaching 0
    // and the end of the thread.
    if (remaining == 0) {
        halt();
    }
    return true;
}

void CClipReplay::halt()
{
    std::thread finished;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_running = false;
        // The handle is moved out under m_lock but ended after the lock is released, because run
        // has to take m_lock again after a send before it can see m_running false.
        finished = std::move(m_thread);
    }
    m_wake.notify_all();
    endWorker(finished);
}

void CClipReplay::requestKeyFrame()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // A flag and not a count: requests made before the video loop looks at it again give one
        // key frame.
        m_keyRequested = true;
    }
    m_wake.notify_all();
}

Stream::CMediaFrame CClipReplay::piece(const std::string& frame, size_t offset, size_t length, int type, bool video)
{
    Stream::CMediaFrame media(length);
    media.resize(0);
    media.putBuffer(frame.data() + offset, length);
    media.setType(type);
    uint8_t* header = media.getExtBuffer();
    header[markKind] = video ? 'V' : 'A';
    // A frame that fits in one piece carries both marks. If pieceSize were 1000, a frame of 2500
    // bytes would go as 1000, 1000 and 500, with the first mark at offset 0 and the last at offset
    // 2000.
    header[markFirst] = offset == 0 ? 1 : 0;
    header[markLast] = offset + length == frame.size() ? 1 : 0;
    if (video) {
        header[markVideoType] = static_cast<uint8_t>(type);
    }
    // Every piece tells the size of the whole frame, in the host's byte order.
    uint32_t whole = static_cast<uint32_t>(frame.size());
    memcpy(header + markWholeSize, &whole, sizeof(whole));
    return media;
}

std::string CClipReplay::vxavFrame(const ClipPacket& packet, uint32_t sequence, int64_t timeMs)
{
    bool video = m_track->kind() == CClipTrack::kindVideo;
    m_builder.setFrameType(video ? (packet.key ? 'I' : 'P') : 'A');
    m_builder.setSequence(sequence);
    // Only the low 16 bits are kept, so the millisecond stamp wraps every 65536 ms: 70000 becomes
    // 4464.
    m_builder.setTimestamp(static_cast<uint16_t>(timeMs));
    m_builder.setTime(time(nullptr));
    uint32_t offset = 0;
    // The length covers the payload and what the builder puts around it; offset receives the place
    // where the payload belongs.
    std::string frame(m_builder.expand_len(static_cast<uint32_t>(packet.bytes.size()), offset), '\0');
    memcpy(&frame[offset], packet.bytes.data(), packet.bytes.size());
    m_builder.build(reinterpret_cast<uint8_t*>(&frame[0]));
    return frame;
}

void CClipReplay::send(const std::string& frame, int type)
{
    bool video = m_track->kind() == CClipTrack::kindVideo;
    for (size_t offset = 0; offset < frame.size(); offset += pieceSize) {
        size_t length = std::min<size_t>(pieceSize, frame.size() - offset);
        m_procs.notify(0, piece(frame, offset, length, type, video));
    }
}

void CClipReplay::run()
{
    typedef std::chrono::steady_clock Clock;
    const std::vector<ClipPacket>& packets = m_track->packets();
    bool video = m_track->kind() == CClipTrack::kindVideo;
    size_t index = 0;
    uint32_t sequence = 0;
    // Media time of packet 0 of the present pass, and the clock time it maps to.
    int64_t passBaseMs = 0;
    Clock::time_point origin = Clock::now();
    std::unique_lock<std::mutex> lock(m_lock);
    while (m_running) {
        if (video && m_keyRequested) {
            m_keyRequested = false;
            // The next key frame takes the place of the frame due next, at
            // that frame's time: as an encoder, the replay makes a key frame
            // of its next picture and never gives more frames than its rate,
            // however many requests come.
            Clock::time_point slot = origin + std::chrono::milliseconds(passBaseMs + packets[index].dtsMs);
            size_t next = index;
            // The search may run past the end of the clip; the pass base then grows by one
            // duration so that media time keeps rising. In a clip without key frames it stops
            // after one round, back at index.
            while (!packets[next].key) {
                next = (next + 1) % packets.size();
                if (next == index) {
                    break;
                }
                if (next == 0) {
                    passBaseMs += m_track->durationMs();
                }
            }
            index = next;
            // Moves the origin so that the key frame falls due at the old slot. With 400 ms due
            // next and the key frame at 2000 ms, the origin moves back by 1600 ms.
            origin = slot - std::chrono::milliseconds(passBaseMs + packets[index].dtsMs);
        }
        const ClipPacket& packet = packets[index];
        int64_t mediaMs = passBaseMs + packet.dtsMs;
        Clock::time_point due = origin + std::chrono::milliseconds(mediaMs);
        if (Clock::now() < due) {
            // Releases m_lock while waiting. The loop starts over afterwards because a stop or a
            // key frame request may have changed what is due.
            m_wake.wait_until(lock, due, [this] { return !m_running || m_keyRequested; });
            continue;
        }
        // Sending without the lock lets halt and requestKeyFrame go on while the procedures run.
        lock.unlock();
        int type = video ? (packet.key ? 'I' : 'P') : 'A';
        // Packets are paced by decoding time but stamped with presentation time. The sequence runs
        // on across passes.
        send(vxavFrame(packet, sequence++, passBaseMs + packet.ptsMs), type);
        lock.lock();
        // The origin stays put and the base grows: in the third pass of a 10000 ms clip, the
        // packet at 40 ms is due at 20040 ms. A late loop therefore catches up by sending overdue
        // packets without waiting.
        if (++index == packets.size()) {
            index = 0;
            passBaseMs += m_track->durationMs();
        }
    }
}

Infra::CModuleVersion CClipVideoEnc::getVersion() const
{
    return Infra::CModuleVersion("CClipVideoEnc", 1, 0, 0, "$Rev: 0 $", __DATE__);
}

// Returns before the key frame exists; the replay thread sends it in the next free slot.
int CClipVideoEnc::setIFrame()
{
    m_replay.requestKeyFrame();
    return 1;
}

Infra::CModuleVersion CClipAudioEnc::getVersion() const
{
    return Infra::CModuleVersion("CClipAudioEnc", 1, 0, 0, "$Rev: 0 $", __DATE__);
}

} // namespace TestHost
} // namespace Orvik

// The test host's encoders: each replays one track of a clip as VXAV frames
// at real time, looping, in pieces of at most pieceSize bytes with first-
// and last-piece marks and the whole frame size in the frame-information
// header. A key-frame request makes the next video frame a key frame: the
// replay moves on to the clip's next key frame and gives it at the time the
// next frame was due, so frames never come faster than the clip's rate.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/Infra3/ObserverList.h"
#include "streamapp/host/DevEncoders.h"
#include "streamapp/testhost/ClipTrack.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"

namespace Orvik {
namespace TestHost {

// Starts and stops on any thread (m_control orders them); packets go out on
// the replay thread. m_lock guards the track, the builder's set-up and the
// thread's state (running flag, key request); the proc list guards itself
// and stop waits for a proc still running elsewhere.
class CClipReplay {
public:
    enum { pieceSize = 8192, maxProcs = 8 };

    // The clip is read at the first start.
    CClipReplay(const std::string& clip, CClipTrack::Kind kind, bool annexB, int channel);
    ~CClipReplay();
    CClipReplay(const CClipReplay&) = delete;
    CClipReplay& operator=(const CClipReplay&) = delete;

    bool start(const Media::EncodedPacketProc& proc);
    bool stop(const Media::EncodedPacketProc& proc);
    void requestKeyFrame();

    // The media frame of one VXAV frame piece.
    static Stream::CMediaFrame piece(const std::string& frame, size_t offset, size_t length, int type,
                                     bool video);

private:
    // Under m_lock.
    bool loadTrack();
    void run();
    std::string vxavFrame(const ClipPacket& packet, uint32_t sequence, int64_t timeMs);
    void send(const std::string& frame, int type);
    void halt();

    std::string m_clip;
    CClipTrack::Kind m_kind;
    bool m_annexB;
    int m_channel;
    std::unique_ptr<CClipTrack> m_track;
    StreamSvr::CVxavFrameBuilder m_builder;
    Infra::TObserverList<Media::EncodedPacketProc> m_procs;
    // Orders starts and stops, so that the last stop and a new start never cross.
    std::mutex m_control;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_running = false;
    bool m_keyRequested = false;
    std::thread m_thread;
};

class CClipVideoEnc : public Media::IDevVideoEnc {
public:
    CClipVideoEnc(const std::string& clip, bool annexB, int channel)
        : m_replay(clip, CClipTrack::kindVideo, annexB, channel)
    {
    }
    // Owned by its factory.
    void destroy() override {}
    Infra::CModuleVersion getVersion() const override;
    int setIFrame() override;
    bool start(const Media::EncodedPacketProc& proc) override { return m_replay.start(proc); }
    bool stop(const Media::EncodedPacketProc& proc) override { return m_replay.stop(proc); }

private:
    CClipReplay m_replay;
};

class CClipAudioEnc : public Media::IDevAudioEnc {
public:
    CClipAudioEnc(const std::string& clip, int channel) : m_replay(clip, CClipTrack::kindAudio, false, channel) {}
    void destroy() override {}
    Infra::CModuleVersion getVersion() const override;
    bool start(const Media::EncodedPacketProc& proc) override { return m_replay.start(proc); }
    bool stop(const Media::EncodedPacketProc& proc) override { return m_replay.stop(proc); }

private:
    CClipReplay m_replay;
};

} // namespace TestHost
} // namespace Orvik

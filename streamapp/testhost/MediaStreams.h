// The test host's stream sources: "Local.MediaRealStream" joins the video and
// audio encoders of a channel's stream; "Local.MediaFileStream" plays a
// .vav recording (VXAV frames one after another) from DIR/records at its own
// pace times the speed. A file name from outside is resolved inside
// DIR/records and refused when it would lead out of it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Component/ComPtr.h"
#include "base/Infra3/ObserverList.h"
#include "streamapp/host/DevEncoders.h"
#include "streamapp/host/StreamSource.h"

namespace Orvik {
namespace TestHost {

class CTestDevice;

// Any thread starts and stops; packets come on the encoders' threads.
class CMediaRealStream : public Stream::IStreamSource {
public:
    enum { maxProcs = 8 };
    CMediaRealStream(Media::IDevVideoEnc* video, Media::IDevAudioEnc* audio);

    void destroy() override;
    Infra::CModuleVersion getVersion() const override;
    bool start(const FrameProc& proc) override;
    bool stop(const FrameProc& proc) override;
    bool getSpeed(float& speed) override;
    bool requestIFrame() override;

private:
    ~CMediaRealStream() override;
    void onPacket(int index, const Stream::CMediaFrame& packet);

    Component::TComPtr<Media::IDevVideoEnc> m_video;
    Component::TComPtr<Media::IDevAudioEnc> m_audio;
    Infra::TObserverList<FrameProc> m_procs;
    std::mutex m_control;
};

struct RecordedFrame {
    std::string bytes;
    uint8_t kind = 0;
    // UTC seconds of the frame header's local time.
    int64_t seconds = 0;
    // The header's millisecond counter, unwrapped.
    int64_t ms = 0;
};

// Any thread controls; frames go out on the stream's own thread. m_lock
// guards the position, speed, pause and limit state.
class CMediaFileStream : public Stream::IStreamSource {
public:
    enum { maxProcs = 8 };
    // Null (logged) when the file holds no VXAV frame.
    static CMediaFileStream* open(const std::string& path);

    void destroy() override;
    Infra::CModuleVersion getVersion() const override;
    bool start(const FrameProc& proc) override;
    bool stop(const FrameProc& proc) override;
    bool pause() override;
    bool resume() override;
    bool setSpeed(float speed) override;
    bool seek(int64_t position, int origin) override;
    bool seekByTime(const Infra::CTime& time) override;
    bool stepFrame(int first, int second) override;
    bool getCurrentTime(Infra::CTime& time) override;
    bool getSpeed(float& speed) override;
    bool setLimit(const Infra::CTime& start, const Infra::CTime& end) override;
    bool getPacketType(int& status) override;
    bool getEncodeFormat(Json::Value& format) override;

    const std::vector<RecordedFrame>& frames() const { return m_frames; }

private:
    explicit CMediaFileStream(std::vector<RecordedFrame> frames);
    ~CMediaFileStream() override;
    void run();
    void halt();
    void joinRetired();
    // Under m_lock: the first frame at or after the time within the limit.
    size_t indexAt(int64_t seconds) const;

    std::vector<RecordedFrame> m_frames;
    Infra::TObserverList<FrameProc> m_procs;
    std::mutex m_control;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_running = false;
    bool m_paused = false;
    float m_speed = 1.0f;
    size_t m_next = 0;
    // Bumped by seeks and speed changes: the thread's clock starts afresh.
    unsigned m_generation = 0;
    int64_t m_limitStart = 0;
    int64_t m_limitEnd = INT64_MAX;
    int64_t m_currentSeconds = -1;
    bool m_lastDelivered = false;
    std::thread m_thread;
    // A thread stopped from inside itself, still to be joined.
    std::thread m_retired;
};

// Writes the clip's video (and audio, when it has one) as a .vav recording
// whose frames carry the calendar times startSeconds (UTC) plus their
// presentation times, whole seconds in the header's time and milliseconds
// in its counter. False (logged) when the clip cannot be read or the file
// written.
bool writeClipRecording(const std::string& clip, const std::string& path, int64_t startSeconds, bool audio);

// The host's recording-token procedure: a token of letters and digits names
// the recording <token in lower case>.vav of the records folder; the options
// are [{"Channel": 1, "FileName": name}]. -1 for any other token or when no
// such recording exists.
int recordingTokenProc(const char* token, Json::Value& options);

// Resolves a name inside the folder; empty when it would lead outside.
std::string confinedPath(const std::string& folder, const std::string& name);

// The factories of the stream sources, registered while they live.
class CStreamComponents {
public:
    CStreamComponents(const CTestDevice& device, const std::string& recordsFolder);
    ~CStreamComponents();
    CStreamComponents(const CStreamComponents&) = delete;
    CStreamComponents& operator=(const CStreamComponents&) = delete;

private:
    struct Factories;
    std::unique_ptr<Factories> m_factories;
};

} // namespace TestHost
} // namespace Orvik

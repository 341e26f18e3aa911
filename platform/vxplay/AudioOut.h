// Sound of one port: decoded audio of any format resampled to the output
// format and played through a PulseAudio stream on a writer thread of its
// own, so that a full server buffer never holds up the decode thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct AVFrame;
struct SwrContext;
struct pa_simple;

namespace Orvik {
namespace VxPlay {

// The format every port plays in: the server converts to its sink.
constexpr int kAudioOutRate = 48000;
constexpr int kAudioOutChannels = 2;

// True when a PulseAudio server answers (PULSE_SERVER or the default one).
bool audioServerReachable();

class CAudioOut {
public:
    explicit CAudioOut(long port);
    ~CAudioOut();
    CAudioOut(const CAudioOut&) = delete;
    CAudioOut& operator=(const CAudioOut&) = delete;

    // Connects to the server and starts the writer; false when no server answers.
    bool open();
    // Linear gain: 0 silent, 0xFFFF the decoded level.
    void setVolume(uint16_t volume);
    // Resamples the frame and queues it; the oldest audio goes when more
    // than the queue's bound waits (a source faster than the clock).
    void play(const AVFrame* frame);

private:
    void writeLoop();

    const long m_port;
    pa_simple* m_stream = nullptr;
    SwrContext* m_resampler = nullptr;
    // The input format m_resampler was made for.
    int m_inFormat = -1;
    int m_inRate = 0;
    int m_inChannels = 0;
    std::vector<int16_t> m_converted;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    uint16_t m_volume = 0xFFFF;
    std::deque<std::vector<int16_t>> m_queue;
    size_t m_queuedSamples = 0;
    std::thread m_thread;
};

} // namespace VxPlay
} // namespace Orvik

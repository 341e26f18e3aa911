/*
 * Converts decoded frames to 16-bit stereo at 48000 Hz and plays them through PulseAudio. play
 * resamples on its caller's thread and appends a block to a queue; writeLoop, on the thread that
 * open starts, takes blocks off the front, applies the volume and writes them to the server. The
 * mutex covers the queue, its sample count, the volume and the stop flag. The resampler and its
 * scratch buffer are used by play outside the mutex, so play belongs to one thread at a time.
 */
#include "platform/vxplay/AudioOut.h"

#include <algorithm>
#include <string>

#include <pthread.h>
#include <pulse/error.h>
#include <pulse/simple.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

namespace Orvik {
namespace VxPlay {

namespace {

const pa_sample_spec kOutFormat = {PA_SAMPLE_S16LE, static_cast<uint32_t>(kAudioOutRate),
                                 static_cast<uint8_t>(kAudioOutChannels)};

// What may wait in the port before the oldest audio is dropped.
constexpr size_t kQueueBound = static_cast<size_t>(kAudioOutRate) * kAudioOutChannels * 4;

// The server's buffer: short, so that sound off and volume act at once.
constexpr uint32_t kServerBufferMs = 200;

pa_simple* connect(pa_stream_direction_t direction, const pa_sample_spec& format, const pa_buffer_attr* attr,
                   const std::string& name)
{
    int error = 0;
    // The null arguments choose the default server, the default sink and the channel map that goes
    // with the format.
    return pa_simple_new(nullptr, "vxplay", direction, nullptr, name.c_str(), &format, nullptr, attr, &error);
}

} // namespace

bool audioServerReachable()
{
    // Opening a real stream, not just a connection, shows that the server also accepts the output
    // format.
    pa_simple* probe = connect(PA_STREAM_PLAYBACK, kOutFormat, nullptr, "probe");
    if (probe == nullptr) {
        return false;
    }
    pa_simple_free(probe);
    return true;
}

CAudioOut::CAudioOut(long port) : m_port(port) {}

CAudioOut::~CAudioOut()
{
    {
        // The flag changes under the lock, so the writer cannot miss it between testing its
        // condition and going to sleep.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) {
        // The writer may still be inside pa_simple_write, so the stream is freed after the join.
        m_thread.join();
    }
    if (m_stream != nullptr) {
        pa_simple_free(m_stream);
    }
    swr_free(&m_resampler);
}

bool CAudioOut::open()
{
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    // 200 ms of this format is 48000 * 2 channels * 2 bytes * 0.2 = 38400 bytes. The fields set to
    // -1 are left to the server.
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kServerBufferMs * 1000, &kOutFormat));
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    m_stream = connect(PA_STREAM_PLAYBACK, kOutFormat, &attr, "port " + std::to_string(m_port));
    if (m_stream == nullptr) {
        return false;
    }
    try {
        m_thread = std::thread(&CAudioOut::writeLoop, this);
    } catch (const std::system_error&) {
        // Without a thread the stream has no user. Clearing the pointer keeps the destructor from
        // freeing it a second time.
        pa_simple_free(m_stream);
        m_stream = nullptr;
        return false;
    }
    return true;
}

void CAudioOut::setVolume(uint16_t volume)
{
    // A new volume counts from the next block the writer takes; the block already in its hands
    // keeps the old one.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_volume = volume;
}

void CAudioOut::play(const AVFrame* frame)
{
    const int channels = frame->ch_layout.nb_channels;
    if (frame->nb_samples <= 0 || channels <= 0 || frame->sample_rate <= 0) {
        return;
    }
    // The resampler is kept from frame to frame, because it carries samples over between calls,
    // and is rebuilt when the input changes.
    if (m_resampler == nullptr || frame->format != m_inFormat || frame->sample_rate != m_inRate ||
        channels != m_inChannels) {
        swr_free(&m_resampler);
        AVChannelLayout outLayout;
        av_channel_layout_default(&outLayout, kAudioOutChannels);
        AVChannelLayout inLayout;
        // Some decoders give a channel count without an order; the default layout for that count
        // stands in, such as stereo for 2.
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
            av_channel_layout_default(&inLayout, channels);
        } else if (av_channel_layout_copy(&inLayout, &frame->ch_layout) < 0) {
            return;
        }
        const int made = swr_alloc_set_opts2(&m_resampler, &outLayout, AV_SAMPLE_FMT_S16, kAudioOutRate, &inLayout,
                                             static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0,
                                             nullptr);
        av_channel_layout_uninit(&inLayout);
        av_channel_layout_uninit(&outLayout);
        // Mono goes to both speakers at its own level (the default mix is 3 dB down).
        static const double monoToBoth[kAudioOutChannels] = {1.0, 1.0};
        // The matrix has to be set before swr_init, which otherwise builds the default mix.
        if (made >= 0 && channels == 1 && swr_set_matrix(m_resampler, monoToBoth, 1) < 0) {
            swr_free(&m_resampler);
            return;
        }
        if (made < 0 || swr_init(m_resampler) < 0) {
            swr_free(&m_resampler);
            return;
        }
        // Recorded after success. A failed setup leaves m_resampler null, so the next frame tries
        // again.
        m_inFormat = frame->format;
        m_inRate = frame->sample_rate;
        m_inChannels = channels;
    }
    // An upper bound that includes samples held back earlier: 1024 samples at 44100 Hz need room
    // for at least 1115.
    const int room = swr_get_out_samples(m_resampler, frame->nb_samples);
    if (room <= 0) {
        return;
    }
    m_converted.resize(static_cast<size_t>(room) * kAudioOutChannels);
    uint8_t* out = reinterpret_cast<uint8_t*>(m_converted.data());
    const int made = swr_convert(m_resampler, &out, room, const_cast<const uint8_t**>(frame->extended_data),
                                 frame->nb_samples);
    if (made <= 0) {
        return;
    }
    // made counts samples per channel, so the block holds made * 2 values and leaves the unused
    // room behind.
    std::vector<int16_t> block(m_converted.begin(), m_converted.begin() + made * kAudioOutChannels);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queuedSamples += block.size();
        m_queue.push_back(std::move(block));
        // The bound is 48000 * 2 * 4 = 384000 values, four seconds of sound. The newest block
        // stays even if it exceeds the bound alone.
        while (m_queuedSamples > kQueueBound && m_queue.size() > 1) {
            m_queuedSamples -= m_queue.front().size();
            m_queue.pop_front();
        }
    }
    m_wake.notify_all();
}

void CAudioOut::writeLoop()
{
    const std::string name = "VxPlaySound" + std::to_string(m_port);
    // Linux refuses thread names longer than 15 characters; the prefix takes 11, which leaves four
    // for the port number.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        // Tested before the queue is read, so closing drops the waiting sound instead of playing
        // it out.
        if (m_stopping) {
            return;
        }
        std::vector<int16_t> block = std::move(m_queue.front());
        m_queue.pop_front();
        m_queuedSamples -= block.size();
        const uint32_t volume = m_volume;
        // Scaling and the blocking write run unlocked, so play and setVolume do not wait for the
        // server.
        lock.unlock();
        if (volume != 0xFFFF) {
            for (int16_t& sample : block) {
                // The product fits 32 bits: 32768 * 65534 is below 2^31. With volume 32768 a
                // sample of 1000 becomes 500.
                sample = static_cast<int16_t>(static_cast<int32_t>(sample) * static_cast<int32_t>(volume) / 0xFFFF);
            }
        }
        int error = 0;
        // Blocks while the server's buffer is full; a write that fails
        // (the server went away) drops the block, the port goes on.
        pa_simple_write(m_stream, block.data(), block.size() * sizeof(int16_t), &error);
        lock.lock();
    }
}

} // namespace VxPlay
} // namespace Orvik

#include "platform/vxplay/PlayPort.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include <openssl/evp.h>
#include <pthread.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "platform/framesplit/FrameSplit.h"
#include "platform/vxplay/AudioOut.h"
#include "platform/vxplay/FileSource.h"
#include "platform/vxplay/FrameSink.h"
#include "platform/vxplay/Snapshot.h"

namespace Orvik {
namespace VxPlay {

namespace {

// The media road's bound on one frame, and the most fed to the splitter at once.
constexpr uint32_t kMaxFrameBytes = 16u * 1024 * 1024;
constexpr uint32_t kFeedChunk = 64u * 1024;
constexpr uint32_t kSplitBuffer = kMaxFrameBytes + kFeedChunk;

constexpr uint8_t kKindPicture = 0xFB;
constexpr uint8_t kKindP = 0xFC;
constexpr uint8_t kKindI = 0xFD;
constexpr uint8_t kKindB = 0xFE;
constexpr uint8_t kKindAudio = 0xF0;
constexpr uint8_t kTagVideoCodec = 0x81;
constexpr uint8_t kTagAudioFormat = 0x83;

constexpr int kDefaultLagLimitMs = 2000;

// A file port reads ahead this much into its input.
constexpr size_t kFileReadAhead = 4u * 1024 * 1024;

// A jump in the frames' times beyond this starts the playback clock afresh
// instead of waiting it out.
constexpr double kTimeJumpMs = 5000.0;

// VXAV video codec codes.
AVCodecID codecOf(int code)
{
    switch (code) {
    case 1:
    case 3:
        return AV_CODEC_ID_MPEG4;
    case 2:
    case 8:
        return AV_CODEC_ID_H264;
    case 5:
        return AV_CODEC_ID_MJPEG;
    case 9:
        return AV_CODEC_ID_MPEG2VIDEO;
    case 12:
        return AV_CODEC_ID_HEVC;
    default:
        return AV_CODEC_ID_NONE;
    }
}

// VXAV audio codec codes; "G711" without a law is A-law.
AVCodecID audioCodecOf(int code)
{
    switch (code) {
    case 7:
    case 14:
        return AV_CODEC_ID_PCM_ALAW;
    case 10:
        return AV_CODEC_ID_PCM_MULAW;
    case 16:
        return AV_CODEC_ID_PCM_S16LE;
    case 26:
        return AV_CODEC_ID_AAC;
    case 31:
    case 33:
        return AV_CODEC_ID_MP3;
    default:
        return AV_CODEC_ID_NONE;
    }
}

// VXAV sample-rate codes; 0 for a code that names none.
int sampleRateOf(int code)
{
    static const int rates[] = {0, 4000, 8000, 11025, 16000, 20000, 22050, 32000, 44100, 48000, 96000, 128000,
                                192000, 64000};
    return code >= 0 && code < static_cast<int>(sizeof rates / sizeof rates[0]) ? rates[code] : 0;
}

// What a decrypted payload of this codec begins with when the key fits.
bool startsValid(AVCodecID codec, const uint8_t* data, size_t length)
{
    if (codec == AV_CODEC_ID_MJPEG) {
        return length >= 2 && data[0] == 0xFF && data[1] == 0xD8;
    }
    if (length >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) {
        return true;
    }
    return length >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1;
}

bool decryptRegion(const std::string& key, uint8_t* data, uint32_t length)
{
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int written = 0;
    return context != nullptr &&
           EVP_DecryptInit_ex(context.get(), EVP_aes_128_ecb(), nullptr,
                              reinterpret_cast<const unsigned char*>(key.data()), nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
           EVP_DecryptUpdate(context.get(), data, &written, data, static_cast<int>(length)) == 1 &&
           written == static_cast<int>(length);
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int year, int month, int day)
{
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// The header's packed local time: year - 2000 (6 bits), month, day, hour, minute, second.
void unpackTime(uint32_t packed, PLAY_FRAME_INFO& info)
{
    info.wSecond = static_cast<uint16_t>(packed & 0x3F);
    info.wMinute = static_cast<uint16_t>(packed >> 6 & 0x3F);
    info.wHour = static_cast<uint16_t>(packed >> 12 & 0x1F);
    info.wDay = static_cast<uint16_t>(packed >> 17 & 0x1F);
    info.wMonth = static_cast<uint16_t>(packed >> 22 & 0xF);
    info.wYear = static_cast<uint16_t>(2000 + (packed >> 26 & 0x3F));
    info.wMilliseconds = 0;
    const int64_t days = daysFromCivil(info.wYear, std::max<int>(info.wMonth, 1), std::max<int>(info.wDay, 1));
    info.wDayOfWeek = static_cast<uint16_t>(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday
}

struct SplitClose {
    void operator()(FrameSplitParser* parser) const { FrameSplit_Close(parser); }
};
struct CodecContextFree {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

// What a picture's frame header said, found again by the packet's position
// once the decoder hands the picture out (in display order).
struct FrameMeta {
    uint32_t sequence = 0;
    uint32_t dateTime = 0;
    bool key = false;
    uint64_t seeks = 0; // the port's seek count when the packet was sent
};
constexpr size_t kMetaRing = 256;

} // namespace

// The decode thread's own state; it ends with the thread.
struct DecodeState {
    std::unique_ptr<FrameSplitParser, SplitClose> splitter;
    std::vector<uint8_t> pending;
    size_t pendingFed = 0;
    // When the block being split came in: the frames it completes arrived then.
    CPlayPort::Clock::time_point arrival;
    FrameSplitInfo frame{};

    std::unique_ptr<AVCodecContext, CodecContextFree> decoder;
    int codecCode = -1;
    int frameRate = 0;
    std::unique_ptr<AVPacket, PacketFree> packet;
    std::unique_ptr<AVFrame, FrameFree> picture;
    FrameMeta meta[kMetaRing];
    int64_t metaCount = 0;

    bool waitKey = true;
    bool haveSequence = false;
    uint32_t lastSequence = 0;
    bool haveStamp = false;
    uint16_t lastStamp = 0;
    int64_t stamp = 0;

    // The port's seeks served: what the splitter and the decoder hold came after them.
    uint64_t seeks = 0;

    CVideoRender render;
    std::vector<uint8_t> bgra;
    std::vector<uint8_t> fisheyeSource;
    bool fisheyeReported = false;

    // The audio decoder and the format record it was opened for.
    std::unique_ptr<AVCodecContext, CodecContextFree> audioDecoder;
    uint32_t audioFormat = 0;
    bool audioFailed = false;
    std::unique_ptr<AVFrame, FrameFree> sound;

    // Splits the next frame out of what was fed; false when more input is needed.
    bool nextFrame()
    {
        for (;;) {
            if (FrameSplit_NextFrame(splitter.get(), &frame) == 0) {
                return true;
            }
            if (FrameSplit_LastError(splitter.get()) == FRAMESPLIT_ERR_BAD_FRAME) {
                continue;
            }
            if (pendingFed == pending.size()) {
                return false;
            }
            const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(kFeedChunk, pending.size() - pendingFed));
            if (FrameSplit_Input(splitter.get(), pending.data() + pendingFed, chunk) != 0) {
                // Only a frame above the bound can fill the buffer: drop what is held.
                splitter.reset(FrameSplit_Create(kSplitBuffer));
                if (splitter == nullptr) {
                    return false;
                }
                continue;
            }
            pendingFed += chunk;
        }
    }

    // The frame time in ms, continued across the 16-bit wrap; frames out of
    // order (B frames) step back.
    int64_t unwrap(uint16_t value)
    {
        if (!haveStamp) {
            haveStamp = true;
            stamp = value;
        } else {
            stamp += static_cast<int16_t>(static_cast<uint16_t>(value - lastStamp));
        }
        lastStamp = value;
        return stamp;
    }

    bool openDecoder(int code)
    {
        decoder.reset();
        codecCode = code;
        const AVCodec* codec = avcodec_find_decoder(codecOf(code));
        if (codec == nullptr) {
            return false;
        }
        decoder.reset(avcodec_alloc_context3(codec));
        if (decoder == nullptr) {
            return false;
        }
        // One thread per port.
        decoder->thread_count = 1;
        if (avcodec_open2(decoder.get(), codec, nullptr) < 0) {
            decoder.reset();
            return false;
        }
        return true;
    }

    // format: the audio format record's channels, codec and rate codes.
    bool openAudioDecoder(uint32_t format)
    {
        audioDecoder.reset();
        audioFormat = format;
        const int channels = std::max<int>(format >> 16 & 0xFF, 1);
        const int rate = sampleRateOf(format & 0xFF);
        const AVCodec* codec = avcodec_find_decoder(audioCodecOf(format >> 8 & 0xFF));
        if (codec == nullptr || rate == 0) {
            return false;
        }
        audioDecoder.reset(avcodec_alloc_context3(codec));
        if (audioDecoder == nullptr) {
            return false;
        }
        audioDecoder->sample_rate = rate;
        av_channel_layout_default(&audioDecoder->ch_layout, channels);
        audioDecoder->thread_count = 1;
        if (avcodec_open2(audioDecoder.get(), codec, nullptr) < 0) {
            audioDecoder.reset();
            return false;
        }
        return true;
    }
};

CPlayPort::CPlayPort(long number) : m_number(number) {}

int CPlayPort::fail(int error)
{
    m_lastError = error;
    return error;
}

bool CPlayPort::reserve()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_reserved) {
        return false;
    }
    m_reserved = true;
    m_open = false;
    m_playing = false;
    m_paused = false;
    m_memMinimized = false;
    m_mode = PLAY_STREAM_LIVE;
    m_lagLimitMs = kDefaultLagLimitMs;
    m_waitMs = 0;
    m_maxWaitMs = 0;
    m_largePicture = 0;
    m_window = nullptr;
    m_view = ViewTransform();
    m_key.clear();
    m_speed = 1.0f;
    m_volume = 0xFFFF;
    m_fisheyeFound = false;
    m_fisheyeOn = false;
    m_fisheyeView = FisheyeView();
    m_lastError = PLAY_NOERROR;
    return true;
}

int CPlayPort::release()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_reserved) {
            return fail(PLAY_ERR_PORT);
        }
    }
    close();
    stopSound();
    m_decodeInfo.set(nullptr, nullptr);
    m_streamData.set(nullptr, nullptr);
    m_signCheck.set(nullptr, nullptr);
    m_fileTime.set(nullptr, nullptr);
    m_fisheyeInfo.set(nullptr, nullptr);
    m_fileEnd.set(nullptr, nullptr);
    m_fileIndex.set(nullptr, nullptr);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reserved = false;
    return fail(PLAY_NOERROR);
}

int CPlayPort::open(unsigned long bufferSize)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (m_open) {
        return fail(PLAY_ERR_ORDER);
    }
    if (bufferSize < PLAY_MIN_BUFFER || bufferSize > PLAY_MAX_BUFFER) {
        return fail(PLAY_ERR_PARAMETER);
    }
    m_open = true;
    m_bufferSize = bufferSize;
    m_input.clear();
    m_inputBytes = 0;
    m_pendingBytes = 0;
    return fail(PLAY_NOERROR);
}

int CPlayPort::close()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (!m_open) {
        return fail(PLAY_ERR_ORDER);
    }
    if (m_playing) {
        stopLocked(lock);
    }
    m_open = false;
    m_input.clear();
    m_inputBytes = 0;
    m_pendingBytes = 0;
    m_source.reset();
    av_frame_free(&m_lastFrame);
    return fail(PLAY_NOERROR);
}

int CPlayPort::setRealTime(int lagLimitMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (lagLimitMs < 0) {
        return fail(PLAY_ERR_PARAMETER);
    }
    m_lagLimitMs = lagLimitMs > 0 ? lagLimitMs : kDefaultLagLimitMs;
    return fail(PLAY_NOERROR);
}

int CPlayPort::setStreamMode(int mode)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (mode != PLAY_STREAM_LIVE && mode != PLAY_STREAM_PLAYBACK) {
        return fail(PLAY_ERR_PARAMETER);
    }
    m_mode = mode;
    m_anchored = false;
    return fail(PLAY_NOERROR);
}

int CPlayPort::setWaitThreshold(int waitMs, int maxWaitMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (waitMs < 0 || maxWaitMs < waitMs) {
        return fail(PLAY_ERR_PARAMETER);
    }
    m_waitMs = waitMs;
    m_maxWaitMs = maxWaitMs;
    return fail(PLAY_NOERROR);
}

int CPlayPort::setMemMinimized()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (m_open) {
        return fail(PLAY_ERR_ORDER);
    }
    m_memMinimized = true;
    return fail(PLAY_NOERROR);
}

// A callback of a reserved port, open or not.
template <typename Slot, typename Function>
int CPlayPort::setCallBack(Slot& slot, Function function, void* user)
{
    ViewTransform ignored;
    if (!view(ignored)) {
        return fail(PLAY_ERR_PORT);
    }
    slot.set(function, user);
    return fail(PLAY_NOERROR);
}

int CPlayPort::setDecodeCallBack(PLAY_DecodeCallBack function, void* user)
{
    return setCallBack(m_decodeInfo, function, user);
}

int CPlayPort::setStreamDataCallBack(PLAY_StreamDataCallBack function, void* user)
{
    return setCallBack(m_streamData, function, user);
}

int CPlayPort::setSignCheckCallBack(PLAY_SignCheckCallBack function, void* user)
{
    return setCallBack(m_signCheck, function, user);
}

int CPlayPort::play(PLAY_HWND window)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (!m_open) {
        return fail(PLAY_ERR_ORDER);
    }
    m_window = window;
    if (m_speed != 1.0f) {
        m_anchorStamp = positionAt(m_paused ? m_pausedAt : Clock::now());
        m_anchorWall = m_paused ? m_pausedAt : Clock::now();
        m_speed = 1.0f;
    }
    if (!m_playing) {
        m_playing = true;
        m_paused = false;
        m_anchored = false;
        const uint64_t generation = ++m_generation;
        if (m_source != nullptr && m_fileAnnounced) {
            // Played before and stopped: from the start again.
            m_seekRequest = 0.0;
        }
        try {
            m_thread = std::thread(&CPlayPort::decodeLoop, this, generation);
            if (m_source != nullptr) {
                m_reader = std::thread(&CPlayPort::readLoop, this, generation);
            }
        } catch (const std::system_error&) {
            m_playing = false;
            ++m_generation;
            m_wake.notify_all();
            return fail(PLAY_ERR_MEMORY);
        }
    }
    m_wake.notify_all();
    return fail(PLAY_NOERROR);
}

int CPlayPort::input(const unsigned char* data, unsigned long length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (!m_open) {
        return fail(PLAY_ERR_ORDER);
    }
    if (m_source != nullptr) {
        return fail(PLAY_ERR_ORDER);
    }
    if (data == nullptr || length == 0) {
        return fail(PLAY_ERR_PARAMETER);
    }
    if (m_inputBytes + m_pendingBytes + length > m_bufferSize) {
        return fail(PLAY_ERR_BUFFER_FULL);
    }
    m_input.push_back(Block{std::vector<uint8_t>(data, data + length), Clock::now()});
    m_inputBytes += length;
    m_wake.notify_all();
    return fail(PLAY_NOERROR);
}

int CPlayPort::stopLocked(std::unique_lock<std::mutex>& lock)
{
    m_playing = false;
    m_paused = false;
    // The block the decode thread held goes with it.
    m_pendingBytes = 0;
    ++m_generation;
    m_wake.notify_all();
    std::thread threads[2] = {std::move(m_thread), std::move(m_reader)};
    lock.unlock();
    for (std::thread& thread : threads) {
        if (thread.joinable()) {
            if (thread.get_id() == std::this_thread::get_id()) {
                // Called from a callback on this thread: its loop sees the
                // stop when the callback returns and ends by itself.
                thread.detach();
            } else {
                thread.join();
            }
        }
    }
    lock.lock();
    return PLAY_NOERROR;
}

int CPlayPort::stop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (!m_playing) {
        return fail(PLAY_ERR_ORDER);
    }
    return fail(stopLocked(lock));
}

double CPlayPort::positionAt(Clock::time_point moment) const
{
    return m_anchorStamp + std::chrono::duration<double, std::milli>(moment - m_anchorWall).count() * m_speed;
}

int CPlayPort::pause(int paused)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (!m_playing) {
        return fail(PLAY_ERR_ORDER);
    }
    const bool pausing = paused != 0;
    if (pausing != m_paused) {
        const Clock::time_point now = Clock::now();
        if (pausing) {
            m_pausedAt = now;
        } else if (m_anchored) {
            // The clock stood still while paused.
            m_anchorWall += now - m_pausedAt;
        }
        m_paused = pausing;
        m_wake.notify_all();
    }
    return fail(PLAY_NOERROR);
}

int CPlayPort::setSpeed(float speed)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (!(speed >= 1.0f / 16 && speed <= 16.0f)) {
        return fail(PLAY_ERR_PARAMETER);
    }
    const Clock::time_point now = m_paused ? m_pausedAt : Clock::now();
    if (m_anchored) {
        m_anchorStamp = positionAt(now);
        m_anchorWall = now;
    }
    m_speed = speed;
    m_wake.notify_all();
    return fail(PLAY_NOERROR);
}

int CPlayPort::snapshot(const char* path)
{
    std::unique_ptr<AVFrame, FrameFree> frame;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_reserved) {
            return fail(PLAY_ERR_PORT);
        }
        if (path == nullptr) {
            return fail(PLAY_ERR_PARAMETER);
        }
        if (m_lastFrame == nullptr) {
            return fail(PLAY_ERR_NO_PICTURE);
        }
        frame.reset(av_frame_clone(m_lastFrame));
    }
    if (frame == nullptr) {
        return fail(PLAY_ERR_MEMORY);
    }
    return fail(writeSnapshot(frame.get(), path));
}

int CPlayPort::refresh()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    m_refreshRequest = true;
    m_wake.notify_all();
    return fail(PLAY_NOERROR);
}

int CPlayPort::changeWindow(PLAY_HWND window)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    m_window = window;
    return fail(PLAY_NOERROR);
}

int CPlayPort::cleanScreen(float red, float green, float blue, float alpha)
{
    uint8_t colour[4];
    const float channels[4] = {blue, green, red, alpha};
    for (int i = 0; i < 4; ++i) {
        if (!(channels[i] >= 0.0f && channels[i] <= 255.0f)) {
            return fail(PLAY_ERR_PARAMETER);
        }
        colour[i] = static_cast<uint8_t>(channels[i] + 0.5f);
    }
    PLAY_HWND window = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_reserved) {
            return fail(PLAY_ERR_PORT);
        }
        if (m_playing) {
            std::memcpy(m_cleanColour, colour, sizeof colour);
            m_cleanRequest = true;
            m_wake.notify_all();
            return fail(PLAY_NOERROR);
        }
        window = m_window;
    }
    // No decode thread: the caller's thread paints.
    paintColour(window, colour);
    return fail(PLAY_NOERROR);
}

int CPlayPort::setLargePicture(int mode)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    m_largePicture = mode;
    return fail(PLAY_NOERROR);
}

int CPlayPort::resetBuffer(int kind)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (kind < 1 || kind > 4) {
        return fail(PLAY_ERR_PARAMETER);
    }
    if (kind == 1) {
        m_input.clear();
        m_inputBytes = 0;
    } else if (kind == 4 && !m_playing) {
        av_frame_free(&m_lastFrame);
    } else {
        m_resetRequests |= 1 << kind;
        m_wake.notify_all();
    }
    return fail(PLAY_NOERROR);
}

int CPlayPort::portCommand()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return fail(m_reserved ? PLAY_NOERROR : PLAY_ERR_PORT);
}

int CPlayPort::scale(float factor)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (!(factor > 0.0f) || !(m_view.scale * factor < 1e6f)) {
        return fail(PLAY_ERR_PARAMETER);
    }
    // About the view's centre: every point of the picture moves away from it.
    m_view.scale *= factor;
    m_view.tx *= factor;
    m_view.ty *= factor;
    return fail(PLAY_NOERROR);
}

int CPlayPort::translate(float dx, float dy)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (!(std::abs(dx) < 1e6f) || !(std::abs(dy) < 1e6f)) {
        return fail(PLAY_ERR_PARAMETER);
    }
    m_view.tx += dx;
    m_view.ty += dy;
    return fail(PLAY_NOERROR);
}

bool CPlayPort::view(ViewTransform& view)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return false;
    }
    view = m_view;
    return true;
}

int CPlayPort::setIdentity()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    m_view = ViewTransform();
    return fail(PLAY_NOERROR);
}

int CPlayPort::viewResolutionChanged(int width, int height)
{
    PLAY_HWND window = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_reserved) {
            return fail(PLAY_ERR_PORT);
        }
        window = m_window;
    }
    if (width < 0 || height < 0 || width > 16384 || height > 16384) {
        return fail(PLAY_ERR_PARAMETER);
    }
    std::shared_ptr<CFrameSink> sink = findFrameSink(window);
    if (sink == nullptr) {
        return fail(PLAY_ERR_SINK);
    }
    sink->setSize(width, height);
    return fail(PLAY_NOERROR);
}

int CPlayPort::setFileTimeCallBack(PLAY_FileTimeCallBack function, void* user)
{
    return setCallBack(m_fileTime, function, user);
}

int CPlayPort::setFileEndCallBack(PLAY_FileEndCallBack function, void* user)
{
    return setCallBack(m_fileEnd, function, user);
}

int CPlayPort::setFileIndexCallBack(PLAY_FileIndexCallBack function, void* user)
{
    return setCallBack(m_fileIndex, function, user);
}

int CPlayPort::setFisheyeInfoCallBack(PLAY_FisheyeInfoCallBack function, void* user)
{
    return setCallBack(m_fisheyeInfo, function, user);
}

int CPlayPort::fisheyeEnable(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (on && !m_fisheyeFound) {
        return fail(PLAY_ERR_ORDER);
    }
    m_fisheyeOn = on;
    m_fisheyeView = FisheyeView();
    return fail(PLAY_NOERROR);
}

int CPlayPort::fisheyeInfo(PLAY_FISHEYE_INFO* info)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (info == nullptr) {
        return fail(PLAY_ERR_PARAMETER);
    }
    if (!m_fisheyeFound) {
        return fail(PLAY_ERR_ORDER);
    }
    info->nWidth = m_circle.width;
    info->nHeight = m_circle.height;
    info->nOriginX = m_circle.originX;
    info->nOriginY = m_circle.originY;
    info->nRadius = m_circle.radius;
    return fail(PLAY_NOERROR);
}

int CPlayPort::fisheyeEptz(const PLAY_FISHEYE_EPTZ* command)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (command == nullptr) {
        return fail(PLAY_ERR_PARAMETER);
    }
    if (!m_fisheyeOn) {
        return fail(PLAY_ERR_ORDER);
    }
    FisheyeView& view = m_fisheyeView;
    switch (command->nCommand) {
    case PLAY_EPTZ_ZOOM_IN:
    case PLAY_EPTZ_ZOOM_OUT: {
        if (command->nValue < 0 || command->nValue > 1000) {
            return fail(PLAY_ERR_PARAMETER);
        }
        const double step = 5.0 * command->nValue * (command->nCommand == PLAY_EPTZ_ZOOM_IN ? -1.0 : 1.0);
        view.fieldDegrees = std::min(150.0, std::max(20.0, view.fieldDegrees + step));
        break;
    }
    case PLAY_EPTZ_ROTATE:
        view.yawDegrees = std::fmod(view.yawDegrees + command->nValue / 64.0, 360.0);
        break;
    default:
        return fail(PLAY_ERR_PARAMETER);
    }
    return fail(PLAY_NOERROR);
}

int CPlayPort::openFile(const char* path)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_reserved) {
            return fail(PLAY_ERR_PORT);
        }
        if (m_open) {
            return fail(PLAY_ERR_ORDER);
        }
        if (path == nullptr) {
            return fail(PLAY_ERR_PARAMETER);
        }
    }
    // Indexing reads the whole file: not under the port's lock.
    auto source = std::make_unique<CFileSource>();
    if (!source->open(path)) {
        return fail(PLAY_ERR_FILE);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (m_open) {
        return fail(PLAY_ERR_ORDER);
    }
    m_open = true;
    m_bufferSize = PLAY_MAX_BUFFER;
    m_mode = PLAY_STREAM_PLAYBACK;
    m_input.clear();
    m_inputBytes = 0;
    m_pendingBytes = 0;
    m_fileRead = false;
    m_fileFinished = false;
    m_fileAnnounced = false;
    m_seekRequest = -1.0;
    m_restamp = false;
    m_playedMs = source->firstStampMs();
    m_source = std::move(source);
    return fail(PLAY_NOERROR);
}

int CPlayPort::closeFile()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_reserved) {
            return fail(PLAY_ERR_PORT);
        }
        if (m_source == nullptr) {
            return fail(PLAY_ERR_ORDER);
        }
    }
    return close();
}

int CPlayPort::fileTotalTime(long& seconds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (m_source == nullptr) {
        return fail(PLAY_ERR_ORDER);
    }
    seconds = static_cast<long>(m_source->totalSeconds());
    return fail(PLAY_NOERROR);
}

int CPlayPort::setPosition(float fraction)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (m_source == nullptr) {
        return fail(PLAY_ERR_ORDER);
    }
    if (!(fraction >= 0.0f && fraction <= 1.0f)) {
        return fail(PLAY_ERR_PARAMETER);
    }
    m_seekRequest = fraction;
    m_wake.notify_all();
    return fail(PLAY_NOERROR);
}

int CPlayPort::position(float& position)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (m_source == nullptr) {
        return fail(PLAY_ERR_ORDER);
    }
    position = static_cast<float>(static_cast<double>(m_playedMs - m_source->firstStampMs()) / 1000.0 / 10000.0);
    return fail(PLAY_NOERROR);
}

void CPlayPort::readLoop(uint64_t generation)
{
    const std::string name = "VxPlayFile" + std::to_string(m_number);
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_fileAnnounced && alive(generation)) {
        m_fileAnnounced = true;
        const long begin = static_cast<long>(m_source->beginTime());
        const long end = static_cast<long>(m_source->endTime());
        lock.unlock();
        m_fileTime.call(m_number, begin, end);
        m_fileIndex.call(m_number);
        lock.lock();
    }
    std::vector<uint8_t> bytes;
    while (alive(generation)) {
        if (m_seekRequest >= 0.0) {
            const double fraction = m_seekRequest;
            m_seekRequest = -1.0;
            int64_t stampMs = 0;
            const bool landed = m_source->seek(fraction, stampMs);
            // What was read ahead, split or held in the decoder goes.
            m_input.clear();
            m_inputBytes = 0;
            m_resetRequests |= 1 << 2 | 1 << 3;
            m_anchored = false;
            m_fileRead = false;
            m_fileFinished = false;
            ++m_seeks;
            if (landed) {
                m_restamp = true;
                m_restampMs = m_source->firstStampMs() + stampMs;
                m_playedMs = m_restampMs;
            }
            m_wake.notify_all();
            continue;
        }
        if (m_fileRead || m_inputBytes >= kFileReadAhead) {
            m_wake.wait(lock);
            continue;
        }
        lock.unlock();
        const bool more = m_source->next(bytes);
        lock.lock();
        if (!alive(generation) || m_seekRequest >= 0.0) {
            continue;
        }
        if (!more) {
            m_fileRead = true;
        } else {
            m_inputBytes += bytes.size();
            m_input.push_back(Block{std::move(bytes), Clock::now()});
            bytes = std::vector<uint8_t>();
        }
        m_wake.notify_all();
    }
}

void CPlayPort::finishFile(DecodeState& state, uint64_t generation)
{
    if (state.decoder != nullptr && avcodec_send_packet(state.decoder.get(), nullptr) >= 0) {
        for (;;) {
            AVFrame* picture = state.picture.get();
            if (avcodec_receive_frame(state.decoder.get(), picture) < 0) {
                break;
            }
            const bool shown = present(state, picture, generation);
            av_frame_unref(picture);
            if (!shown) {
                break;
            }
        }
        // Ready for more after a seek.
        avcodec_flush_buffers(state.decoder.get());
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!alive(generation) || !m_fileFinished || m_seekRequest >= 0.0) {
            return;
        }
    }
    m_fileEnd.call(m_number);
}

int CPlayPort::playSound()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_reserved) {
            return fail(PLAY_ERR_PORT);
        }
        if (m_audio != nullptr) {
            return fail(PLAY_NOERROR);
        }
    }
    // Connecting may take a moment: not under the port's lock.
    auto out = std::make_shared<CAudioOut>(m_number);
    if (!out->open()) {
        return fail(PLAY_ERR_AUDIO);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    out->setVolume(m_volume);
    m_audio = std::move(out);
    return fail(PLAY_NOERROR);
}

int CPlayPort::stopSound()
{
    std::shared_ptr<CAudioOut> out;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        out = std::move(m_audio);
        m_audio.reset();
    }
    // Its writer ends here, unless the decode thread still holds it for a frame.
    out.reset();
    return PLAY_NOERROR;
}

int CPlayPort::setVolume(uint16_t volume)
{
    std::shared_ptr<CAudioOut> out;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_reserved) {
            return fail(PLAY_ERR_PORT);
        }
        out = m_audio;
    }
    if (out == nullptr && !audioServerReachable()) {
        return fail(PLAY_ERR_AUDIO);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_volume = volume;
    if (m_audio != nullptr) {
        m_audio->setVolume(volume);
    }
    return fail(PLAY_NOERROR);
}

bool CPlayPort::volume(uint16_t& volume)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return false;
    }
    volume = m_volume;
    return true;
}

int CPlayPort::setDecryptKey(const char* key, int length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (key == nullptr) {
        m_key.clear();
        return fail(PLAY_NOERROR);
    }
    if (length != PLAY_KEY_LENGTH) {
        return fail(PLAY_ERR_PARAMETER);
    }
    m_key.assign(key, static_cast<size_t>(length));
    return fail(PLAY_NOERROR);
}

void CPlayPort::paintColour(PLAY_HWND window, const uint8_t colour[4])
{
    std::shared_ptr<CFrameSink> sink = findFrameSink(window);
    if (sink == nullptr) {
        return;
    }
    int width = 0;
    int height = 0;
    sink->size(width, height);
    if (width <= 0 || height <= 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_lastFrame == nullptr) {
            return;
        }
        width = m_lastFrame->width;
        height = m_lastFrame->height;
    }
    std::vector<uint8_t> picture(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < picture.size(); i += 4) {
        std::memcpy(&picture[i], colour, 4);
    }
    sink->deliver(m_number, picture.data(), width, height, width * 4);
}

void CPlayPort::renderToSink(DecodeState& state, const AVFrame* frame, PLAY_HWND window, const ViewTransform& view)
{
    std::shared_ptr<CFrameSink> sink = findFrameSink(window);
    if (sink == nullptr) {
        return;
    }
    int width = 0;
    int height = 0;
    sink->size(width, height);
    if (width <= 0 || height <= 0) {
        width = frame->width;
        height = frame->height;
    }
    bool fisheye = false;
    FisheyeCircle circle;
    FisheyeView fisheyeView;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        fisheye = m_fisheyeOn && m_fisheyeFound;
        circle = m_circle;
        fisheyeView = m_fisheyeView;
    }
    if (fisheye && circle.width == frame->width && circle.height == frame->height) {
        if (state.render.render(frame, ViewTransform(), frame->width, frame->height, state.fisheyeSource)) {
            dewarpFisheye(state.fisheyeSource.data(), frame->width, frame->height, circle, fisheyeView, width, height,
                          state.bgra);
            sink->deliver(m_number, state.bgra.data(), width, height, width * 4);
        }
        return;
    }
    if (state.render.render(frame, view, width, height, state.bgra)) {
        sink->deliver(m_number, state.bgra.data(), width, height, width * 4);
    }
}

void CPlayPort::serveRequests(std::unique_lock<std::mutex>& lock, DecodeState& state, uint64_t generation)
{
    if (m_resetRequests != 0) {
        const int resets = m_resetRequests;
        m_resetRequests = 0;
        if ((resets & 1 << 2) != 0) {
            state.splitter.reset(FrameSplit_Create(kSplitBuffer));
            state.pending.clear();
            state.pendingFed = 0;
            m_pendingBytes = 0;
        }
        if ((resets & 1 << 3) != 0 && state.decoder != nullptr) {
            avcodec_flush_buffers(state.decoder.get());
            state.waitKey = true;
        }
        if ((resets & 1 << 4) != 0) {
            av_frame_free(&m_lastFrame);
        }
    }
    // The reader asks for the resets of a seek with it: nothing of before it is left.
    state.seeks = m_seeks;
    if (m_restamp) {
        // A seek: the frames go on from the key frame's time.
        m_restamp = false;
        state.haveStamp = true;
        state.lastStamp = static_cast<uint16_t>(m_restampMs);
        state.stamp = m_restampMs;
        state.haveSequence = false;
    }
    if (m_cleanRequest) {
        m_cleanRequest = false;
        uint8_t colour[4];
        std::memcpy(colour, m_cleanColour, sizeof colour);
        PLAY_HWND window = m_window;
        lock.unlock();
        paintColour(window, colour);
        lock.lock();
    }
    if (m_refreshRequest && alive(generation)) {
        m_refreshRequest = false;
        std::unique_ptr<AVFrame, FrameFree> last(m_lastFrame != nullptr ? av_frame_clone(m_lastFrame) : nullptr);
        PLAY_HWND window = m_window;
        ViewTransform view = m_view;
        lock.unlock();
        if (last != nullptr) {
            renderToSink(state, last.get(), window, view);
        }
        lock.lock();
    }
}

void CPlayPort::decodeLoop(uint64_t generation)
{
    // The system cuts thread names to 15 characters.
    const std::string name = "VxPlayPort" + std::to_string(m_number);
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    DecodeState state;
    state.splitter.reset(FrameSplit_Create(kSplitBuffer));
    state.packet.reset(av_packet_alloc());
    state.picture.reset(av_frame_alloc());
    std::unique_lock<std::mutex> lock(m_mutex);
    if (state.splitter == nullptr || state.packet == nullptr || state.picture == nullptr) {
        m_lastError = PLAY_ERR_MEMORY;
        return;
    }
    while (alive(generation)) {
        serveRequests(lock, state, generation);
        if (!alive(generation)) {
            break;
        }
        if (m_paused) {
            m_wake.wait(lock);
            continue;
        }
        const bool split = state.nextFrame();
        m_pendingBytes = state.pending.size() - state.pendingFed;
        if (split) {
            lock.unlock();
            decodeFrame(state, generation);
            lock.lock();
            continue;
        }
        if (m_input.empty()) {
            if (m_source != nullptr && m_fileRead && !m_fileFinished) {
                m_fileFinished = true;
                lock.unlock();
                finishFile(state, generation);
                lock.lock();
                continue;
            }
            m_wake.wait(lock);
            continue;
        }
        Block block = std::move(m_input.front());
        m_input.pop_front();
        m_inputBytes -= block.bytes.size();
        // Room for the file reader.
        m_wake.notify_all();
        m_pendingBytes = block.bytes.size();
        lock.unlock();
        // Handed on as it came, before anything of it is decoded.
        m_streamData.call(m_number, block.bytes.data(), static_cast<long>(block.bytes.size()), 0L, 0L);
        state.pending = std::move(block.bytes);
        state.pendingFed = 0;
        state.arrival = block.arrival;
        lock.lock();
    }
}

void CPlayPort::decodeAudio(DecodeState& state)
{
    const FrameSplitInfo& frame = state.frame;
    std::shared_ptr<CAudioOut> out;
    std::string decryptKey;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        out = m_audio;
        decryptKey = m_key;
    }
    // Only the port whose sound is on spends time on its audio.
    if (out == nullptr) {
        return;
    }
    uint32_t recordLength = 0;
    const uint8_t* record = FrameSplit_FindRecord(&frame, kTagAudioFormat, &recordLength);
    if (record == nullptr || recordLength < 4) {
        return;
    }
    const uint32_t format = static_cast<uint32_t>(record[1]) << 16 | static_cast<uint32_t>(record[2]) << 8 | record[3];
    if (state.sound == nullptr) {
        state.sound.reset(av_frame_alloc());
    }
    if (format != state.audioFormat || state.audioDecoder == nullptr) {
        if (format == state.audioFormat && state.audioDecoder == nullptr && state.audioFailed) {
            return;
        }
        state.audioFailed = !state.openAudioDecoder(format);
    }
    if (state.audioDecoder == nullptr || state.sound == nullptr || frame.payloadLength == 0) {
        return;
    }
    AVPacket* packet = state.packet.get();
    av_packet_unref(packet);
    if (av_new_packet(packet, static_cast<int>(frame.payloadLength)) < 0) {
        return;
    }
    std::memcpy(packet->data, frame.payload, frame.payloadLength);
    if (frame.encryptKind == FRAMESPLIT_ENCRYPT_AES && frame.encryptLength > 0 &&
        (decryptKey.size() != PLAY_KEY_LENGTH || !decryptRegion(decryptKey, packet->data, frame.encryptLength))) {
        return;
    }
    if (avcodec_send_packet(state.audioDecoder.get(), packet) < 0) {
        return;
    }
    while (avcodec_receive_frame(state.audioDecoder.get(), state.sound.get()) >= 0) {
        out->play(state.sound.get());
        av_frame_unref(state.sound.get());
    }
}

void CPlayPort::decodeFrame(DecodeState& state, uint64_t generation)
{
    const FrameSplitInfo& frame = state.frame;
    const uint8_t kind = frame.kind;
    if (kind == kKindAudio) {
        decodeAudio(state);
        return;
    }
    if (kind != kKindI && kind != kKindP && kind != kKindB && kind != kKindPicture) {
        return;
    }
    const bool key = kind == kKindI || kind == kKindPicture;
    // A gap in the numbering is a lost frame: what follows may refer to it.
    if (state.haveSequence && frame.sequence != state.lastSequence + 1) {
        state.waitKey = true;
    }
    state.haveSequence = true;
    state.lastSequence = frame.sequence;
    const int64_t stamp = state.unwrap(frame.timestamp);

    int lagLimitMs = 0;
    int mode = PLAY_STREAM_LIVE;
    std::string decryptKey;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        lagLimitMs = m_lagLimitMs;
        mode = m_mode;
        decryptKey = m_key;
    }
    if (mode == PLAY_STREAM_LIVE && !key &&
        Clock::now() - state.arrival > std::chrono::milliseconds(lagLimitMs)) {
        state.waitKey = true;
    }
    if (state.waitKey && !key) {
        return;
    }
    if (key) {
        uint32_t recordLength = 0;
        const uint8_t* record = FrameSplit_FindRecord(&frame, kTagVideoCodec, &recordLength);
        if (record != nullptr && recordLength >= 4) {
            if (record[2] != state.codecCode || state.decoder == nullptr) {
                state.openDecoder(record[2]);
            }
            state.frameRate = record[3];
        }
    }
    if (state.decoder == nullptr) {
        return;
    }
    AVPacket* packet = state.packet.get();
    av_packet_unref(packet);
    if (av_new_packet(packet, static_cast<int>(frame.payloadLength)) < 0) {
        return;
    }
    std::memcpy(packet->data, frame.payload, frame.payloadLength);
    const bool encrypted = frame.encryptKind == FRAMESPLIT_ENCRYPT_AES && frame.encryptLength > 0;
    if (encrypted) {
        if (decryptKey.size() != PLAY_KEY_LENGTH || !decryptRegion(decryptKey, packet->data, frame.encryptLength) ||
            !startsValid(state.decoder->codec_id, packet->data, frame.payloadLength)) {
            state.waitKey = true;
            m_signCheck.call(m_number, 0L, 0L);
            return;
        }
    }
    if (state.waitKey) {
        avcodec_flush_buffers(state.decoder.get());
        state.waitKey = false;
    }
    FrameMeta& meta = state.meta[state.metaCount % kMetaRing];
    meta.sequence = frame.sequence;
    meta.dateTime = frame.dateTime;
    meta.key = key;
    meta.seeks = state.seeks;
    packet->pts = stamp;
    packet->dts = AV_NOPTS_VALUE;
    packet->pos = state.metaCount++;
    if (key) {
        packet->flags |= AV_PKT_FLAG_KEY;
    }
    if (avcodec_send_packet(state.decoder.get(), packet) < 0) {
        state.waitKey = true;
        if (encrypted) {
            m_signCheck.call(m_number, 0L, 0L);
        }
        return;
    }
    for (;;) {
        AVFrame* picture = state.picture.get();
        const int received = avcodec_receive_frame(state.decoder.get(), picture);
        if (received < 0) {
            if (received != AVERROR(EAGAIN) && received != AVERROR_EOF) {
                state.waitKey = true;
            }
            return;
        }
        const bool shown = present(state, picture, generation);
        av_frame_unref(picture);
        if (!shown) {
            return;
        }
    }
}

CPlayPort::Due CPlayPort::waitForTime(std::unique_lock<std::mutex>& lock, DecodeState& state, int64_t stamp,
                                      uint64_t seeks, uint64_t generation)
{
    for (;;) {
        serveRequests(lock, state, generation);
        if (!alive(generation)) {
            return Due::stopped;
        }
        // A picture of the old position would take the clock the seek let go
        // of: the new pictures would then wait out a jump forward, or rush
        // through a jump back. The first picture of the new one takes it.
        if (seeks != m_seeks) {
            return Due::drop;
        }
        if (m_paused) {
            m_wake.wait(lock);
            continue;
        }
        const Clock::time_point now = Clock::now();
        if (m_mode != PLAY_STREAM_PLAYBACK) {
            return Due::show;
        }
        if (!m_anchored || std::abs(stamp - positionAt(now)) > kTimeJumpMs * m_speed) {
            m_anchored = true;
            m_anchorWall = now;
            m_anchorStamp = static_cast<double>(stamp);
            return Due::show;
        }
        const double aheadMs = (static_cast<double>(stamp) - positionAt(now)) / m_speed;
        if (aheadMs <= 0.0) {
            return Due::show;
        }
        m_wake.wait_until(lock, now + std::chrono::microseconds(static_cast<int64_t>(aheadMs * 1000.0)));
    }
}

bool CPlayPort::present(DecodeState& state, AVFrame* picture, uint64_t generation)
{
    const int64_t stamp = picture->pts != AV_NOPTS_VALUE ? picture->pts : picture->best_effort_timestamp;
    const FrameMeta& meta = state.meta[static_cast<uint64_t>(picture->pkt_pos) % kMetaRing];
    PLAY_FRAME_INFO info;
    std::memset(&info, 0, sizeof info);
    info.nType = PLAY_FRAME_VIDEO;
    info.nSequence = meta.sequence;
    info.nStamp = static_cast<int32_t>(stamp);
    info.nWidth = picture->width;
    info.nHeight = picture->height;
    info.nFrameRate = state.frameRate;
    info.nCodec = state.codecCode;
    info.nKeyFrame = meta.key ? 1 : 0;
    unpackTime(meta.dateTime, info);

    PLAY_HWND window = nullptr;
    ViewTransform view;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const Due due = waitForTime(lock, state, stamp, meta.seeks, generation);
        if (due != Due::show) {
            return due == Due::drop;
        }
        m_playedMs = stamp;
        if (m_lastFrame == nullptr) {
            m_lastFrame = av_frame_alloc();
        }
        if (m_lastFrame != nullptr) {
            av_frame_unref(m_lastFrame);
            av_frame_ref(m_lastFrame, picture);
        }
        info.nBufferedBytes = static_cast<int32_t>(std::min<size_t>(m_inputBytes + m_pendingBytes, INT32_MAX));
    }
    m_decodeInfo.call(m_number, 0L, &info);
    FisheyeCircle circle;
    if (meta.key && !state.fisheyeReported && findFisheyeCircle(picture, circle)) {
        state.fisheyeReported = true;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_circle = circle;
            m_fisheyeFound = true;
        }
        m_fisheyeInfo.call(m_number, 0L, static_cast<long>(circle.radius), static_cast<long>(circle.originX),
                           static_cast<long>(circle.originY), static_cast<long>(circle.width),
                           static_cast<long>(circle.height), 0L, 0L, static_cast<unsigned char>(1));
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!alive(generation)) {
            return false;
        }
        window = m_window;
        view = m_view;
    }
    renderToSink(state, picture, window, view);
    std::lock_guard<std::mutex> lock(m_mutex);
    return alive(generation);
}

} // namespace VxPlay
} // namespace Orvik

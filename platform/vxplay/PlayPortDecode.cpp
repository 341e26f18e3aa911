// CPlayPort's decode road, on the decode thread: taking the input, splitting
// it into frames, decrypting, decoding video and audio, and serving the
// requests API threads left for the thread.

#include "platform/vxplay/PlayPort.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <pthread.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "platform/framesplit/FrameSplit.h"
#include "platform/vxplay/AudioOut.h"
#include "platform/vxplay/PlayPortInternal.h"

namespace Orvik {
namespace VxPlay {

namespace {

// The media road's bound on one frame, and the most fed to the splitter at once.
constexpr uint32_t kMaxFrameBytes = 16u * 1024 * 1024;
constexpr uint32_t kFeedChunk = 64u * 1024;
// Room for the largest frame plus one chunk, so an unfinished frame within the bound still leaves
// space for the next feed.
constexpr uint32_t kSplitBuffer = kMaxFrameBytes + kFeedChunk;

constexpr uint8_t kKindPicture = 0xFB;
constexpr uint8_t kKindP = 0xFC;
constexpr uint8_t kKindI = 0xFD;
constexpr uint8_t kKindB = 0xFE;
constexpr uint8_t kKindAudio = 0xF0;
constexpr uint8_t kTagVideoCodec = 0x81;
constexpr uint8_t kTagAudioFormat = 0x83;

// VXAV video codec codes.
AVCodecID codecOf(int code)
{
    // Codes outside the list give AV_CODEC_ID_NONE, for which no decoder is found, so openDecoder
    // fails and the frames are skipped.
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
    // The code is an index: 4 gives 16000, 8 gives 44100. Codes below zero or past the table give
    // 0 as well, which openAudioDecoder refuses.
    return code >= 0 && code < static_cast<int>(sizeof rates / sizeof rates[0]) ? rates[code] : 0;
}

// What a decrypted payload of this codec begins with when the key fits.
bool startsValid(AVCodecID codec, const uint8_t* data, size_t length)
{
    // Decrypting with a wrong key reports no error, so the opening bytes are the test: the JPEG
    // start marker, or a start code of 00 00 01 or 00 00 00 01 for the other codecs.
    if (codec == AV_CODEC_ID_MJPEG) {
        return length >= 2 && data[0] == 0xFF && data[1] == 0xD8;
    }
    if (length >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) {
        return true;
    }
    return length >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1;
}

// Decrypts in place with AES-128, which reads 16 bytes of key, so callers check the key's size
// first. Padding is off and the cipher puts out whole blocks only, so the length must be a
// multiple of 16: for 40 bytes just 32 are written and the last test fails.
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

} // namespace

// Yields one frame a call, and feeds the splitter only when it has no whole frame left. False
// means the block is used up; the start of an unfinished frame stays in the splitter and is
// completed by the next block. A block of 150000 bytes goes in as 65536, 65536 and 18928.
bool DecodeState::nextFrame()
{
    for (;;) {
        if (FrameSplit_NextFrame(splitter.get(), &frame) == 0) {
            return true;
        }
        // A bad frame does not end the block: the splitter is asked again for what follows it.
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
            // pendingFed has not moved, so the refused chunk is offered again to the new splitter.
            continue;
        }
        pendingFed += chunk;
    }
}

int64_t DecodeState::unwrap(uint16_t value)
{
    if (!haveStamp) {
        haveStamp = true;
        stamp = value;
    } else {
        // The 16-bit difference is read as signed, which carries the time across the wrap and lets
        // it step back. From 65530 to 4 it adds 10; from 100 to 90 it takes off 10. Steps beyond
        // 32767 ms forward would be read as backward.
        stamp += static_cast<int16_t>(static_cast<uint16_t>(value - lastStamp));
    }
    lastStamp = value;
    return stamp;
}

bool DecodeState::openDecoder(int code)
{
    decoder.reset();
    // Noted even if opening fails. The decoder is then null, which makes decodeFrame try again at
    // the next key frame that names a codec.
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

bool DecodeState::openAudioDecoder(uint32_t format)
{
    audioDecoder.reset();
    audioFormat = format;
    // The format packs channels, codec and rate from the high byte down: 0x020704 is two channels,
    // A-law, 16000 Hz. A channel count of zero is taken as one.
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
    // Raw PCM and G.711 data do not state their rate or channels, so both are set before the
    // decoder is opened.
    audioDecoder->sample_rate = rate;
    av_channel_layout_default(&audioDecoder->ch_layout, channels);
    audioDecoder->thread_count = 1;
    if (avcodec_open2(audioDecoder.get(), codec, nullptr) < 0) {
        audioDecoder.reset();
        return false;
    }
    return true;
}

void CPlayPort::serveRequests(std::unique_lock<std::mutex>& lock, DecodeState& state, uint64_t generation)
{
    if (m_resetRequests != 0) {
        // Taken and cleared under the lock, so a request made while the lock is released further
        // down is kept for the next pass.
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
            // A flushed decoder has no reference pictures left, so frames are skipped until a key
            // frame.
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
        // The 64-bit time and its low 16 bits are set together so that unwrap continues from them.
        // After a seek to 70000 ms lastStamp is 4464, and a frame stamped 4504 becomes 70040.
        // Forgetting the sequence keeps the jump in numbering from passing for a lost frame.
        state.haveStamp = true;
        state.lastStamp = static_cast<uint16_t>(m_restampMs);
        state.stamp = m_restampMs;
        state.haveSequence = false;
    }
    if (m_cleanRequest) {
        m_cleanRequest = false;
        uint8_t colour[4];
        // Colour and window are copied while locked, since API threads may change them during the
        // painting.
        std::memcpy(colour, m_cleanColour, sizeof colour);
        PLAY_HWND window = m_window;
        lock.unlock();
        paintColour(window, colour);
        lock.lock();
    }
    // Asked again because painting released the lock and the port may have been stopped meanwhile.
    if (m_refreshRequest && alive(generation)) {
        m_refreshRequest = false;
        // The clone holds its own reference to the picture, so it stays valid if m_lastFrame is
        // freed while the lock is released.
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

// Each pass serves requests, then decodes one frame or takes one block, so a stop, a pause or a
// reset takes effect between frames. The mutex is held except around decoding, callbacks and
// painting, and alive() is tested again whenever it may have been released.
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
            // Requests are served above this point, so a refresh or clean screen works while
            // paused. A wake without cause is harmless: the loop simply looks at everything again.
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
                // Set before the lock is released so that the end is reported once. This point is
                // reached only when the queue is empty and the splitter has no whole frame left.
                m_fileFinished = true;
                lock.unlock();
                finishFile(state, generation);
                lock.lock();
                continue;
            }
            // The queue was checked under the same lock the wait releases, so a block added in
            // between cannot be missed.
            m_wake.wait(lock);
            continue;
        }
        Block block = std::move(m_input.front());
        m_input.pop_front();
        m_inputBytes -= block.bytes.size();
        // Room for the file reader.
        m_wake.notify_all();
        // The bytes pass from one count to the other under one lock, so the sum input() checks
        // against the buffer size does not dip while the block is unsplit.
        m_pendingBytes = block.bytes.size();
        lock.unlock();
        // Handed on as it came, before anything of it is decoded.
        m_streamData.call(m_number, block.bytes.data(), static_cast<long>(block.bytes.size()), 0L, 0L);
        state.pending = std::move(block.bytes);
        state.pendingFed = 0;
        // The age of frames is measured from here; a frame spread over several blocks counts from
        // the last of them.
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
        // The shared pointer keeps the output alive for this frame even if the sound is turned off
        // meanwhile.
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
    // Bytes 1 to 3 of the record make up the format openAudioDecoder takes apart.
    const uint32_t format = static_cast<uint32_t>(record[1]) << 16 | static_cast<uint32_t>(record[2]) << 8 | record[3];
    if (state.sound == nullptr) {
        state.sound.reset(av_frame_alloc());
    }
    if (format != state.audioFormat || state.audioDecoder == nullptr) {
        // A format that failed to open is not tried again for every audio frame; only a different
        // one leads to a new attempt.
        if (format == state.audioFormat && state.audioDecoder == nullptr && state.audioFailed) {
            return;
        }
        state.audioFailed = !state.openAudioDecoder(format);
    }
    if (state.audioDecoder == nullptr || state.sound == nullptr || frame.payloadLength == 0) {
        return;
    }
    AVPacket* packet = state.packet.get();
    // Audio and video share this one packet, so the data of whichever came before is let go first.
    av_packet_unref(packet);
    if (av_new_packet(packet, static_cast<int>(frame.payloadLength)) < 0) {
        return;
    }
    // The copy gives the decoder the padding it expects after the data and lets the decryption
    // write in place without changing the splitter's frame.
    std::memcpy(packet->data, frame.payload, frame.payloadLength);
    // Unencrypted audio passes straight through. Without a fitting key the frame is dropped
    // silently; unlike for video, the sign-check callback is not called.
    if (frame.encryptKind == FRAMESPLIT_ENCRYPT_AES && frame.encryptLength > 0 &&
        (decryptKey.size() != PLAY_KEY_LENGTH || !decryptRegion(decryptKey, packet->data, frame.encryptLength))) {
        return;
    }
    if (avcodec_send_packet(state.audioDecoder.get(), packet) < 0) {
        return;
    }
    // One packet may give several frames or none, so the decoder is emptied until it reports that
    // it has no more.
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
    // Sequence and time are brought up to date before any return below, so frames skipped on
    // purpose do not look lost later and a long skip does not break the unwrapping of the time.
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
    // A live stream that has fallen behind catches up by skipping to the next key frame. With a
    // limit of 2000 ms, a P frame from a block that arrived 2300 ms ago is dropped and those after
    // it too. Key frames are decoded however late, and playback mode skips nothing for its age.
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
            // Only key frames can change the codec. One without the record keeps the decoder in
            // use, and until a first record opens one, video frames are dropped.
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
        // The key's size is tested first because the cipher reads it without a length. The
        // callback reports the failure, and waitKey then skips the dependent frames, so it is not
        // called for each of them.
        if (decryptKey.size() != PLAY_KEY_LENGTH || !decryptRegion(decryptKey, packet->data, frame.encryptLength) ||
            !startsValid(state.decoder->codec_id, packet->data, frame.payloadLength)) {
            state.waitKey = true;
            m_signCheck.call(m_number, 0L, 0L);
            return;
        }
    }
    // Only a key frame gets this far with waitKey set. The flush drops pictures from before the
    // gap so that they do not mix with what follows.
    if (state.waitKey) {
        avcodec_flush_buffers(state.decoder.get());
        state.waitKey = false;
    }
    // The packet carries its running number in pos, and the same number modulo kMetaRing names its
    // entry here. That ties a picture to its own data even when the decoder puts pictures out in
    // another order than packets went in.
    FrameMeta& meta = state.meta[state.metaCount % kMetaRing];
    meta.sequence = frame.sequence;
    meta.dateTime = frame.dateTime;
    meta.key = key;
    meta.seeks = state.seeks;
    packet->pts = stamp;
    // A frame carries a single time, used as its display time, so no decoding time is claimed.
    packet->dts = AV_NOPTS_VALUE;
    packet->pos = state.metaCount++;
    if (key) {
        packet->flags |= AV_PKT_FLAG_KEY;
    }
    if (avcodec_send_packet(state.decoder.get(), packet) < 0) {
        state.waitKey = true;
        // A payload can begin like a valid one and still be undecodable, so for encrypted frames a
        // refusal by the decoder also counts as a failed check.
        if (encrypted) {
            m_signCheck.call(m_number, 0L, 0L);
        }
        return;
    }
    for (;;) {
        AVFrame* picture = state.picture.get();
        const int received = avcodec_receive_frame(state.decoder.get(), picture);
        if (received < 0) {
            // EAGAIN just means the decoder wants the next packet, the normal way out of this
            // loop. Other errors leave its references in doubt, so decoding resumes at a key
            // frame.
            if (received != AVERROR(EAGAIN) && received != AVERROR_EOF) {
                state.waitKey = true;
            }
            return;
        }
        const bool shown = present(state, picture, generation);
        av_frame_unref(picture);
        // The port was stopped while the picture was being presented, so further pictures from the
        // decoder are not fetched.
        if (!shown) {
            return;
        }
    }
}

} // namespace VxPlay
} // namespace Orvik

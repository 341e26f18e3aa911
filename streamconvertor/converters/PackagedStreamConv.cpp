/*
 * Turns parsed frames into a package writer's input records and passes the writer's bytes to a
 * caller's function or a target file. convert picks mapVideo, mapAudio or mapOther by frame type,
 * and a false from them drops the frame without an error. Where placesSoundFromFirstPicture holds,
 * stamps run through m_clock, and alignFirstSound cuts or pads the first sound after the first
 * picture. The constructor makes the writer, open starts it before frames are fed, and finish
 * stops it, where stopsAtFinish says so, before closing the file.
 */
#include "streamconvertor/converters/PackagedStreamConv.h"

#include <cstdlib>
#include <new>

#include "base/Infra3/StreamLogPrinter.h"
#include "streamconvertor/converters/SoundLead.h"

namespace Orvik {
namespace StreamConvertor {

using StreamPackage::SG_FRAME_INFO;
using StreamPackage::SG_OUTPUT_INFO;
using StreamParser::SP_FRAME_INFO;

namespace {

#define PKGCONV_LOG(level, ...)                                                                                        \
    CStreamLogPrinter::instance()->print(__FILE__, __LINE__, "StreamConvertor", level, __VA_ARGS__)

void* allocate(uint32_t size) { return malloc(size); }
void release(void* buffer, uint32_t) { free(buffer); }

// Bytes of one sample of every channel, for the sound that can be cut and
// padded by samples; 0 for the rest.
uint32_t sampleBytes(const SG_FRAME_INFO& sound)
{
    // A channel count of 0 is taken as one. 16-bit stereo gives 16 / 8 * 2 = 4 bytes, G.711 one
    // byte per channel; a result of 0 makes alignFirstSound hand the sound on whole.
    const uint32_t channels = sound.channels > 0 ? sound.channels : 1;
    switch (sound.encodeType) {
    case StreamParser::SP_AUDIO_PCM8:
    case StreamParser::SP_AUDIO_PCM16:
        return sound.bitsPerSample / 8 * channels;
    case StreamParser::SP_AUDIO_G711A:
    case StreamParser::SP_AUDIO_G711U:
        return channels;
    default:
        return 0;
    }
}

// G.711 silence is not a zero byte: 0xD5 is the A-law code for it and 0xFF the mu-law one. Signed
// 16-bit PCM does use 0.
uint8_t silenceOf(const SG_FRAME_INFO& sound)
{
    if (sound.encodeType == StreamParser::SP_AUDIO_G711A) {
        return 0xD5;
    }
    if (sound.encodeType == StreamParser::SP_AUDIO_G711U) {
        return 0xFF;
    }
    // 8-bit PCM is unsigned.
    return sound.bitsPerSample == 8 ? 0x80 : 0;
}

// The writers begin a file with a key frame; AVI with any MJPEG frame, ASF
// with a JPEG frame too.
bool startsFile(const SG_FRAME_INFO& picture)
{
    return picture.subType == 0 || picture.subType == StreamParser::SP_VIDEO_JPEG
        || picture.encodeType == StreamParser::SP_VIDEO_MJPEG;
}

} // namespace

void mapCommonVideo(const SP_FRAME_INFO& frame, SG_FRAME_INFO& out)
{
    const int32_t sub = frame.frame_sub_type;
    out.frameType = 1;
    // Key frame subtypes 0, 18 and 20 become 0, and 1 and 19 become 1; others pass as they are.
    // startsFile relies on this, as it looks for 0 alone.
    out.subType = sub == 0 || sub == 18 || sub == 20 ? 0 : sub == 1 || sub == 19 ? 1 : sub;
    out.encodeType = frame.encode_type;
    out.width = static_cast<uint32_t>(frame.width);
    out.height = static_cast<uint32_t>(frame.height);
    out.frameRate = static_cast<uint32_t>(frame.frame_rate);
    out.deinterlace = static_cast<uint32_t>(frame.deinterlace);
}

CPackagedStreamConv::CPackagedStreamConv(int convType, int32_t packageType, bool ownAllocation)
    : m_convType(convType)
    , m_packageType(packageType)
{
    StreamPackage::SG_CREATE_PARAM param {};
    param.size = sizeof(param);
    param.user = this;
    // Otherwise both hooks stay null from the zeroed parameters.
    if (ownAllocation) {
        param.alloc = allocate;
        param.release = release;
    }
    param.output = onOutput;
    // A failed creation leaves m_writer null, which open and convert answer with -1.
    m_writer = StreamPackage::SG_CreatePackage(m_packageType, &param);
}

CPackagedStreamConv::~CPackagedStreamConv()
{
    if (m_writer != nullptr) {
        StreamPackage::SG_DestroyPackage(m_writer);
    }
}

// A null function changes nothing: an earlier one stays, with its user pointer and sequential
// flag.
void CPackagedStreamConv::setCallback(StreamConvOutputFunc function, void* user, bool sequential)
{
    if (function != nullptr) {
        m_output = function;
        m_outputUser = user;
        m_sequential = sequential;
    }
}

int CPackagedStreamConv::open(const char* path)
{
    if (m_writer == nullptr) {
        return -1;
    }
    // A null path opens no file; output then goes to the function of setCallback, or nowhere when
    // none is set. The target comes before SG_Start so that the writer's first bytes find it open.
    if (path != nullptr && !m_file.open(path)) {
        PKGCONV_LOG(CStreamLogPrinter::levelError, "cannot create the target file\n");
        return -1;
    }
    StreamPackage::SG_Start(m_writer, nullptr);
    return 0;
}

void CPackagedStreamConv::finish()
{
    // m_finished keeps a second call from stopping the writer again. The stop precedes the close
    // because what the writer puts out while stopping still belongs in the file.
    if (m_writer != nullptr && !m_finished && stopsAtFinish()) {
        StreamPackage::SG_Stop(m_writer, 0);
    }
    m_finished = true;
    m_file.close();
}

int64_t CPackagedStreamConv::offsetOf(const SG_OUTPUT_INFO& info) const { return static_cast<int64_t>(info.offset); }

void CPackagedStreamConv::onOutput(SG_OUTPUT_INFO* info, void* user)
{
    CPackagedStreamConv* conv = static_cast<CPackagedStreamConv*>(user);
    const int64_t offset = conv->offsetOf(*info);
    if (conv->m_output != nullptr) {
        conv->m_output(info->data, info->length, offset, info->kind, conv->m_outputUser);
    } else if (conv->m_file.isOpen()) {
        conv->m_file.write(info->data, info->length, offset, info->kind);
    }
}

bool CPackagedStreamConv::mapVideo(const SP_FRAME_INFO& frame, SG_FRAME_INFO& out)
{
    mapCommonVideo(frame, out);
    return true;
}

bool CPackagedStreamConv::mapAudio(const SP_FRAME_INFO& frame, SG_FRAME_INFO& out)
{
    out.frameType = 2;
    out.encodeType = frame.encode_type;
    out.sampleRate = static_cast<uint32_t>(frame.sample_rate);
    out.bitsPerSample = static_cast<uint32_t>(frame.bits_per_sample);
    out.channels = static_cast<uint32_t>(frame.channels);
    return true;
}

bool CPackagedStreamConv::mapOther(const SP_FRAME_INFO&, SG_FRAME_INFO&) { return false; }

int CPackagedStreamConv::resultOf(int32_t) const { return 0; }

bool CPackagedStreamConv::toPcm(const SP_FRAME_INFO& frame, int32_t rate, SG_FRAME_INFO& out)
{
    // Made once; a failed creation is not tried again.
    if (!m_pcm && !m_pcmFailed) {
        m_pcm.reset(new (std::nothrow) CPcmTranscoder());
        if (!m_pcm || m_pcm->create() < 0) {
            m_pcm.reset();
            m_pcmFailed = true;
            return false;
        }
        m_audio.resize(CPcmTranscoder::pcmBufferSize);
    }
    // Set for every frame: a source may change its rate at any frame.
    if (!m_pcm || m_pcm->setParam(frame.sample_rate, rate, frame.bits_per_sample, 1) < 0) {
        return false;
    }
    int32_t length = 0;
    // A conversion that gives no bytes counts as nothing to hand on, so no empty record reaches
    // the writer.
    if (m_pcm->convert(frame, m_audio.data(), static_cast<int32_t>(m_audio.size()), &length) != 0 || length <= 0) {
        return false;
    }
    // What comes out is 16-bit whatever went in: the record says so.
    out.frameType = 2;
    out.encodeType = StreamParser::SP_AUDIO_PCM16;
    out.sampleRate = static_cast<uint32_t>(rate);
    out.bitsPerSample = 16;
    out.channels = 1;
    // Points into m_audio, which the next call overwrites, so the record has to be used before
    // then.
    out.body = m_audio.data();
    out.bodyLength = static_cast<uint32_t>(length);
    return true;
}

int CPackagedStreamConv::convert(uint8_t*, uint32_t*, const SP_FRAME_INFO* frame)
{
    if (frame == nullptr || m_writer == nullptr) {
        return -1;
    }
    SG_FRAME_INFO out {};
    out.size = sizeof(out);
    out.body = frame->body;
    out.bodyLength = static_cast<uint32_t>(frame->body_length);
    const bool timed = placesSoundFromFirstPicture();
    // Read for each frame, even one dropped further on, so that the steps between stamps stay
    // within the clock's 32 s reach. After 65530, a stamp of 4 becomes 65540.
    const uint32_t now = timed ? m_clock.unwrap(frame->timestamp) : 0;
    const bool handed = frame->frame_type == StreamParser::SP_FRAME_VIDEO ? mapVideo(*frame, out)
        : frame->frame_type == StreamParser::SP_FRAME_AUDIO              ? mapAudio(*frame, out)
                                                                         : mapOther(*frame, out);
    if (!handed) {
        return 0;
    }
    if (timed) {
        out.timestamp = now;
        // Sound ahead of the first picture passes unaligned; after it, frames are checked until
        // one counts as begun.
        if (out.frameType == 2 && m_pictureSeen && !m_soundBegun && !alignFirstSound(frame->timestamp, out)) {
            return 0;
        }
    }
    const int32_t result = StreamPackage::SG_InputFrame(m_writer, &out);
    if (timed && out.frameType == 1 && !m_pictureSeen && startsFile(out)) {
        m_pictureSeen = true;
        // The stamp is kept as the source gave it, not unwrapped, because alignFirstSound compares
        // it with another raw stamp.
        m_pictureStamp = frame->timestamp;
    }
    return resultOf(result);
}

// Returns false when the frame must be dropped. Otherwise out is ready to hand on, possibly
// shortened, and any silence has already gone in.
bool CPackagedStreamConv::alignFirstSound(int32_t stamp, SG_FRAME_INFO& out)
{
    // Handed on whole, sound sent once complete began a frame before the picture: 38-42 ms late (AVI, ASF, FLV).
    const int32_t lead = soundLead(stamp, m_pictureStamp);
    const uint32_t bytesPerSample = sampleBytes(out);
    if (lead == 0 || !leadTaken(lead) || bytesPerSample == 0 || out.sampleRate == 0) {
        m_soundBegun = true;
        return true;
    }
    // Dividing down to whole samples before multiplying keeps the cut on a sample boundary: 40 ms
    // at 11025 Hz are 441 samples, 882 bytes in 16-bit mono.
    const uint64_t bytes = static_cast<uint64_t>(lead < 0 ? -lead : lead) * out.sampleRate / 1000 * bytesPerSample;
    if (lead > 0 && bytes > CPcmTranscoder::pcmBufferSize) {
        // No rate of a camera's sound needs that much for a second: its
        // sound goes with the picture.
        m_soundBegun = true;
        return true;
    }
    if (lead < 0) {
        // The whole frame lies before the picture. m_soundBegun stays false, so the next sound
        // frame is aligned in its turn.
        if (bytes >= out.bodyLength) {
            return false;
        }
        out.body += bytes;
        out.bodyLength -= static_cast<uint32_t>(bytes);
        // The stamp moves with the cut: sound at 960 ms with a picture at 1000 loses 40 ms and is
        // stamped 1000.
        out.timestamp += static_cast<uint32_t>(-lead);
    } else {
        m_silence.assign(static_cast<size_t>(bytes), silenceOf(out));
        // A copy of the sound's record gives the silence the same format. It goes in first,
        // stamped at the picture's time: for a picture at 1000 ms and sound at 1040, 40 ms of
        // silence stamped 1000.
        SG_FRAME_INFO silence = out;
        silence.body = m_silence.data();
        silence.bodyLength = static_cast<uint32_t>(bytes);
        silence.timestamp = out.timestamp - static_cast<uint32_t>(lead);
        StreamPackage::SG_InputFrame(m_writer, &silence);
    }
    m_soundBegun = true;
    return true;
}

} // namespace StreamConvertor
} // namespace Orvik

#include "streamconvertor/converters/PackagedStreamConv.h"

#include <cstdlib>
#include <ctime>
#include <new>

#include "base/Infra3/StreamLogPrinter.h"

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

bool isVav(int type) { return type == 11 || type == 12; }
bool isFlv(int type) { return type == 6 || type == 9; }
bool isVxps(int type) { return type == 21 || type == 22; }
bool isAsf(int type) { return type == 7 || type == 8; }

// The frame's date as seconds since 1970 in local time; 0 without a date.
uint32_t absoluteTimeOf(const SP_FRAME_INFO& frame)
{
    if (frame.year < 2000 || (frame.year == 2000 && frame.month == 0 && frame.day == 0 && frame.hour == 0)) {
        return 0;
    }
    struct tm local {};
    local.tm_year = frame.year - 1900;
    local.tm_mon = frame.month - 1;
    local.tm_mday = frame.day;
    local.tm_hour = frame.hour;
    local.tm_min = frame.minute;
    local.tm_sec = frame.second;
    local.tm_isdst = -1;
    time_t seconds = mktime(&local);
    return seconds > 0 ? static_cast<uint32_t>(seconds) : 0;
}

} // namespace

int CPackagedStreamConv::packageTypeOf(int convType)
{
    switch (convType) {
    case 2:
        return StreamPackage::SG_PACKAGE_RTP;
    case 6:
        return StreamPackage::SG_PACKAGE_FLV;
    case 9:
        return StreamPackage::SG_PACKAGE_FLV2;
    case 11:
    case 12:
        return StreamPackage::SG_PACKAGE_VAV;
    case 21:
    case 22:
        return StreamPackage::SG_PACKAGE_VXPS;
    case 7:
        return StreamPackage::SG_PACKAGE_ASF;
    case 8:
        return StreamPackage::SG_PACKAGE_ASF2;
    case 13:
    case 14:
        return StreamPackage::SG_PACKAGE_AVI;
    case 20:
        return StreamPackage::SG_PACKAGE_WAV;
    default:
        return -1;
    }
}

CPackagedStreamConv::CPackagedStreamConv(int convType) : m_convType(convType), m_packageType(packageTypeOf(convType))
{
    StreamPackage::SG_CREATE_PARAM param {};
    param.size = sizeof(param);
    param.user = this;
    // The RTP, AVI and WAV writers take the packager's default allocation.
    if (convType != 2 && convType != 13 && convType != 14 && convType != 20) {
        param.alloc = allocate;
        param.release = release;
    }
    param.output = onOutput;
    if (m_packageType >= 0) {
        m_writer = StreamPackage::SG_CreatePackage(m_packageType, &param);
    }
}

CPackagedStreamConv::~CPackagedStreamConv()
{
    if (m_writer != nullptr) {
        StreamPackage::SG_DestroyPackage(m_writer);
    }
}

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
    if (path != nullptr && !m_file.open(path)) {
        PKGCONV_LOG(CStreamLogPrinter::levelError, "cannot create the target file\n");
        return -1;
    }
    // The RTP writer is not started: its start wants a record it ignores.
    if (m_packageType == StreamPackage::SG_PACKAGE_AVI && m_sequential) {
        // The AVI writer's headers are rewritten at the end, which a stream
        // cannot take: it writes them once.
        StreamPackage::SG_START_PARAM start {};
        start.size = sizeof(start);
        start.sequentialOutput = 1;
        StreamPackage::SG_Start(m_writer, &start);
    } else if (m_convType != 2) {
        StreamPackage::SG_Start(m_writer, nullptr);
    }
    return 0;
}

void CPackagedStreamConv::finish()
{
    if (m_writer != nullptr && !m_finished && m_convType != 2 && m_convType != 9 && m_convType != 22) {
        StreamPackage::SG_Stop(m_writer, 0);
    }
    m_finished = true;
    m_file.close();
}

void CPackagedStreamConv::onOutput(SG_OUTPUT_INFO* info, void* user)
{
    CPackagedStreamConv* conv = static_cast<CPackagedStreamConv*>(user);
    // The VXAV converter hands on the 32-bit offset, as its callers read it.
    int64_t offset = isVav(conv->m_convType) ? int64_t(info->offset32) : int64_t(info->offset);
    if (conv->m_output != nullptr) {
        conv->m_output(info->data, info->length, offset, info->kind, conv->m_outputUser);
    } else if (conv->m_file.isOpen()) {
        conv->m_file.write(info->data, info->length, offset, info->kind);
    }
}

void CPackagedStreamConv::convertAudio(const SP_FRAME_INFO& frame, SG_FRAME_INFO& out)
{
    out.frameType = 0;
    // FLV: PCM at the container's rates; ASF: 16 kHz; WAV: 8 kHz; all mono.
    if (isFlv(m_convType) || isAsf(m_convType) || m_convType == 20) {
        int32_t rate = isAsf(m_convType) ? 16000
            : m_convType == 20           ? 8000
            : frame.sample_rate <= 5500  ? 5500
            : frame.sample_rate <= 11000 ? 11000
            : frame.sample_rate <= 22000 ? 22000
                                         : 44000;
        // Made once; a failed creation is not tried again.
        if (!m_pcm && !m_pcmFailed) {
            m_pcm.reset(new (std::nothrow) CPcmTranscoder());
            if (!m_pcm || m_pcm->create() < 0) {
                m_pcm.reset();
                m_pcmFailed = true;
                return;
            }
            m_audio.resize(CPcmTranscoder::pcmBufferSize);
        }
        // Set for every frame: a source may change its rate at any frame.
        if (!m_pcm || m_pcm->setParam(frame.sample_rate, rate, frame.bits_per_sample, 1) < 0) {
            return;
        }
        int32_t length = 0;
        if (m_pcm->convert(frame, m_audio.data(), int32_t(m_audio.size()), &length) != 0 || length <= 0) {
            return;
        }
        // What comes out is 16-bit whatever went in: the record says so.
        out.frameType = 2;
        out.encodeType = StreamParser::SP_AUDIO_PCM16;
        out.sampleRate = uint32_t(rate);
        out.bitsPerSample = 16;
        out.channels = 1;
        out.body = m_audio.data();
        out.bodyLength = uint32_t(length);
        return;
    }
    // Private program stream: MPEG audio at 16 kHz; MPEG audio as it is.
    // Its writer times the sound by the frames' milliseconds, which the
    // mapping leaves out: without them every sound frame had one time.
    const uint32_t now = m_clock.unwrap(frame.timestamp);
    if (frame.encode_type == StreamParser::SP_AUDIO_MPA) {
        out.frameType = 2;
        out.encodeType = StreamParser::SP_AUDIO_MPA;
        out.sampleRate = uint32_t(frame.sample_rate);
        out.bitsPerSample = uint32_t(frame.bits_per_sample);
        out.channels = uint32_t(frame.channels);
        out.timestamp = now;
        return;
    }
    if (m_mpegFailed) {
        return;
    }
    if (!m_mpeg) {
        m_mpeg.reset(new (std::nothrow) CAudioToMpeg2());
        if (!m_mpeg || m_mpeg->init() < 0
            || m_mpeg->setParam(frame.encode_type, frame.sample_rate, frame.bits_per_sample, frame.channels, 16000)
                < 0) {
            m_mpeg.reset();
            m_mpegFailed = true;
            return;
        }
    }
    uint8_t* encoded = nullptr;
    int32_t length = 0;
    // What comes out begins with the samples still waiting before this
    // frame, and plays the filters' delay later than they were taken.
    const int32_t waiting = m_mpeg->pendingSamples() + CAudioToMpeg2::codecDelay;
    if (m_mpeg->encode(frame.body, frame.body_length, &encoded, &length) < 0 || length <= 0) {
        return;
    }
    out.frameType = 2;
    out.encodeType = StreamParser::SP_AUDIO_MPA;
    out.timestamp = now - static_cast<uint32_t>(waiting * 1000 / 16000);
    out.sampleRate = 16000;
    out.bitsPerSample = uint32_t(frame.bits_per_sample);
    out.channels = uint32_t(frame.channels);
    out.body = encoded;
    out.bodyLength = uint32_t(length);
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
    if (frame->frame_type == StreamParser::SP_FRAME_VIDEO) {
        // The WAV conversion keeps the sound only.
        if (m_convType == 20) {
            return 0;
        }
        int32_t sub = frame->frame_sub_type;
        out.frameType = 1;
        out.subType = sub == 0 || sub == 18 || sub == 20 ? 0 : sub == 1 || sub == 19 ? 1 : sub;
        out.encodeType = frame->encode_type;
        out.width = static_cast<uint32_t>(frame->width);
        out.height = static_cast<uint32_t>(frame->height);
        out.frameRate = static_cast<uint32_t>(frame->frame_rate);
        out.deinterlace = static_cast<uint32_t>(frame->deinterlace);
        if (isVav(m_convType) || m_convType == 2) {
            out.timestamp = static_cast<uint32_t>(frame->timestamp);
        } else if (isVxps(m_convType)) {
            out.timestamp = m_clock.unwrap(frame->timestamp);
        }
        if (isVav(m_convType)) {
            out.absoluteTime = absoluteTimeOf(*frame);
            out.tag92First = frame->ext92_first;
            out.tag92Second = frame->ext92_second;
        }
    } else if (frame->frame_type == StreamParser::SP_FRAME_AUDIO) {
        out.frameType = 2;
        out.encodeType = frame->encode_type;
        out.sampleRate = static_cast<uint32_t>(frame->sample_rate);
        out.bitsPerSample = static_cast<uint32_t>(frame->bits_per_sample);
        out.channels = static_cast<uint32_t>(frame->channels);
        if (isVav(m_convType)) {
            out.audioBitRate = static_cast<uint32_t>(frame->audio_bit_rate);
        }
        if (m_convType == 2) {
            out.timestamp = static_cast<uint32_t>(frame->timestamp);
        }
        if (isFlv(m_convType) || isVxps(m_convType) || isAsf(m_convType) || m_convType == 20) {
            convertAudio(*frame, out);
            if (out.frameType == 0) {
                return 0;
            }
        }
    } else if (m_convType != 2) {
        return 0;
    }
    // The RTP converter hands every frame on (frame type 0 for the others,
    // which its writer refuses) and answers the writer's result.
    int32_t result = StreamPackage::SG_InputFrame(m_writer, &out);
    return m_convType == 2 ? result : 0;
}

} // namespace StreamConvertor
} // namespace Orvik

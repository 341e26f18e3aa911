/*
 * Feeds parsed video and sound frames to a package writer and carries the bytes it puts out to a
 * target file or a caller's function. convert holds frames back while no video rate can be told;
 * convertFrame then sends pictures through convertVideo and sound through convertSound, which
 * re-encodes what is not AAC. Sound is placed against m_fileVideoTime, the time of the current
 * file's first key frame. A format change or a full file leads to split, which ends encoder and
 * writer and opens a numbered successor. open has to come before the frames and finish after them.
 */
#include "streamconvertor/converters/MP4StreamConv.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/Infra3/StreamLogPrinter.h"
#include "streamconvertor/StreamConvError.h"
#include "streamconvertor/converters/SoundLead.h"

namespace Orvik {
namespace StreamConvertor {

using StreamPackage::SG_CREATE_PARAM;
using StreamPackage::SG_FRAME_INFO;
using StreamPackage::SG_OUTPUT_INFO;
using StreamPackage::SG_START_PARAM;
using StreamParser::SP_FRAME_INFO;

namespace {

#define MP4CONV_LOG(level, ...)                                                                                        \
    CStreamLogPrinter::instance()->print(__FILE__, __LINE__, "StreamConvertor", level, __VA_ARGS__)

// Taken by frameRateOf when neither the frame nor the distance between two video timestamps gives
// a rate.
const uint32_t defaultFrameRate = 25;
// Frames kept at most while the rate of a first key frame is not known.
const size_t maxHeldFrames = 256;

// Subtypes 0, 18 and 20 all count as key frames; convertVideo folds them into 0 for the writer.
bool isKeyFrame(int32_t subType) { return subType == 0 || subType == 18 || subType == 20; }

// Paired with release below: open gives both to the writer, so what malloc handed out goes back
// through free.
void* allocate(uint32_t size) { return malloc(size); }

void release(void* buffer, uint32_t) { free(buffer); }

} // namespace

CMP4StreamConv::CMP4StreamConv(int packageType)
    : m_packageType(packageType)
{
}

CMP4StreamConv::~CMP4StreamConv()
{
    m_file.close();
    if (m_writer != nullptr) {
        StreamPackage::SG_DestroyPackage(m_writer);
    }
}

// Serves the first target and, through split, each later one. Returns -1 when the writer cannot be
// made, the file cannot be created or the writer refuses to start; m_fileCount rises only on
// success. After the last two failures m_writer stays set until the next open, finish or the
// destructor destroys it.
int CMP4StreamConv::open(const char* path, int preHeaderLength)
{
    if (m_writer != nullptr) {
        StreamPackage::SG_DestroyPackage(m_writer);
    }
    SG_CREATE_PARAM param {};
    param.size = sizeof(param);
    // The writer hands this pointer back to onOutput, which casts it to the converter, so the
    // object must stay at its address as long as the writer lives.
    param.user = this;
    param.alloc = allocate;
    param.release = release;
    param.output = onOutput;
    m_writer = StreamPackage::SG_CreatePackage(m_packageType, &param);
    if (m_writer == nullptr) {
        MP4CONV_LOG(CStreamLogPrinter::levelError, "no writer for package type %d\n", m_packageType);
        return -1;
    }
    m_toFile = path != nullptr;
    if (path != nullptr) {
        // Both parts are taken from the first path only, so later names do not pile up numbers:
        // "/rec/cam.mp4" gives "/rec/cam" and ".mp4", and split then builds "/rec/cam_1.mp4" and
        // "/rec/cam_2.mp4".
        if (m_fileCount == 0) {
            // The extension is looked for in the file name only: "/rec/a.b/cam"
            // has none.
            const std::string whole(path);
            const size_t name = whole.rfind('/');
            const size_t dot = whole.rfind('.');
            const bool inName = dot != std::string::npos && (name == std::string::npos || dot > name);
            m_baseName = inName ? whole.substr(0, dot) : whole;
            m_extension = inName ? whole.substr(dot) : std::string();
        }
        if (!m_file.open(path)) {
            MP4CONV_LOG(CStreamLogPrinter::levelError, "cannot create the target file\n");
            return -1;
        }
    }
    SG_START_PARAM start {};
    start.size = sizeof(start);
    start.preHeaderLength = static_cast<uint32_t>(preHeaderLength);
    // Started only after the target is open, so that whatever the writer puts out from here on has
    // somewhere to go.
    if (StreamPackage::SG_Start(m_writer, &start) != 0) {
        MP4CONV_LOG(
            CStreamLogPrinter::levelError, "the writer refused to start (index area %d bytes)\n", preHeaderLength);
        m_file.close();
        return -1;
    }
    // Kept from the first file so that split can give each later one the same index area.
    if (m_fileCount == 0) {
        m_preHeaderLength = preHeaderLength;
    }
    // Until convertVideo meets this file's first key frame, convertAudio encodes nothing.
    m_fileHasVideo = false;
    ++m_fileCount;
    return 0;
}

// A null function leaves an earlier one in place with its user pointer. Once one is set, write
// sends all output there, even when a target file is open.
void CMP4StreamConv::setCallback(StreamConvOutputFunc function, void* user)
{
    if (function != nullptr) {
        m_output = function;
        m_outputUser = user;
    }
}

void CMP4StreamConv::setErrorCallback(StreamConvErrorFunc function, void* user)
{
    if (function != nullptr) {
        m_error = function;
        m_errorUser = user;
    }
}

// Only the pair 1, 0 makes convertVideo compare key frame formats and split on a difference. With
// other values a new file begins only when the writer reports its file limit.
void CMP4StreamConv::setConvertMode(uint32_t low, uint32_t high)
{
    m_modeLow = low;
    m_modeHigh = high;
}

void CMP4StreamConv::finish()
{
    // The order matters: held frames can still yield pictures and sound, the encoder's last
    // samples follow them, and the writer must be running until both are in.
    releaseHeld();
    finishSound();
    stopWriter();
}

void CMP4StreamConv::finishSound()
{
    // The samples the encoder still holds belong to this file.
    int32_t length = 0;
    // The flush needs a writer to take its result and room to put it in; without either, the
    // remaining samples are dropped.
    if (m_aac != nullptr && m_writer != nullptr && reserveAacOutput(static_cast<size_t>(m_aac->flushRoom()))
        && m_aac->flush(m_aacOutput.data(), &length) == 0) {
        inputAac(m_aacOutput.data(), length, m_aacFormat);
    }
    // Ended even when nothing could be flushed, so that convertAudio makes a new encoder and
    // aligns the sound afresh in the next file.
    m_aac.reset();
}

void CMP4StreamConv::stopWriter()
{
    if (m_writer != nullptr) {
        // Stopping makes the writer put out the file's index, so the target may be closed only
        // afterwards. The pointer is cleared so that neither a second call nor the destructor
        // destroys the writer again.
        StreamPackage::SG_Stop(m_writer, 0);
        StreamPackage::SG_DestroyPackage(m_writer);
        m_writer = nullptr;
    }
    m_file.close();
}

int32_t CMP4StreamConv::getOutput(SG_OUTPUT_INFO* output) { return StreamPackage::SG_GetOutput(m_writer, output); }

void CMP4StreamConv::onOutput(SG_OUTPUT_INFO* info, void* user) { static_cast<CMP4StreamConv*>(user)->write(*info); }

// The caller's function takes precedence over the file. A failed file write goes to the log and
// the error function; the writer does not learn of it, as onOutput returns nothing.
void CMP4StreamConv::write(const SG_OUTPUT_INFO& info)
{
    if (m_output != nullptr) {
        m_output(info.data, info.length, static_cast<int64_t>(info.offset), info.kind, m_outputUser);
    } else if (m_file.isOpen() && !m_file.write(info.data, info.length, static_cast<int64_t>(info.offset), info.kind)) {
        MP4CONV_LOG(CStreamLogPrinter::levelError, "writing %u bytes at %llu failed\n", info.length,
            static_cast<unsigned long long>(info.offset));
        reportError(streamConvertErrorWrite);
    }
}

void CMP4StreamConv::reportError(int code)
{
    if (m_error != nullptr) {
        m_error(code, m_errorUser);
    }
}

void CMP4StreamConv::takeAacFormat(const SP_FRAME_INFO& frame, SG_FRAME_INFO& out)
{
    // The ADTS header carries the stream's AudioSpecificConfig: object type,
    // frequency index, channel configuration.
    static const uint32_t rates[]
        = { 96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350 };
    const uint8_t* header = frame.body;
    // The mask leaves out the MPEG version bit and the CRC bit, so a second byte of 0xF0, 0xF1,
    // 0xF8 or 0xF9 passes. A body without this sync pattern, or shorter than 7 bytes, keeps the
    // values already in out.
    if (header == nullptr || frame.body_length < 7 || header[0] != 0xFF || (header[1] & 0xF6) != 0xF0) {
        return;
    }
    // Header bytes 0x50 0x80 give index 4, which is 44100 Hz, and configuration 2, which is
    // stereo. Indexes 13 to 15 lie past the table and leave the declared rate.
    const uint32_t index = (header[2] >> 2) & 0xF;
    const uint32_t configuration = ((header[2] & 0x1) << 2) | (header[3] >> 6);
    if (index < sizeof(rates) / sizeof(rates[0])) {
        out.sampleRate = rates[index];
    }
    // Configurations 1 to 6 name as many channels; 0 (a program config
    // element) and 7 (eight channels) keep what the frame says.
    if (configuration >= 1 && configuration <= 6) {
        out.channels = configuration;
    }
}

// A zero in the stored frame means not known and matches anything, so the first key frame,
// compared with a zeroed m_lastKeyFrame, causes no split. A zero in the new frame is compared like
// any other value.
bool CMP4StreamConv::formatDiffers(const SP_FRAME_INFO& stored, const SP_FRAME_INFO& frame)
{
    return (stored.frame_rate != 0 && stored.frame_rate != frame.frame_rate)
        || (stored.encode_type != 0 && stored.encode_type != frame.encode_type)
        || ((stored.width != 0 || stored.height != 0)
            && (stored.width != frame.width || stored.height != frame.height));
}

void CMP4StreamConv::split()
{
    // Done while the old writer still runs, as the encoder's last samples belong to the file being
    // ended.
    finishSound();
    stopWriter();
    // A conversion without a target file hands every piece of the next
    // container to the caller's function, its offsets again from 0.
    const std::string path = m_baseName + "_" + std::to_string(m_fileCount) + m_extension;
    if (open(m_toFile ? path.c_str() : nullptr, m_preHeaderLength) != 0) {
        MP4CONV_LOG(CStreamLogPrinter::levelError, "the next file of the recording cannot be started\n");
        reportError(streamConvertErrorWrite);
    }
}

void CMP4StreamConv::noteVideoTime(const SP_FRAME_INFO& frame)
{
    const int32_t delta = frame.timestamp - m_lastVideoTime;
    // Steps of 1 to 1000 ms count; repeated, backward or longer ones leave the earlier rate. The
    // result is rounded: 40 ms gives 1020 / 40 = 25, and 33 ms gives 1016 / 33 = 30. At 1000 ms it
    // is 1, so a measured rate is never 0.
    if (m_haveVideoTime && delta > 0 && delta <= 1000) {
        m_timedRate = static_cast<uint32_t>((1000 + delta / 2) / delta);
    }
    m_haveVideoTime = true;
    // Kept even when the step was refused, so the next frame is measured from the new position
    // after a jump.
    m_lastVideoTime = frame.timestamp;
}

uint32_t CMP4StreamConv::frameRateOf(const SP_FRAME_INFO& frame) const
{
    if (frame.frame_rate > 0) {
        return static_cast<uint32_t>(frame.frame_rate);
    }
    return m_timedRate != 0 ? m_timedRate : defaultFrameRate;
}

void CMP4StreamConv::hold(const SP_FRAME_INFO& frame)
{
    HeldFrame held;
    held.info = frame;
    // The bytes are copied because the frame is used after this call has returned to the caller.
    if (frame.body != nullptr && frame.body_length > 0) {
        held.body.assign(frame.body, frame.body + frame.body_length);
    }
    m_held.push_back(std::move(held));
}

void CMP4StreamConv::releaseHeld()
{
    std::vector<HeldFrame> held;
    // Emptied before the frames are converted, so convert finds nothing held afterwards, whatever
    // the conversions return; their results are ignored.
    held.swap(m_held);
    for (HeldFrame& frame : held) {
        // The stored info still has the pointer the caller passed to hold; it is aimed at the
        // copied bytes here.
        frame.info.body = frame.body.empty() ? nullptr : frame.body.data();
        convertFrame(frame.info);
    }
}

// The two output arguments are ignored, as the bytes leave through onOutput. A held frame returns
// 0, before it is known how its conversion will end.
int CMP4StreamConv::convert(uint8_t*, uint32_t*, const SP_FRAME_INFO* frame)
{
    if (frame == nullptr) {
        return -1;
    }
    const bool video = frame->frame_type == StreamParser::SP_FRAME_VIDEO;
    // Comes before the test on held frames, as this very timestamp may give the rate they wait
    // for.
    if (video) {
        noteVideoTime(*frame);
    }
    if (!m_held.empty()) {
        // Holding ends at a video frame once a rate is known, or when 256 frames are kept. The
        // frame that ends it goes out after the held ones, so the order stays: with a key frame at
        // 0 ms, sound at 20 and a picture at 40, the picture gives rate 25 and releases the other
        // two ahead of itself.
        if ((!video || m_timedRate == 0) && m_held.size() < maxHeldFrames) {
            hold(*frame);
            return 0;
        }
        releaseHeld();
    }
    // m_videoStarted is set at the first accepted key frame and stays set across files, so no
    // holding begins after that.
    if (video && !m_videoStarted && frame->frame_rate == 0 && m_timedRate == 0 && isKeyFrame(frame->frame_sub_type)) {
        hold(*frame);
        return 0;
    }
    return convertFrame(*frame);
}

int CMP4StreamConv::convertFrame(const SP_FRAME_INFO& frame)
{
    if (frame.frame_type == StreamParser::SP_FRAME_VIDEO) {
        return convertVideo(frame);
    }
    if (frame.frame_type == StreamParser::SP_FRAME_AUDIO) {
        convertSound(frame);
        // Kept even when convertAudio skipped it for want of a picture, since soundAtFirstPicture
        // may bring it back.
        keepSound(frame);
    }
    return 0;
}

int CMP4StreamConv::convertVideo(const SP_FRAME_INFO& frame)
{
    SG_FRAME_INFO out {};
    out.size = sizeof(out);
    out.body = frame.body;
    out.bodyLength = static_cast<uint32_t>(frame.body_length);
    const bool key = isKeyFrame(frame.frame_sub_type);
    const uint32_t rate = frameRateOf(frame);
    // Compared before m_lastKeyFrame is replaced, and split before the frame goes in, so that the
    // key frame with the new format opens the new file.
    if (key && m_modeLow == 1 && m_modeHigh == 0 && formatDiffers(m_lastKeyFrame, frame)) {
        split();
    }
    bool firstOfFile = false;
    if (key) {
        // Only rate, codec and size are read from this copy later. Its body pointer is still the
        // caller's and must not be followed after this call.
        m_lastKeyFrame = frame;
        // Codecs outside 1 to 4 are reported and refused here, before the file counts as having a
        // picture.
        if (frame.encode_type < 1 || frame.encode_type > 4) {
            MP4CONV_LOG(CStreamLogPrinter::levelWarn, "key frame of codec %d refused\n", frame.encode_type);
            reportError(streamConvertErrorCodec);
            return -1;
        }
        out.subType = 0;
        m_videoStarted = true;
        firstOfFile = !m_fileHasVideo;
        if (firstOfFile) {
            m_fileHasVideo = true;
            m_fileVideoTime = frame.timestamp;
        }
    } else {
        out.subType = frame.frame_sub_type == 1 || frame.frame_sub_type == 19 ? 1 : frame.frame_sub_type;
    }
    out.frameType = 1;
    out.encodeType = frame.encode_type;
    out.width = static_cast<uint32_t>(frame.width);
    out.height = static_cast<uint32_t>(frame.height);
    out.frameRate = rate;
    out.deinterlace = static_cast<uint32_t>(frame.deinterlace);
    // The writer places the sound against the first key frame's time.
    out.timestamp = key ? static_cast<uint32_t>(frame.timestamp) : 0;
    if (StreamPackage::SG_InputFrame(m_writer, &out) == StreamPackage::SG_ERR_FILE_LIMIT) {
        // A 32-bit file is full: the recording goes on in the next one,
        // which the writer lets begin only at a key frame.
        split();
        // split opened a file without a picture, so a key frame is entered again as its first, and
        // its time replaces the old file's as the point the sound is placed against.
        firstOfFile = key;
        if (key) {
            m_fileHasVideo = true;
            m_fileVideoTime = frame.timestamp;
        } else {
            MP4CONV_LOG(CStreamLogPrinter::levelWarn, "the file filled within a key frame's pictures: "
                                                      "they are lost up to the next key frame\n");
        }
        // The same record the full file refused is given to the new writer.
        StreamPackage::SG_InputFrame(m_writer, &out);
    }
    // Has to wait until the key frame is in: the writer drops sound that comes before it.
    if (firstOfFile) {
        soundAtFirstPicture();
    }
    return 0;
}

void CMP4StreamConv::convertSound(const SP_FRAME_INFO& frame)
{
    if (frame.encode_type != StreamParser::SP_AUDIO_AAC) {
        convertAudio(frame);
        return;
    }
    SG_FRAME_INFO out {};
    out.size = sizeof(out);
    out.body = frame.body;
    out.bodyLength = static_cast<uint32_t>(frame.body_length);
    out.frameType = 2;
    out.encodeType = frame.encode_type;
    out.sampleRate = static_cast<uint32_t>(frame.sample_rate);
    out.bitsPerSample = static_cast<uint32_t>(frame.bits_per_sample);
    out.channels = static_cast<uint32_t>(frame.channels);
    // With the key frame at 1000 ms and sound at 1040, the lead is 40 and the stamp 1040. When the
    // clocks are too far apart the lead is 0, and the sound is stamped 1000 like the picture.
    out.timestamp = static_cast<uint32_t>(m_fileVideoTime + soundLead(frame));
    // Runs after the declared values are set, as it replaces only those the ADTS header can tell.
    takeAacFormat(frame, out);
    StreamPackage::SG_InputFrame(m_writer, &out);
}

void CMP4StreamConv::keepSound(const SP_FRAME_INFO& frame)
{
    m_lastSound.info = frame;
    if (frame.body != nullptr && frame.body_length > 0) {
        m_lastSound.body.assign(frame.body, frame.body + frame.body_length);
    } else {
        m_lastSound.body.clear();
    }
    // The info copied above points at the caller's bytes, and assign may have moved the storage,
    // so the pointer is set anew each time.
    m_lastSound.info.body = m_lastSound.body.empty() ? nullptr : m_lastSound.body.data();
    m_haveLastSound = true;
}

void CMP4StreamConv::soundAtFirstPicture()
{
    if (!m_haveLastSound || m_lastSound.info.frame_type != StreamParser::SP_FRAME_AUDIO) {
        return;
    }
    // A frame whose clock is too far from the picture's stays out. One that is used may already be
    // in the previous file; it goes in again here because its sound reaches into the new one.
    if (leadTaken(StreamConvertor::soundLead(m_lastSound.info.timestamp, m_fileVideoTime))) {
        convertSound(m_lastSound.info);
    }
}

// The buffer only grows. Growing may move it, so data() has to be taken after this call, as the
// callers do.
bool CMP4StreamConv::reserveAacOutput(size_t room)
{
    if (m_aacOutput.size() < room) {
        try {
            m_aacOutput.resize(room);
        } catch (const std::bad_alloc&) {
            MP4CONV_LOG(CStreamLogPrinter::levelError, "no memory for %zu bytes of AAC: audio dropped\n", room);
            return false;
        }
    }
    return true;
}

int32_t CMP4StreamConv::soundLead(const SP_FRAME_INFO& frame) const
{
    // The namespace is spelled out because the member of the same name hides the free function
    // here.
    const int32_t lead = StreamConvertor::soundLead(frame.timestamp, m_fileVideoTime);
    return leadTaken(lead) ? lead : 0;
}

void CMP4StreamConv::alignSound(const SP_FRAME_INFO& frame)
{
    const int32_t lead = soundLead(frame);
    if (lead == 0 || frame.sample_rate <= 0) {
        return;
    }
    // The product is formed in 64 bits before the division: 40 ms at 8000 Hz are 320 samples.
    const int32_t samples
        = static_cast<int32_t>(static_cast<int64_t>(lead < 0 ? -lead : lead) * frame.sample_rate / 1000);
    // Dropping samples yields no output to hand on, whereas added silence may already complete AAC
    // frames, which must reach the writer ahead of the sound itself.
    if (lead < 0) {
        m_aac->skip(samples);
        return;
    }
    int32_t length = 0;
    if (reserveAacOutput(static_cast<size_t>(m_aac->padRoom(samples)))
        && m_aac->pad(samples, m_aacOutput.data(), &length) == 0) {
        inputAac(m_aacOutput.data(), length, frame);
    }
}

void CMP4StreamConv::convertAudio(const SP_FRAME_INFO& frame)
{
    if (!m_fileHasVideo) {
        return;
    }
    if (m_aac == nullptr) {
        // When memory runs out this frame is dropped, and the next one tries again.
        m_aac.reset(new (std::nothrow) CAacTranscoder());
        if (m_aac == nullptr) {
            return;
        }
        m_aac->create();
        const AacEncoderParam param { frame.sample_rate, frame.channels, 2 * frame.sample_rate, 0 };
        m_aac->open(&param);
        // Belongs between open and the first encode, as the silence or the cut applies to the
        // first samples of the file.
        alignSound(frame);
    }
    int32_t length = 0;
    if (!reserveAacOutput(static_cast<size_t>(m_aac->outputRoom(frame)))
        || m_aac->encode(frame, m_aacOutput.data(), &length) != 0) {
        return;
    }
    // The first frames only fill the encoder; what the flush gives at the end
    // is in the format of the last frame it took.
    m_aacFormat = frame;
    inputAac(m_aacOutput.data(), length, frame);
}

// The encoder may give several ADTS frames at once, and each becomes a writer frame of its own.
// Their rate and channels come from format: the frame just encoded, or m_aacFormat when
// finishSound flushes.
void CMP4StreamConv::inputAac(const uint8_t* data, int32_t length, const SP_FRAME_INFO& format)
{
    splitAdts(data, length, [this, &format](const uint8_t* frame, int32_t size) {
        SG_FRAME_INFO out {};
        out.size = sizeof(out);
        out.body = frame;
        out.bodyLength = static_cast<uint32_t>(size);
        out.frameType = 2;
        out.encodeType = StreamParser::SP_AUDIO_AAC;
        out.sampleRate = static_cast<uint32_t>(format.sample_rate);
        out.bitsPerSample = static_cast<uint32_t>(format.bits_per_sample);
        out.channels = static_cast<uint32_t>(format.channels);
        // Placed with the first picture by the silence or the samples
        // alignSound added or took.
        out.timestamp = static_cast<uint32_t>(m_fileVideoTime);
        StreamPackage::SG_InputFrame(m_writer, &out);
    });
}

} // namespace StreamConvertor
} // namespace Orvik

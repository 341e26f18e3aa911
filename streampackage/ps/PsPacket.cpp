/*
 * Packs pictures and sound into an MPEG program stream in one of three flavours, chosen by package
 * type when CPsPacket is built. InputFrame sorts a frame into key frame, other picture or sound
 * and hands it to the flavour, which appends a pack header, where due a stream map and system
 * header, and then the PES packets. These go through CPsWriter into one work buffer, which is
 * output in a single call if the whole frame fitted. The flavours keep clocks, codec types and map
 * state from frame to frame, so frames must arrive in stream order. CAudioClock puts sound on the
 * same timeline as the pictures.
 */
#include "streampackage/ps/PsPacket.h"

#include <cstring>
#include <vector>

#include "streampackage/core/SGFunctions.h"
#include "streamsvr/media/streamparser/MpegMux.h"

namespace Orvik {
namespace StreamPackage {

namespace {

enum : uint32_t {
    // A piece leaves room for the longest header used here: 61440 + 13 is 61453, well inside the
    // 16-bit length field.
    piece = 61440,
    // The largest payload whose PES length field (payload + 13) still fits
    // 16 bits; every unit is cut to pieces no longer than this.
    pesRoom = 65535 - 13,
    maxBody = 0xFFFFF,
};

const uint8_t systemHeader[18] = {0x00, 0x00, 0x01, 0xBB, 0x00, 0x0C, 0x80, 0xCC, 0xF5,
                                  0x04, 0xE1, 0x7F, 0xE0, 0xE0, 0xE8, 0xC0, 0xC0, 0x20};

// 33-bit time in the PES marker layout with the 4-bit prefix.
void putTime(uint8_t* at, uint8_t prefix, uint64_t value)
{
    // The 33 bits are split into groups of 3, 15 and 15, each followed by a marker bit of 1. With
    // prefix 2, a time of 90000 becomes 21 00 05 BF 21 in hex.
    value &= 0x1FFFFFFFFull;
    at[0] = static_cast<uint8_t>(prefix << 4 | (value >> 29 & 0x0E) | 1);
    at[1] = static_cast<uint8_t>(value >> 22);
    at[2] = static_cast<uint8_t>((value >> 14 & 0xFE) | 1);
    at[3] = static_cast<uint8_t>(value >> 7);
    at[4] = static_cast<uint8_t>((value << 1 & 0xFE) | 1);
}

bool putPackHeader(CPsWriter& out, uint64_t scr, const uint8_t muxRate[3])
{
    uint8_t* at = out.Reserve(14);
    if (at == nullptr) {
        return false;
    }
    // The clock base is cut to 33 bits and spread over five bytes with marker bits between its
    // parts: 90000 gives 44 00 16 FC 84 in hex. The clock extension stays 0.
    scr &= 0x1FFFFFFFFull;
    at[0] = 0;
    at[1] = 0;
    at[2] = 1;
    at[3] = 0xBA;
    at[4] = static_cast<uint8_t>(0x44 | (scr >> 27 & 0x38) | (scr >> 28 & 0x03));
    at[5] = static_cast<uint8_t>(scr >> 20);
    at[6] = static_cast<uint8_t>((scr >> 12 & 0xF8) | 0x04 | (scr >> 13 & 0x03));
    at[7] = static_cast<uint8_t>(scr >> 5);
    at[8] = static_cast<uint8_t>((scr << 3 & 0xF8) | 0x04);
    at[9] = 0x01;
    std::memcpy(at + 10, muxRate, 3);
    at[13] = 0xF8;
    return true;
}

const uint8_t standardMuxRate[3] = {0x00, 0x60, 0x1B};
const uint8_t dozoMuxRate[3] = {0x00, 0x5F, 0x6B};

// Stream type of the map by video encode type; H.265 is declared as such so
// that readers do not take it for H.264.
uint8_t videoStreamType(int32_t encodeType)
{
    switch (encodeType) {
    case 1:
        return 0x10;
    case 12:
        return 0x24;
    // Also reached with type 0, which the Dozo flavour passes when sound comes before any key
    // frame.
    default:
        return 0x1B;
    }
}

// The audio entry of the fixed maps names the codec last seen.
uint8_t audioStreamType(int32_t encodeType)
{
    switch (encodeType) {
    case 26:
        return 0x0F;
    case 31:
        return 0x04;
    case 22:
        return 0x91;
    // Also the answer while no sound has been seen, when the flavours pass their initial type 0.
    default:
        return 0x90;
    }
}

// Stream map of the standard and Dozo flavours: one video and one audio
// entry, the map length the bytes written, and the CRC-32 over the map.
bool putStreamMap(CPsWriter& out, int32_t videoType, uint32_t rate, uint32_t width, uint32_t height, int32_t audioType)
{
    // The 36 bytes are 12 of head, a video entry of 16, a sound entry of 4 and 4 of CRC. A change
    // to either entry must be carried into the lengths in the head.
    uint8_t* at = out.Reserve(36);
    if (at == nullptr) {
        return false;
    }
    // The map length 0x14 counts the two entries: at 0x18 it ran 4 bytes into the CRC, read as an entry.
    static const uint8_t head[12] = {0x00, 0x00, 0x01, 0xBC, 0x00, 0x1E, 0xE1, 0xFF, 0x00, 0x00, 0x00, 0x14};
    std::memcpy(at, head, 12);
    uint8_t* entry = at + 12;
    entry[0] = videoStreamType(videoType);
    entry[1] = 0xE0;
    entry[2] = 0x00;
    entry[3] = 0x0C;
    static const uint8_t descriptor[4] = {0x2A, 0x0A, 0x7F, 0xFF};
    std::memcpy(entry + 4, descriptor, 4);
    // Half a picture's duration in 90 kHz ticks: 1800 at 25 pictures a second. The test keeps a
    // rate of 0 from dividing.
    WriteBE32(entry + 8, rate != 0 ? 90000 / (2 * rate) : 0);
    entry[12] = 0x1F;
    entry[13] = 0xFE;
    // Width and height go in units of 8 pixels, one byte each: 1920x1080 becomes 240 and 135.
    entry[14] = static_cast<uint8_t>(width / 8);
    entry[15] = static_cast<uint8_t>(height / 8);
    entry[16] = audioStreamType(audioType);
    entry[17] = 0xC0;
    entry[18] = 0x00;
    entry[19] = 0x00;
    // A computed CRC: four zero bytes are a CRC error to readers that check the map.
    StreamSvr::putMpegCrc32(at, entry + 20);
    return true;
}

// Start-code offsets (4-byte codes) of a frame; encode type 1 is one unit.
std::vector<uint32_t> unitStarts(const uint8_t* body, uint32_t length, int32_t encodeType)
{
    std::vector<uint32_t> starts;
    if (encodeType == 1) {
        starts.push_back(0);
        return starts;
    }
    // Three-byte start codes do not split a unit; they stay inside the one begun by the last
    // four-byte code. After a match the index skips the rest of the code.
    for (uint32_t i = 0; i + 4 <= length; ++i) {
        if (body[i] == 0 && body[i + 1] == 0 && body[i + 2] == 0 && body[i + 3] == 1) {
            starts.push_back(i);
            i += 3;
        }
    }
    return starts;
}

// Presentation time of audio: the audio frame's own milliseconds on the
// video's 90 kHz line, anchored at the first frame written.
// At the current video PTS counter a sound frame took the last picture's time: off by a frame and its encoding delay.
class CAudioClock {
public:
    // The first call wins and later ones change nothing, so callers may call it for each frame
    // without asking who came first.
    void Anchor(uint64_t pts, uint32_t milliseconds)
    {
        if (!m_anchored) {
            m_anchored = true;
            m_pts = pts;
            m_milliseconds = milliseconds;
        }
    }
    uint64_t Pts(uint32_t milliseconds) const
    {
        // Reading the 32-bit difference as signed lets sound lie before the anchor and lets the
        // millisecond clock wrap. Anchored at PTS 63600 and 1000 ms, sound at 1040 ms gets 67200
        // and sound at 980 ms gets 61800.
        int64_t delta = static_cast<int32_t>(milliseconds - m_milliseconds);
        return (m_pts + static_cast<uint64_t>(delta * 90)) & 0x1FFFFFFFFull;
    }
    bool Anchored() const { return m_anchored; }

private:
    bool m_anchored = false;
    uint64_t m_pts = 0;
    uint32_t m_milliseconds = 0;
};

// What the standard and private flavours share: fixed-rate counters and
// one PES per NAL unit.
class CFixedRatePs : public IPSPackaging {
protected:
    // Ticks per picture: 3600 at 25 pictures a second. A rate of 0 leaves the counters standing
    // still.
    uint32_t step() const { return m_frameRate != 0 ? 90000 / m_frameRate : 0; }

    bool putVideoPes(CPsWriter& out, const uint8_t* data, uint32_t length, bool first)
    {
        if (first && !m_videoWritten && m_audioClock.Anchored()) {
            // Sound came first and set the clock: the first picture takes
            // its time from it, or pictures and sound would each start the
            // stream's timeline at a different moment.
            const uint32_t shift = static_cast<uint32_t>(m_audioClock.Pts(m_frameTimestamp)) - (m_pts + step());
            // The step is taken off beforehand because it is added again below. With sound
            // anchored at 60000 and 1000 ms and the first picture at 1100 ms, the target is 69000,
            // the shift 69000 - 63600 = 5400, and the picture ends at 69000. Moving both counters
            // keeps their distance; a picture earlier than the target works too, through unsigned
            // wrap.
            m_pts += shift;
            m_dts += shift;
        }
        // Time advances with the first PES of a picture alone, so its other units and pieces
        // repeat the same PTS.
        if (first) {
            m_pts += step();
            m_dts += step();
            m_audioClock.Anchor(m_pts, m_frameTimestamp);
            m_videoWritten = true;
        }
        // Just the first video PES of the stream carries a DTS, which makes its header 5 bytes
        // longer: 19 instead of 14.
        bool withDts = m_firstPes;
        m_firstPes = false;
        uint32_t header = withDts ? 19 : 14;
        uint8_t* at = out.Reserve(header);
        if (at == nullptr || !out.Put(data, length)) {
            return false;
        }
        at[0] = 0;
        at[1] = 0;
        at[2] = 1;
        at[3] = 0xE0;
        // The field counts what follows it, so the first 6 header bytes are taken off: a 1000-byte
        // payload with the 14-byte header gives 1008.
        WriteBE16(at + 4, length + header - 6);
        at[6] = 0x80;
        if (withDts) {
            at[7] = 0xC0;
            at[8] = 0x0A;
            putTime(at + 9, 3, m_pts);
            putTime(at + 14, 1, m_dts);
        } else {
            at[7] = 0x80;
            at[8] = 0x05;
            putTime(at + 9, 2, m_pts);
        }
        return true;
    }

    // Every unit from one start code to the next, cut so that each PES
    // length fits its field; the last unit in 61440-byte pieces.
    bool putVideo(const SG_FRAME_INFO& frame, CPsWriter& out)
    {
        m_frameTimestamp = frame.timestamp;
        // Bytes before the first start code are not written, and a frame without one yields no PES
        // at all. Encode type 1 is exempt, being taken as one unit from offset 0.
        std::vector<uint32_t> starts = unitStarts(frame.body, frame.bodyLength, frame.encodeType);
        bool first = true;
        for (size_t i = 0; i < starts.size(); ++i) {
            uint32_t begin = starts[i];
            uint32_t end = i + 1 < starts.size() ? starts[i + 1] : frame.bodyLength;
            uint32_t cut = i + 1 < starts.size() ? pesRoom : piece;
            while (begin < end) {
                // A last unit of 150000 bytes becomes pieces of 61440, 61440 and 27120. Earlier
                // units are cut at 65522 bytes instead.
                uint32_t n = end - begin < cut ? end - begin : cut;
                if (!putVideoPes(out, frame.body + begin, n, first)) {
                    return false;
                }
                first = false;
                begin += n;
            }
        }
        return true;
    }

    bool putAudioPes(CPsWriter& out, const SG_FRAME_INFO& frame)
    {
        uint32_t length = frame.bodyLength < 1048562 ? frame.bodyLength : 1048562;
        // One PES length field holds 65527 payload bytes at most.
        if (length > 65535 - 8) {
            return false;
        }
        // If sound comes before any picture, this ties its milliseconds to the initial PTS
        // counter, and putVideoPes later shifts the pictures to match.
        m_audioClock.Anchor(m_pts, frame.timestamp);
        uint8_t* at = out.Reserve(14);
        if (at == nullptr || !out.Put(frame.body, length)) {
            return false;
        }
        static const uint8_t head[4] = {0x00, 0x00, 0x01, 0xC0};
        std::memcpy(at, head, 4);
        WriteBE16(at + 4, length + 8);
        at[6] = 0x80;
        at[7] = 0x80;
        at[8] = 0x05;
        putTime(at + 9, 2, m_audioClock.Pts(frame.timestamp));
        return true;
    }

    static bool acceptable(const SG_FRAME_INFO& frame)
    {
        return frame.body != nullptr && frame.bodyLength >= 1 && frame.bodyLength <= maxBody;
    }

    uint32_t m_scr = 0;
    uint32_t m_dts = 0;
    // The flavours' constructors set the DTS a little lower. Both counters move by the same steps
    // and shifts, so the gap between them stays as it was at the start.
    uint32_t m_pts = 60000;
    uint32_t m_frameRate = 25;
    uint32_t m_width = 352;
    uint32_t m_height = 288;
    bool m_firstPes = true;
    // Set by putVideo before it calls putVideoPes, which reads the picture's milliseconds from
    // here.
    uint32_t m_frameTimestamp = 0;
    bool m_videoWritten = false;
    CAudioClock m_audioClock;
};

// The standard flavour takes sound of encode type 31 alone and writes its stream map with key
// frames, not with sound.
class CStdsPsPacket : public CFixedRatePs {
public:
    CStdsPsPacket() { m_dts = 50000; }

    int PackIFrame(const SG_FRAME_INFO& frame, CPsWriter& out) override
    {
        if (!acceptable(frame)) {
            return 0;
        }
        // The new rate must be in place before step() is used, so that the clock already advances
        // by this frame's own rate.
        m_frameRate = frame.frameRate;
        m_width = frame.width;
        m_height = frame.height;
        m_videoType = frame.encodeType;
        m_scr += step();
        if (!putPackHeader(out, m_scr, standardMuxRate)
            || !putStreamMap(out, m_videoType, m_frameRate, m_width, m_height, m_audioType)
            || !out.Put(systemHeader, sizeof(systemHeader)) || !putVideo(frame, out)) {
            return 0;
        }
        // The length covers everything appended for the frame; 0 tells InputFrame to output
        // nothing. A frame that failed part way has already moved the counters.
        return static_cast<int>(out.Length());
    }

    int PackFrame(const SG_FRAME_INFO& frame, CPsWriter& out) override
    {
        if (!acceptable(frame)) {
            return 0;
        }
        m_scr += step();
        if (!putPackHeader(out, m_scr, standardMuxRate) || !putVideo(frame, out)) {
            return 0;
        }
        return static_cast<int>(out.Length());
    }

    int PackAudioFrame(const SG_FRAME_INFO& frame, CPsWriter& out, int) override
    {
        if (frame.encodeType != 31 || frame.body == nullptr || frame.bodyLength == 0) {
            return 0;
        }
        // Kept for the next key frame, whose stream map names this codec.
        m_audioType = frame.encodeType;
        // Sound does not advance the system clock; its pack header repeats the value of the last
        // picture.
        if (!putPackHeader(out, m_scr, standardMuxRate) || !putAudioPes(out, frame)) {
            return 0;
        }
        return static_cast<int>(out.Length());
    }

private:
    int32_t m_videoType = 0;
    int32_t m_audioType = 0;
};

class CVxPsPacket : public CFixedRatePs {
public:
    CVxPsPacket()
    {
        m_dts = 56400;
        // Wall-clock seconds at creation are the base for the times in the map whenever frames
        // bring no absolute time.
        m_baseTime = CurrentSeconds();
        m_currentTime = m_baseTime;
    }

    int PackIFrame(const SG_FRAME_INFO& frame, CPsWriter& out) override
    {
        if (!acceptable(frame)) {
            return 0;
        }
        ++m_videoFrames;
        setVideoType(frame.encodeType);
        // m_frameRate here is still the rate of the previous key frame, 25 at first. Without a
        // timestamp the time comes from the picture count: the 50th picture at rate 25 lies 2
        // seconds after the base.
        if (frame.timestamp != 0 || m_frameRate == 0) {
            m_currentTime = m_baseTime + frame.timestamp / 1000;
        } else {
            m_currentTime = m_baseTime + m_videoFrames / m_frameRate;
        }
        m_videoWidth = frame.width;
        m_videoHeight = frame.height;
        m_videoRate = frame.frameRate;
        // Must follow the update of m_currentTime, which packedTime falls back on.
        m_videoTime = packedTime(frame);
        m_frameRate = frame.frameRate;
        m_width = frame.width;
        m_height = frame.height;
        m_scr += step();
        if (!putPackHeader(out, m_scr, standardMuxRate) || !putMap(out)
            || !out.Put(systemHeader, sizeof(systemHeader)) || !putVideo(frame, out)) {
            return 0;
        }
        return static_cast<int>(out.Length());
    }

    int PackFrame(const SG_FRAME_INFO& frame, CPsWriter& out) override
    {
        if (!acceptable(frame)) {
            return 0;
        }
        ++m_videoFrames;
        m_scr += step();
        if (!putPackHeader(out, m_scr, standardMuxRate) || !putVideo(frame, out)) {
            return 0;
        }
        return static_cast<int>(out.Length());
    }

    int PackAudioFrame(const SG_FRAME_INFO& frame, CPsWriter& out, int) override
    {
        if ((frame.encodeType != 26 && frame.encodeType != 31) || frame.body == nullptr || frame.bodyLength == 0) {
            return 0;
        }
        // Set before the map is written, so that the map sent with the first sound already has its
        // audio entry.
        m_audioSeen = true;
        m_audioType = frame.encodeType;
        m_sampleRate = frame.sampleRate;
        m_bits = frame.bitsPerSample;
        m_channels = frame.channels;
        m_audioTime = packedTime(frame);
        if (!putPackHeader(out, m_scr, standardMuxRate)) {
            return 0;
        }
        // Sound frames 0, 25, 50 and so on carry a map, so a stream without pictures repeats it as
        // well. The count goes up after the test, which is what gives the first one its map.
        if (m_audioFrames % 25 == 0 && !putMap(out)) {
            return 0;
        }
        ++m_audioFrames;
        if (!putAudioPes(out, frame)) {
            return 0;
        }
        return static_cast<int>(out.Length());
    }

private:
    void setVideoType(int32_t encodeType)
    {
        static const struct {
            int32_t encodeType;
            uint8_t streamType;
            uint16_t code;
        } types[] = {{1, 0x10, 1}, {2, 0x1B, 2}, {3, 0xB1, 5}, {4, 0x1B, 8}, {9, 0x02, 9}, {11, 0x80, 11},
                     {12, 0x24, 12}, {129, 0xB0, 2}};
        // An encode type that is not in the table leaves the stream type and code of the previous
        // key frame in place.
        for (const auto& type : types) {
            if (type.encodeType == encodeType) {
                m_videoStreamType = type.streamType;
                m_videoCode = type.code;
            }
        }
    }

    uint32_t packedTime(const SG_FRAME_INFO& frame) const
    {
        return PackedLocalTime(frame.absoluteTime != 0 ? int64_t(frame.absoluteTime) : m_currentTime);
    }

    bool putMap(CPsWriter& out)
    {
        // Head 12, entries of 24 each and a CRC of 4: 40 bytes for video alone, 64 with sound. The
        // length fields written below follow from it, 34 or 58 for the map and 24 or 48 for its
        // entries.
        uint32_t total = m_audioSeen ? 64 : 40;
        uint8_t* at = out.Reserve(total);
        if (at == nullptr) {
            return false;
        }
        std::memset(at, 0, total);
        at[2] = 1;
        at[3] = 0xBC;
        WriteBE16(at + 4, total - 6);
        at[6] = 0xE1;
        at[7] = 0xFF;
        WriteBE16(at + 10, m_audioSeen ? 48 : 24);
        uint8_t* entry = at + 12;
        entry[0] = m_videoStreamType;
        entry[1] = 0xE0;
        WriteBE16(entry + 2, 20);
        std::memcpy(entry + 4, "VXES", 4);
        WriteBE16(entry + 8, 1);
        WriteBE16(entry + 10, m_videoCode);
        // Sizes are stored with a fixed 0x1234 added, so a width of 352 is written as 5012. The
        // sound fields below are shifted in the same way.
        WriteBE16(entry + 12, m_videoWidth + 0x1234);
        WriteBE16(entry + 14, m_videoHeight + 0x1234);
        WriteBE16(entry + 16, m_videoRate * 10);
        WriteBE16(entry + 18, 10);
        WriteBE32(entry + 20, m_videoTime);
        if (m_audioSeen) {
            entry += 24;
            entry[0] = m_audioType == 26 ? 0x0F : 0x04;
            entry[1] = 0xC0;
            WriteBE16(entry + 2, 20);
            std::memcpy(entry + 4, "VXES", 4);
            WriteBE16(entry + 8, 1);
            WriteBE16(entry + 10, static_cast<uint32_t>(m_audioType));
            WriteBE32(entry + 12, m_sampleRate + 0x1234);
            WriteBE16(entry + 16, m_bits + 0x1234);
            WriteBE16(entry + 18, m_channels + 0x1234);
            WriteBE32(entry + 20, m_audioTime);
        }
        // A computed CRC: a zero one is a CRC error to readers that check the map.
        StreamSvr::putMpegCrc32(at, at + total - 4);
        return true;
    }

    uint32_t m_videoFrames = 0;
    uint8_t m_videoStreamType = 0;
    uint16_t m_videoCode = 0;
    uint32_t m_videoWidth = 0;
    uint32_t m_videoHeight = 0;
    uint32_t m_videoRate = 0;
    uint32_t m_videoTime = 0;
    int32_t m_audioType = 31;
    uint32_t m_sampleRate = 16000;
    uint32_t m_bits = 16;
    uint32_t m_channels = 1;
    uint32_t m_audioTime = 0;
    uint32_t m_audioFrames = 0;
    bool m_audioSeen = false;
    int64_t m_baseTime = 0;
    int64_t m_currentTime = 0;
};

// The Dozo flavour cuts a picture into fixed pieces without looking for start codes, and it runs
// its own clock in place of the fixed-rate counters.
class CDozoPsPacket : public IPSPackaging {
public:
    int PackIFrame(const SG_FRAME_INFO& frame, CPsWriter& out) override
    {
        if (frame.body == nullptr || frame.bodyLength == 0) {
            return 0;
        }
        m_frameRate = frame.frameRate;
        // A rate of 0 must not reach stepClock, which divides by it; the clock then stays where it
        // is.
        if (m_frameRate != 0) {
            stepClock();
        }
        if (!putPieces(frame, out, true)) {
            return 0;
        }
        return static_cast<int>(out.Length());
    }

    int PackFrame(const SG_FRAME_INFO& frame, CPsWriter& out) override
    {
        if (frame.body == nullptr || frame.bodyLength == 0) {
            return 0;
        }
        if (m_frameRate != 0) {
            stepClock();
        }
        if (!putPieces(frame, out, false)) {
            return 0;
        }
        return static_cast<int>(out.Length());
    }

    int PackAudioFrame(const SG_FRAME_INFO& frame, CPsWriter& out, int) override
    {
        // Sound of type 14 is taken at 8000 Hz alone, and a body may not exceed 65527 bytes, the
        // most one PES length field can describe with this header.
        if (frame.body == nullptr || frame.bodyLength == 0 || (frame.encodeType == 14 && frame.sampleRate != 8000)
            || frame.bodyLength > 65535 - 8) {
            return 0;
        }
        m_audioType = frame.encodeType;
        m_audioClock.Anchor(m_clock, frame.timestamp);
        // Audio ahead of the first key frame gets a stream map of its own, as
        // readers fix a stream's codec at its first packet.
        if (!m_mapWritten
            && (!putPackHeader(out, m_clock, dozoMuxRate) || !out.Put(systemHeader, sizeof(systemHeader))
                || !putStreamMap(out, 0, 0, 0, 0, m_audioType))) {
            return 0;
        }
        m_mapWritten = true;
        if (!putPes(out, 0xC0, frame.body, frame.bodyLength, true, m_audioClock.Pts(frame.timestamp))) {
            return 0;
        }
        return static_cast<int>(out.Length());
    }

private:
    void stepClock()
    {
        // Works in whole milliseconds: a rate of 25 gives 40 ms and 3600 ticks, a rate of 30 gives
        // 33 ms and 2970 ticks. The first call finds m_lastMs at 0 and starts the clock at 0.
        uint64_t next = m_lastMs + 1000 / m_frameRate;
        if (m_lastMs == 0) {
            m_clock = 0;
        } else {
            uint64_t d = next - m_lastMs;
            m_clock = (m_clock + 90 * d) & 0x1FFFFFFFFull;
        }
        m_lastMs = next;
    }

    static bool putPes(CPsWriter& out, uint8_t id, const uint8_t* data, uint32_t length, bool withPts, uint64_t pts)
    {
        uint8_t* at = out.Reserve(14);
        if (at == nullptr || !out.Put(data, length)) {
            return false;
        }
        at[0] = 0;
        at[1] = 0;
        at[2] = 1;
        at[3] = id;
        // Callers pass at most 65527 bytes, so the sum stays within 65535 and the mask cuts
        // nothing off.
        WriteBE16(at + 4, (length + 8) & 0xFFFF);
        at[6] = 0x80;
        at[7] = withPts ? 0x80 : 0x00;
        at[8] = 0x05;
        if (withPts) {
            putTime(at + 9, 2, pts);
        } else {
            // The header keeps its 14 bytes without a time: the PTS flag is clear and these bytes
            // fill the place of the time.
            static const uint8_t fixed[5] = {0x21, 0x00, 0x01, 0x00, 0x01};
            std::memcpy(at + 9, fixed, 5);
        }
        return true;
    }

    bool putPieces(const SG_FRAME_INFO& frame, CPsWriter& out, bool key)
    {
        m_audioClock.Anchor(m_clock, frame.timestamp);
        for (uint32_t at = 0; at < frame.bodyLength; at += piece) {
            uint32_t n = frame.bodyLength - at < piece ? frame.bodyLength - at : piece;
            // The pack header and the PTS go with the first piece alone. A 130000-byte picture
            // becomes pieces of 61440, 61440 and 7120 bytes, the last two without a time.
            if (at == 0) {
                if (!putPackHeader(out, m_clock, dozoMuxRate)) {
                    return false;
                }
                if (key
                    && (!out.Put(systemHeader, sizeof(systemHeader))
                        || !putStreamMap(out, frame.encodeType, frame.frameRate, frame.width, frame.height,
                                         m_audioType))) {
                    return false;
                }
                // Once a map has gone out this stays true, and sound no longer writes one of its
                // own.
                m_mapWritten = key || m_mapWritten;
            }
            if (!putPes(out, 0xE0, frame.body + at, n, at == 0, m_clock)) {
                return false;
            }
        }
        return true;
    }

    uint64_t m_lastMs = 0;
    uint64_t m_clock = 0;
    uint32_t m_frameRate = 0;
    int32_t m_audioType = 0;
    bool m_mapWritten = false;
    CAudioClock m_audioClock;
};

} // namespace

bool CPsWriter::Put(const void* data, uint32_t n)
{
    // Space is claimed before copying, so data that does not fit is not copied in part.
    uint8_t* at = Reserve(n);
    if (at == nullptr) {
        return false;
    }
    std::memcpy(at, data, n);
    return true;
}

uint32_t IPSPackaging::GetAudioDuration(const SG_FRAME_INFO& frame)
{
    // Duration in 90 kHz ticks of a block of fixed size, where 720000 is 8 bits times 90000. For
    // type 26 at 16 bits, one channel and 16000 Hz, 2048 * 720000 / 256000 is 5760 ticks, or 64
    // ms. Other types give 0, and so does a format with a zero field.
    uint64_t size = frame.encodeType == 26 ? 2048 : frame.encodeType == 31 ? 2304 : 0;
    uint64_t divisor = uint64_t(frame.bitsPerSample) * frame.channels * frame.sampleRate;
    return divisor != 0 ? static_cast<uint32_t>(size * 720000 / divisor) : 0;
}

CPsPacket::CPsPacket(int32_t type, const SG_CREATE_PARAM* param) : CPackage(type, param)
{
    switch (type) {
    case SG_PACKAGE_STDPS:
        m_flavour.reset(new CStdsPsPacket());
        break;
    case SG_PACKAGE_VXPS:
        m_flavour.reset(new CVxPsPacket());
        break;
    case SG_PACKAGE_DOZOPS:
        m_flavour.reset(new CDozoPsPacket());
        break;
    // An unknown type leaves the flavour empty, and InputFrame then refuses each frame with an
    // argument error.
    default:
        break;
    }
    m_work = static_cast<uint8_t*>(m_allocator.Allocate(workBufferSize));
}

CPsPacket::~CPsPacket()
{
    m_flavour.reset();
    if (m_work != nullptr) {
        m_allocator.Release(m_work, workBufferSize);
    }
}

int32_t CPsPacket::InputFrame(const SG_FRAME_INFO* frame, uint32_t)
{
    if (frame == nullptr || frame->body == nullptr || frame->bodyLength == 0 || m_work == nullptr || !m_flavour) {
        return SG_ERR_ARGUMENT;
    }
    // The flavours get the whole 3 MiB: told 1 MiB, key frames above it (4K pictures) were dropped.
    CPsWriter out(m_work, workBufferSize);
    int written = 0;
    if (frame->frameType == 1) {
        if (frame->subType == 0 || frame->subType == 18 || frame->subType == 20) {
            m_started = true;
            written = m_flavour->PackIFrame(*frame, out);
        } else if (m_started) {
            written = m_flavour->PackFrame(*frame, out);
        }
    } else if (frame->frameType == 2) {
        m_started = true;
        written = m_flavour->PackAudioFrame(*frame, out, 0);
    } else {
        return SG_ERR_ARGUMENT;
    }
    // A frame the flavour refused or could not fit is left out whole, and the call still returns
    // SG_OK. The next frame gets a fresh writer and fills the buffer from its start.
    if (written > 0 && out.Ok()) {
        m_outputBytes += Output(m_work, static_cast<uint32_t>(written), 0, 1);
    }
    return SG_OK;
}

} // namespace StreamPackage
} // namespace Orvik

// The private VXAV frame: a 24-byte header, tagged extension records, the
// payload and an 8-byte trailer ("vxav" and the total length), all little
// endian. CVxavFrameBuilder wraps the elementary frames the decoders
// reassemble; the free functions read frames back and compute the checks of
// the data-check record.
#pragma once

#include <cstdint>
#include <ctime>

namespace Orvik {
namespace StreamSvr {

enum {
    vxavHeaderSize = 24,
    vxavTrailerSize = 8,
};

// Header byte 4.
enum VxavFrameKind : uint8_t {
    vxavKindOther = 0x55,
    vxavKindAudio = 0xF0,
    vxavKindAssist = 0xF1,
    vxavKindPicture = 0xFB,
    vxavKindP = 0xFC,
    vxavKindI = 0xFD,
    vxavKindB = 0xFE,
};

// Extension record tags written by the builder.
enum VxavRecordTag : uint8_t {
    vxavTagVideoFormatCompact = 0x80,
    vxavTagVideoCodec = 0x81,
    vxavTagVideoFormat = 0x82,
    vxavTagAudioFormat = 0x83,
    vxavTagDataCheck = 0x88,
    vxavTagAudioChannel = 0x96,
    vxavTagOsd = 0xB1,
};

// One decoder's frame template: the values of the last calls stay for the
// next frames. Used by the one thread of its decoder.
class CVxavFrameBuilder {
public:
    // Takes the OSD area length from the IVxframeModify component, if any.
    CVxavFrameBuilder();

    void setChannel(uint8_t channel);
    uint8_t getChannel() const;
    // A frame-type letter of the media frame ('I', 'P', 'B', 'J', 'A', 'W',
    // or 1 and 2 for the key and P variants).
    void setFrameType(uint8_t type);
    uint8_t getFrameType() const;
    void setSubType(uint8_t subType);
    void setSequence(uint32_t sequence);
    uint32_t getSequence() const;
    void setTimestamp(uint16_t timestamp);
    uint16_t getTimestamp() const;
    // UTC seconds, kept as packed local date-time.
    void setTime(time_t seconds);
    time_t getTime() const;
    // The audio codec for audio frames, else the video codec: set the frame type first.
    void setEncodeType(uint8_t codec);
    uint8_t getEncodeType() const;
    void setFrameRate(uint8_t rate);
    uint8_t getFrameRate() const;
    void setDeinterlace(uint8_t code);
    uint8_t getDeinterlace() const;
    void setResolution(uint16_t width, uint16_t height);
    void getResolution(uint16_t& width, uint16_t& height) const;
    void setAudioFormat(uint8_t channels, uint8_t sampleRateCode);
    void getAudioFormat(uint8_t& channels, uint8_t& sampleRateCode) const;
    void setAudioChannel(uint8_t channels, uint8_t index);
    // Nonzero leaves the data-check record out. Answers 0.
    int setSkipDataCheck(uint32_t skip);

    // Sizes that the compact format record cannot carry.
    static bool isLargeResolution(uint16_t width, uint16_t height);

    // Lays out the next frame for a payload of this length; answers the total
    // frame length and gives where the payload goes.
    uint32_t expand_len(uint32_t payloadLength, uint32_t& payloadOffset);
    // Writes header and records in front of the payload already at its
    // offset, and the trailer behind it; answers the bytes before the payload.
    uint32_t build(uint8_t* frame);

private:
    uint8_t extensionLength() const;

    uint8_t m_header[vxavHeaderSize];
    uint8_t m_videoCodec[4];
    uint8_t m_videoFormat[8];
    uint8_t m_audioFormat[4];
    uint8_t m_dataCheck[8];
    uint8_t m_trailer[vxavTrailerSize];
    uint32_t m_payloadLength;
    uint8_t m_audioChannel[4];
    uint32_t m_skipDataCheck;
    uint8_t m_osdHead[4];
};

// Header plus extension length of a VXAV frame, with the payload length in
// payloadLength; 0 for other bytes (payloadLength = length) and for a frame
// that cannot hold its header, records and trailer (payloadLength = 0).
int getVxavPayloadOffset(const uint8_t* frame, int length, int& payloadLength);
// The local date-time field of a frame header (24 bytes) in UTC seconds.
time_t vxavHeaderTime(const uint8_t* header);
// The sub kind of an assist frame (at least 6 bytes); -1 for anything else.
int getAssistFrameType(const uint8_t* frame);

// 1 to 13 in Hz, else -1.
int sampleRateFromCode(int code);
// The code of a rate in Hz, else 0xFF.
int sampleRateToCode(int rate);

// Data check kind 2: CRC-32 of IEEE 802.3.
uint32_t frameCrc32(const uint8_t* data, uint32_t length);
// The header checksum: byte sum, low 8 bits.
uint32_t frameByteSum(const uint8_t* data, uint32_t length);
// Data check kind 0: little-endian 32-bit words added, a last partial word
// zero-extended.
uint32_t frameWordSum(const uint8_t* data, uint32_t length);

typedef uint32_t (*FrameCheckFunction)(const uint8_t* data, uint32_t length);
// Entry 0 frameCrc32, 1 frameByteSum, 2 frameWordSum (not the check kinds).
extern const FrameCheckFunction FrameCheckTable[3];

} // namespace StreamSvr
} // namespace Orvik

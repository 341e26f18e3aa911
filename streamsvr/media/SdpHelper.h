// What the media plane asks about one media section of a parsed session
// description: payload format and VXAV codec code, clock rate, channels,
// direction, and the codec parameters carried in "fmtp".
#pragma once

#include <cstdint>

namespace Orvik {
namespace StreamSvr {

class CSdpParser;

// H.264 parameter sets; pointers into the caller's buffer, past the start code.
struct SpropParameterSets {
    const uint8_t* sps;
    int spsLength;
    const uint8_t* pps;
    int ppsLength;
};

// MPEG-4 video decoder configuration; the pointer is into the caller's buffer.
struct Mpeg4Config {
    const uint8_t* config;
    uint16_t length;
};

struct AacHeaderLengths {
    int sizeLength;
    int indexLength;
    int indexDeltaLength;
};

// Used on its owner's thread; the owner keeps the parser alive.
class CSdpHelper {
public:
    explicit CSdpHelper(const CSdpParser* parser) : m_parser(parser) {}

    // The payload format (an EncodeType; 0 for unsupported video, -1 for
    // other media or no payload). mediaKind gets the CSdpParser media type;
    // codec (when not null) the VXAV codec code.
    int getEncodeType(int index, int* mediaKind, int* codec) const;
    // Clock rate in Hz, with defaults by media type.
    int getSample(int index) const;
    int getAudioToneNum(int index) const;
    int getMediaNum(int mediaKind) const;
    int getPayloadType(int index) const;
    int getMediaTotal() const;
    int getMediaDirection(int index) const;

    // The H.264 parameter sets of the video sections, each behind a start
    // code; bytes written, 0 when they do not fit.
    int getSpropParameterSets(uint8_t* buf, int size, SpropParameterSets* sets) const;
    // Bytes written, 0 when there is none or it does not fit.
    int getMpeg4Config(uint8_t* buf, int size, Mpeg4Config* config) const;
    // From the AudioSpecificConfig of the first AAC section.
    int parseAACSdp(int* sampleRate, int* channels) const;
    // The bits of the AAC AU header fields of section index: sizelength,
    // indexlength and indexdeltalength, those left out as the mode has them
    // (AAC-lbr 6, 2, 2; otherwise AAC-hbr's 13, 3, 3). -1 for a value that
    // is no number from 0 to 16, or a size length of 0.
    int getAacHeaderLengths(int index, AacHeaderLengths& lengths) const;

    // Null / -1 for payload types without a static assignment.
    static const char* getStaticPayloadName(int payloadType);
    static int getStaticPayloadRate(int payloadType);

private:
    const CSdpParser* m_parser;
};

} // namespace StreamSvr
} // namespace Orvik

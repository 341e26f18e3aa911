// Readers of one track's sample-table boxes (stsd, stts, stss, stsc, stsz,
// stco/co64). Each reader converts its box once, to host order, and hands
// its entries out in order through GetCurItem; a parse whose entry array
// cannot be had leaves the reader empty and answers the bytes remaining. The boxes come from a moov
// held in memory; a reader belongs to one track and one thread.
#pragma once

#include <cstdint>
#include <vector>

#include "streamparser/core/SPBuffer.h"

namespace Orvik {
namespace StreamParser {

// The child-box search the box readers share.
// Start of the first box of this type in bytes [from, end) found by a byte
// scan of its type code (4 bytes before the code); -1 when absent.
int64_t FindBox(const uint8_t* bytes, int64_t from, int64_t end, const char* type);

enum MP4_TRACK_TYPE { MP4_TRACK_UNKNOWN = -1, MP4_TRACK_VIDEO = 0, MP4_TRACK_AUDIO = 1, MP4_TRACK_HINT = 2 };

class CStsdBox {
public:
    int64_t Parse(const uint8_t* bytes, int64_t length, int32_t trackType);

    int32_t m_encodeType = 0;
    int32_t m_trackType = MP4_TRACK_UNKNOWN;
    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_sampleRate = 0;
    int32_t m_bitsPerSample = 0;
    int32_t m_channels = 0;
    CSPBuffer m_codecData;

private:
    void parseCodecConfig(const uint8_t* bytes, int64_t length);
    // The esds's objectTypeIndication, -1 when the descriptor is not whole.
    int32_t getEsdsInfo(const uint8_t* bytes, int64_t length);
    int32_t getAvccInfo(const uint8_t* bytes, int64_t length);
    int32_t getHvccInfo(const uint8_t* bytes, int64_t length);
    bool appendNal(const uint8_t* bytes, uint32_t length);
};

class CSttsBox {
public:
    struct Entry {
        uint32_t count;
        uint32_t duration;
    };
    int64_t Parse(const uint8_t* bytes, int64_t length);
    // The next sample's duration; -1 when none is left.
    int64_t GetCurItem();
    // Sum of the durations of the 1-based samples first .. last - 1;
    // UINT32_MAX when last <= first or there are no entries.
    uint32_t GetDuration(uint32_t first, uint32_t last) const;

    std::vector<Entry> m_lsEntry;
    uint64_t m_totalSamples = 0;
    uint32_t m_totalDuration = 0;

private:
    size_t m_index = 0;
    uint32_t m_used = 0;
    uint64_t m_handedOut = 0;
};

class CStssBox {
public:
    int64_t Parse(const uint8_t* bytes, int64_t length);
    // The next sync sample number; 0 when none is left.
    uint32_t GetCurItem();

    std::vector<uint32_t> m_lsEntry;

private:
    size_t m_index = 0;
};

class CStscBox {
public:
    struct Entry {
        uint32_t chunks; // run length in chunks; 0 for the unbounded last run
        uint32_t samplesPerChunk;
        uint32_t descriptionIndex;
    };
    int64_t Parse(const uint8_t* bytes, int64_t length);
    // The samples per chunk of the next chunk; -1 without entries.
    int64_t GetCurItem();

    std::vector<Entry> m_lsEntry;

private:
    size_t m_index = 0;
    uint32_t m_used = 0;
};

class CStszBox {
public:
    int64_t Parse(const uint8_t* bytes, int64_t length);
    // The next sample's size; -1 once the sample count is reached.
    int64_t GetCurItem();

    std::vector<uint32_t> m_lsEntry;
    uint32_t m_constantSize = 0;
    uint32_t m_sampleCount = 0;
    uint32_t m_largest = 0;

private:
    uint32_t m_index = 0;
};

class CStcoBox {
public:
    int64_t Parse(const uint8_t* bytes, int64_t length, bool wide);
    // The next chunk offset; -1 when none is left.
    int64_t GetCurItem();

    std::vector<int64_t> m_lsEntry;

private:
    size_t m_index = 0;
};

} // namespace StreamParser
} // namespace Orvik

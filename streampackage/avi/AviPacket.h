// The AVI writer (package type 2): one video stream ("00dc") and at most one
// audio stream ("01wb"), a legacy "idx1" index, and past 1 GiB the OpenDML
// extension: standard indexes per RIFF, super indexes in the stream headers,
// "dmlh" and further RIFF/AVIX segments. Headers go out as placeholders of
// fixed size and are rewritten in place at the flush. Started for an output
// that cannot be rewritten, it holds the first frames until it knows the
// streams, then writes the head once, with the sizes and counts a reader
// takes as open-ended, and no index.
#pragma once

#include <cstdint>
#include <vector>

#include "streampackage/core/Package.h"
#include "streampackage/core/RateGuess.h"

namespace Orvik {
namespace StreamPackage {

class CAviPacket : public CPackage {
public:
    enum : uint32_t {
        headerListOffset = 12,
        headerListSize = 4104,
        moviListOffset = 4116,
        superIndexSize = 1032,
        superIndexEntries = 62,
    };
    // A RIFF is closed once it passes this size.
    static constexpr uint64_t riffLimit = 1ull << 30;
    // Without a rewrite, the frames held until the streams are known: until
    // the first sound, or at most this many pictures or bytes.
    enum : uint32_t { holdFrames = 50, holdBytes = 16u << 20 };
    // What a writer result of 6 means: the next segment cannot be indexed.
    enum : int32_t { errorSegment = 6 };

    CAviPacket(int32_t type, const SG_CREATE_PARAM* param);

    int32_t Init() override { return 0; }
    int32_t Finish() override { return 0; }
    int32_t Start(const SG_START_PARAM* param, uint32_t reserved) override;
    // 0; 6 when the frame would begin a segment that the super indexes
    // cannot hold any more (nothing written then).
    int32_t InputFrame(const SG_FRAME_INFO* frame, uint32_t reserved) override;
    int32_t Flush(uint32_t reserved0, uint32_t reserved1) override;

private:
    struct ChunkEntry {
        uint32_t offset; // of the data, from the RIFF's "movi" code
        uint32_t size;   // bit 31: not a key frame
    };
    struct SuperEntry {
        uint64_t offset;
        uint32_t size;
        uint32_t duration;
    };
    struct Riff {
        uint64_t start = 0;
        uint64_t end = 0;     // where the next chunk goes
        uint64_t moviCode = 0; // file offset of "movi": the index base
        std::vector<ChunkEntry> index[2];
    };
    struct Stream {
        bool declared = false;
        int32_t encodeType = 0;
        uint32_t chunks = 0;
        uint64_t bytes = 0;
        uint32_t largest = 0;
        std::vector<SuperEntry> super;
    };

    void declareVideo(int32_t encodeType, uint32_t width, uint32_t height, uint32_t rate);
    void declareAudio(int32_t encodeType, uint32_t channels, uint32_t bits, uint32_t sampleRate);
    void writeChunk(int stream, const SG_FRAME_INFO& frame, bool key);
    // Standard indexes at the RIFF's end, when they have entries; their
    // super-index entries.
    void writeStandardIndexes(Riff& riff);
    void closeFirstRiff();
    void closeSegment();
    void beginSegment(uint64_t at);
    // Super-index entries the header list still has room for.
    uint32_t superRoom() const;
    uint32_t frameRate() const;
    void writeHeaderList();
    // RIFF head, header list and the movi list head.
    void writeHead();
    // Every piece goes out here: held while the head waits, else out.
    void emit(const void* data, uint32_t length, uint64_t offset);
    // Sequential output: the head, then the held frames.
    void releaseHead();

    Riff m_riff;              // the current one: the first or an extension
    bool m_inSegment = false; // the first RIFF is closed
    bool m_riffOpen = false;  // frames may go into m_riff
    uint32_t m_segments = 0;
    std::vector<uint8_t> m_legacy; // idx1 entries
    Stream m_streams[2];
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    uint32_t m_declaredRate = 0;
    CRateGuess m_rate;
    uint16_t m_formatTag = 0;
    uint32_t m_channels = 0;
    uint32_t m_bits = 0;
    uint32_t m_sampleRate = 0;
    uint32_t m_totalFrames = 0; // of the dmlh header
    bool m_started = false;
    bool m_flushed = false;
    bool m_sequential = false;
    bool m_holding = false;
    std::vector<uint8_t> m_held;
};

} // namespace StreamPackage
} // namespace Orvik

// The Matroska writer (package type 13): one H.264 or MPEG-4 video track in
// clusters of one second. The head goes out with fixed reservations (a
// 500-byte SeekHead, 500 bytes for Info and Tracks); the flush fills in the
// track entry, the seek positions, the cues and the Segment size.
#pragma once

#include <cstdint>
#include <vector>

#include "streampackage/core/Package.h"
#include "streampackage/core/RateGuess.h"
#include "streampackage/core/SGBuffer.h"
#include "streampackage/core/SGMutex.h"

namespace Orvik {
namespace StreamPackage {

// Any thread may call; m_mutex guards all state across Start, InputFrame and
// Flush.
class CMkvPacket : public CPackage {
public:
    // A block is built whole before it goes out: the buffer starts at 2 MiB
    // and grows to 16 MiB; larger frames are refused.
    enum : uint32_t { workBufferSize = 2097152, workBufferLimit = 16777216 };

    CMkvPacket(int32_t type, const SG_CREATE_PARAM* param);

    int32_t Init() override;
    int32_t Finish() override { return 0; }
    // 3 when the buffer could not be had.
    int32_t Start(const SG_START_PARAM* param, uint32_t reserved) override;
    // 3 without body or for other than video, and for a frame whose block
    // does not fit 16 MiB (nothing written then); 0 otherwise.
    int32_t InputFrame(const SG_FRAME_INFO* frame, uint32_t reserved) override;
    // 3 before Init.
    int32_t Flush(uint32_t reserved0, uint32_t reserved1) override;
    int32_t GetOutput(SG_OUTPUT_INFO*) override { return 0; }

private:
    struct Cluster {
        uint64_t position;   // absolute
        uint64_t blockBytes; // blocks written so far
    };
    struct Cue {
        uint64_t clusterPosition; // from the Segment data start
        uint32_t time;            // ms
        uint64_t relative;        // from the cluster's data start
    };

    void declareTrack(const SG_FRAME_INFO& frame, const uint8_t*& data, uint32_t& length);
    void beginCluster();

    CSGMutex m_mutex;
    CSGBuffer m_buffer;
    bool m_initialised = false;
    bool m_started = false;
    uint64_t m_segmentData = 0; // file offset of the Segment's data
    uint64_t m_end = 0;         // where the next cluster or the cues go
    CRateGuess m_rate;
    bool m_declared = false;
    int32_t m_encodeType = 0;
    uint32_t m_frameRate = 25;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    std::vector<uint8_t> m_sps;
    std::vector<uint8_t> m_pps;
    std::vector<uint8_t> m_codecPrivate;
    uint64_t m_frames = 0;
    uint64_t m_clusterFirstFrame = 0;
    uint32_t m_clusterRate = 25;
    std::vector<Cluster> m_clusters;
    std::vector<Cue> m_cues;
};

} // namespace StreamPackage
} // namespace Orvik

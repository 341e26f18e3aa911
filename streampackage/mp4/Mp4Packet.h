// The MP4/MOV writer (package types 0, 6, 12, 14, 15): file head first,
// samples appended as they come, the index at stop inside the reserved area
// when it fits, else at the end.
#pragma once

#include <cstdint>

#include "streampackage/core/Package.h"
#include "streampackage/core/SGMutex.h"
#include "streampackage/mp4/Mp4Box.h"

namespace Orvik {
namespace StreamPackage {

// The caller's thread drives it; GetOutput may come from another thread while
// frames are added: m_mutex guards everything Start, InputFrame, Flush and
// GetOutput touch. Init, Finish and destruction must not overlap them.
class CMp4Packet : public CPackage {
public:
    // The index bytes one more sample may add: size, offset, sync and
    // composition entries.
    enum : uint32_t { sampleBufferSize = 3145728, indexEntryRoom = 32 };

    // The largest size of a file of a 32-bit type: 4 GiB - 1 unless a test
    // lowers it to see files end without writing gigabytes. Every writer of
    // the process reads it.
    static void setFileLimit(uint64_t bytes);
    static uint64_t fileLimit();

    CMp4Packet(int32_t type, const SG_CREATE_PARAM* param);
    ~CMp4Packet() override;

    int32_t Init() override;
    int32_t Finish() override;
    int32_t Start(const SG_START_PARAM* param, uint32_t reserved) override;
    int32_t InputFrame(const SG_FRAME_INFO* frame, uint32_t reserved) override;
    int32_t Flush(uint32_t reserved0, uint32_t reserved1) override;
    int32_t GetOutput(SG_OUTPUT_INFO* output) override;

private:
    int32_t inputVideo(const SG_FRAME_INFO& frame);
    int32_t inputAudio(const SG_FRAME_INFO& frame);
    int32_t inputData(const SG_FRAME_INFO& frame);
    // Copies the body into the sample buffer and writes it as a sample.
    int32_t copySample(int kind, const SG_FRAME_INFO& frame);
    // Adds one sample that lies in the sample buffer to the track of its
    // kind and writes it.
    int32_t writeSample(int kind, Mp4SampleInfo& sample);
    // Writes what the box makes at the offset through the sample buffer;
    // the length the output reports.
    uint32_t writeBox(CBox& box, uint64_t offset);
    // Whether this many more bytes leave a 32-bit file within its limit with
    // room for the index after them.
    bool fits(uint64_t bytes) const;
    // Keeps buffer at least size bytes; false when it cannot be had.
    bool ensureIndexBuffer(uint8_t*& buffer, uint32_t& allocated, uint32_t size);
    void deleteBoxes();
    // Where samples go in the sample buffer: mp4noseek keeps 8 bytes in front
    // for the media-data header of each.
    uint8_t* sampleStart() const { return m_sampleBuffer + (m_flavour == flavourMp4NoSeek ? 8 : 0); }
    uint32_t sampleRoom() const { return m_flavour == flavourMp4NoSeek ? sampleBufferSize - 8 : sampleBufferSize; }

    CSGMutex m_mutex;
    int m_flavour;
    uint8_t* m_sampleBuffer = nullptr;
    CBox_ftyp* m_ftyp = nullptr;
    CBox_free* m_free = nullptr;
    CBox_moov* m_moov = nullptr;
    CBox_mdat* m_mdat = nullptr;
    uint64_t m_offset = 0;
    uint64_t m_freeOffset = 0;
    uint64_t m_mdatOffset = 0;
    uint64_t m_indexOffset = 0;
    bool m_video = false;
    int32_t m_videoEncodeType = 0;
    // The milliseconds of the first picture, against which the sound starts.
    uint32_t m_videoTimestamp = 0;
    bool m_audio = false;
    int32_t m_audioEncodeType = 0;
    bool m_data = false;
    // Where the last key frame went, and the most bytes a run from one key
    // frame to the next took.
    uint64_t m_keyOffset = 0;
    uint64_t m_largestRun = 0;
    uint8_t* m_stopIndex = nullptr;
    uint32_t m_stopIndexSize = 0;
    uint8_t* m_snapshotIndex = nullptr;
    uint32_t m_snapshotIndexSize = 0;
};

} // namespace StreamPackage
} // namespace Orvik

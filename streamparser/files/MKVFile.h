// The file reader of Matroska files: walks the file once from its start,
// reads the Segment's SeekHead and Tracks, indexes every frame of every
// block in every Cluster (clusters read piece by piece, elements of unknown
// size bounded by their parent or the file), and assembles each frame into
// decodable form: H.264 with start codes and the track's parameter sets in
// front of IDR pictures, MPEG-4 I frames behind the CodecPrivate, AAC behind
// an ADTS header. ReadFrame re-reads an indexed frame by its offset.
// Threads: ParseFile on the index thread; ReadFrame, GetProgress and Stop
// from the callers'. m_lock guards the frame file, the frame and
// codec-private tables, the assembly buffers, the AAC state and the
// read-back copies; the index copies and the walk state are the index
// thread's own.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "streamparser/core/FileAnalyzer.h"
#include "streamparser/core/SPBuffer.h"
#include "streamparser/core/SPDataList.h"
#include "streamparser/core/SPMutex.h"
#include "streamparser/files/Ebml.h"

namespace Orvik {
namespace StreamParser {

class CMKVFile : public IFileAnalzyer {
public:
    enum {
        headerBytes = 20,
        searchBytes = 0x100000,
        clusterPiece = 0x200000,
        // Larger elements are passed over: no real frame or track list
        // comes near it, and the read would only exhaust memory.
        elementLimit = 0x4000000,
        frameRate = 25,
    };

    CMKVFile();
    ~CMKVFile() override;

    // 0 when the Segment ends at the end of the file; 6 no file, 11 the
    // frame file cannot be opened, 13 no memory, 8 no EBML header, 9 the
    // Segment and the file end apart.
    int32_t ParseFile(CSPSmartPtr<IFileManipulate>* file, IIndexCallBack* callback) override;
    int32_t ParseRange(
        CSPSmartPtr<IFileManipulate>* file, IIndexCallBack* callback, int64_t start, int64_t length) override;
    int32_t GetProgress(int32_t* progress) override;
    // 10 when the frame cannot be read back whole, 13 no memory, 14 an
    // offset never indexed; body and frame are null then.
    int32_t ReadFrame(SP_INDEX_INFO* index, SP_FRAME_INFO* frame) override;
    int32_t Stop() override;

private:
    struct FrameEntry {
        uint8_t track;
        uint32_t rawLength;
    };
    struct AacConfig {
        uint8_t objectType;
        uint8_t frequencyIndex;
        uint8_t channelConfig;
    };

    int64_t FindEbmlHeader();
    int64_t ParseEbmlHeader(int64_t position);
    int64_t ParseSegment(int64_t position);
    int64_t ParseSegmentChildren(int64_t start, int64_t end);
    void ParseSeekHead(int64_t position, const EBML_ELEMENT& element, int64_t end);
    void ReadTracks(int64_t position);
    int64_t IndexCluster(int64_t position, const EBML_ELEMENT& element, int64_t end);
    void indexFrame(const MKV_BLOCK_INFO& block, uint8_t* bytes, int64_t offset);
    // Under m_lock: builds m_output from the frame's bytes (converted in
    // place); false when nothing is assembled for the encode type.
    bool assemble(const MKV_TRACK_INFO& track, uint8_t* bytes, uint32_t length, SP_FRAME_INFO* frame);
    void ReadCodecPrivate(const MKV_TRACK_INFO& track);
    void FillAdtsHeader(uint32_t length, uint8_t* header) const;
    void GetFileInfo(SP_FILE_INFO* info) const;

    // Reads on the index file; the count actually read.
    int64_t readAt(int64_t position, uint8_t* buffer, int64_t length);
    bool readElement(int64_t position, int64_t end, EBML_ELEMENT* element);
    // Where an element of unknown size ends: at the first top-level ID
    // among its children, or at its parent's end.
    int64_t openEnd(int64_t payload, int64_t end);
    bool reserveRead(uint64_t length);

    IFileManipulate* m_indexFile = nullptr;
    IIndexCallBack* m_callback = nullptr;
    CSPSmartPtr<IFileManipulate> m_frameFile;
    int64_t m_fileLength = 0;
    std::atomic<int32_t> m_progress { 0 };
    std::map<int64_t, FrameEntry> m_frames;
    std::map<uint8_t, std::vector<uint8_t>> m_codecPrivate;
    std::atomic<bool> m_stop { false };
    CSPMutex m_lock;
    int64_t m_segmentStart = 0;
    bool m_tracksRead = false;
    uint32_t m_videoFrames = 0;
    uint32_t m_audioFrames = 0;
    uint32_t m_frameRate = 0;
    uint32_t m_largestFrame = 0;
    uint32_t m_keyFrames = 0;
    AacConfig m_aac {};
    std::unique_ptr<uint8_t[]> m_read;
    uint64_t m_readCapacity = 0;
    CSPBuffer m_parameterSets;
    CSPBuffer m_output;
    std::vector<uint8_t> m_raw;
    // Index copies live until the next indexed frame, read-back copies
    // until the next ReadFrame: neither thread frees what the other handed
    // out.
    CSPDataList m_indexCopies;
    CSPDataList m_readCopies;
    CMKVEbmlHeader m_ebmlHeader;
    std::vector<MKV_SEEK_ENTRY> m_seekEntries;
    CMKVTrackObject m_tracks;
    CMKVCluster m_cluster;
};

} // namespace StreamParser
} // namespace Orvik

// The Matroska writer (package type 13): one H.264 or MPEG-4 video track in
// clusters of one second, and an AAC track when AAC sound comes. The head
// goes out with fixed reservations (a 500-byte SeekHead, 500 bytes for Info
// and Tracks); the flush fills in the track entries, the seek positions, the
// cues and the Segment size. The elements the writer builds in parts are
// objects of their own (CTracks, CSegInfo, CMetaseekBox, CClusters) on a
// common base.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "streampackage/core/Package.h"
#include "streampackage/core/RateGuess.h"
#include "streampackage/core/SGBuffer.h"
#include "streampackage/core/SGMutex.h"

namespace Orvik {
namespace StreamPackage {

// The base of the element objects: what an element takes, how it counts its
// size and how it serialises itself. Each element uses the operations it
// needs; the others keep these defaults. The writer's lock guards them all.
class CBasicatom {
public:
    CBasicatom() = default;
    virtual ~CBasicatom() = default;
    CBasicatom(const CBasicatom&) = delete;
    CBasicatom& operator=(const CBasicatom&) = delete;

    // Takes a description of the given kind.
    virtual void Set(int, const void*) {}
    // Takes one item of the given kind.
    virtual void SetItem(int, const void*) {}
    // Counts the item serialised last into the running size.
    virtual void AddItemSize() {}
    // Header, then body; the bytes written.
    virtual uint32_t Write(uint8_t* buffer);
    virtual uint64_t GetSize() const { return 12; }
    virtual uint32_t WriteHeader(uint8_t* buffer);
    virtual uint32_t WriteData(uint8_t*) { return 0; }
};

enum MkvTrackKind : int { mkvTrackVideo = 1, mkvTrackAudio = 2 };

// What the video track entry says.
struct MkvVideoTrack {
    uint32_t number;
    uint32_t uid;
    uint32_t type;
    const char* codecId; // "" when the codec has none
    const uint8_t* codecPrivate;
    uint32_t codecPrivateLength;
    uint32_t defaultDuration; // ns
    uint32_t width;
    uint32_t height;
};

// What the audio track entry says.
struct MkvAudioTrack {
    uint32_t number;
    uint32_t uid;
    uint32_t type;
    const char* codecId;
    const uint8_t* codecPrivate;
    uint32_t codecPrivateLength;
    double samplingFrequency; // Hz
    uint32_t channels;
    uint32_t bitDepth;
};

// A track entry, or the Tracks element that holds the entries. WriteHeader
// writes the Tracks ID and begins the element's count; WriteData serialises
// the object's own entry, which AddItemSize then counts (the Tracks object
// counts the entries of the others with AddItemSize(entry)); GetSize is the
// whole element, ID and 8-byte size included.
class CTracks : public CBasicatom {
public:
    // Kind mkvTrackVideo with an MkvVideoTrack, mkvTrackAudio with an
    // MkvAudioTrack; the bytes are copied.
    void Set(int kind, const void* description) override;
    void AddItemSize() override
    {
        m_size += m_lastItem;
        m_lastItem = 0;
    }
    void AddItemSize(const CTracks& entry) { m_size += entry.m_lastItem; }
    uint64_t GetSize() const override { return m_size + 12; }
    uint32_t WriteHeader(uint8_t* buffer) override;
    // The TrackEntry; nothing before a description was set.
    uint32_t WriteData(uint8_t* buffer) override;
    // The clusters are timed by the rate read last; the entry says it.
    void SetDefaultDuration(uint32_t nanoseconds) { m_defaultDuration = nanoseconds; }

private:
    uint32_t writeVideo(uint8_t* buffer);
    uint32_t writeAudio(uint8_t* buffer);

    int m_kind = 0; // none set yet
    uint32_t m_number = 0;
    uint32_t m_uid = 0;
    uint32_t m_type = 0;
    std::string m_codecId;
    std::vector<uint8_t> m_codecPrivate;
    uint32_t m_defaultDuration = 0;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    double m_samplingFrequency = 0;
    uint32_t m_channels = 0;
    uint32_t m_bitDepth = 0;
    uint64_t m_size = 0;
    uint32_t m_lastItem = 0;
};

// Info: time scale, duration, date and the muxing and writing apps. The date
// is taken when the object is made.
class CSegInfo : public CBasicatom {
public:
    CSegInfo();
    uint32_t Write(uint8_t* buffer) override;
    uint64_t GetSize() const override { return m_size; }
    void SetDuration(double milliseconds) { m_duration = milliseconds; }

private:
    int64_t m_date; // ns since 2001-01-01 UTC
    double m_duration = 0;
    uint32_t m_size = 0;
};

// The SeekHead: always 500 bytes, the three Seek entries (Info, Tracks,
// Cues) and a Void after them.
class CMetaseekBox : public CBasicatom {
public:
    enum : uint32_t { size = 500 };

    uint32_t Write(uint8_t* buffer) override;
    uint64_t GetSize() const override { return m_size; }
    uint32_t WriteData(uint8_t* buffer) override;
    // From the Segment's data start; 0 until known.
    void SetPositions(uint64_t info, uint64_t tracks, uint64_t cues);

private:
    uint64_t m_positions[3] = {};
    uint32_t m_size = 0;
};

// One SimpleBlock's content.
struct MkvBlock {
    int16_t relativeTime; // ms from the cluster's time
    uint8_t flags;
    const uint8_t* data;
    uint32_t length;
};

// The cluster being written and its blocks. WriteHeader writes the Cluster
// ID and begins the cluster's count; SetItem takes a block, WriteData
// serialises it, AddItemSize counts it; GetSize is what the cluster's size
// field says: its Timecode and the blocks counted.
class CClusters : public CBasicatom {
public:
    // Kind: the track number; record: an MkvBlock, whose data must stay
    // until it is written.
    void SetItem(int track, const void* record) override;
    void AddItemSize() override
    {
        m_blockBytes += m_lastItem;
        m_lastItem = 0;
    }
    uint64_t GetSize() const override { return m_blockBytes + 6; }
    uint32_t WriteHeader(uint8_t* buffer) override;
    // The SimpleBlock: its head, then the data, which is moved only when it
    // is not already right after the head.
    uint32_t WriteData(uint8_t* buffer) override;
    // The SimpleBlock's bytes before the data.
    uint32_t HeadLength() const;

private:
    uint32_t m_track = 0;
    MkvBlock m_block {};
    uint64_t m_blockBytes = 0;
    uint32_t m_lastItem = 0;
};

// Any thread may call; m_mutex guards all state across Start, InputFrame and
// Flush.
class CMkvPacket : public CPackage {
public:
    // A block is built whole before it goes out: the buffer starts at 2 MiB
    // and grows to 16 MiB; larger frames are refused.
    enum : uint32_t { workBufferSize = 2097152, workBufferLimit = 16777216 };

    CMkvPacket(int32_t type, const SG_CREATE_PARAM* param);

    // Makes the element objects.
    int32_t Init() override;
    int32_t Finish() override { return 0; }
    // 3 when the buffer or an element object could not be had.
    int32_t Start(const SG_START_PARAM* param, uint32_t reserved) override;
    // 3 without body, for other than video and AAC sound in ADTS, and for a
    // frame whose block does not fit 16 MiB (nothing written then); 0
    // otherwise.
    int32_t InputFrame(const SG_FRAME_INFO* frame, uint32_t reserved) override;
    // 3 without the element objects (before Init).
    int32_t Flush(uint32_t reserved0, uint32_t reserved1) override;
    int32_t GetOutput(SG_OUTPUT_INFO*) override { return 0; }

private:
    struct Cluster {
        uint64_t position; // absolute
        uint64_t size;     // what its size field says
    };
    struct Cue {
        uint64_t clusterPosition; // from the Segment data start
        uint32_t time;            // ms
        uint64_t relative;        // from the cluster's data start
    };

    bool haveElements() const;
    int32_t inputVideo(const SG_FRAME_INFO& frame);
    int32_t inputAudio(const SG_FRAME_INFO& frame);
    void declareTrack(const SG_FRAME_INFO& frame, const uint8_t*& data, uint32_t& length);
    // From the first ADTS header; the track starts at the frame's time.
    void declareAudio(const SG_FRAME_INFO& frame, const uint8_t* adts);
    void beginCluster();
    uint64_t clustersEnd() const;
    // One SimpleBlock of `length` bytes at the buffer's block room into the
    // open cluster, whose size field is written again.
    void writeBlock(uint32_t track, int16_t relative, uint8_t flags, uint32_t length);

    CSGMutex m_mutex;
    CSGBuffer m_buffer;
    std::unique_ptr<CClusters> m_clusters;
    std::unique_ptr<CMetaseekBox> m_seekHead;
    std::unique_ptr<CSegInfo> m_info;
    std::unique_ptr<CTracks> m_videoTrack;
    std::unique_ptr<CTracks> m_audioTrack;
    // The Tracks element, which holds the two entries.
    std::unique_ptr<CTracks> m_tracks;
    bool m_started = false;
    uint64_t m_segmentData = 0; // file offset of the Segment's data
    uint64_t m_end = 0;         // where the next block goes
    CRateGuess m_rate;
    bool m_declared = false;
    int32_t m_encodeType = 0;
    uint32_t m_frameRate = 25;
    std::vector<uint8_t> m_sps;
    std::vector<uint8_t> m_pps;
    uint64_t m_frames = 0;
    uint64_t m_clusterFirstFrame = 0;
    uint32_t m_clusterRate = 25;
    std::vector<Cluster> m_clusterTable;
    std::vector<Cue> m_cues;
    // The first key frame's milliseconds (0: none given) and where the last
    // picture went (ms).
    uint32_t m_videoStamp = 0;
    double m_lastVideoMs = 0;
    bool m_audioDeclared = false;
    uint32_t m_audioRate = 0;
    // Where the sound track starts (ms) and the samples written since.
    double m_audioStartMs = 0;
    uint64_t m_audioSamples = 0;
};

} // namespace StreamPackage
} // namespace Orvik

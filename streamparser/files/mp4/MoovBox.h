// The moov reader: turns the sample tables of one video and one audio track
// (and, in fragmented files, the runs of every moof) into per-track frame
// tables and hands the frames out in decode-time order.
// Threads: Parse, ParseMoof and GetNextFrame run on the index thread before
// and while indexing; GetFrameByIndex and GetCodecInfo also run on readers'
// threads. The tables are complete before the first frame is handed out;
// afterwards only MarkKeyFrame writes an entry, before that entry is indexed.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "streamparser/core/FrameInfo.h"
#include "streamparser/files/mp4/SampleTableBox.h"

namespace Orvik {
namespace StreamParser {

struct MP4_SAMPLE {
    int64_t offset;
    uint32_t size;
    uint32_t duration;
    uint64_t decodeTime;
    bool key;
    // Whether key is known (a sync table or fragment flags said so).
    bool keyKnown;
};

class CTrackBox {
public:
    // Consumed bytes; 0 when the trak cannot be read.
    int64_t Parse(const uint8_t* bytes, int64_t length);
    // Turns the sample tables into the frame table; frames that start past
    // fileLength (when it is known, > 0) cannot exist and are left out.
    void Finish(int64_t fileLength);
    // A fragment's samples, behind the ones there are.
    void AddSamples(const std::vector<MP4_SAMPLE>& samples);
    int32_t GetNextFrame(SP_INDEX_ENTRY* entry);
    int32_t GetFrameByIndex(int32_t n, SP_INDEX_ENTRY* entry) const;
    void MarkKeyFrame(int32_t n);
    // Decode time of the next frame in ms; UINT64_MAX when none is left.
    uint64_t GetNextTime() const;
    uint32_t GetMaxFrameSize() const;
    int32_t FrameCount() const { return static_cast<int32_t>(m_frames.size()); }
    int32_t TrackType() const { return m_trackType; }
    uint32_t TrackId() const { return m_trackId; }
    const CStsdBox* Stsd() const { return m_stsd.get(); }
    uint64_t FragmentTime() const { return m_fragmentTime; }
    void SetFragmentTime(uint64_t time) { m_fragmentTime = time; }

    enum { maxFrames = 1 << 26 };

private:
    bool parseMdia(const uint8_t* bytes, int64_t length);
    bool parseMdhd(const uint8_t* bytes, int64_t length);
    void walkSampleTable(const uint8_t* bytes, int64_t length);
    // Fills the frame table from the sample tables.
    void walkSamples(int64_t fileLength);
    uint32_t timestampOf(uint64_t decodeTime) const;
    // stsd, stts, stsz and stco: a track without one of them has no frame.
    bool hasTables() const;

    int32_t m_current = 1;
    uint32_t m_trackId = 0;
    uint32_t m_timeScale = 0;
    uint64_t m_creationTime = 0;
    uint64_t m_duration = 0;
    int32_t m_trackType = MP4_TRACK_UNKNOWN;
    int32_t m_frameRate = 25;
    uint64_t m_fragmentTime = 0;
    std::unique_ptr<CStsdBox> m_stsd;
    std::unique_ptr<CSttsBox> m_stts;
    std::unique_ptr<CStssBox> m_stss;
    std::unique_ptr<CStscBox> m_stsc;
    std::unique_ptr<CStszBox> m_stsz;
    std::unique_ptr<CStcoBox> m_stco;
    // Sample n is entry n - 1.
    std::vector<MP4_SAMPLE> m_frames;
    // Samples the tables describe; the frame table may hold fewer.
    int64_t m_samples = 0;
};

class CMoovBox {
public:
    // Consumed bytes; 0 when the moov cannot be read.
    int64_t Parse(const uint8_t* bytes, int64_t length, int64_t fileLength);
    // Whether the moov announces movie fragments (mvex).
    bool IsFragmented() const { return m_fragmented; }
    // Appends the samples of one moof that starts at file offset moofOffset.
    int32_t ParseMoof(const uint8_t* bytes, int64_t length, int64_t moofOffset);
    int32_t GetFileInfo(SP_FILE_INFO* info) const;
    int32_t GetNextFrame(SP_INDEX_ENTRY* entry);
    int32_t GetFrameByIndex(int32_t frameType, int32_t n, SP_INDEX_ENTRY* entry) const;
    void MarkKeyFrame(int32_t frameType, int32_t n);
    int32_t GetCodecInfo(int32_t which, const uint8_t** data, int32_t* length) const;
    uint64_t CreationTime() const { return m_creationTime; }

private:
    struct TrackDefaults {
        uint32_t trackId;
        uint32_t duration;
        uint32_t size;
        uint32_t flags;
    };

    int64_t parseMvhd(const uint8_t* bytes, int64_t length);
    void parseMvex(const uint8_t* bytes, int64_t length);
    int32_t parseTraf(const uint8_t* bytes, int64_t length, int64_t moofOffset, int64_t* dataEnd);
    CTrackBox* trackById(uint32_t id) const;

    uint8_t m_version = 0;
    uint64_t m_creationTime = 0;
    uint64_t m_modificationTime = 0;
    uint32_t m_timeScale = 0;
    uint64_t m_duration = 0;
    uint32_t m_nextTrackId = 0;
    // Tracks kept.
    int64_t m_trackLimit = 0;
    bool m_fragmented = false;
    // 0 when not known.
    int64_t m_fileLength = 0;
    std::vector<TrackDefaults> m_defaults;
    std::unique_ptr<CTrackBox> m_video;
    std::unique_ptr<CTrackBox> m_audio;
};

} // namespace StreamParser
} // namespace Orvik

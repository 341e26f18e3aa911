// A recording file read as a VXAV stream: a private file is one already (as
// the raw recorder writes it); an MP4 file's video is read through
// libavformat and wrapped frame by frame. Opening indexes the file: its key
// frames, its time range and its length. Used by one thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVBSFContext;
struct AVPacket;

namespace Orvik {
namespace VxPlay {

class CFileSource {
public:
    CFileSource();
    ~CFileSource();
    CFileSource(const CFileSource&) = delete;
    CFileSource& operator=(const CFileSource&) = delete;

    // False when the file cannot be read, or holds no frame to play.
    bool open(const std::string& path);

    bool isMp4() const { return m_mp4; }
    // Private files: the first and last frames' calendar times (seconds
    // since 1970, local time); MP4: 0 and the total time.
    int64_t beginTime() const { return m_beginTime; }
    int64_t endTime() const { return m_endTime; }
    // In whole seconds.
    int64_t totalSeconds() const { return m_totalMs / 1000; }
    // The stream time (ms) where the file begins, as the frames carry it.
    int64_t firstStampMs() const { return m_firstStampMs; }

    // The next bytes of the VXAV stream; false at the end of the file.
    bool next(std::vector<uint8_t>& bytes);
    // Goes to the key frame at or before this fraction of the total time;
    // stampMs is that key frame's own time from the file's start (below 0
    // where the file's times stepped back). False when the file cannot seek.
    bool seek(double fraction, int64_t& stampMs);

private:
    struct KeyFrame {
        int64_t ms;     // from the file's start, never less than the key frames' before it
        int64_t stamp;  // the frame's own time from the file's start
        int64_t offset; // private files: byte offset; MP4: the packet's time in its stream's units
    };

    bool openPrivate(const std::string& path);
    bool openMp4(const std::string& path);
    bool nextMp4(std::vector<uint8_t>& bytes);
    void findAudio();
    void writeHeader(uint8_t* header, uint8_t kind, uint32_t sequence, size_t total, int64_t ms, size_t extension) const;
    void wrap(const AVPacket* packet, std::vector<uint8_t>& bytes);
    // An AAC packet as a VXAV audio frame with its ADTS header.
    void wrapAudio(const AVPacket* packet, std::vector<uint8_t>& bytes);

    bool m_mp4 = false;
    int64_t m_beginTime = 0;
    int64_t m_endTime = 0;
    int64_t m_totalMs = 0;
    int64_t m_firstStampMs = 0;
    std::vector<KeyFrame> m_keys;

    std::FILE* m_file = nullptr;
    int64_t m_fileSize = 0;

    AVFormatContext* m_format = nullptr;
    AVBSFContext* m_filter = nullptr;
    AVPacket* m_packet = nullptr;
    int m_videoStream = -1;
    int m_audioStream = -1; // AAC only
    uint8_t m_audioRateCode = 0;
    uint8_t m_adts[7] = {};
    uint32_t m_audioSequence = 0;
    uint8_t m_codecCode = 0;
    uint8_t m_frameRate = 0;
    uint32_t m_sequence = 0;
    uint32_t m_packedTime = 0;
    int64_t m_startPts = 0;
};

} // namespace VxPlay
} // namespace Orvik

// Demultiplexes 188-byte transport-stream packets into the frames of one
// elementary stream: the first stream of the first program (PMT PID 32 or
// more) of the PAT. Frames are cut at PES starts; for H.264 only at a PES
// that carries a slice, so that parameter sets and SEI alone stay with the
// frame in progress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Orvik {
namespace StreamSvr {

// Used by the one thread of its decoder.
class CTs2Frame {
public:
    enum {
        putError = -1,
        putAbsorbed = 0,
        putFrameWithPacket = 1,   // the frame is complete; the packet was taken
        putFrameBeforePacket = 2, // the frame is complete; the packet begins the next one: feed it again
    };
    // Stream kinds from the PMT stream_type.
    enum StreamKind {
        kindMpeg4 = 1,
        kindH264 = 2,
        kindMpeg2 = 3,
        kindOther = 6,
        kindMpegAudio = 7,
    };

    CTs2Frame();
    ~CTs2Frame();
    CTs2Frame(const CTs2Frame&) = delete;
    CTs2Frame& operator=(const CTs2Frame&) = delete;

    // Only the first 188 bytes are used; a shorter packet is an error. A
    // complete frame stays until clear (or the next PutPacket).
    int PutPacket(const uint8_t* packet, int length, bool last);

    // The complete frame; 0 bytes while there is none.
    int getFrameLength() const { return static_cast<int>(m_finished); }
    const uint8_t* getFrame() const { return m_buffer.get(); }
    // ms, from the program's PCR when the frame's last packet came.
    uint64_t getFrameTime() const { return m_frameTime; }
    int getStreamKind() const { return m_kind; }
    // 'I', 'P' or 'B'.
    int getFrameType() const { return m_frameType; }
    // Of the last key frame whose headers gave them.
    uint16_t getWidth() const { return m_width; }
    uint16_t getHeight() const { return m_height; }
    int getProgressive() const { return m_progressive; }
    // Drops the complete frame; bytes already taken for the next frame stay.
    void clear();
    // Drops the complete frame and the one in progress; the next PES start
    // begins a new frame.
    void reset();

private:
    struct Elementary {
        uint16_t pid;
        int kind;
        bool started;
    };
    // What one packet gives the assembled stream.
    struct Payload {
        int stream;
        bool unitStart;
        const uint8_t* data;
        size_t size;
    };

    int demux(const uint8_t* packet, Payload& payload);
    int parsePat(const uint8_t* data, size_t size);
    int parsePmt(const uint8_t* data, size_t size);
    int assemble(const Payload& payload, bool last);
    bool append(const uint8_t* data, size_t size);
    bool pesHasSlice();
    // False, with nothing finished, for a stream kind it cannot parse.
    bool finish(size_t length, uint64_t time);
    bool parseFrameInfo();

    uint16_t m_pmtPid;
    // The program clock may come on a PID of its own.
    uint16_t m_pcrPid;
    Elementary m_streams[2];
    int m_streamCount;
    uint64_t m_streamTime;

    std::unique_ptr<uint8_t[]> m_buffer;
    size_t m_capacity;
    size_t m_length;   // bytes in the buffer: the frame in progress, or the complete frame and what follows it
    size_t m_finished; // bytes of the complete frame
    // H.264: a PES began at m_pesStart and no slice of it has been seen yet.
    bool m_pesPending;
    size_t m_pesStart;
    size_t m_scanFrom;
    uint64_t m_timeBeforePes;
    uint64_t m_nextTime; // of the bytes behind the complete frame

    uint64_t m_frameTime;
    int m_kind;
    int m_frameType;
    uint16_t m_width;
    uint16_t m_height;
    int m_progressive;
};

} // namespace StreamSvr
} // namespace Orvik

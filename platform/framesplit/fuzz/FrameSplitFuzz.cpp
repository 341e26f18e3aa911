// The splitter on any byte stream. The first byte picks a small buffer, the
// second how the rest is cut into chunks. Every frame handed out must be a
// self-consistent run of the bytes fed, behind the frame before it; one more
// byte must always fit once the frames are out; and what comes out must not
// depend on how the stream was cut.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/framesplit/FrameSplit.h"

namespace {

constexpr uint32_t kHeader = 24;
constexpr uint32_t kTrailer = 8;

void check(bool holds)
{
    if (!holds) {
        abort();
    }
}

uint32_t readLe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

bool cleared(const FrameSplitInfo& info)
{
    FrameSplitInfo zero;
    std::memset(&zero, 0, sizeof zero);
    return std::memcmp(&info, &zero, sizeof info) == 0;
}

class Run {
public:
    Run(const uint8_t* stream, size_t size, uint32_t bufferSize)
        : m_stream(stream), m_size(size), m_bufferSize(bufferSize), m_parser(FrameSplit_Create(bufferSize))
    {
        check(m_parser != nullptr);
    }
    ~Run() { FrameSplit_Close(m_parser); }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // Feeds the stream in chunks of 1 to maxChunk bytes and answers what came
    // out: each frame's bytes and what was reported of it, or "refused".
    std::vector<std::string> Split(uint32_t maxChunk)
    {
        uint32_t state = maxChunk;
        while (m_fed < m_size) {
            state = state * 1103515245u + 12345u;
            size_t chunk = std::min<size_t>(1 + (state >> 16) % maxChunk, m_size - m_fed);
            if (FrameSplit_Input(m_parser, m_stream + m_fed, static_cast<uint32_t>(chunk)) != 0) {
                check(FrameSplit_LastError(m_parser) == FRAMESPLIT_ERR_BUFFER_FULL && chunk > 1);
                // The frames were taken out after the last input, so a full
                // buffer holds no complete frame and one byte must fit.
                chunk = 1;
                check(FrameSplit_Input(m_parser, m_stream + m_fed, 1) == 0);
            }
            m_fed += chunk;
            Drain();
        }
        return m_log;
    }

private:
    void Drain()
    {
        for (;;) {
            FrameSplitInfo info;
            std::memset(&info, 0x5A, sizeof info);
            if (FrameSplit_NextFrame(m_parser, &info) != 0) {
                check(cleared(info));
                const int error = FrameSplit_LastError(m_parser);
                if (error == FRAMESPLIT_ERR_BAD_FRAME) {
                    m_log.push_back("refused");
                    continue;
                }
                check(error == FRAMESPLIT_ERR_NEED_DATA);
                return;
            }
            check(FrameSplit_LastError(m_parser) == FRAMESPLIT_OK);
            Verify(info);
        }
    }

    void Verify(const FrameSplitInfo& info)
    {
        const uint8_t* frame = info.frame;
        const uint32_t length = info.frameLength;
        check(frame != nullptr && info.payload != nullptr);
        check(length >= kHeader + kTrailer && length <= m_bufferSize);
        check(std::memcmp(frame, "VXAV", 4) == 0 && readLe32(frame + 12) == length);
        const uint32_t extension = frame[22];
        check(uint64_t{info.payloadLength} + kHeader + extension + kTrailer == length);
        check(info.payload == frame + kHeader + extension);
        check(std::memcmp(frame + length - kTrailer, "vxav", 4) == 0 && readLe32(frame + length - 4) == length);
        check(info.kind == frame[4] && info.subKind == frame[5] && info.channel == frame[6]);
        check(info.sequence == readLe32(frame + 8) && info.dateTime == readLe32(frame + 16));
        check(info.timestamp == (frame[20] | frame[21] << 8));
        if (info.encryptKind == FRAMESPLIT_ENCRYPT_AES) {
            check(info.encryptLength <= info.payloadLength && info.encryptLength % 16 == 0);
        } else {
            check(info.encryptKind == FRAMESPLIT_ENCRYPT_NONE && info.encryptLength == 0);
        }

        // Frames are runs of the bytes fed so far, in order, without overlap.
        const uint8_t* end = m_stream + m_fed;
        const uint8_t* at = std::search(m_stream + m_searchFrom, end, frame, frame + length);
        check(at != end);
        m_searchFrom = static_cast<size_t>(at - m_stream) + length;

        std::string entry(reinterpret_cast<const char*>(frame), length);
        entry += " encrypted " + std::to_string(info.encryptKind) + "/" + std::to_string(info.encryptLength);
        m_log.push_back(entry);
    }

    const uint8_t* m_stream;
    size_t m_size;
    uint32_t m_bufferSize;
    FrameSplitHandle m_parser;
    size_t m_fed = 0;
    size_t m_searchFrom = 0;
    std::vector<std::string> m_log;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Started once and never cleaned up: the process ends with the fuzzer.
    static const int started = FrameSplit_Startup();
    if (started != 0 || size < 2) {
        return 0;
    }
    // From the smallest buffer a parser may have.
    const uint32_t bufferSize = kFrameSplitMinBuffer + data[0] * 8u;
    const uint32_t maxChunk = 1 + data[1] * 2u;
    const uint8_t* stream = data + 2;
    const size_t length = size - 2;

    Run chunks(stream, length, bufferSize);
    Run bytes(stream, length, bufferSize);
    check(chunks.Split(maxChunk) == bytes.Split(1));
    return 0;
}

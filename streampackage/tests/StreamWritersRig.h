// Test helpers of the stream writers: a sink that keeps every piece, an
// image of the output with positioned pieces applied, and frame records.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "streampackage/StreamPackageAPI.h"

namespace Orvik {
namespace StreamPackage {
namespace Rig {

// Drives one stream writer through the C API and keeps what it hands out, so that a test can look
// at both the single output calls and the finished stream. CWriter passes its sink to
// SG_CreatePackage as callback and user pointer; input() then leads to CMemorySink::output, which
// records the piece and applies it to the image. The record builders fill zeroed frames that point
// into the caller's string, and the le/be readers pick numbers out of the result.
struct Piece {
    std::string data;
    uint32_t kind;
    uint64_t offset;
};

class CMemorySink {
public:
    static void output(SG_OUTPUT_INFO* info, void* user)
    {
        CMemorySink* sink = static_cast<CMemorySink*>(user);
        Piece piece {std::string(reinterpret_cast<const char*>(info->data), info->length), info->kind, info->offset};
        if (info->kind == 0) {
            // std::string::replace throws when the position lies past the end, so the image grows
            // first, with zeros in a gap: 5 bytes at offset 20 of a 10-byte image make it 25 long.
            if (sink->image.size() < info->offset + info->length) {
                sink->image.resize(info->offset + info->length);
            }
            sink->image.replace(info->offset, info->length, piece.data);
        } else {
            sink->image += piece.data;
        }
        sink->pieces.push_back(std::move(piece));
    }
    SG_CREATE_PARAM param()
    {
        SG_CREATE_PARAM param {};
        param.size = sizeof(param);
        // The writer calls back with this address, so the sink must neither move nor die before
        // the handle is destroyed.
        param.user = this;
        param.output = output;
        return param;
    }

    std::vector<Piece> pieces;
    std::string image;
};

// A writer of the type around a memory sink.
class CWriter {
public:
    explicit CWriter(int type, SG_AllocFunc alloc = nullptr, SG_FreeFunc release = nullptr)
    {
        SG_CREATE_PARAM param = sink.param();
        param.alloc = alloc;
        param.release = release;
        handle = SG_CreatePackage(type, &param);
    }
    // The destructor body runs before the members go, so output during the destroy call still
    // finds a live sink.
    ~CWriter() { SG_DestroyPackage(handle); }
    CWriter(const CWriter&) = delete;
    CWriter& operator=(const CWriter&) = delete;

    int start()
    {
        SG_START_PARAM start {};
        start.size = sizeof(start);
        return SG_Start(handle, &start);
    }
    int input(const SG_FRAME_INFO& frame) { return SG_InputFrame(handle, &frame); }

    CMemorySink sink;
    SG_HANDLE handle = nullptr;
};

inline SG_FRAME_INFO videoRecord(const std::string& body, int subType, int encodeType = 2, uint32_t width = 320,
                                 uint32_t height = 240, uint32_t rate = 25)
{
    SG_FRAME_INFO frame {};
    frame.size = sizeof(frame);
    // The frame borrows the string's bytes. A temporary body lasts for the call it is written in;
    // a frame kept in a variable needs a named string.
    frame.body = reinterpret_cast<const uint8_t*>(body.data());
    frame.bodyLength = static_cast<uint32_t>(body.size());
    frame.frameType = 1;
    frame.subType = subType;
    frame.encodeType = encodeType;
    frame.width = width;
    frame.height = height;
    frame.frameRate = rate;
    return frame;
}

inline SG_FRAME_INFO audioRecord(const std::string& body, int encodeType, uint32_t rate, uint32_t channels = 1,
                                 uint32_t bits = 16)
{
    SG_FRAME_INFO frame {};
    frame.size = sizeof(frame);
    frame.body = reinterpret_cast<const uint8_t*>(body.data());
    frame.bodyLength = static_cast<uint32_t>(body.size());
    frame.frameType = 2;
    frame.encodeType = encodeType;
    frame.sampleRate = rate;
    frame.channels = channels;
    frame.bitsPerSample = bits;
    return frame;
}

inline uint32_t le32(const std::string& s, size_t at)
{
    // Unsigned bytes keep values above 0x7F from being sign-extended. Nothing checks the range: at
    // + 4 must not pass the end.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data()) + at;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint32_t le16(const std::string& s, size_t at)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data()) + at;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}
inline uint32_t be16(const std::string& s, size_t at)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data()) + at;
    return uint32_t(p[0]) << 8 | p[1];
}
inline uint32_t be32(const std::string& s, size_t at)
{
    return be16(s, at) << 16 | be16(s, at + 2);
}

} // namespace Rig
} // namespace StreamPackage
} // namespace Orvik

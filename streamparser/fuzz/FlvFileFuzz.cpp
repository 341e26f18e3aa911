// FLV files from fuzzed bytes: byte 0 chooses whether the rest is the file
// itself or chunks that become well-formed tags (so that the fuzzer reaches
// the AVC and AAC paths without first matching sizes), and the piece sizes
// of a stream demultiplexer fed the same bytes. The file is indexed through
// a file handle and every entry read back; each frame read back must be
// the stream's frame of the same offset, byte for byte.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "streamparser/StreamParserApi.h"
#include "streamparser/core/LogicData.h"
#include "streamparser/formats/flv.h"
#include "streamparser/fuzz/FuzzSupport.h"

using namespace Orvik::StreamParser;

namespace {

using Fuzz::check;
using Fuzz::touch;

struct StreamFrame {
    int32_t frameType;
    std::string bytes;
};

class CCollector : public IFrameCallBack {
public:
    explicit CCollector(CLogicData* input)
        : m_input(input)
    {
    }

    int32_t OnFrame(const SP_FRAME_INFO* info) override
    {
        check(info->stream_type == SP_STREAM_FLV);
        check(info->frame_type == SP_FRAME_VIDEO || info->frame_type == SP_FRAME_AUDIO);
        check(info->frame_length >= 0 && info->body_length >= 0);
        check(info->frame != nullptr || info->frame_length == 0);
        if (info->frame != nullptr) {
            touch(info->frame, info->frame_length);
            check(info->body >= info->frame && info->body + info->body_length <= info->frame + info->frame_length);
        }
        int64_t offset = 0;
        m_input->GetFrameFilePos(nullptr, &offset);
        if (info->parse_status == SP_STATUS_OK) {
            frames[offset] = StreamFrame { info->frame_type,
                info->frame != nullptr ? std::string(reinterpret_cast<const char*>(info->frame), info->frame_length)
                                       : std::string() };
        }
        return 0;
    }

    std::map<int64_t, StreamFrame> frames;

private:
    CLogicData* m_input;
};

std::string be(uint32_t value, int bytes)
{
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) {
        out += static_cast<char>(value >> (8 * i) & 0xFF);
    }
    return out;
}

// Each chunk: a type selector byte, a length byte, then that many bytes of
// tag data.
std::string tagsOf(const uint8_t* data, size_t size)
{
    static const int types[4] = { 8, 9, 18, 9 };
    std::string file = std::string("FLV\x01\x05", 5) + be(9, 4) + be(0, 4);
    for (size_t at = 0; at + 2 <= size;) {
        const int type = types[data[at] & 0x3];
        size_t length = data[at + 1] + 1;
        at += 2;
        length = length < size - at ? length : size - at;
        if (length == 0) {
            break;
        }
        file += std::string(1, static_cast<char>(type)) + be(static_cast<uint32_t>(length), 3) + be(data[0], 3)
            + std::string(4, '\0');
        file.append(reinterpret_cast<const char*>(data + at), length);
        file += be(static_cast<uint32_t>(length + 11), 4);
        at += length;
    }
    return file;
}

std::map<int64_t, StreamFrame> feedStream(const std::string& file, uint32_t seed)
{
    CFlvStream demux;
    CLogicData input;
    input.Init(0);
    CCollector collector(&input);
    std::mt19937 random(seed);
    // As the file reader does: the end marker lets the last tag finish.
    const std::string stream = file + "\xff\xff\xff\xff";
    std::vector<uint8_t> piece;
    for (size_t at = 0; at < stream.size();) {
        const size_t length = std::min<size_t>(1 + random() % 700, stream.size() - at);
        piece.assign(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + length));
        input.SetInputData(piece.data(), static_cast<int>(piece.size()));
        demux.ParseData(&input, &collector);
        at += length;
    }
    return std::move(collector.frames);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const std::string file = (data[0] & 0x80) != 0 ? tagsOf(data + 1, size - 1)
                                                   : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
    const Fuzz::CTempFile input("flv-file-fuzz", file.data(), file.size());
    if (!input.Ok()) {
        return 0;
    }
    const std::map<int64_t, StreamFrame> stream = feedStream(file, data[0]);
    SP_HANDLE handle = Fuzz::OpenIndexed(SP_STREAM_FLV, input.Path());
    if (handle != 0) {
        int32_t count = 0;
        check(SP_GetIndexCount(handle, -1, &count) == 0);
        check(static_cast<size_t>(count) == stream.size());
        for (int32_t i = 0; i < count; ++i) {
            SP_INDEX_INFO index;
            SP_FRAME_INFO frame;
            check(SP_GetIndexEntry(handle, i, &index, &frame) == 0);
            const auto found = stream.find(index.frame_offset);
            check(found != stream.end() && found->second.frameType == frame.frame_type);
            const int32_t result = SP_ReadFrameByIndex(handle, &index, &frame);
            if (result != 0) {
                check(frame.frame == nullptr && frame.body == nullptr);
                // Only a frame the stream gave no bytes may fail.
                check(found->second.bytes.empty());
                continue;
            }
            touch(frame.frame, frame.frame_length);
            check(found->second.bytes
                == std::string(
                    reinterpret_cast<const char*>(frame.frame), frame.frame != nullptr ? frame.frame_length : 0));
        }
        SP_Close(handle);
    }
    return 0;
}

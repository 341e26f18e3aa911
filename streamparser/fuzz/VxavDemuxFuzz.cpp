// Feeds fuzzed bytes to the VXAV demultiplexer in pieces of random length.
// Byte 0 chooses the key (none, or 16, 24 or 32 bytes); byte 1 the piece
// sizes and whether the rest is taken as raw stream bytes or as chunks that
// become frames with a valid header (so that the fuzzer reaches the tags,
// checks and decryption without first finding a checksum). Every record must
// point inside the bytes it came from.
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "streamparser/core/LogicData.h"
#include "streamparser/formats/vxav.h"
#include "streamparser/fuzz/FuzzSupport.h"

using namespace Orvik::StreamParser;

namespace {

using Fuzz::check;
using Fuzz::touch;

class CChecker : public IFrameCallBack {
public:
    int32_t OnFrame(const SP_FRAME_INFO* info) override
    {
        if (info->parse_status == SP_STATUS_LOST_FRAME) {
            check(info->frame == nullptr && info->frame_length == 0);
            return 0;
        }
        check(info->frame_length >= 1);
        check(info->body_length >= 0);
        if (info->frame != nullptr) {
            touch(info->frame, info->frame_length);
            check(info->body >= info->frame);
            check(info->body + info->body_length <= info->frame + info->frame_length);
        }
        touch(info->ext9c_data, info->ext9c_length);
        touch(info->extb0_data, info->extb0_length);
        touch(reinterpret_cast<const uint8_t*>(info->extb1_text), info->extb1_length);
        check(info->grid_offset + info->grid_length <= info->frame_length || info->grid_length == 0);
        if (info->parse_status == SP_STATUS_OK && info->frame != nullptr) {
            frames.emplace_back(info->frame, info->frame + info->frame_length);
        }
        return 0;
    }

    std::vector<std::vector<uint8_t>> frames;
};

// Chunks of the form: length byte n, then n bytes (kind, sub kind, extension
// length, flags, extension area and payload) become frames.
std::string framesFrom(const uint8_t* data, size_t size)
{
    std::string stream;
    uint32_t sequence = 0;
    for (size_t at = 0; at < size;) {
        size_t n = data[at++];
        if (n < 4 || at + n > size) {
            stream.append(reinterpret_cast<const char*>(data + at), size - at);
            break;
        }
        const uint8_t* chunk = data + at;
        at += n;
        const uint8_t flags = chunk[3];
        size_t rest = n - 4;
        size_t extension = chunk[2] <= rest ? chunk[2] : rest;
        uint32_t total = static_cast<uint32_t>(24 + rest + 8);
        if (flags & 1) {
            total += static_cast<uint32_t>(static_cast<int8_t>(chunk[2]));
        }
        sequence += (flags & 2) ? 2 : 1;
        std::string frame(24, '\0');
        memcpy(&frame[0], "VXAV", 4);
        frame[4] = static_cast<char>(chunk[0]);
        frame[5] = static_cast<char>(chunk[1]);
        for (int i = 0; i < 4; ++i) {
            frame[8 + i] = static_cast<char>(sequence >> (8 * i));
            frame[12 + i] = static_cast<char>(total >> (8 * i));
        }
        frame[22] = static_cast<char>(extension);
        uint8_t sum = 0;
        for (int i = 0; i < 23; ++i) {
            sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(frame[i]));
        }
        frame[23] = static_cast<char>(sum);
        frame.append(reinterpret_cast<const char*>(chunk + 4), rest);
        frame.append("vxav");
        uint32_t trailer = (flags & 4) ? total ^ 1 : total;
        for (int i = 0; i < 4; ++i) {
            frame.push_back(static_cast<char>(trailer >> (8 * i)));
        }
        stream += frame;
    }
    return stream;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    CVXAVStream demux;
    const uint8_t keyChoice = data[0];
    if (keyChoice % 4 != 0) {
        uint8_t key[32];
        for (int i = 0; i < 32; ++i) {
            key[i] = static_cast<uint8_t>(keyChoice * 31 + i);
        }
        check(demux.SetKey(1, key, 8 + 8 * (keyChoice % 4)) == 0);
    }
    const uint8_t mode = data[1];
    const std::string stream = (mode & 0x80) != 0 ? framesFrom(data + 2, size - 2)
                                                  : std::string(reinterpret_cast<const char*>(data + 2), size - 2);
    // Piece lengths up to 2^(mode % 17), seeded by the input itself.
    std::seed_seq seed(data, data + size);
    std::mt19937 random(seed);
    const size_t maxPiece = size_t { 1 } << (mode % 17);
    std::uniform_int_distribution<size_t> piece(1, maxPiece);

    CLogicData input;
    check(input.Init(0) == 0);
    CChecker checker;
    std::vector<uint8_t> current;
    std::vector<uint8_t> previous;
    for (size_t at = 0; at < stream.size();) {
        size_t length = std::min(piece(random), stream.size() - at);
        previous.swap(current);
        current.assign(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + length));
        check(input.SetInputData(current.data(), static_cast<int>(length)) == 0);
        demux.ParseData(&input, &checker);
        at += length;
    }

    // The same frames once more, each described on its own.
    for (std::vector<uint8_t>& frame : checker.frames) {
        SP_INDEX_INFO index = {};
        SP_FRAME_INFO info = {};
        info.frame = frame.data();
        info.frame_length = static_cast<int32_t>(frame.size());
        if (demux.ParseFrame(&index, &info) == 0) {
            check(info.body >= info.frame && info.body_length >= 0);
            check(info.body + info.body_length <= info.frame + info.frame_length);
            touch(info.body, info.body_length);
            demux.DecryptRegion(&info);
        }
    }
    return 0;
}

// Drives a stream handle through the parser API with fuzzed bytes. Byte 0
// chooses an auto-detecting handle (bit 7 clear) or one preset to a type of
// the format registry; byte 1 the piece sizes, a key, and whether the rest
// is repeated past the 4096 bytes detection needs. The rest goes in pieces
// whose lengths the stream bytes choose, each piece a copy of its own; every
// frame's bytes are read before the next piece, then the input is ended.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "streamparser/StreamParserApi.h"
#include "streamparser/formats/registry.h"
#include "streamparser/fuzz/FuzzSupport.h"

using namespace Orvik::StreamParser;

namespace {

using Fuzz::check;
using Fuzz::touch;

void drain(SP_HANDLE handle)
{
    SP_FRAME_INFO frame;
    while (SP_GetOneFrame(handle, &frame) == 0) {
        if (frame.frame != nullptr) {
            touch(frame.frame, frame.frame_length);
        }
        touch(frame.body, frame.body_length);
        touch(frame.ext9c_data, frame.ext9c_length);
        touch(frame.extb0_data, frame.extb0_length);
        touch(reinterpret_cast<const uint8_t*>(frame.extb1_text), frame.extb1_length);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    SP_HANDLE handle = 0;
    if ((data[0] & 0x80) == 0) {
        handle = SP_CreateStreamParser(0x100000);
    } else {
        size_t rows = 0;
        const SP_FORMAT_ROW* formats = FormatRows(&rows);
        handle = SP_CreateStreamParserByType(formats[(data[0] & 0x7F) % rows].type, 0x100000);
    }
    check(handle != 0);
    const uint8_t control = data[1];
    std::string stream(reinterpret_cast<const char*>(data + 2), size - 2);
    if ((control & 0x80) != 0 && !stream.empty()) {
        const std::string unit = stream;
        while (stream.size() < 9000) {
            stream += unit;
        }
    }
    if ((control & 0x40) != 0 && stream.size() >= 16) {
        SP_SetDecryptKey(handle, 1, reinterpret_cast<const uint8_t*>(stream.data()), 16);
    }
    const size_t scale = 1 + (control & 0x3F);
    std::vector<uint8_t> piece;
    for (size_t at = 0; at < stream.size();) {
        size_t length = 1 + static_cast<uint8_t>(stream[at]) * scale * 7 % 12000;
        length = std::min(length, stream.size() - at);
        piece.assign(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + length));
        const int32_t result = SP_ParseData(handle, piece.data(), static_cast<int32_t>(piece.size()));
        check(result >= 0 && result <= 17);
        drain(handle);
        uint8_t* remain = nullptr;
        int32_t remainLength = 0;
        check(SP_GetRemainData(handle, &remain, &remainLength) == 0);
        touch(remain, remainLength);
        at += length;
    }
    SP_ParseEnd(handle);
    drain(handle);
    int32_t type = -1;
    check(SP_GetStreamType(handle, &type) == 0);
    check(SP_Close(handle) == 0);
    return 0;
}

// File handles over fuzzed files: the input is written to a temporary file
// and opened by detection (type 0) and by the type byte 0 names; once
// indexing has ended every entry is read back through its offset.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "streamparser/StreamParserApi.h"
#include "streamparser/formats/registry.h"
#include "streamparser/fuzz/FuzzSupport.h"

using namespace Orvik::StreamParser;

namespace {

void index(int32_t type, const char* path)
{
    SP_HANDLE handle = Fuzz::OpenIndexed(type, path);
    if (handle == 0) {
        return;
    }
    int32_t count = 0;
    Fuzz::check(SP_GetIndexCount(handle, -1, &count) == 0);
    for (int32_t i = 0; i < count; ++i) {
        SP_INDEX_INFO entry;
        SP_FRAME_INFO frame;
        Fuzz::check(SP_GetIndexEntry(handle, i, &entry, &frame) == 0);
        if (SP_ReadFrameByIndex(handle, &entry, &frame) == 0) {
            Fuzz::touch(frame.frame, frame.frame_length);
        }
    }
    SP_Close(handle);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const Fuzz::CTempFile input("file-analyzer-fuzz", data + 1, size - 1);
    if (!input.Ok()) {
        return 0;
    }
    size_t rows = 0;
    const SP_FORMAT_ROW* formats = FormatRows(&rows);
    index(0, input.Path());
    index(formats[data[0] % rows].type, input.Path());
    return 0;
}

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

int32_t onIndex(void*, SP_FRAME_INFO* frame, SP_INDEX_INFO* index, int32_t progress, void* user)
{
    Fuzz::check(progress >= 0 && progress <= 100);
    if (frame == nullptr && index == nullptr) {
        static_cast<std::atomic<bool>*>(user)->store(true);
    }
    return 0;
}

void index(int32_t type, const char* path)
{
    std::atomic<bool> ended { false };
    SP_HANDLE handle = SP_OpenFile(type, path, onIndex, &ended);
    if (handle == 0) {
        return;
    }
    while (!ended) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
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
    static const std::string path = "/tmp/file-analyzer-fuzz-" + std::to_string(getpid());
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return 0;
    }
    fwrite(data + 1, 1, size - 1, file);
    fclose(file);
    size_t rows = 0;
    const SP_FORMAT_ROW* formats = FormatRows(&rows);
    index(0, path.c_str());
    index(formats[data[0] % rows].type, path.c_str());
    unlink(path.c_str());
    return 0;
}

// File open over any bytes (mutated MP4 and private recording files): the
// index, the time range, reading to the end and seeking must hold up, and a
// file either opens with a key frame or is refused.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "platform/vxplay/FileSource.h"

namespace {

void check(bool holds)
{
    if (!holds) {
        abort();
    }
}

const std::string& scratchPath()
{
    static const std::string path = "/tmp/vxplay-file-fuzz-" + std::to_string(getpid());
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)quiet;
    std::FILE* file = std::fopen(scratchPath().c_str(), "wb");
    check(file != nullptr);
    check(std::fwrite(data, 1, size, file) == size);
    std::fclose(file);

    Orvik::VxPlay::CFileSource source;
    if (!source.open(scratchPath())) {
        return 0;
    }
    check(source.totalSeconds() >= 0);
    std::vector<uint8_t> bytes;
    // Bounded: a damaged file never reads forever.
    for (int i = 0; i < 4096 && source.next(bytes); ++i) {
        check(!bytes.empty());
    }
    for (double fraction : {0.5, 1.0, 0.0}) {
        // A damaged MP4 may refuse a seek; a private file seeks in its own index.
        int64_t stampMs = 0;
        check(source.seek(fraction, stampMs) || source.isMp4());
        for (int i = 0; i < 16 && source.next(bytes); ++i) {
        }
    }
    int64_t stampMs = 0;
    check(!source.seek(2.0, stampMs));
    return 0;
}

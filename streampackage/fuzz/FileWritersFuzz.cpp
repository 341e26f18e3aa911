// Turns the input into frame records for the file writers: the first byte
// picks the writer (ASF seekable or broadcast, AVI, Matroska, WAV), then each
// record is {frame type, sub type, codec, timestamp step, rate, length (2
// bytes)} and its body. The positioned pieces are laid into an image, and
// the finished image must hold together by its own size fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "streampackage/fuzz/FrameRecords.h"

using namespace Orvik::StreamPackage;

namespace {

uint32_t le32(const std::string& s, size_t at)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data()) + at;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t be56(const std::string& s, size_t at)
{
    uint64_t v = 0;
    for (int i = 0; i < 7; ++i) {
        v = v << 8 | static_cast<uint8_t>(s[at + i]);
    }
    return v;
}

struct Sink {
    std::string image;
    static void output(SG_OUTPUT_INFO* info, void* user)
    {
        Sink* sink = static_cast<Sink*>(user);
        if (info->data == nullptr || info->length == 0 || info->kind != 0 || info->offset > (64u << 20)) {
            abort();
        }
        if (sink->image.size() < info->offset + info->length) {
            sink->image.resize(info->offset + info->length);
        }
        sink->image.replace(info->offset, info->length, reinterpret_cast<const char*>(info->data), info->length);
    }
};

void check(int type, const std::string& image)
{
    if (type == SG_PACKAGE_WAV) {
        if (image.size() < 44 || le32(image, 4) != image.size() - 8 || le32(image, 40) != image.size() - 44) {
            abort();
        }
    } else if (type == SG_PACKAGE_AVI) {
        // Small inputs never pass 1 GiB: one RIFF whose movi list ends
        // where idx1 begins, and idx1 ends the file.
        if (image.size() < 4136) {
            abort();
        }
        size_t moviEnd = 4124 + size_t(le32(image, 4120));
        if (le32(image, 4) != image.size() - 8 || moviEnd + 8 > image.size()
            || std::memcmp(image.data() + moviEnd, "idx1", 4) != 0 || moviEnd + 8 + le32(image, moviEnd + 4) != image.size()) {
            abort();
        }
    } else if (type == SG_PACKAGE_MKV) {
        if (image.size() < 59 + 1000 || be56(image, 52) + 59 != image.size()) {
            abort();
        }
    } else if (type == SG_PACKAGE_ASF && !image.empty()) {
        if (image.size() < 818 || le32(image, 16) != 768) {
            abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    static const int types[] = {SG_PACKAGE_ASF, SG_PACKAGE_ASF2, SG_PACKAGE_AVI, SG_PACKAGE_MKV, SG_PACKAGE_WAV};
    static const int codecs[] = {1, 2, 3, 4, 12, 26, 14, 16, 7, 22};
    Sink sink;
    int type = types[data[0] % 5];
    SG_HANDLE handle = Fuzz::startPackage(type, Sink::output, &sink);
    Fuzz::inputRecords(handle, data, size, codecs, [](SG_FRAME_INFO& frame, const uint8_t* r) {
        frame.sampleRate = (r[0] & 4) ? 8000 : (r[0] & 8) ? 0 : 16000;
        frame.bitsPerSample = (r[0] & 16) ? 8 : 16;
    });
    SG_Stop(handle, 0);
    SG_DestroyPackage(handle);
    check(type, sink.image);
    return 0;
}

// Turns the input into frame records for the stream writers: the first byte
// picks the writer (VXAV, the program streams, FLV, RTP) and its options,
// then each record is {frame type, sub type, codec, timestamp step, rate,
// length (2 bytes)} and its body. Every piece must be whole: VXAV frames
// carry their length twice, RTP packets their length field, PES and FLV
// tags theirs.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "streampackage/fuzz/FrameRecords.h"

using namespace Orvik::StreamPackage;
using Orvik::StreamPackage::Fuzz::be16;

namespace {

struct Sink {
    int type = 0;
    size_t prefix = 0;
    std::string image;
    static void output(SG_OUTPUT_INFO* info, void* user)
    {
        Sink* sink = static_cast<Sink*>(user);
        if (info->data == nullptr || info->length == 0) {
            abort();
        }
        const uint8_t* p = info->data;
        uint32_t n = info->length;
        if (sink->type == SG_PACKAGE_VAV || sink->type == SG_PACKAGE_VAV2) {
            uint32_t total = 0;
            std::memcpy(&total, p + 12, 4);
            uint32_t trailer = 0;
            std::memcpy(&trailer, p + n - 4, 4);
            if (n < 32 || std::memcmp(p, "VXAV", 4) != 0 || total != n || trailer != n) {
                abort();
            }
        } else if (sink->type == SG_PACKAGE_RTP) {
            // Packets back to back, each prefix, length and an RTP header.
            size_t at = 0;
            while (at < n) {
                if (at + sink->prefix + 2 + 12 > n) {
                    abort();
                }
                at += sink->prefix + 2 + be16(p + at + sink->prefix);
            }
            if (at != n) {
                abort();
            }
        } else if (sink->type == SG_PACKAGE_STDPS || sink->type == SG_PACKAGE_VXPS || sink->type == SG_PACKAGE_DOZOPS) {
            size_t at = 0;
            while (at < n) {
                if (at + 6 > n || p[at] != 0 || p[at + 1] != 0 || p[at + 2] != 1) {
                    abort();
                }
                at += p[at + 3] == 0xBA ? 14 : 6 + be16(p + at + 4);
            }
            if (at != n) {
                abort();
            }
        } else if (info->kind == 1) {
            sink->image.append(reinterpret_cast<const char*>(p), n);
        }
    }
};

// FLV tags follow each other by their sizes after the 13-byte head.
void checkFlv(const std::string& image)
{
    if (image.empty()) {
        return;
    }
    const uint8_t* p = reinterpret_cast<const uint8_t*>(image.data());
    size_t at = 13;
    if (image.size() < at || std::memcmp(p, "FLV", 3) != 0) {
        abort();
    }
    while (at < image.size()) {
        if (at + 15 > image.size()) {
            abort();
        }
        uint32_t size = uint32_t(p[at + 1]) << 16 | be16(p + at + 2);
        size_t end = at + 11 + size;
        if (end + 4 > image.size() || (uint32_t(p[end]) << 24 | uint32_t(p[end + 1]) << 16 | be16(p + end + 2)) != 11 + size) {
            abort();
        }
        at = end + 4;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    static const int types[] = {SG_PACKAGE_VAV, SG_PACKAGE_VAV2, SG_PACKAGE_STDPS, SG_PACKAGE_VXPS,
                                SG_PACKAGE_DOZOPS, SG_PACKAGE_FLV, SG_PACKAGE_FLV2, SG_PACKAGE_RTP};
    static const int codecs[] = {1, 2, 3, 4, 12, 26, 31, 14, 7, 16};
    Sink sink;
    sink.type = types[data[0] & 7];
    SG_HANDLE handle = Fuzz::startPackage(sink.type, Sink::output, &sink);
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const uint8_t prefix[2] = {'$', 1};
    const uint8_t extension[5] = {0xBE, 0xDE, 0, 1, 2};
    if (data[0] & 0x08) {
        SG_SetEncrypt(handle, 0, key, 16);
    }
    if (sink.type == SG_PACKAGE_RTP) {
        SG_RTP_PARAM rtp {};
        uint32_t length = 52;
        SG_GetRtpParam(handle, 0, &rtp, &length);
        rtp.maxPacketSize = (data[0] & 0x10) ? 40 + (data[0] >> 5) * 7 : 0;
        rtp.outputMode = (data[0] >> 6) & 1;
        if (data[0] & 0x80) {
            rtp.prefix = prefix;
            rtp.prefixLength = 2;
            sink.prefix = 2;
            rtp.extension = extension;
            rtp.extensionLength = 5;
        }
        SG_SetRtpParam(handle, 0, &rtp, 52);
    }
    // Read by the writer only while it takes the frame.
    uint8_t grid[16 * 9] = {};
    Fuzz::inputRecords(handle, data, size, codecs, [&grid](SG_FRAME_INFO& frame, const uint8_t* r) {
        frame.sampleRate = (r[4] & 1) ? 8000 : 16000;
        frame.bitsPerSample = 16;
        frame.encryptOffset = r[3];
        frame.encryptLength = r[4];
        frame.gridPresent = r[1] >> 7;
        frame.gridColumns = r[3] & 3;
        frame.gridRows = r[4] & 3;
        frame.gridData = grid;
    });
    SG_Stop(handle, 0);
    SG_DestroyPackage(handle);
    if (sink.type == SG_PACKAGE_FLV2) {
        checkFlv(sink.image);
    }
    return 0;
}

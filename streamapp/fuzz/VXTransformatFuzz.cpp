// Fuzzed frames through the private-frame transformats. The first byte picks
// the transformat (to interleaved packets, back, or to raw payload); the rest
// is cut into frames, each behind a byte naming its media index (above 7 is
// out of range) and a two-byte length. Every frame handed out is checked
// against the frame that went in.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "streamapp/rtsp/TransformatFactory.h"
#include "streamsvr/fuzz/FuzzSupport.h"

using StreamSvrFuzz::check;

using namespace Orvik;
using namespace Orvik::StreamSvr;

namespace {

struct Deleter {
    void operator()(ITransformat* transformat) const { transformat->release(); }
};

const int pairs[][2] = {
    { transformatVX, transformatVXInterleaved },
    { transformatVXInterleaved, transformatVX },
    { transformatVX, transformatRaw },
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StreamSvrFuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    int pair = data[0] % 3;
    std::unique_ptr<ITransformat, Deleter> transformat(
        StreamApp::TransformatFactory::createTransformat(pairs[pair][0], pairs[pair][1]));
    check(transformat != nullptr);
    // The frame the transformat holds, as it went in, and its media index.
    std::string pending;
    int pendingMedia = -1;
    size_t at = 1;
    while (at + 3 <= size) {
        int media = data[at] % 10;
        size_t length = std::min<size_t>(data[at + 1] << 8 | data[at + 2], size - at - 3);
        at += 3;
        CMediaFrame frame(length, CMediaFrame::memoryPacket);
        if (length > 0) {
            memcpy(frame.getBuffer(), data + at, length);
        }
        std::string in(reinterpret_cast<const char*>(data + at), length);
        at += length;
        int ret = transformat->inputData(media, frame);
        check(ret >= -1 && ret <= 1);
        if (ret == 1) {
            pending = in;
            pendingMedia = media;
        } else if (ret == 0) {
            pending.clear(); // an interleave header: the unfetched frame went too
        }
        CMediaFrame out;
        if (transformat->getOutput(media, out) != 0) {
            check(out.size() == 0);
            if (pair != 2 && media < 8) {
                pending.clear(); // no private frame: dropped
            }
            continue;
        }
        check(!pending.empty());
        const uint8_t* held = reinterpret_cast<const uint8_t*>(pending.data());
        if (pair == 2) {
            size_t removed = 24 + held[22] + 8;
            check(pending.size() >= removed && out.size() == pending.size() - removed
                  && memcmp(out.getBuffer(), held + 24 + held[22], out.size()) == 0);
        } else {
            check(media < 8 && out.size() == pending.size() && pending.size() >= 24
                  && memcmp(out.getBuffer(), held, pending.size()) == 0 && memcmp(held, "VXAV", 4) == 0);
            Stream::CMediaFrame prefix = out.getPrefixPacket();
            check(prefix.valid() == (pair == 0));
            if (pair == 0) {
                const uint8_t* header = prefix.getBuffer();
                uint32_t announced =
                    static_cast<uint32_t>(header[2]) << 24 | header[3] << 16 | header[4] << 8 | header[5];
                check(prefix.size() == 6 && header[0] == '$' && header[1] == static_cast<uint8_t>(pendingMedia * 2)
                      && announced == pending.size());
            }
        }
        pending.clear();
    }
    return 0;
}

// Reads fuzzed text as a playlist and seeks it at the times it names and
// at every slice boundary: each pair must name a listed slice, and a P
// picture's second pair an I picture no later in the list.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "player/player/HLSClient.h"

using Orvik::HLS::CSliceList;
using Orvik::HLS::SlicePoint;

namespace {

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

void seekAt(CSliceList& list, float time)
{
    const std::vector<SlicePoint> pairs = list.seekSlice(time);
    check(pairs.size() <= 2);
    for (const SlicePoint& pair : pairs) {
        check(pair.slice < list.slices.size());
    }
    if (pairs.empty()) {
        return;
    }
    check(list.next == pairs[0].slice + 1);
    if (pairs.size() == 2) {
        check(pairs[0].point.kind == Orvik::HLS::Key_P);
        check(pairs[1].point.kind == Orvik::HLS::Key_I);
        check(pairs[1].slice <= pairs[0].slice);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first four bytes are the seek time, the rest the playlist.
    float time = 0;
    if (size >= sizeof time) {
        std::memcpy(&time, data, sizeof time);
        data += sizeof time;
        size -= sizeof time;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    CSliceList list;
    if (!list.addIndex(text, 0.0f)) {
        check(size == 0);
        return 0;
    }
    seekAt(list, time);
    for (const Orvik::HLS::Slice& slice : list.slices) {
        seekAt(list, slice.start);
        for (const Orvik::HLS::KeyPoint& point : slice.keyPoints) {
            seekAt(list, point.time);
        }
    }
    (void)list.totalDuration();
    return 0;
}

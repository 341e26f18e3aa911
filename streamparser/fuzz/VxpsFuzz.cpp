// The H.265 parameter-set parser over fuzzed Annex B data. One context
// lives across inputs, so stored parameter sets meet later slices; each
// input is parsed once whole and once unit by unit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "streamparser/es/Vxps.h"

using namespace Orvik::StreamParser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static VXPS_CONTEXT* context = VXPS_create();
    if (context == nullptr || size > 1 << 20) {
        return 0;
    }
    std::vector<uint8_t> copy(data, data + size);
    VXPS_PIC_INFO info = { 0, 0, 0, 0 };
    VXPS_STREAM stream = { static_cast<int32_t>(copy.size()), copy.empty() ? nullptr : copy.data() };
    VXPS_parse(context, &stream, &info);
    VXPS_CURSOR cursor = { stream.length, 0 };
    while (stream.data != nullptr && cursor.position < cursor.length
        && VXPS_getNalu(&cursor, context, stream.data) == VXPS_OK) {
        VXPS_parseNalu(context, &info);
    }
    return 0;
}

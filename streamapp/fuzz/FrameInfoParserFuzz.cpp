// Fuzzed bytes through every function of the frame-information parser, as
// a frame and as a payload: each answers 0 or -1, and what it finds lies
// inside the bytes it was given.
#include <cstdint>
#include <cstring>
#include <vector>

#include "streamapp/streamsource/FrameInfoParser.h"
#include "streamsvr/fuzz/FuzzSupport.h"

using StreamSvrFuzz::check;

using namespace Orvik::StreamApp;

namespace {

// Null means not found and passes whatever the length. Otherwise the length must be positive, and
// the unit may end exactly at the end of the data.
bool inside(const uint8_t* unit, int length, const uint8_t* data, int size)
{
    return unit == nullptr || (unit >= data && length > 0 && unit + length <= data + size);
}

// The pointers are checked after a failure too, so a call that answers -1 must still leave each
// one null or within the data.
void checkUnits(int ret, const ParamSets& units, const uint8_t* data, int size)
{
    check(ret == 0 || ret == -1);
    check(inside(units.sps, units.spsLength, data, size));
    check(inside(units.pps, units.ppsLength, data, size));
    check(inside(units.vps, units.vpsLength, data, size));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StreamSvrFuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    // An exact copy, so that any read beyond the input is seen.
    std::vector<uint8_t> copy(bytes, bytes + size);
    const uint8_t* data = copy.data();
    int length = static_cast<int>(size);

    int header = FrameInfoParser::checkHeader(data, length);
    check(header == 0 || header == -1);
    // data is read only when the header was accepted, so short or empty input does not reach it.
    // Byte 22 adds to the minimum size: a value of 8 requires at least 32 bytes.
    check(header == -1 || (length >= 24 + data[22] && memcmp(data, "VXAV", 4) == 0));

    VideoFrameInfo video;
    int ret = FrameInfoParser::parseVideoInfo(data, video, nullptr, length);
    // Success is allowed only for input that checkHeader accepted as well, so the two functions
    // must agree.
    check(ret == -1 || (header == 0 && data[4] >= 0xFB && data[4] <= 0xFE));
    check(ret == -1 || (video.width >= 0 && video.width <= 0xFFFF && video.height >= 0 && video.height <= 0xFFFF));

    AudioFrameInfo audio;
    ret = FrameInfoParser::parseAudioInfo(nullptr, data, length, audio);
    check(ret == -1 || (header == 0 && data[4] == 0xF0));
    if (ret == 0) {
        int enabled = 0;
        for (const AudioFrameInfo::Channel& channel : audio.channel) {
            // Adds up the enable values, so the check after the loop demands exactly one enabled
            // channel.
            enabled += channel.enable;
            check(channel.enable == 0 || channel.frequency == 0 || channel.frequency >= 4000);
        }
        check(enabled == 1 && audio.channelCount >= 1);
    }

    // One record serves all three calls, so what an earlier call left in it is checked again after
    // the next; every pointer still refers to the same data.
    ParamSets units;
    // The lowest bit of the first byte selects the subset, so the input covers both values; empty
    // input uses 0.
    int subset = size > 0 ? data[0] & 1 : 0;
    checkUnits(FrameInfoParser::getH264ParamSets(units, data, nullptr, length, subset), units, data, length);
    checkUnits(FrameInfoParser::getH265ParamSets(data, units, nullptr, length), units, data, length);
    checkUnits(FrameInfoParser::getSvacParamSets(data, length, units), units, data, length);

    const uint8_t* vos = nullptr;
    int vosLength = 0;
    ret = FrameInfoParser::getMpeg4Vos(vos, data, length, nullptr, vosLength);
    check(ret == 0 || ret == -1);
    // The longest accepted result is 1023 bytes, and its bounds are checked before its first four
    // bytes are compared.
    check(ret == -1 || (inside(vos, vosLength, data, length) && vosLength < 1024 && memcmp(vos, "\0\0\1\xB0", 4) == 0));
    return 0;
}

// Drives one separator mode (SEPARATOR_MODE, set per target) with fuzzed
// bytes in fuzzed read sizes, consumed as the RTP-to-frame code does: frames
// held until their marker, then given back; in the user-buffer mode the
// consumer may also ask to leave the mode in the middle of a frame. Checks
// that every record is well formed and that no held frame changed.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "streamsvr/fuzz/FuzzSupport.h"
#include "streamsvr/tests/SeparatorFeeder.h"

using StreamSvrFuzz::check;

using namespace Orvik::StreamSvr;

// Broken streams are the rule here: their log lines would only slow the run.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StreamSvrFuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider fuzz(data, size);
    const Rig::Mode mode = static_cast<Rig::Mode>(SEPARATOR_MODE);
    std::vector<size_t> reads;
    for (int i = fuzz.ConsumeIntegralInRange<int>(1, 8); i > 0; --i) {
        reads.push_back(fuzz.ConsumeIntegralInRange<size_t>(1, 70000));
    }
    Rig::Feeder feeder(mode);
    feeder.leaveAt = fuzz.ConsumeIntegralInRange<int>(-1, 40);
    std::string stream = fuzz.ConsumeRemainingBytesAsString();
    size_t next = 0;
    feeder.feed(stream, [&] { return reads[next++ % reads.size()]; });

    check(feeder.changedFrames == 0);
    for (const Rig::Cut& cut : feeder.cuts) {
        check(cut.channel >= -1 && cut.channel <= 255);
        if (cut.channel < 0 || mode == Rig::Mode::vx) {
            check(!cut.bytes.empty());
            continue;
        }
        check(cut.bytes.size() >= 5 && cut.bytes[0] == '$');
        size_t length = (static_cast<uint8_t>(cut.bytes[2]) << 8) | static_cast<uint8_t>(cut.bytes[3]);
        check(cut.bytes.size() == length + 4 && static_cast<uint8_t>(cut.bytes[1]) == cut.channel);
    }
    return 0;
}

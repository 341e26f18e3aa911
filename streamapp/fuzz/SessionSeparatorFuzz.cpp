// A server connection's reader with fuzzed bytes in fuzzed read sizes, the
// move to private frames asked for after a fuzzed number of records: every
// record handed out is whole (a message or a frame with its bytes) and a
// broken stream is reported, never read past.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "streamapp/rtsp/server/SessionSeparator.h"
#include "streamsvr/fuzz/FuzzSupport.h"

using StreamSvrFuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StreamSvrFuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider fuzz(data, size);
    std::vector<size_t> reads;
    for (int i = fuzz.ConsumeIntegralInRange<int>(1, 8); i > 0; --i) {
        reads.push_back(fuzz.ConsumeIntegralInRange<size_t>(1, 70000));
    }
    const int askAfter = fuzz.ConsumeIntegralInRange<int>(-1, 20);
    const std::string stream = fuzz.ConsumeRemainingBytesAsString();
    Orvik::StreamApp::CSessionSeparator separator;
    int records = 0;
    size_t done = 0;
    size_t next = 0;
    while (done < stream.size()) {
        int room = 0;
        uint8_t* buffer = separator.GetBuffer(room);
        check(buffer != nullptr && room > 0);
        const size_t n = std::min({ static_cast<size_t>(room), reads[next++ % reads.size()], stream.size() - done });
        memcpy(buffer, stream.data() + done, n);
        done += n;
        int count = separator.separate(static_cast<int>(n));
        if (count < 0) {
            break;
        }
        Orvik::StreamSvr::SeparatedPacket* packets = separator.getPackets(count);
        for (int i = 0; i < count; ++i) {
            check(packets[i].channel >= -1 && packets[i].channel <= 255);
            check(packets[i].frame.valid() && packets[i].frame.size() > 0);
            if (records++ == askAfter) {
                separator.usePrivateFraming();
            }
        }
    }
    return 0;
}

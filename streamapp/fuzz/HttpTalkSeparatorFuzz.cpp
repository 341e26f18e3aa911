// The talk separator of either end with fuzzed talk data in fuzzed read
// sizes: a request or a reply (the fixed texts or one with fuzzed header
// lines), "$"-framed packets of fuzzed channels and payloads, then fuzzed
// bytes. Every record of the well-formed part is handed out whole and in
// order; no record is ever longer than the bytes fed, and a broken stream is
// reported, never read past.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <utility>
#include <vector>

#include "streamapp/rtsp/server/HttpTalkbackStreamSeparator.h"
#include "streamsvr/fuzz/FuzzSupport.h"

using StreamSvrFuzz::check;

namespace {

const char request[] = "POST /videotalk HTTP/1.1\r\nHOST: Talk Server/1.0\r\nUser-Agent:Talk Client\r\n"
                       "Connection: keep-alive\r\nCache-Control: no-cache\r\nContent-Type: Auido/VXAV\r\n\r\n";
const char reply[] = "HTTP/1.1 200 OK\r\nHOST: Talk Server/1.0\r\nConnection: keep-alive\r\nCache-Control: "
                     "no-cache\r\nContent-Type:Audio/VXAV\r\n\r\n";

// A header line of fuzzed bytes: never empty, no line end inside.
std::string headerLine(FuzzedDataProvider& fuzz)
{
    std::string line = fuzz.ConsumeRandomLengthString(80);
    for (char& c : line) {
        if (c == '\r' || c == '\n' || c == '\0') {
            c = ' ';
        }
    }
    return "X-Fuzz: " + line + "\r\n";
}

} // namespace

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
        reads.push_back(fuzz.ConsumeIntegralInRange<size_t>(1, 40000));
    }
    const bool serverSide = fuzz.ConsumeBool();
    std::string header;
    switch (fuzz.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
        header = serverSide ? request : reply;
        break;
    case 1:
        // The peer's own header lines around the line the side looks for.
        header = serverSide ? "POST /videotalk HTTP/1.1\r\n" : "HTTP/1.1 200 OK\r\n";
        for (int i = fuzz.ConsumeIntegralInRange<int>(0, 4); i > 0; --i) {
            header += headerLine(fuzz);
        }
        header += serverSide ? "Host: 127.0.0.1\r\n" : "HOST: Talk Server/1.0\r\n";
        header += "\r\n";
        break;
    default:
        break;
    }
    std::vector<std::pair<int, std::string>> expected;
    std::string stream = header;
    if (!header.empty()) {
        expected.push_back({ -1, header.substr(0, header.find("\r\n\r\n") + 4) });
    }
    for (int i = fuzz.ConsumeIntegralInRange<int>(0, 12); i > 0 && !header.empty(); --i) {
        int channel = fuzz.ConsumeIntegral<uint8_t>();
        std::string payload = fuzz.ConsumeBytesAsString(fuzz.ConsumeIntegralInRange<size_t>(1, 2048));
        if (payload.empty()) {
            break;
        }
        uint32_t n = static_cast<uint32_t>(payload.size());
        stream += std::string { '$', static_cast<char>(channel), static_cast<char>(n >> 24), static_cast<char>(n >> 16),
            static_cast<char>(n >> 8), static_cast<char>(n) };
        stream += payload;
        expected.push_back({ channel, payload });
    }
    stream += fuzz.ConsumeRemainingBytesAsString();

    Orvik::StreamApp::CHttpTalkbackStreamSeparator separator;
    std::vector<std::pair<int, std::string>> records;
    size_t done = 0;
    size_t next = 0;
    bool broken = false;
    while (done < stream.size()) {
        int room = 0;
        uint8_t* buffer = separator.GetBuffer(room);
        if (buffer == nullptr || room <= 0) {
            // A window full of one unfinished record: the transport ends here.
            break;
        }
        const size_t n = std::min({ static_cast<size_t>(room), reads[next++ % reads.size()], stream.size() - done });
        memcpy(buffer, stream.data() + done, n);
        done += n;
        int count = separator.separate(static_cast<int>(n));
        if (count < 0) {
            broken = true;
            break;
        }
        Orvik::StreamSvr::SeparatedPacket* packets = separator.getPackets(count);
        for (int i = 0; i < count; ++i) {
            check(packets[i].channel >= -1 && packets[i].channel <= 255);
            check(packets[i].frame.valid() && packets[i].frame.size() > 0);
            check(packets[i].frame.size() <= done);
            check(static_cast<int>(packets[i].frame.size()) == packets[i].length);
            records.push_back({ packets[i].channel,
                std::string(reinterpret_cast<const char*>(packets[i].frame.getBuffer()), packets[i].frame.size()) });
        }
    }
    // The well-formed part comes out first and whole, unless the bytes
    // behind it broke the stream in the read that held its end.
    size_t whole = std::min(records.size(), expected.size());
    for (size_t i = 0; i < whole; ++i) {
        check(records[i] == expected[i]);
    }
    if (!broken && done == stream.size()) {
        check(records.size() >= expected.size());
    }
    return 0;
}

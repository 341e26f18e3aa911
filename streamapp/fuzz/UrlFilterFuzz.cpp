// Fuzzed bytes as request URLs, alias paths and time-zone conversions: the
// filter's output always ends inside its buffer, the live form it writes
// carries 16-bit channel numbers, and conversions answer 0 or -1.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "streamapp/config/TimeZone.h"
#include "streamapp/config/UrlFilter.h"
#include "streamsvr/fuzz/FuzzSupport.h"

using StreamSvrFuzz::check;

using namespace Orvik::StreamApp;

namespace {

// A filter per input, so that aliases of earlier inputs do not pile up.
UrlFilter* current = nullptr;

UrlFilter& filter() { return *current; }

int32_t wordAt(const uint8_t* bytes, size_t size, size_t index)
{
    int32_t word = 0;
    if ((index + 1) * 4 <= size) {
        memcpy(&word, bytes + index * 4, 4);
    }
    return word;
}

void filterOnce(const std::string& url, size_t bufferSize)
{
    std::vector<char> out(bufferSize + 1, '\x7f');
    char* result = filter().filter(url.c_str(), out.data(), static_cast<int>(bufferSize));
    check(out[bufferSize] == '\x7f');
    if (result == nullptr) {
        return;
    }
    check(result == out.data());
    size_t length = strnlen(out.data(), bufferSize);
    check(length < bufferSize);
    const char* live = strstr(out.data(), "cam/realmonitor?channel=");
    if (live != nullptr && url.find("cam/realmonitor?channel=") == std::string::npos) {
        long channel = strtol(live + strlen("cam/realmonitor?channel="), nullptr, 10);
        check(channel >= 0 && channel <= 65535);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StreamSvrFuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (size < 2) {
        return 0;
    }
    UrlFilter perInput;
    perInput.addUrlMap("/live", 3, 1);
    current = &perInput;
    uint8_t mode = bytes[0] % 3;
    size_t bufferSize = 1 + bytes[1];
    std::string text(reinterpret_cast<const char*>(bytes + 2), size - 2);
    text = text.substr(0, text.find('\0'));
    switch (mode) {
    case 0:
        filterOnce(text, bufferSize);
        filterOnce("rtsp://h" + text, bufferSize);
        break;
    case 1: {
        // An alias of the text, then the URL that names it.
        std::string path = "/" + text;
        int result = filter().addUrlMap(path.c_str(), bytes[1] - 100, bytes[0]);
        check(result == (bytes[1] >= 100 ? 0 : -1));
        filterOnce("rtsp://h" + path, bufferSize);
        break;
    }
    default: {
        DateTime out{};
        const uint8_t* words = bytes + 2;
        size_t wordsSize = size - 2;
        int zone = wordAt(words, wordsSize, 0) % 40;
        int fields[6];
        for (int i = 0; i < 6; ++i) {
            fields[i] = wordAt(words, wordsSize, static_cast<size_t>(i + 1)) % 4000;
        }
        int local = toLocalTime(zone, fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], out);
        int utc = toUtcTime(zone, fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], out);
        check(local == utc && (local == 0) == (zone >= 0 && zone < timeZoneCount));
        break;
    }
    }
    return 0;
}

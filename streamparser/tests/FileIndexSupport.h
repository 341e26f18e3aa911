// What the file reader tests share: waiting for the index thread, and the
// file statistics a handle reports at the end of indexing.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "streamparser/StreamParserApi.h"

namespace Orvik {
namespace StreamParser {
namespace FileTest {

// Waits for a condition that only a hang keeps false; false past the
// deadline.
template <typename Condition>
bool waitFor(Condition condition, int seconds = 120)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The statistics, which come once at the end of indexing.
struct InfoSeen {
    std::mutex lock;
    std::vector<SP_FILE_INFO> infos;
};

inline int32_t onFileInfo(void*, SP_FILE_INFO* info, void* user)
{
    InfoSeen* seen = static_cast<InfoSeen*>(user);
    std::lock_guard<std::mutex> guard(seen->lock);
    seen->infos.push_back(*info);
    return 0;
}

// The index callback for a Seen whose std::atomic<bool> ended is set at
// the end (no frame, no index).
template <typename Seen>
int32_t onIndexEnded(void*, SP_FRAME_INFO* frame, SP_INDEX_INFO* index, int32_t, void* user)
{
    if (frame == nullptr && index == nullptr) {
        static_cast<Seen*>(user)->ended = true;
    }
    return 0;
}

inline int32_t onIndexQuiet(void*, SP_FRAME_INFO*, SP_INDEX_INFO*, int32_t, void*)
{
    return 0;
}

} // namespace FileTest
} // namespace StreamParser
} // namespace Orvik

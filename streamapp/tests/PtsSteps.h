// The presentation times ffprobe reads from a served stream.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace Orvik {
namespace StreamApp {
namespace PtsTest {

// The steps between the known pts of consecutive packets of one stream in
// ffprobe's "stream_index,pts" lines.
inline std::vector<int64_t> ptsSteps(const std::string& probed, int stream)
{
    std::vector<int64_t> steps;
    bool have = false;
    int64_t last = 0;
    size_t at = 0;
    while (at < probed.size()) {
        size_t end = probed.find('\n', at);
        std::string line = probed.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? probed.size() : end + 1;
        size_t comma = line.find(',');
        if (comma == std::string::npos || atoi(line.c_str()) != stream || line.compare(comma + 1, 3, "N/A") == 0) {
            continue;
        }
        int64_t pts = atoll(line.c_str() + comma + 1);
        if (have) {
            steps.push_back(pts - last);
        }
        have = true;
        last = pts;
    }
    return steps;
}

// Every step forward, and at least half of them one frame's step: a frame
// dropped under load only makes a step longer.
inline void expectFrameSteps(const std::string& probed, int stream, int64_t step, int64_t tolerance)
{
    std::vector<int64_t> steps = ptsSteps(probed, stream);
    ASSERT_GE(steps.size(), 25u) << probed;
    EXPECT_GT(*std::min_element(steps.begin(), steps.end()), 0) << stream << "\n" << probed;
    int64_t usual = 0;
    for (int64_t one : steps) {
        usual += std::abs(one - step) <= tolerance ? 1 : 0;
    }
    EXPECT_GE(usual * 2, static_cast<int64_t>(steps.size())) << stream << "\n" << probed;
}

} // namespace PtsTest
} // namespace StreamApp
} // namespace Orvik

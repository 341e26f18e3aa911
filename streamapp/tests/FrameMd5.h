// ffmpeg's framemd5 lines as the oracle of served frames: the checksums of
// one stream, the codec configuration, the clip's own packets as ffmpeg
// copies them, and where a run of received frames sits in a looping clip.
#pragma once

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "base/tests/TestSupport.h"

namespace Orvik {
namespace StreamApp {
namespace FrameMd5 {

// The checksum column of ffmpeg's framemd5 lines of one stream.
inline std::vector<std::string> md5sOf(const std::string& output, int stream)
{
    std::vector<std::string> hashes;
    for (const std::vector<std::string>& fields : Orvik::Test::frameMd5Rows(output)) {
        if (fields.size() >= 6 && fields[0] == std::to_string(stream)) {
            hashes.push_back(fields[5]);
        }
    }
    return hashes;
}

// The size and checksum of a stream's codec configuration in framemd5 output.
inline std::string extradataOf(const std::string& output, int stream)
{
    std::istringstream lines(output);
    std::string prefix = "#extradata " + std::to_string(stream) + ",";
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            std::string rest = line.substr(prefix.size());
            rest.erase(0, rest.find_first_not_of(' '));
            return rest;
        }
    }
    return "";
}

// The clip's framemd5 output of one kind as ffmpeg copies it.
inline std::string clipFrameMd5(const std::string& clip, const char* kind, std::string filter, const std::string& normal)
{
    if (!normal.empty()) {
        filter += "," + normal;
    }
    return Orvik::Test::commandOutput("ffmpeg -v error -nostdin -i '" + clip + "' -map 0:" + kind + " -c copy "
        + (filter.empty() ? "" : "-bsf:v " + filter + " ") + "-f framemd5 -");
}

// The clip's packets of one kind as ffmpeg copies them, with start codes.
inline std::vector<std::string> clipMd5s(const std::string& clip, const char* kind, std::string filter, const std::string& normal)
{
    if (normal == "decode") {
        return md5sOf(Orvik::Test::commandOutput("ffmpeg -v error -nostdin -i '" + clip + "' -map 0:" + kind
                          + " -pix_fmt yuv420p -f framemd5 -"),
            0);
    }
    if (!normal.empty()) {
        filter += "," + normal;
    }
    std::string command = "ffmpeg -v error -nostdin -i '" + clip + "' -map 0:" + kind + " -c copy "
        + (filter.empty() ? "" : "-bsf:v " + filter + " ") + "-f framemd5 -";
    return md5sOf(Orvik::Test::commandOutput(command), 0);
}

// Where ours sit in the looping clip: every frame of ours follows the one
// before it in the clip. The index of the first frame that does not, or
// ours.size().
inline size_t firstOutOfOrder(const std::vector<std::string>& ours, const std::vector<std::string>& clip)
{
    // A periodic sound gives the same frame at several places of the clip:
    // the stream may have begun at any of them, the best match counts.
    size_t best = 0;
    for (size_t start = 0; start < clip.size() && !ours.empty(); ++start) {
        if (clip[start] != ours[0]) {
            continue;
        }
        size_t at = start;
        size_t i = 1;
        for (; i < ours.size(); ++i) {
            at = (at + 1) % clip.size();
            if (ours[i] != clip[at]) {
                break;
            }
        }
        best = std::max(best, i);
    }
    return best;
}

} // namespace FrameMd5
} // namespace StreamApp
} // namespace Orvik

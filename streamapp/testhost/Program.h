// Runs a program of the host's toolset (ffprobe, ffmpeg) with an argument
// list, never through a shell, so names from the host's files cannot become
// commands.
#pragma once

#include <string>
#include <vector>

namespace Orvik {
namespace TestHost {

// The program's standard output; false when it cannot start or exits with
// another status than 0.
bool runProgram(const std::vector<std::string>& argv, std::string& output);

} // namespace TestHost
} // namespace Orvik

// Runs a real tool for a test to compare with: the bytes go to the command's
// standard input, its output comes back as lines.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace Orvik {
namespace Test {

inline std::string hexText(const std::vector<uint8_t>& bytes)
{
    std::string text;
    char pair[3];
    for (uint8_t byte : bytes) {
        snprintf(pair, sizeof(pair), "%02x", byte);
        text += pair;
    }
    return text;
}

// `input` may hold any bytes.
inline std::vector<std::string> runCommand(const std::string& command, const std::string& input)
{
    std::string inputFile = testing::TempDir() + "command-input-" + std::to_string(getpid());
    FILE* file = fopen(inputFile.c_str(), "wb");
    fwrite(input.data(), 1, input.size(), file);
    fclose(file);
    std::vector<std::string> lines;
    FILE* pipe = popen(("(" + command + ") < " + inputFile).c_str(), "r");
    char line[1024];
    while (pipe != nullptr && fgets(line, sizeof(line), pipe) != nullptr) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        lines.push_back(text);
    }
    if (pipe != nullptr) {
        pclose(pipe);
    }
    remove(inputFile.c_str());
    return lines;
}

} // namespace Test
} // namespace Orvik

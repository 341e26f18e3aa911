// Helpers shared by the base library's tests.
#pragma once

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/PrintCapture.h"
#include "base/tests/TempDir.h"

namespace Orvik {
namespace Test {

// Polls condition until it holds; false after limitMs. The default is
// generous, so that only a real fault, not a loaded machine, runs into it.
template <typename F>
bool eventually(F condition, int limitMs = 30000)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs body in a newly started copy of the test program, so that process-wide
// one-shot state (such as the packet manager's configuration) starts afresh.
// Failures inside body fail the calling test.
inline void runInFreshProcess(const std::function<void()>& body)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            std::exit(testing::Test::HasFailure() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

inline std::string randomBytes(size_t size, std::mt19937& random)
{
    std::string bytes(size, '\0');
    for (char& ch : bytes) {
        ch = static_cast<char>(random());
    }
    return bytes;
}

// Standard output of a command run through the shell.
inline std::string commandOutput(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
        out.append(buf, n);
    }
    pclose(pipe);
    return out;
}

// The rows of ffmpeg's framemd5 output, each line's comma-separated fields
// without their leading blanks: stream, dts, pts, duration, size, hash, then
// side data. Comment and empty lines are left out.
inline std::vector<std::vector<std::string>> frameMd5Rows(const std::string& output)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::vector<std::string> fields;
        std::istringstream columns(line);
        for (std::string column; std::getline(columns, column, ',');) {
            size_t first = column.find_first_not_of(' ');
            fields.push_back(first == std::string::npos ? "" : column.substr(first));
        }
        rows.push_back(std::move(fields));
    }
    return rows;
}

// Mounts a tmpfs of the given size at the folder, in a mount namespace of
// the calling process's own so the machine never sees it: for a test, run
// in a fresh process, that needs a disk that fills up. Needs root.
inline void mountSmallDisk(const std::string& mountPoint, const std::string& size)
{
    ASSERT_EQ(0, unshare(CLONE_NEWNS)) << strerror(errno);
    ASSERT_EQ(0, mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) << strerror(errno);
    ASSERT_EQ(0, mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, ("size=" + size).c_str())) << strerror(errno);
}

// The whole content of a file; empty when it cannot be read.
inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces a file's content, creating the file.
inline void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A file's size as the system reports it; -1 when it does not exist.
inline long long fileSize(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// A file in a private temporary folder, removed with the object.
class CTempFile {
public:
    const std::string& path() const { return m_path; }

    // Replaces the file's content; false when it cannot be written.
    bool write(const std::string& data) const
    {
        FILE* file = fopen(m_path.c_str(), "wb");
        if (file == nullptr) {
            return false;
        }
        bool written = fwrite(data.data(), 1, data.size(), file) == data.size();
        return fclose(file) == 0 && written;
    }

private:
    CTempDir m_dir;
    std::string m_path = m_dir.path("data");
};

} // namespace Test
} // namespace Orvik

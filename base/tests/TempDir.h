// A private folder for a test's or a benchmark's files. It needs no test
// framework, so benchmarks use it too.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace Orvik {
namespace Test {

// Made under /tmp and removed with everything in it when the object goes.
// Failing to make or remove it stops the program: the run must not go on
// with files of another run or leave them behind unnoticed.
class CTempDir {
public:
    explicit CTempDir(const std::string& prefix = "orviktest")
    {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) {
            perror("mkdtemp");
            abort();
        }
        m_root = pattern;
    }
    ~CTempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
        if (ec) {
            fprintf(stderr, "could not remove %s: %s\n", m_root.c_str(), ec.message().c_str());
            abort();
        }
    }
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;

    const std::string& root() const { return m_root; }
    std::string path(const std::string& name) const { return m_root + "/" + name; }

private:
    std::string m_root;
};

} // namespace Test
} // namespace Orvik

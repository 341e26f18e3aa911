// The component log of a test: its console lines, caught from standard
// output while the object lives (the console sink flushes every line) and
// passed on to the real standard output at the end.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/tests/TestSupport.h"

namespace Orvik {
namespace Player {
namespace Test {

class CLogCapture {
public:
    CLogCapture()
    {
        fflush(stdout);
        m_saved = dup(STDOUT_FILENO);
        const int fd = open(m_dir.path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    ~CLogCapture()
    {
        const std::string caught = text();
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
        fwrite(caught.data(), 1, caught.size(), stdout);
        fflush(stdout);
    }
    CLogCapture(const CLogCapture&) = delete;
    CLogCapture& operator=(const CLogCapture&) = delete;

    std::string text() const
    {
        fflush(stdout);
        return Orvik::Test::readFile(m_dir.path("stdout"));
    }
    // How often the text occurs.
    int count(const std::string& needle) const
    {
        const std::string all = text();
        int n = 0;
        for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) {
            ++n;
        }
        return n;
    }

private:
    Orvik::Test::CTempDir m_dir;
    int m_saved = -1;
};

} // namespace Test
} // namespace Player
} // namespace Orvik

// What the process writes to its standard output while a body runs: the
// prints of console commands and traces.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "base/tests/TempDir.h"
#include "base/tests/TestSupport.h"

namespace Orvik {
namespace StreamApp {
namespace ServerTest {

inline std::string standardOutputOf(const std::function<void()>& body)
{
    Orvik::Test::CTempDir dir("consolestdout");
    std::string path = dir.path("out");
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(file, STDOUT_FILENO);
    close(file);
    body();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return Orvik::Test::readFile(path);
}

} // namespace ServerTest
} // namespace StreamApp
} // namespace Orvik

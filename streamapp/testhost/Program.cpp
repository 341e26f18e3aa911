/*
 * Spawns a program directly with its argument list, collects its standard output through a pipe
 * until end of file, then reaps it and judges its exit status.
 */
#include "streamapp/testhost/Program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace Orvik {
namespace TestHost {

bool runProgram(const std::vector<std::string>& argv, std::string& output)
{
    output.clear();
    if (argv.empty()) {
        return false;
    }
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return false;
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends are close-on-exec, so the child keeps just this copy on descriptor 1, which
    // does not inherit the flag.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Must close before the read loop: while the parent held a write end, read would never return
    // 0.
    close(pipeFds[1]);
    if (started != 0) {
        close(pipeFds[0]);
        return false;
    }
    char buffer[65536];
    for (;;) {
        ssize_t n = read(pipeFds[0], buffer, sizeof(buffer));
        if (n > 0) {
            output.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipeFds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program killed by a signal also gives false, with its partial output kept.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace TestHost
} // namespace Orvik

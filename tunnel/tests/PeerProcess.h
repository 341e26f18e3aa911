// A peer program the tests start (the P2P stand-in, a STUN server): its
// standard input stays open while it lives, its standard output is read line
// by line, and it is ended by its id when the test is done.
#pragma once

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace TunnelTest {

class CPeerProcess {
public:
    // Searches PATH for args[0]; false when it cannot be started.
    bool start(const std::vector<std::string>& args)
    {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> argv;
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        int rc = posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        m_stdin = in[1];
        m_stdout = out[0];
        if (rc != 0) {
            m_pid = -1;
        }
        return rc == 0;
    }

    // The next line without its end; empty on end of output or after limitMs.
    std::string readLine(int limitMs = 60000)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        std::string line;
        while (std::chrono::steady_clock::now() < until) {
            struct pollfd p = { m_stdout, POLLIN, 0 };
            if (poll(&p, 1, 100) <= 0) {
                continue;
            }
            char c;
            if (read(m_stdout, &c, 1) != 1) {
                return line;
            }
            if (c == '\n') {
                return line;
            }
            line += c;
        }
        return line;
    }

    // The first line that starts with prefix, read past any others.
    std::string waitFor(const std::string& prefix, int limitMs = 60000)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (std::chrono::steady_clock::now() < until) {
            std::string line = readLine(limitMs);
            if (line.compare(0, prefix.size(), prefix) == 0) {
                return line;
            }
        }
        return std::string();
    }

    // Writes the line and its end to the peer's standard input.
    bool writeLine(const std::string& line)
    {
        const std::string out = line + "\n";
        return m_stdin >= 0 && write(m_stdin, out.data(), out.size()) == static_cast<ssize_t>(out.size());
    }

    // Exit status once ended (-1 when it ended by a signal or never ran).
    int stop()
    {
        if (m_pid <= 0) {
            return -1;
        }
        close(m_stdin);
        m_stdin = -1;
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        close(m_stdout);
        m_stdout = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    ~CPeerProcess() { stop(); }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
};

} // namespace TunnelTest

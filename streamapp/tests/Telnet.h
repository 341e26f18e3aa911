// A telnet client of the R3 console on 127.0.0.1, typing commands the way
// an operator types them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "net/NetFramework/R3Daemon.h"

namespace Orvik {
namespace StreamApp {
namespace ServerTest {

// A telnet client of the console: drops the option negotiation, reads
// until the prompt comes back and answers what the command printed.
class CTelnet {
public:
    // prompt: the console's name followed by ">".
    explicit CTelnet(const std::string& prompt)
        : m_prompt(prompt)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(NetFramework::R3GetPort()));
        connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        connected = connected && readUntilPrompt().find(m_prompt) != std::string::npos;
    }
    ~CTelnet() { ::close(m_fd); }
    CTelnet(const CTelnet&) = delete;
    CTelnet& operator=(const CTelnet&) = delete;

    // The command's output, line ends as "\n".
    std::string run(const std::string& line)
    {
        std::string sent = line + "\r";
        if (::send(m_fd, sent.data(), sent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sent.size())) {
            return "(not sent)";
        }
        std::string reply = readUntilPrompt();
        // The echo of the line, CR LF, the output, the prompt.
        size_t start = reply.find("\r\n");
        size_t end = reply.rfind(m_prompt);
        if (start == std::string::npos || end == std::string::npos || end < start + 2) {
            return "(no prompt) " + reply;
        }
        std::string output = reply.substr(start + 2, end - start - 2);
        std::string text;
        for (size_t i = 0; i < output.size(); ++i) {
            if (output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n') {
                continue;
            }
            text += output[i];
        }
        return text;
    }

    bool connected = false;

private:
    std::string readUntilPrompt()
    {
        std::string text;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            size_t length = m_prompt.size();
            if (text.size() >= length && text.compare(text.size() - length, length, m_prompt) == 0) {
                return text;
            }
            pollfd ready = {m_fd, POLLIN, 0};
            if (::poll(&ready, 1, 200) <= 0) {
                continue;
            }
            unsigned char bytes[4096];
            ssize_t n = ::recv(m_fd, bytes, sizeof(bytes), 0);
            if (n <= 0) {
                break;
            }
            for (ssize_t i = 0; i < n; ++i) {
                // IAC, command and option of the negotiation.
                if (m_skip > 0) {
                    --m_skip;
                } else if (bytes[i] == 255) {
                    m_skip = 2;
                } else {
                    text += static_cast<char>(bytes[i]);
                }
            }
        }
        return text;
    }

    const std::string m_prompt;
    int m_fd = -1;
    int m_skip = 0;
};

} // namespace ServerTest
} // namespace StreamApp
} // namespace Orvik

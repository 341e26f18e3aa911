// Port-0 binds pick their port from a process-wide counter: this program's
// one binding test makes the process's first port-0 binds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "net/tests/NetNamespace.h"
#include "tunnel/net/Socket.h"

using Orvik::NATTraver::Address;
using Orvik::NATTraver::Socket;

namespace {

class PortsInNamespace : public NetTest::PrivateNetwork {};

// Another process that holds UDP ports on 127.0.0.1 until it is told to go.
class PortHolder {
public:
    PortHolder(int first, int last)
    {
        int ready[2];
        int release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) {
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            char ok = 1;
            for (int port = first; port <= last; ++port) {
                int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
                struct sockaddr_in in = {};
                in.sin_family = AF_INET;
                in.sin_port = htons(static_cast<uint16_t>(port));
                in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof(in)) != 0) {
                    ok = 0;
                }
            }
            if (write(ready[1], &ok, 1) != 1) {
                _exit(1);
            }
            char go;
            ssize_t n = read(release[0], &go, 1);
            _exit(n >= 0 ? 0 : 1);
        }
        ::close(ready[1]);
        ::close(release[0]);
        m_release = release[1];
        char ok = 0;
        m_held = read(ready[0], &ok, 1) == 1 && ok == 1;
        ::close(ready[0]);
    }
    ~PortHolder()
    {
        if (m_release >= 0) {
            ::close(m_release);
        }
        if (m_pid > 0) {
            int status;
            waitpid(m_pid, &status, 0);
        }
    }
    bool held() const { return m_held; }

private:
    pid_t m_pid = -1;
    int m_release = -1;
    bool m_held = false;
};

} // namespace

TEST(SocketPort, CandidatesRunFrom16759To65535)
{
    const struct {
        uint16_t counter;
        int i;
        unsigned short port;
    } cases[] = {
        {1, 0, 16760}, {0, 0, 16759}, {1, 10, 16770}, {48776, 0, 65535}, {48776, 1, 16759},
        {48777, 0, 16759}, {65535, 0, 33517}, {65535, 29999, 63516},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Socket::portCandidate(c.counter, c.i), c.port) << c.counter << " + " << c.i;
    }
}

// The first port-0 bind tries 16760; with 16760 to 16769 held by another
// process it takes 16770, and the next port-0 bind starts one above.
TEST_F(PortsInNamespace, PortZeroBindsFollowTheCounterAndSkipHeldPorts)
{
    PortHolder holder(16760, 16769);
    ASSERT_TRUE(holder.held());
    const struct {
        bool datagram;
        unsigned short expected;
    } binds[] = {{true, 16770}, {true, 16771}, {false, 16772}, {true, 16773}};
    std::vector<std::unique_ptr<Socket>> sockets;
    for (const auto& b : binds) {
        sockets.emplace_back(new Socket(b.datagram));
        Address any("127.0.0.1", 0);
        ASSERT_EQ(sockets.back()->bind(any), 0);
        EXPECT_EQ(any.getPort(), b.expected) << "the address keeps the port bound";
        Address local;
        ASSERT_EQ(sockets.back()->getLocalAddr(local), 0);
        EXPECT_EQ(local.getPort(), b.expected);
    }
    // A given port is bound once, as given; a held one fails.
    Socket taken(true);
    Address held("127.0.0.1", 16765);
    EXPECT_EQ(taken.bind(held), -1);
    Socket given(true);
    Address free("127.0.0.1", 40000);
    EXPECT_EQ(given.bind(free), 0);
}

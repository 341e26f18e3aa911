// Two CPtcp ends in two processes, each in a network namespace of its own,
// joined by a veth pair: random packets of 1 to 2024 bytes cross whole and
// in order (SHA-256 of the stream at both ends). PTCP_VETH_BYTES sets the
// volume (64 MiB by default; 5 GiB crosses the 32-bit sequence wrap).
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "net/tests/NetNamespace.h"
#include "tunnel/PTCP/Ptcp.h"
#include "tunnel/tests/UdpOn.h"

using namespace Orvik::Tou;
using Orvik::Memory::CPacket;

namespace {

// Runs a PTCP transfer between two processes made from the same test binary. The sending test
// forks and re-executes itself with a filter that selects the other test, and an environment
// variable tells each process its role. A pipe keeps them in step: the peer writes one byte before
// the veth pair is made and another once it listens, then its digest and byte count. Random
// packets go from the generator through send and recv, and each end hashes what it has passed on,
// so the parent can compare two short lines.
class PtcpVeth : public NetTest::PrivateNetwork { };

const char* senderIp = "10.77.0.1";
const char* receiverIp = "10.77.0.2";
const int senderPort = 40001;
const int receiverPort = 40000;
// Each end counts this from the start of its own transfer loop. When it runs out the loop simply
// ends, and the byte count then fails the comparison.
const auto deadline = std::chrono::seconds(1800);

// Turns the callbacks of a CPtcp into wake-ups for the test's transfer loop.
struct Waiter : IPtcpNotify {
    void onConnect(int) override { bump(connected); }
    void onException(int) override { bump(failed); }
    void onClose() override { }
    void onReadable() override { bump(events); }
    void onWriteable() override { bump(events); }
    void bump(int& what)
    {
        std::lock_guard<std::mutex> g(m);
        ++what;
        cv.notify_all();
    }
    // Waits without a predicate: a notification that comes before the wait is made up for by the
    // 10 ms limit, and the callers retry their send or recv after each return.
    void pause()
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait_for(g, std::chrono::milliseconds(10));
    }
    std::mutex m;
    std::condition_variable cv;
    int connected = 0, failed = 0, events = 0;
};

// The child inherits the variable through execl, so both ends compute the same figure. The text is
// read as plain decimal bytes: "5368709120" is 5 GiB, while "5G" gives 5.
uint64_t volume()
{
    const char* v = getenv("PTCP_VETH_BYTES");
    return v != nullptr ? strtoull(v, nullptr, 10) : 64ull << 20;
}

int run(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()); }

int udpOn(const char* ip, int port) { return TunnelTest::udpOn(ip, port, 4 << 20); }

// Gives both ends the same settings, all made before the descriptor is bound. The caller ends the
// CPtcp with release() and closes the descriptor itself afterwards.
CPtcp* openEnd(Waiter& w, int fd)
{
    CPtcp* p = new CPtcp(&w, 0);
    int one = 1, buffer = 1 << 20, ackDelay = 10;
    p->setsockopt(ptcpOptPacketMode, &one, 4);
    p->setsockopt(ptcpOptSendBuffer, &buffer, 4);
    p->setsockopt(ptcpOptRecvBuffer, &buffer, 4);
    p->setsockopt(ptcpOptAckDelay, &ackDelay, 4);
    p->bind(fd);
    return p;
}

// SHA-256 of everything added, as hex text.
class Sha256 {
public:
    Sha256()
        : m_ctx(EVP_MD_CTX_new())
    {
        EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr);
    }
    ~Sha256() { EVP_MD_CTX_free(m_ctx); }
    void add(const void* data, size_t size) { EVP_DigestUpdate(m_ctx, data, size); }
    std::string finish();

private:
    // Owned by the object and freed in its destructor, so an instance must not be copied.
    EVP_MD_CTX* m_ctx;
};

// Reads exactly 32 bytes and gives 64 characters, high half first: 0xa7 becomes "a7".
std::string hex(const unsigned char* d)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 32; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

// Closes the digest: call it once, after the last add().
std::string Sha256::finish()
{
    unsigned char d[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(m_ctx, d, &n);
    return hex(d);
}

// The receiving end, run in the child process (its own namespace): reports
// "ready", waits for the veth end, receives the volume and writes its hash.
TEST_F(PtcpVeth, ReceiverPeer)
{
    // Holds the number of the pipe's write end as text, set by the parent before it re-executes
    // the binary.
    const char* out = getenv("PTCP_VETH_PIPE");
    if (out == nullptr) {
        GTEST_SKIP() << "runs as the peer of GibibyteCrossesBetweenNamespaces";
    }
    int pipeFd = atoi(out);
    // Sent from the test body, so after the fixture's setup: the parent places ptcpb by process id
    // and must not do so before this process has its own namespace.
    ASSERT_EQ(1, write(pipeFd, "r", 1));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (if_nametoindex("ptcpb") == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(0, run(std::string("ip addr add ") + receiverIp + "/24 dev ptcpb && ip link set ptcpb up"));
    int fd = -1;
    while ((fd = udpOn(receiverIp, receiverPort)) < 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(fd, 0);
    Waiter w;
    CPtcp* p = openEnd(w, fd);
    ASSERT_EQ(0, p->listen(senderIp, senderPort));
    // Sent after listen(), since the parent connects as soon as it reads this byte.
    ASSERT_EQ(1, write(pipeFd, "l", 1));
    Sha256 sha;
    uint64_t got = 0, want = volume();
    auto stop = std::chrono::steady_clock::now() + deadline;
    while (got < want && std::chrono::steady_clock::now() < stop) {
        CPacket in;
        int n = p->recv(in, true);
        if (n > 0) {
            p->pop();
            sha.add(in.getBuffer(), in.size());
            got += in.size();
            continue;
        }
        w.pause();
    }
    // Written even if the deadline cut the loop short, so the parent sees the smaller count. The
    // newline ends the parent's reading.
    std::string line = sha.finish() + " " + std::to_string(got) + "\n";
    ASSERT_EQ(static_cast<ssize_t>(line.size()), write(pipeFd, line.data(), line.size()));
    p->release();
    close(fd);
}

TEST_F(PtcpVeth, GibibyteCrossesBetweenNamespaces)
{
    // Keeps a process started as the peer from forking a peer of its own.
    if (getenv("PTCP_VETH_PIPE") != nullptr) {
        GTEST_SKIP();
    }
    if (run("ip link help") != 0 && run("ip -V") != 0) {
        GTEST_SKIP() << "needs iproute2";
    }
    int fromChild[2];
    ASSERT_EQ(0, pipe(fromChild));
    // The write end of the pipe stays open across execl, and the variable changes in the child
    // alone. If execl fails, _exit leaves without running the exit handlers copied from the
    // parent.
    pid_t child = fork();
    if (child == 0) {
        close(fromChild[0]);
        setenv("PTCP_VETH_PIPE", std::to_string(fromChild[1]).c_str(), 1);
        execl("/proc/self/exe", "PtcpVethPeer", "--gtest_filter=PtcpVeth.ReceiverPeer", static_cast<char*>(nullptr));
        _exit(127);
    }
    // With this copy left open, the reads below would block instead of ending if the child died.
    close(fromChild[1]);
    char c = 0;
    ASSERT_EQ(1, read(fromChild[0], &c, 1));
    ASSERT_EQ('r', c);
    ASSERT_EQ(0, run("ip link add ptcpa type veth peer name ptcpb netns " + std::to_string(child)));
    ASSERT_EQ(0, run(std::string("ip addr add ") + senderIp + "/24 dev ptcpa && ip link set ptcpa up"));
    ASSERT_EQ(1, read(fromChild[0], &c, 1));
    ASSERT_EQ('l', c);
    int fd = udpOn(senderIp, senderPort);
    ASSERT_GE(fd, 0);
    Waiter w;
    CPtcp* p = openEnd(w, fd);
    ASSERT_EQ(0, p->connect(receiverIp, receiverPort));

    Sha256 sha;
    std::mt19937 gen(2026);
    std::uniform_int_distribution<int> size(1, ptcpMaxPacket);
    uint64_t sent = 0, want = volume();
    auto start = std::chrono::steady_clock::now();
    auto stop = start + deadline;
    CPacket next;
    // A packet that send() does not take stays in next and is offered again unchanged; a new one
    // is made only after reset().
    while (sent < want && std::chrono::steady_clock::now() < stop) {
        if (!next.valid()) {
            // The last packet is cut to fit: with 100 bytes left and 1500 drawn, n is 100, so sent
            // ends exactly at want.
            size_t n = std::min<uint64_t>(static_cast<uint64_t>(size(gen)), want - sent);
            next = CPacket(n);
            for (size_t i = 0; i < n; i += 4) {
                uint32_t r = gen();
                // The last word may be partial: for n = 10 the copies are 4, 4 and 2 bytes.
                memcpy(next.getBuffer() + i, &r, std::min<size_t>(4, n - i));
            }
        }
        if (p->send(next, 0) > 0) {
            // Hashed only once accepted, so a retried packet counts once. This reads next after
            // the call and so relies on send() leaving its bytes in place.
            sha.add(next.getBuffer(), next.size());
            sent += next.size();
            next.reset();
            continue;
        }
        ASSERT_EQ(0, w.failed);
        w.pause();
    }
    std::string digest = sha.finish();
    std::string line;
    // Also waits for the receiver to finish, so the time taken below covers delivery and not just
    // queueing.
    while (read(fromChild[0], &c, 1) == 1 && c != '\n') {
        line += c;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Compares with want, not sent: if both ends stopped early at the same byte, the hashes would
    // agree but the count would not.
    EXPECT_EQ(digest + " " + std::to_string(want), line);
    RecordProperty("megabytes_per_second", std::to_string(static_cast<int>(want / seconds / 1e6)));
    PtcpTraffic t;
    p->perform(&t, false);
    EXPECT_EQ(want, t.bytesSent);
    int status = 0;
    // The child's exit status carries its own test result, so an assertion that fails there fails
    // this test too.
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    p->release();
    close(fd);
    // Removing one end of a veth pair removes the other. The result is ignored because the pair
    // may already have gone with the child's namespace.
    run("ip link del ptcpa");
    close(fromChild[0]);
}

} // namespace

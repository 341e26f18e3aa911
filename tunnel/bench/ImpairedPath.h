// An impaired IP path for the tunnel's benchmarks: two network namespaces,
// each with a TUN device, and a userspace impairer between the devices that
// delays every IP packet by half the round trip and loses the given share.
// Needs root.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

namespace TunnelBench {

typedef std::chrono::steady_clock Clock;

// Runs f on a thread of its own that first enters the namespace.
inline void inNamespace(int ns, const std::function<void()>& f)
{
    std::thread([&] {
        if (ns >= 0 && setns(ns, CLONE_NEWNET) != 0) {
            perror("setns");
            abort();
        }
        f();
    }).join();
}

// A new network namespace, as a descriptor; the calling thread stays where it is.
inline int newNamespace()
{
    int fd = -1;
    std::thread([&] {
        if (unshare(CLONE_NEWNET) == 0) {
            fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        }
    }).join();
    return fd;
}

// In the namespace: a TUN device with the address, up.
inline int openTun(const char* name, const char* address, int mtu = 1500)
{
    // Non-blocking: the impairer reads a burst and goes back to its timed wait.
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        close(fd);
        return -1;
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in* in = reinterpret_cast<struct sockaddr_in*>(&ifr.ifr_addr);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, address, &in->sin_addr);
    bool ok = ioctl(s, SIOCSIFADDR, &ifr) == 0;
    inet_pton(AF_INET, "255.255.255.0", &in->sin_addr);
    ok = ok && ioctl(s, SIOCSIFNETMASK, &ifr) == 0;
    ifr.ifr_mtu = mtu;
    ok = ok && ioctl(s, SIOCSIFMTU, &ifr) == 0;
    ok = ok && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    // Keep the queue towards the impairer long enough for a fast sender.
    ifr.ifr_qlen = 10000;
    ok = ok && ioctl(s, SIOCSIFTXQLEN, &ifr) == 0;
    close(s);
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

// Between the two TUN devices: each IP packet waits half the round trip,
// or is lost with the given share. Packets keep their order. Each direction
// has a thread of its own, as each would have a link: writing a packet into
// a device carries the receiving namespace's processing of it.
class Impairer {
public:
    Impairer(int tunA, int tunB)
        : m_fd{tunA, tunB}
    {
        for (int side = 0; side < 2; ++side) {
            m_thread[side] = std::thread([this, side] { run(side); });
        }
    }
    ~Impairer()
    {
        m_stop = true;
        for (std::thread& t : m_thread) {
            t.join();
        }
    }
    void set(std::chrono::microseconds oneWay, double loss)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_delay = oneWay;
        m_loss = loss;
    }

private:
    struct Held {
        Clock::time_point due;
        std::vector<uint8_t> bytes;
    };

    // From the device of side to the other one.
    void run(int side)
    {
        // Named, so that a benchmark can leave the path out of what its own threads cost.
        pthread_setname_np(pthread_self(), "impairer");
        std::mt19937 dice(2026 + side);
        std::uniform_real_distribution<double> share(0.0, 1.0);
        std::deque<Held> queue;
        std::vector<uint8_t> buffer(65536);
        while (!m_stop) {
            std::chrono::microseconds delay;
            double loss;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                delay = m_delay;
                loss = m_loss;
            }
            Clock::time_point now = Clock::now();
            // To the microsecond: in milliseconds, the last one before a
            // packet is due would be a busy poll taking a whole CPU.
            auto wait = std::chrono::microseconds(5000);
            while (!queue.empty() && queue.front().due <= now) {
                const std::vector<uint8_t>& bytes = queue.front().bytes;
                ssize_t written = write(m_fd[1 - side], bytes.data(), bytes.size());
                (void)written;
                queue.pop_front();
            }
            if (!queue.empty()) {
                wait = std::min(wait, std::chrono::duration_cast<std::chrono::microseconds>(queue.front().due - now));
            }
            const long waitUs = std::max<long>(static_cast<long>(wait.count()), 0);
            const timespec timeout = {waitUs / 1000000, (waitUs % 1000000) * 1000};
            pollfd p = {m_fd[side], POLLIN, 0};
            if (ppoll(&p, 1, &timeout, nullptr) <= 0 || (p.revents & POLLIN) == 0) {
                continue;
            }
            now = Clock::now();
            for (int burst = 0; burst < 64; ++burst) {
                ssize_t n = read(m_fd[side], buffer.data(), buffer.size());
                if (n <= 0) {
                    break;
                }
                if (share(dice) < loss || queue.size() > 100000) {
                    continue;
                }
                queue.push_back(Held{now + delay, std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)});
            }
        }
    }

    int m_fd[2];
    std::mutex m_lock;
    std::chrono::microseconds m_delay{0};
    double m_loss = 0.0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread[2];
};

// CPU seconds the threads of this process have run, the impairer's left out.
inline double processCpuSecondsBesideThePath()
{
    double total = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return 0;
    }
    while (struct dirent* e = readdir(tasks)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        const std::string at = std::string("/proc/self/task/") + e->d_name;
        char name[32] = {};
        FILE* comm = fopen((at + "/comm").c_str(), "r");
        if (comm == nullptr) {
            continue;
        }
        bool got = fgets(name, sizeof(name), comm) != nullptr;
        fclose(comm);
        if (!got || strncmp(name, "impairer", 8) == 0) {
            continue;
        }
        // Nanoseconds on a CPU first.
        FILE* stat = fopen((at + "/schedstat").c_str(), "r");
        unsigned long long ns = 0;
        if (stat != nullptr) {
            if (fscanf(stat, "%llu", &ns) == 1) {
                total += static_cast<double>(ns) / 1e9;
            }
            fclose(stat);
        }
    }
    closedir(tasks);
    return total;
}

// The two namespaces, a TUN device in each with its address, and the
// impairer between them, made once per benchmark program. error says what
// could not be made. The namespaces and their devices go with the last
// descriptor.
struct ImpairedPath {
    int ns[2] = {-1, -1};
    int tun[2] = {-1, -1};
    Impairer* impairer = nullptr;
    std::string error;

    ImpairedPath(const char* name0, const char* address0, const char* name1, const char* address1)
    {
        const char* names[2] = {name0, name1};
        const char* addresses[2] = {address0, address1};
        for (int side = 0; side < 2; ++side) {
            ns[side] = newNamespace();
            if (ns[side] < 0) {
                error = "no network namespace (needs root)";
                return;
            }
            inNamespace(ns[side], [&] { tun[side] = openTun(names[side], addresses[side]); });
            if (tun[side] < 0) {
                error = "no TUN device";
                return;
            }
        }
        impairer = new Impairer(tun[0], tun[1]);
    }
    ~ImpairedPath()
    {
        delete impairer;
        for (int side = 0; side < 2; ++side) {
            if (tun[side] >= 0) {
                close(tun[side]);
            }
            if (ns[side] >= 0) {
                close(ns[side]);
            }
        }
    }
    // For a benchmark whose arguments are the round trip in milliseconds and
    // the loss in percent: false, the benchmark skipped, when the path could
    // not be made; else the path delays and loses so.
    bool impairFor(benchmark::State& state)
    {
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return false;
        }
        const int rttMs = static_cast<int>(state.range(0));
        const double loss = static_cast<double>(state.range(1)) / 100.0;
        impairer->set(std::chrono::microseconds(rttMs * 500), loss);
        return true;
    }
    ImpairedPath(const ImpairedPath&) = delete;
    ImpairedPath& operator=(const ImpairedPath&) = delete;
};

} // namespace TunnelBench

/*
 * Searches the local network by multicasting WS-Discovery Probes from a socket on each usable IPv4
 * interface address and reporting the answers. Prepare opens the sockets on the starting caller's
 * thread, so a search with nowhere to send fails before it has a thread, and then hands them to
 * the run. One poll loop in Run serves the send schedule, the answers and the stop event. Receive
 * passes each datagram to ReadProbeMatches, then adds sender, interface and update flag before the
 * record goes to the context.
 */
#include "platform/vxnetsdk/WsDiscovery.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "platform/vxnetsdk/ProbeMatch.h"

namespace VxNetSdk {

namespace {

const char* const kGroup = "239.255.255.250";
const uint16_t kDiscoveryPort = 3702;
// When each round of Probes goes out, from the search's start.
const int kRoundsMs[] = { 0, 250, 750 };

// A plain value: copying it copies the descriptor number and destroying it closes nothing. The run
// that receives the channels closes them.
struct Channel {
    int fd = -1;
    std::string interfaceAddress;
};

std::string addressText(const in_addr& address)
{
    // An IPv4 text has at most 15 characters and its zero, so it fits both the 32-byte and the
    // 16-byte address field of the record.
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// A socket that sends the Probes out of the interface with that address.
int openChannel(const in_addr& address)
{
    // Must not block, because Receive reads until the socket has nothing left.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    // The port stays 0, so the system picks a free one; answers sent back to the Probe's source
    // arrive there. Binding to the interface's address also tells which interface an answer
    // belongs to.
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr = address;
    // With a time to live of 1 routers do not forward the Probes beyond the local network.
    const unsigned char ttl = 1;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0
        || setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address) != 0
        || setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
        fprintf(stderr, "vxnetsdk: no search socket on %s: %s\n", addressText(address).c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// Runs on the search's thread; owns its sockets.
class CWsDiscoveryRun : public ISearchRun {
public:
    explicit CWsDiscoveryRun(std::vector<Channel> channels)
        : m_channels(std::move(channels))
    {
        // Two Probes, one open to every type and one for wsdp:Device, each with its own id. A
        // device may answer both, so the same key can be reported more than once.
        for (const char* types : { "", "wsdp:Device" }) {
            const std::string id = NewMessageId();
            m_probeIds.push_back(id);
            m_probes.push_back(ProbeMessage(id, types));
        }
    }

    ~CWsDiscoveryRun() override
    {
        for (const Channel& channel : m_channels) {
            close(channel.fd);
        }
    }

    CWsDiscoveryRun(const CWsDiscoveryRun&) = delete;
    CWsDiscoveryRun& operator=(const CWsDiscoveryRun&) = delete;

    void Run(CSearchContext& context) override
    {
        // The steady clock keeps the rounds in place when the system time is changed.
        const auto start = std::chrono::steady_clock::now();
        size_t round = 0;
        std::vector<pollfd> waits;
        for (const Channel& channel : m_channels) {
            waits.push_back({ channel.fd, POLLIN, 0 });
        }
        // The stop event goes last: waits[i] belongs to m_channels[i] in the loop below, and
        // waits.back() is the stop.
        waits.push_back({ context.StopEvent(), POLLIN, 0 });
        std::vector<char> datagram(kMaxAnswerSize + 1);
        for (;;) {
            // After the last round poll waits without a limit, until an answer or the stop.
            int waitMs = -1;
            if (round < sizeof kRoundsMs / sizeof kRoundsMs[0]) {
                const auto due = start + std::chrono::milliseconds(kRoundsMs[round]);
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    due - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    SendProbes();
                    ++round;
                    // Looks at the next round at once, so overdue rounds go out back to back.
                    continue;
                }
                // The cast above drops fractions: with 249.6 ms left it gives 249, and waiting 250
                // keeps poll from waking just before the round is due and looping.
                waitMs = static_cast<int>(left.count()) + 1;
            }
            // An interrupted poll goes on below. Marks left from the previous pass do no harm,
            // since a needless Receive finds the socket empty and returns.
            if (poll(waits.data(), waits.size(), waitMs) < 0 && errno != EINTR) {
                fprintf(stderr, "vxnetsdk: the search cannot wait: %s\n", strerror(errno));
                // Run has to last until the stop, so the thread idles here even though it can no
                // longer receive.
                while (!context.WaitStop(1000)) {
                }
                return;
            }
            // Tested before the channels, so answers that arrived together with the stop are left
            // unread.
            if (waits.back().revents != 0) {
                return;
            }
            for (size_t i = 0; i < m_channels.size(); ++i) {
                if (waits[i].revents != 0 && !Receive(m_channels[i], datagram, context)) {
                    return;
                }
            }
        }
    }

private:
    void SendProbes()
    {
        sockaddr_in group = {};
        group.sin_family = AF_INET;
        group.sin_port = htons(kDiscoveryPort);
        inet_pton(AF_INET, kGroup, &group.sin_addr);
        for (const Channel& channel : m_channels) {
            for (const std::string& probe : m_probes) {
                // A failed send is only logged; the other interfaces still get their Probes, and a
                // later round tries this one again.
                if (sendto(channel.fd, probe.data(), probe.size(), 0, reinterpret_cast<const sockaddr*>(&group),
                        sizeof group)
                    < 0) {
                    fprintf(stderr, "vxnetsdk: no probe out of %s: %s\n", channel.interfaceAddress.c_str(),
                        strerror(errno));
                }
            }
        }
    }

    // Reads what waits on the channel; false once the search is stopped.
    bool Receive(const Channel& channel, std::vector<char>& datagram, CSearchContext& context)
    {
        for (;;) {
            sockaddr_in from = {};
            socklen_t fromSize = sizeof from;
            // With MSG_TRUNC the result is the datagram's full length even when the buffer held
            // only part of it. ReadProbeMatches then refuses it by size instead of parsing a cut
            // text.
            const ssize_t size = recvfrom(channel.fd, datagram.data(), datagram.size(), MSG_TRUNC,
                reinterpret_cast<sockaddr*>(&from), &fromSize);
            // Usually the socket is just empty; either way control goes back to poll and the
            // search continues.
            if (size < 0) {
                return true;
            }
            const std::string sender = addressText(from.sin_addr);
            std::vector<std::string> dropped;
            const std::vector<VXNET_DEVICE_INFO> devices = ReadProbeMatches(
                datagram.data(), static_cast<size_t>(size), m_probeIds, dropped);
            for (const std::string& why : dropped) {
                fprintf(stderr, "vxnetsdk: answer from %s:%u dropped: %s\n", sender.c_str(), ntohs(from.sin_port),
                    why.c_str());
            }
            for (VXNET_DEVICE_INFO device : devices) {
                snprintf(device.address, sizeof device.address, "%s", sender.c_str());
                device.port = ntohs(from.sin_port);
                snprintf(device.interfaceAddress, sizeof device.interfaceAddress, "%s",
                    channel.interfaceAddress.c_str());
                // A higher metadata version than the search has seen replaces what was reported.
                auto seen = m_versions.find(device.key);
                // For one key, versions 3, 3, 4, 3 give update 0, 0, 1, 0: the first report and
                // repeats are no updates, and a late answer with an older version does not lower
                // the stored 4.
                device.update = seen != m_versions.end() && device.metadataVersion > seen->second ? 1 : 0;
                if (seen == m_versions.end() || device.metadataVersion > seen->second) {
                    m_versions[device.key] = device.metadataVersion;
                }
                // Once stopped, the remaining records of this datagram are skipped as well.
                if (!context.Report(device)) {
                    return false;
                }
            }
        }
    }

    std::vector<Channel> m_channels;
    // Fixed for the whole search: each round resends the same messages, so a late answer to an
    // earlier round is still accepted.
    std::vector<std::string> m_probeIds;
    std::vector<std::string> m_probes;
    // The highest metadata version seen for each key. Only the search's thread uses it, so it
    // needs no lock.
    std::map<std::string, uint32_t> m_versions;
};

} // namespace

std::unique_ptr<ISearchRun> CWsDiscoveryBackend::Prepare()
{
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) {
        fprintf(stderr, "vxnetsdk: the interfaces cannot be listed: %s\n", strerror(errno));
        return nullptr;
    }
    std::vector<Channel> channels;
    for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        // An entry may have no address at all. The flags are compared with the full mask because
        // the interface must be both up and able to multicast.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET
            || (entry->ifa_flags & (IFF_UP | IFF_MULTICAST)) != (IFF_UP | IFF_MULTICAST)) {
            continue;
        }
        const in_addr address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        Channel channel;
        channel.fd = openChannel(address);
        channel.interfaceAddress = addressText(address);
        // An address whose socket failed is left out, and the search runs on the others. An
        // interface with two IPv4 addresses gets two channels.
        if (channel.fd >= 0) {
            channels.push_back(channel);
        }
    }
    freeifaddrs(interfaces);
    if (channels.empty()) {
        fprintf(stderr, "vxnetsdk: no multicast IPv4 interface to search on\n");
        return nullptr;
    }
    return std::unique_ptr<ISearchRun>(new CWsDiscoveryRun(std::move(channels)));
}

} // namespace VxNetSdk

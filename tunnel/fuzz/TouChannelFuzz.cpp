// Tou packet sequences into both tunnel ends, with their PTCP channels
// marked connected but unable to carry anything (every send is refused):
// sessions opening and closing, option commands, the pause/resume steps of
// both ends and their time-outs on a clock the input moves. The process
// runs in a network namespace of its own, so the device's session connects
// reach nothing.
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tunnel/PTCP/PtcpChannelMng.h"
#include "tunnel/Proxy/ProxyChannelClient.h"
#include "tunnel/Proxy/ProxyChannelServer.h"
#include "tunnel/Proxy/TouMessage.h"
#include "tunnel/net/PrintLog.h"

using namespace Orvik::Tou;
using Orvik::Memory::CPacket;
using Orvik::Memory::TSharedPtr;

namespace {

// The time both ends see through clockNow. It is not set back between inputs, so each input starts
// where the last one left it.
std::atomic<uint64_t> now { 1000000 };
uint64_t clockNow() { return now.load(); }

// The same session ids for the same input.
int counterState = 0;
// Counts 1, 2, 3 and so on, masked to the range 0 to 32767.
int counterRandom() { return ++counterState & 0x7fff; }

void check(bool ok)
{
    if (!ok) {
        __builtin_trap();
    }
}

void markConnected(CProxyChannel& channel)
{
    TSharedPtr<CPtcpChannel> ptcp;
    if (CPtcpChannelMng::getPtcpChannel(channel.getPtcpChannelId(), ptcp)) {
        ptcp->setState(ptcpChannelConnSuccess);
    }
}

// A cursor over the input that never fails: past the end, byte() gives 0 and take() gives fewer
// bytes or none. m_at never passes m_size, so the subtraction in take() cannot wrap.
class Input {
public:
    Input(const uint8_t* data, size_t size)
        : m_data(data)
        , m_size(size)
    {
    }
    bool empty() const { return m_at >= m_size; }
    uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    size_t take(uint8_t* out, size_t wanted)
    {
        size_t n = wanted < m_size - m_at ? wanted : m_size - m_at;
        std::memcpy(out, m_data + m_at, n);
        m_at += n;
        return n;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

// One packet from the input; a data or ack packet may be pointed at the
// k-th session of the end, as a peer would name a live one.
bool deliver(CProxyChannel& end, Input& in)
{
    // Zeroed, so that bytes the input is too short to fill have a fixed value.
    uint8_t bytes[300] = {};
    // One byte gives 0 to 63 and the low bit of another adds 200, so at most 263 bytes are asked
    // for and the array of 300 holds them.
    size_t size = in.take(bytes, in.byte() % 64 + (in.byte() & 1 ? 200 : 0));
    uint8_t named = in.byte();
    std::vector<uint32_t> ids = end.sessionIds();
    // The id is written only over a complete header, big-endian in bytes 4 to 7. With three
    // sessions, a named byte of 0x85 (133) picks ids[1], as 133 % 3 is 1.
    if (size >= touHeaderSize && (named & 0x80) != 0 && !ids.empty()) {
        uint32_t id = ids[named % ids.size()];
        bytes[4] = static_cast<uint8_t>(id >> 24);
        bytes[5] = static_cast<uint8_t>(id >> 16);
        bytes[6] = static_cast<uint8_t>(id >> 8);
        bytes[7] = static_cast<uint8_t>(id);
    }
    CPacket packet(sizeof(bytes));
    std::memcpy(packet.getBuffer(), bytes, size);
    packet.resize(size);
    // The handlers below get only packets that pass this check.
    if (!checkTouPacket(packet)) {
        return false;
    }
    bool consumed = true;
    // Anything that is not a client is cast to the server without a test, so end must be one of
    // these two classes.
    if (CProxyChannelClient* client = dynamic_cast<CProxyChannelClient*>(&end)) {
        client->onTouPacket(packet, &consumed);
    } else {
        static_cast<CProxyChannelServer&>(end).onTouPacket(packet, &consumed);
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A network namespace belongs to the thread and is inherited by threads it starts later, so
    // this runs before the first input.
    unshare(CLONE_NEWNET);
    Orvik::NATTraver::setPrintLogLevel(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in(data, size);
    TSharedPtr<CProxyServerConfig> config(new CProxyServerConfig());
    config->setConfig(optionRemoteCommand, in.byte() & 1);
    TSharedPtr<CProxyClientConfig> options(new CProxyClientConfig());
    LinkThroughResult link;
    link.peerId = "device";
    link.peerVersion = "5.0.0";
    counterState = 0;
    // Set before the client is built, with the counter back at 0, so that no id depends on earlier
    // inputs.
    CProxyChannelClient::setRandom(counterRandom, 0);
    {
        TSharedPtr<CProxyChannelServer> device(new CProxyChannelServer(
            "client", link.socket, link.connection, 0, config, linkP2P, CProxyChannelServer::SwitchHandler(), clockNow));
        TSharedPtr<CProxyChannelClient> client(
            new CProxyChannelClient(link, linkRelay, ServerAddress(), options, CProxyChannelClient::LinkInfoProc(),
                clockNow));
        markConnected(*device);
        markConnected(*client);
        std::vector<int> peers;
        // Taken from the running clock, which earlier inputs have already moved.
        uint64_t lastLong = now;
        int steps = 0;
        while (!in.empty() && steps++ < 256) {
            int clientState = client->getState();
            switch (in.byte() % 6) {
            case 0:
                deliver(*device, in);
                break;
            case 1:
                deliver(*client, in);
                break;
            case 2: {
                // Moves the clock by 0 to 10200. A byte of 25 adds exactly 1000, enough for the
                // long task; a larger jump still runs it only once.
                now += static_cast<uint64_t>(in.byte()) * 40;
                device->heartbeat();
                client->heartbeat();
                if (now >= lastLong + 1000) {
                    lastLong = now;
                    device->longTimeTaskDeal(now);
                    client->longTimeTaskDeal(now);
                }
                break;
            }
            case 3: {
                int pair[2];
                // At eight pairs the size test fails first, so no more descriptors are opened and
                // no port byte is read.
                if (peers.size() < 8 && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
                    // The client gets pair[0]; pair[1] stays here as the application's side and is
                    // closed after the last step.
                    client->createTcpSession(pair[0], "127.0.0.1", static_cast<uint16_t>(7000 + in.byte()));
                    peers.push_back(pair[1]);
                }
                break;
            }
            case 4:
                client->setSwitchState(in.byte() % 9);
                break;
            default: {
                uint8_t b = in.byte();
                if (b & 1) {
                    // Ids given here are odd, since the low bit chose this branch. The states
                    // below can still be odd: 16 % 15 is 1.
                    device->setSwitchChannelId(b);
                } else {
                    device->setSwitchState(b % 15);
                }
                break;
            }
            }
            // Disconnect is final.
            check(clientState != proxyChannelDisconnect || client->getState() == proxyChannelDisconnect);
            // Relies on proxyChannelInit being the lowest state value and proxyChannelConnSuccess
            // the highest; a state added outside them would trap here.
            check(client->getState() >= proxyChannelInit && client->getState() <= proxyChannelConnSuccess);
        }
        for (int fd : peers) {
            close(fd);
        }
    }
    // Both ends were released at the closing brace above, so a PTCP channel still registered here
    // has outlived its owner. This check must stay outside that block.
    check(CPtcpChannelMng::count() == 0);
    return 0;
}

// The device end's tests against the P2P stand-in: the stand-in, our own
// device process (device_end), and a client's requests and answers.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "net/tests/NetNamespace.h"
#include "tunnel/P2PSDK/HttpQuery.h"
#include "tunnel/tests/PeerProcess.h"
#include "tunnel/tests/UdpSupport.h"

namespace TunnelTest {

using namespace Orvik::Tou;
using Orvik::Test::eventually;

constexpr const char* password = "pw-of-the-test";

inline std::string text(const std::vector<uint8_t>& data)
{
    return std::string(data.begin(), data.end());
}

// The value of name= in a line of the stand-in or of device_end.
inline std::string field(const std::string& line, const std::string& name)
{
    size_t at = line.find(" " + name + "=");
    if (at == std::string::npos) {
        return std::string();
    }
    at += name.size() + 2;
    return line.substr(at, line.find(' ', at) - at);
}

inline long long fieldNumber(const std::string& line, const std::string& name)
{
    return std::atoll(field(line, name).c_str());
}

class DeviceEndTest : public NetTest::PrivateNetwork {
protected:
    int startServer(const std::vector<std::string>& options = {})
    {
        std::vector<std::string> args = { "python3", P2P_STANDIN_SCRIPT, "--user", "P2PClient", "--password",
                                          password };
        args.insert(args.end(), options.begin(), options.end());
        if (!m_server.start(args)) {
            return 0;
        }
        std::string line = m_server.waitFor("ready ");
        m_port = line.empty() ? 0 : std::stoi(line.substr(6));
        return m_port;
    }

    // port 0: the stand-in's.
    bool startDevice(CPeerProcess& device, const std::string& id, const std::vector<std::string>& options = {},
                     int port = 0, const std::string& pw = password)
    {
        std::vector<std::string> args = { DEVICE_END, id, "127.0.0.1:" + std::to_string(port != 0 ? port : m_port),
                                          pw };
        args.insert(args.end(), options.begin(), options.end());
        return device.start(args) && !device.waitFor("started").empty();
    }

    // A signed request as a client sends it, through the server or to the
    // discovery port.
    static std::vector<uint8_t> request(const std::string& deviceId, const std::string& op, const SignalBody& body,
                                        const std::string& user, const std::string& pw, bool sign, int32_t cseq,
                                        int port)
    {
        ServerAddress server;
        server.host = "127.0.0.1";
        server.port = port;
        server.user = user;
        server.password = pw;
        SignalMessage message;
        message.cseq = cseq;
        message.deviceId = deviceId;
        message.path = op;
        message.body = body;
        std::vector<char> buffer(signalBufferSize);
        int n = buildSignalRequest(server, message, sign, 0, buffer.data(), signalBufferSize);
        EXPECT_GT(n, 0);
        return std::vector<uint8_t>(buffer.begin(), buffer.begin() + std::max(n, 0));
    }

    // The next signalling message on the socket; ICE checks and the like
    // are passed over.
    static bool nextSignal(CUdpSocket& socket, SignalRecord& record, std::string& raw, sockaddr_in* from = nullptr)
    {
        for (;;) {
            std::vector<uint8_t> data = socket.receive(from);
            if (data.empty()) {
                return false;
            }
            raw = text(data);
            if (parseSignal(&record, raw.c_str(), static_cast<int>(raw.size())) > 0) {
                return true;
            }
        }
    }

    // Sends the datagram every 500 ms until a signalling answer comes.
    static bool ask(CUdpSocket& socket, const std::vector<uint8_t>& datagram, const sockaddr_in& to,
                    SignalRecord& record, std::string& raw, sockaddr_in* from = nullptr)
    {
        return eventually(
            [&] {
                socket.sendTo(datagram, to);
                for (;;) {
                    std::vector<uint8_t> data = socket.receive(from, 500);
                    if (data.empty()) {
                        return false;
                    }
                    raw = text(data);
                    if (parseSignal(&record, raw.c_str(), static_cast<int>(raw.size())) > 0) {
                        return true;
                    }
                }
            },
            60000);
    }

    static SignalBody bodyOf(const SignalRecord& record)
    {
        SignalBody body;
        if (record.contentLength > 0) {
            std::string xml(record.body, static_cast<size_t>(record.contentLength));
            onXmlParse(xml.c_str(), body);
            // Keys the reader does not know, seen as they stand.
            for (const char* key : { "IpEncrpt" }) {
                std::string open = std::string("<") + key + ">";
                size_t at = xml.find(open);
                if (at != std::string::npos) {
                    size_t end = xml.find("</", at);
                    body[key] = xml.substr(at + open.size(), end - at - open.size());
                }
            }
        }
        return body;
    }

    CPeerProcess m_server;
    int m_port = 0;
};

// The namespace's one interface besides loopback, for the device's local
// address list (loopback addresses are not candidates).
inline bool addLanInterface()
{
    return std::system("ip link show lan0 >/dev/null 2>&1 || (ip link add lan0 type veth peer name lan1 &&"
                       " ip addr add 10.201.0.1/24 dev lan0 && ip link set lan1 up && ip link set lan0 up)") == 0;
}

} // namespace TunnelTest

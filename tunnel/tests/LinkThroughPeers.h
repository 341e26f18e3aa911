// The link-throughs' tests: answers and requests as the test's peers send
// and read them, the reports a link-through makes, and the base fixture
// (a network namespace of the test program's own).
#pragma once

#include <sys/ioctl.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "net/tests/NetNamespace.h"
#include "tunnel/LinkThrough/P2PLinkThrough.h"
#include "tunnel/P2PSDK/HttpQuery.h"
#include "tunnel/tests/UdpSupport.h"

namespace TunnelTest {

using namespace Orvik::Tou;
using Orvik::Test::eventually;

inline std::string text(const std::vector<uint8_t>& data)
{
    return std::string(data.begin(), data.end());
}

inline std::vector<uint8_t> answer(int status, const std::string& reason, int32_t cseq, const SignalBody& body = {})
{
    SignalResponse response;
    response.cseq = cseq;
    response.status = status;
    response.reason = reason;
    response.body = body;
    SignalRecord record;
    std::string bodyText;
    fillResponseRecord(response, record, bodyText);
    std::vector<char> buffer(signalBufferSize);
    int n = serializeSignal(&record, buffer.data(), signalBufferSize);
    EXPECT_GT(n, 0);
    return std::vector<uint8_t>(buffer.begin(), buffer.begin() + std::max(n, 0));
}

// The next signalling request on the socket, or false after limitMs.
inline bool nextRequest(CUdpSocket& socket, SignalRecord& record, std::string& raw, sockaddr_in* from, int limitMs)
{
    std::vector<uint8_t> data = socket.receive(from, limitMs);
    if (data.empty()) {
        return false;
    }
    raw = text(data);
    return parseSignal(&record, raw.c_str(), static_cast<int>(raw.size())) > 0;
}

inline SignalBody bodyOf(const SignalRecord& record)
{
    SignalBody body;
    if (record.contentLength > 0) {
        std::string xml(record.body, static_cast<size_t>(record.contentLength));
        onXmlParse(xml.c_str(), body);
    }
    return body;
}

inline int pendingBytes(int fd)
{
    int pending = 0;
    return ioctl(fd, FIONREAD, &pending) == 0 ? pending : 0;
}

// Beats until the datagram sent to the socket has arrived and been read.
template <typename Beat>
bool readByBeats(int fd, Beat beat)
{
    return eventually([&] { return pendingBytes(fd) > 0; }) && eventually([&] {
               beat();
               return pendingBytes(fd) == 0;
           });
}

struct Reports {
    void onReport(int event, LinkThroughResult* result, int kind)
    {
        std::lock_guard<std::mutex> guard(mutex);
        events.push_back(event);
        kinds.push_back(kind);
        if (result != nullptr) {
            last = *result;
        }
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return events.size();
    }
    std::mutex mutex;
    std::vector<int> events;
    std::vector<int> kinds;
    LinkThroughResult last;
};

class LinkThroughTest : public NetTest::PrivateNetwork {
protected:
    // A P2P client online at the test's server socket.
    Orvik::Memory::TSharedPtr<CProxyP2PClient> onlineClient(int serverPort)
    {
        Orvik::Memory::TSharedPtr<CProxyP2PClient> client(new CProxyP2PClient(CProxyP2PClient::roleClient));
        ServerAddress server;
        server.host = "127.0.0.1";
        server.port = serverPort;
        server.user = "P2PClient";
        server.password = "pw";
        EXPECT_TRUE(client->initClient(server));
        return client;
    }
};

} // namespace TunnelTest

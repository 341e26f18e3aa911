// Fuzzed bytes as a received RTSP message: preParse, every header reader,
// the answer read for the method the first byte names, and the bytes as an
// extra header merged into a request, which must keep to its block. A
// multicast Transport goes through the server's destination rules: only a
// group is taken, the client's group as it named it, with a port and a TTL
// within the entry's cap; a host address or a TTL above the cap is refused.
#include <cstdint>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "net/NetFramework/StrParser.h"
#include "streamapp/rtsp/RtspReqParser.h"
#include "streamapp/rtsp/server/SvrSessionBase.h"
#include "streamsvr/fuzz/FuzzSupport.h"

using StreamSvrFuzz::check;

using Orvik::NetFramework::StrParser;
using namespace Orvik::StreamApp;

namespace {

bool isGroup(const std::string& address)
{
    in_addr v4;
    in6_addr v6;
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 28) == 0xe;
    }
    return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && v6.s6_addr[0] == 0xff;
}

void checkMulticastRules(const TransportInfo& transport)
{
    MulticastItemConfig v4;
    v4.enable = true;
    v4.multicastAddr = "224.1.2.4";
    v4.port = 40000;
    v4.ttl = 0;
    MulticastItemConfig v6 = v4;
    v6.multicastAddr = "ff15::4";
    v6.ttl = 16;
    MulticastItemConfig host = v4;
    host.multicastAddr = "10.0.0.1";
    host.ttl = 255;
    const MulticastItemConfig* const entries[] = { nullptr, &v4, &v6, &host };
    for (const MulticastItemConfig* entry : entries) {
        int cap = entry != nullptr && entry->ttl > 0 ? entry->ttl : 1;
        for (int descriptionPort : { 0, 40000 }) {
            MulticastDestination destination;
            int result = multicastDestinationOf(transport, entry, descriptionPort, destination);
            check(result == 0 || result == 461);
            if ((!transport.destination.empty() && !isGroup(transport.destination)) || transport.ttl > cap) {
                check(result == 461);
            }
            if (result != 0) {
                continue;
            }
            check(isGroup(destination.address));
            check(transport.destination.empty() || destination.address == transport.destination);
            check(destination.ttl >= 1 && destination.ttl <= cap);
            check(destination.port >= 1 && destination.port <= 65534);
        }
    }
}

void readHeaders(const char* data, int size)
{
    StrParser reader;
    reader.SetBuffer(data, size);
    for (int capacity : { 1, 8, 1024 }) {
        std::vector<char> value(static_cast<size_t>(capacity));
        reader.Rewind();
        int length = CRtspParser::getHeaderValue(reader, "CSeq:", value.data(), capacity);
        // A value may hold zero bytes: it is only never longer than it says.
        check(length < capacity
            && (length < 0 || strnlen(value.data(), static_cast<size_t>(capacity)) <= static_cast<size_t>(length)));
    }
    uint32_t u32 = 0;
    int32_t s32 = 0;
    uint16_t u16 = 0;
    int64_t s64 = 0;
    double real = 0;
    CRtspParser::getNumber(reader, "Content-Length:", u32);
    reader.Rewind();
    CRtspParser::getNumber(reader, "Content-Length:", s32);
    reader.Rewind();
    CRtspParser::getNumber(reader, "CSeq:", u16);
    reader.Rewind();
    CRtspParser::getNumber(reader, "Content-Length:", s64);
    reader.Rewind();
    CRtspParser::getNumber(reader, "Scale:", real);

    std::string id;
    CRtspParser::getSessionId(reader, id);
    check(id.find_first_of(" ;:,\r\n") == std::string::npos);
    CRtspParser::getSessionTimeout(reader);
    std::string type;
    std::string body;
    CRtspParser::getContent(reader, type, body);
    check(body.size() <= CRtspParser::maxBody);
    TransportInfo transport;
    if (CRtspParser::getTransport(reader, "rtsp://127.0.0.1:554/live", transport) == 0
        && transport.transMode == TransportInfo::tcpInterleaved) {
        check(transport.serverPort[0] <= 255 && transport.serverPort[1] <= 255);
    }
    reader.Rewind();
    transport = TransportInfo();
    if (CRtspParser::getTransport(reader, "rtsp://127.0.0.1:554/live", transport) == 0
        && transport.transMode == TransportInfo::udpMulticast) {
        checkMulticastRules(transport);
    }
    RangeInfo range;
    CRtspParser::getRangeHeader(reader, range);
    RtspSetupList setups(2);
    setups[0].mediaIndex = 0;
    setups[0].control = "trackID=1";
    setups[1].mediaIndex = 1;
    setups[1].control = "rtsp://127.0.0.1/live/trackID=2";
    std::vector<RtpInfoEntry> entries;
    CRtspParser::getRtpInfo(reader, setups, entries);
}

} // namespace

// The log lines are still formatted, but not written.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StreamSvrFuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (size < 1 || size > CRtspParser::maxMessage + 1) {
        return 0;
    }
    int method = bytes[0] % (rtspUnknown + 1);
    const char* data = reinterpret_cast<const char*>(bytes + 1);
    int length = static_cast<int>(size - 1);

    CRtspReqParser parser;
    RtspMsgInfo info;
    int result = parser.preParse(data, length, info);
    check(result >= CRtspParser::parseRequest && result <= CRtspParser::parseError);
    if (result == CRtspParser::parseRequest || result == CRtspParser::parseResponse) {
        check(info.totalLength <= static_cast<uint32_t>(length));
    }
    readHeaders(data, length);

    std::string text(data, static_cast<size_t>(length));
    RtspInfo record;
    record.url = "rtsp://127.0.0.1:554/live/";
    record.useContentBase = 1;
    record.setups.resize(1);
    record.setups[0].mediaIndex = 0;
    record.setups[0].control = "trackID=1";
    record.setups[0].cseq = info.cseq;
    record.options.cseq = record.describe.cseq = record.play.cseq = record.parameter.cseq = info.cseq;
    parser.parseResponse(method, info.cseq, text.c_str(), &record);
    CRtspParser::checkSession(text.c_str(), "12345678");

    // The bytes (up to a line end) as the value of an extra header.
    record.extraHeaders.push_back({ "Authorization", text.substr(0, text.find_first_of("\r\n")), 'r' });
    record.extraHeaders.push_back({ "Session", text.substr(0, text.find_first_of("\r\n")), 'a' });
    std::unique_ptr<char[]> request = parser.getRequest(method, 1, &record);
    if (request != nullptr) {
        check(strnlen(request.get(), CRtspParser::requestBlock) < CRtspParser::requestBlock);
    }
    return 0;
}

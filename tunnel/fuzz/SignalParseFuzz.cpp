// A received signalling datagram: the message reader with its X-WSSE value,
// the body reader over TinyXML and the address texts of the body. Every
// text field stays terminated within its width and the message within the
// data.
#include <cstdint>
#include <cstring>
#include <vector>

#include "tunnel/P2PSDK/P2PMessageParser.h"
#include "tunnel/P2PSDK/SignalRecord.h"
#include "tunnel/net/PrintLog.h"

using namespace Orvik::Tou;

namespace {

template <size_t N>
void checkTerminated(const char (&field)[N])
{
    if (memchr(field, '\0', N) == nullptr) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        Orvik::NATTraver::setPrintLogLevel(0);
        return true;
    }();
    (void)quiet;
    if (size > signalBufferSize) {
        return 0;
    }
    // Exactly the datagram's bytes, so a read past them is seen.
    std::vector<char> datagram(data, data + size);
    SignalRecord record;
    int r = parseSignal(&record, datagram.data(), static_cast<int>(datagram.size()));
    if (r > 0) {
        if (record.headerLength < 0 || record.contentLength < 0 ||
            static_cast<size_t>(record.headerLength) + static_cast<size_t>(record.contentLength) > size ||
            r != record.headerLength + record.contentLength) {
            __builtin_trap();
        }
        checkTerminated(record.path);
        checkTerminated(record.reason);
        checkTerminated(record.host);
        checkTerminated(record.date);
        checkTerminated(record.version);
        checkTerminated(record.contentType);
        checkTerminated(record.username);
        checkTerminated(record.passwordDigest);
        checkTerminated(record.nonce);
        checkTerminated(record.created);
        parseSignalDate(record.date);
        parseSignalDate(record.created);
        std::string bodyText(record.body, static_cast<size_t>(record.contentLength));
        SignalBody body;
        onXmlParse(bodyText.c_str(), body);
        CP2PMessageParser parser;
        Orvik::NATTraver::IceAgentConfig config;
        parser.parseAddrInfo(body, config);
        if (config.count > Orvik::NATTraver::iceMaxCandidates) {
            __builtin_trap();
        }
        for (int i = 0; i < config.count; ++i) {
            checkTerminated(config.entries[i].ip);
        }
    }
    // The whole input as one value of each address text.
    std::string value(reinterpret_cast<const char*>(data), size);
    CP2PMessageParser parser;
    Orvik::NATTraver::IceAgentConfig config;
    std::memset(&config, 0, sizeof(config));
    parser.string2Addr(value, config, 16);
    parser.string2Identify(value, config);
    HostPort hostPort;
    parser.string2HostPort(value, hostPort);
    for (int i = 0; i < config.count; ++i) {
        checkTerminated(config.entries[i].ip);
    }
    return 0;
}

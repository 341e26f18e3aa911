/*
 * Translates between the address texts of signalling bodies and the ICE agent's candidate record.
 * When parsing, parseAddrInfo clears the record and string2Addr appends local, mapped and public
 * addresses in that order, so an entry's position depends on what came before it. When building,
 * the first entry supplies the local port and the second the public address.
 */
#include "tunnel/P2PSDK/P2PMessageParser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace Tou {

using NATTraver::IceAgentConfig;
using NATTraver::iceMaxCandidates;

namespace {

std::string hostPortText(const std::string& host, int port)
{
    return host + ":" + std::to_string(port);
}

} // namespace

// All addresses share the port behind the first colon: "a,b:5000" adds a with 5000 and b with
// 5000. Addresses beyond either limit are skipped and the result is still true. On false, entries
// appended earlier remain.
bool CP2PMessageParser::string2Addr(const std::string& value, IceAgentConfig& config, int maxCount)
{
    if (value.empty()) {
        NAT_LOG(NATTraver::logError, "val is empty!\n");
        return false;
    }
    size_t colon = value.find(':');
    if (colon == std::string::npos) {
        NAT_LOG(NATTraver::logError, "wrong message: %s!\n", value.c_str());
        return false;
    }
    int port = std::atoi(value.c_str() + colon + 1);
    size_t start = 0;
    int taken = 0;
    while (taken < maxCount && config.count < iceMaxCandidates) {
        size_t comma = value.find(',', start);
        // A comma behind the colon belongs to the port text, so the piece ends at the colon, which
        // also ends the loop.
        size_t end = (comma == std::string::npos || comma > colon) ? colon : comma;
        std::string address = value.substr(start, end - start);
        // The entry needs room for its terminator.
        if (address.size() >= sizeof(config.entries[0].ip)) {
            NAT_LOG(NATTraver::logError, "addr len is out of range\n");
            return false;
        }
        NATTraver::IceCandidateEntry& entry = config.entries[config.count];
        std::memcpy(entry.ip, address.c_str(), address.size() + 1);
        entry.port = port;
        NAT_LOG(NATTraver::logTrace, "addr[%d],%s:%d\n", config.count, entry.ip, port);
        ++config.count;
        ++taken;
        if (end == colon) {
            break;
        }
        start = end + 1;
    }
    return true;
}

// LocalAddr, PortMapAddr and Identify may be absent, but PubAddr is required: its missing text is
// empty and string2Addr rejects it. After false the record may be partly filled.
bool CP2PMessageParser::parseAddrInfo(SignalBody& body, IceAgentConfig& config)
{
    std::memset(&config, 0, sizeof(config));
    if (body.count("LocalAddr") != 0 && !string2Addr(body["LocalAddr"], config, 12)) {
        return false;
    }
    if (body.count("PortMapAddr") != 0 && !string2Addr(body["PortMapAddr"], config, 2)) {
        return false;
    }
    if (!string2Addr(body["PubAddr"], config, 2)) {
        return false;
    }
    if (body.count("Identify") != 0) {
        string2Identify(body["Identify"], config);
    }
    return true;
}

// Reads up to eight hexadecimal numbers: "a 0 ff 10" sets 10, 0, 255 and 16 and leaves the other
// four bytes unchanged. The first token that does not start as a number ends the reading.
void CP2PMessageParser::string2Identify(const std::string& value, IceAgentConfig& config)
{
    std::istringstream in(value);
    for (int i = 0; i < 8; ++i) {
        std::string token;
        if (!(in >> token)) {
            break;
        }
        char* end = nullptr;
        unsigned long number = std::strtoul(token.c_str(), &end, 16);
        if (end == token.c_str()) {
            break;
        }
        // Only the low eight bits count, so "1ff" is stored as 255.
        config.peerId[i] = static_cast<unsigned char>(number & 0xff);
    }
}

void CP2PMessageParser::string2HostPort(const std::string& value, HostPort& hostPort)
{
    size_t colon = value.find(':');
    if (colon == std::string::npos) {
        return;
    }
    hostPort.host = value.substr(0, colon);
    // A port text without leading digits gives 0.
    hostPort.port = std::atoi(value.c_str() + colon + 1);
}

std::string CP2PMessageParser::identifyText(const unsigned char* id)
{
    std::string text;
    // Room for two digits and the NUL, as a byte is at most "ff".
    char number[4];
    for (int i = 0; i < 8; ++i) {
        std::snprintf(number, sizeof(number), "%x", id[i]);
        if (i > 0) {
            text += ' ';
        }
        text += number;
    }
    return text;
}

// With addresses a, b and c, maxCount 2 and port 5000, LocalAddr becomes "a,b:5000", the form
// string2Addr reads.
bool CP2PMessageParser::buildAddrInfo(const IceAgentConfig& config, const std::list<std::string>& localAddrs,
                                      SignalBody& body, int maxCount)
{
    body["Identify"] = identifyText(config.localId);
    std::string list;
    int taken = 0;
    for (const std::string& address : localAddrs) {
        if (taken == maxCount) {
            break;
        }
        if (taken > 0) {
            list += ',';
        }
        list += address;
        ++taken;
    }
    body["LocalAddr"] = list + ":" + std::to_string(config.entries[0].port);
    // PubAddr is set only if the record holds a second entry; otherwise the body keeps what it
    // had.
    if (config.count > 1) {
        body["PubAddr"] = hostPortText(config.entries[1].ip, config.entries[1].port);
    }
    return true;
}

// The public address comes from the caller, not from the record, and LocalAddr is not written.
bool CP2PMessageParser::buildPubAddrInfo(const IceAgentConfig& config, const std::string& host, int port,
                                         SignalBody& body)
{
    body["Identify"] = identifyText(config.localId);
    body["PubAddr"] = hostPortText(host, port);
    return true;
}

bool CP2PMessageParser::buildPortMapInfo(const IceAgentConfig& config, const std::list<std::string>& localAddrs,
                                         SignalBody& body, const std::string& mappedHost, int mappedPort)
{
    // 12 is also the number of local addresses that parseAddrInfo accepts.
    buildAddrInfo(config, localAddrs, body, 12);
    body["PortMapAddr"] = hostPortText(mappedHost, mappedPort);
    return true;
}

// parseAddrInfo does not look at this key; the text has the form that string2HostPort splits.
bool CP2PMessageParser::buildAgentAddr(const std::string& host, int port, SignalBody& body)
{
    body["agentAddr"] = hostPortText(host, port);
    return true;
}

} // namespace Tou
} // namespace Orvik

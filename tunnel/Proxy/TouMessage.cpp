/*
 * Encodes and decodes the fixed-layout packets of the Tou protocol, and decides from a received
 * header whether a buffer has the size its type calls for. The builders share fillHeader, which
 * clears the header before the fields behind it are written. On receipt checkTouPacket comes
 * first, because the accessors take a bare pointer and read at fixed offsets with no bound of
 * their own. Nothing is kept between calls.
 */
#include "tunnel/Proxy/TouMessage.h"

#include <arpa/inet.h>
#include <cstring>

#include "tunnel/net/ByteOrder.h"
#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace Tou {

using NATTraver::logWarning;
using NATTraver::readBE16;
using NATTraver::readBE32;

namespace {

// The order is that of TouAckCode: buildTouAck indexes the table with the code and getTouAckCode
// returns the index of the match. Entries have no terminating zero, so they are copied and
// compared as exactly four bytes.
const char ackCodes[3][4] = { { 'C', 'O', 'N', 'N' }, { 'S', 'I', 'N', 'V' }, { 'D', 'I', 'S', 'C' } };

void fillHeader(TouHeader* header, int type, uint16_t length, uint32_t sessionId)
{
    std::memset(header, 0, sizeof(*header));
    // The mask keeps a type from spilling into the marker nibble; type 5 gives 0x15.
    header->markerAndType = static_cast<uint8_t>(0x10 | (type & 0x0F));
    NATTraver::writeBE16(header->length, length);
    NATTraver::writeBE32(header->sessionId, sessionId);
}

void fillChannelPacket(TouChannelPacket* packet, int type, uint32_t channelId)
{
    fillHeader(&packet->header, type, 0, 0);
    // Lowest byte first: 0x01020304 goes out as 04 03 02 01, which getTouChannelId puts together
    // again.
    for (int i = 0; i < 4; ++i) {
        packet->channelId[i] = static_cast<uint8_t>(channelId >> (8 * i));
    }
}

} // namespace

void buildTouData(TouHeader* header, int type, uint16_t length, uint32_t sessionId)
{
    fillHeader(header, type, length, sessionId);
}

bool buildTouSyn(TouSynPacket* packet, uint32_t sessionId, const char* ip, uint16_t port)
{
    // inet_aton takes the texts the dotted-quad parser takes, but tells a
    // bad text from "255.255.255.255" instead of turning it into broadcast.
    struct in_addr address;
    // Parsed into a local before the packet is written, so a failure leaves the packet as it was.
    // Short forms pass too: "10.1" means 10.0.0.1.
    if (ip == nullptr || inet_aton(ip, &address) == 0) {
        NAT_LOG(NATTraver::logError, "tou syn: invalid address[%s]\n", ip != nullptr ? ip : "(null)");
        return false;
    }
    fillHeader(&packet->header, touTypeSyn, 0, sessionId);
    std::memset(packet->reserved, 0, sizeof(packet->reserved));
    NATTraver::writeBE16(packet->port, port);
    // s_addr is already in network order, so its bytes are copied as they lie; a big-endian write
    // would swap them on a little-endian host.
    std::memcpy(packet->address, &address.s_addr, 4);
    return true;
}

bool buildTouAck(TouAckPacket* packet, uint32_t sessionId, int code)
{
    if (code < 0 || code > 2) {
        NAT_LOG(NATTraver::logError, "tou ack: invalid code[%d]\n", code);
        return false;
    }
    fillHeader(&packet->header, touTypeAck, 0, sessionId);
    std::memcpy(packet->code, ackCodes[code], 4);
    return true;
}

void buildTouKeepAlive(TouHeader* header) { fillHeader(header, touTypeKeepAlive, 0, 0); }

void buildTouPause(TouHeader* header) { fillHeader(header, touTypePause, 0, 0); }

void buildTouResumeSuccess(TouHeader* header) { fillHeader(header, touTypeResumeSuccess, 0, 0); }

void buildTouPauseAck(TouChannelPacket* packet, uint32_t channelId)
{
    fillChannelPacket(packet, touTypePauseAck, channelId);
}

void buildTouResume(TouChannelPacket* packet, uint32_t channelId)
{
    fillChannelPacket(packet, touTypeResume, channelId);
}

void buildTouResumeAck(TouChannelPacket* packet, uint32_t channelId)
{
    fillChannelPacket(packet, touTypeResumeAck, channelId);
}

void buildTouCommand(TouCommandPacket* packet, uint16_t option, uint32_t value)
{
    // The length field stays 0 although eight bytes follow the header: touPacketSize knows this
    // size from the type alone.
    fillHeader(&packet->header, touTypeCommand, 0, 0);
    NATTraver::writeBE16(packet->option, option);
    std::memset(packet->reserved, 0, sizeof(packet->reserved));
    NATTraver::writeBE32(packet->value, value);
}

int getTouType(const uint8_t* packet) { return packet[0] & 0x0F; }

uint16_t getTouLength(const uint8_t* packet) { return readBE16(packet + 2); }

uint32_t getTouSessionId(const uint8_t* packet) { return readBE32(packet + 4); }

uint32_t getTouChannelId(const uint8_t* packet)
{
    const uint8_t* p = packet + touHeaderSize;
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16
        | static_cast<uint32_t>(p[3]) << 24;
}

int getTouAckCode(const uint8_t* packet)
{
    for (int i = 0; i < 3; ++i) {
        if (std::memcmp(packet + touHeaderSize, ackCodes[i], 4) == 0) {
            return i;
        }
    }
    // Devices send codes of their own when they drop a session; they mean an end.
    NAT_LOG(logWarning, "unkown tou ack state!\n");
    return touAckDisconnect;
}

void getTouSynTarget(const uint8_t* packet, char* ip, size_t ipLength, uint16_t* port)
{
    *port = readBE16(packet + 14);
    struct in_addr address;
    std::memcpy(&address.s_addr, packet + 16, 4);
    // The longest address text needs 16 bytes with its zero. In a shorter buffer inet_ntop fails
    // and the caller gets an empty string, or nothing written when ipLength is 0.
    if (inet_ntop(AF_INET, &address, ip, static_cast<socklen_t>(ipLength)) == nullptr && ipLength > 0) {
        ip[0] = '\0';
    }
}

void getTouCommand(const uint8_t* packet, uint16_t* option, uint32_t* value)
{
    *option = readBE16(packet + 12);
    *value = readBE32(packet + 16);
}

// The length field counts only what follows the type's own header: a length of 100 means 112 bytes
// for touTypeData and 120 for touTypeDataExt.
int touPacketSize(const uint8_t* packet)
{
    switch (getTouType(packet)) {
    case touTypeData:
        return getTouLength(packet) + static_cast<int>(touHeaderSize);
    case touTypeDataExt:
        return getTouLength(packet) + static_cast<int>(touDataExtHeaderSize);
    case touTypeSyn:
    case touTypeCommand:
        return 20;
    case touTypeAck:
    case touTypePauseAck:
    case touTypeResume:
    case touTypeResumeAck:
        return 16;
    case touTypeKeepAlive:
    case touTypeDisconnect:
    case touTypePause:
    case touTypeResumeSuccess:
        return static_cast<int>(touHeaderSize);
    default:
        return -1;
    }
}

bool checkTouPacket(const uint8_t* packet, size_t size)
{
    // Tested before touPacketSize, which reads the type and length out of the header.
    if (size < touHeaderSize) {
        NAT_LOG(logWarning, "unkown message packet! size:%d, dropping\n", static_cast<int>(size));
        return false;
    }
    int expected = touPacketSize(packet);
    // The negative case must be caught before the cast, which would turn -1 into a huge size.
    // Trailing bytes are refused just as a truncated packet is.
    if (expected < 0 || static_cast<size_t>(expected) != size) {
        NAT_LOG(logWarning,
            "CProxyChannel::onTouPacket: recv error packet! packet.size()[%d] != [%d]packetLength message type[%d]!\n",
            static_cast<int>(size), expected, getTouType(packet));
        return false;
    }
    return true;
}

bool checkTouPacket(const Memory::CPacket& packet) { return checkTouPacket(packet.getBuffer(), packet.size()); }

// Looks at the type only and does not compare the length field with size, so a true result does
// not replace checkTouPacket.
bool isSessionData(const uint8_t* packet, size_t size)
{
    if (size < touHeaderSize) {
        NAT_LOG(logWarning, "unkown message packet! size:%d, dropping\n", static_cast<int>(size));
        return false;
    }
    int type = getTouType(packet);
    return type == touTypeData || type == touTypeDataExt;
}

bool isSessionData(const Memory::CPacket& packet) { return isSessionData(packet.getBuffer(), packet.size()); }

} // namespace Tou
} // namespace Orvik

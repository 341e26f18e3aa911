// Tou packets: the unit of the proxy-channel protocol between the two ends of
// a tunnel, one packet per PTCP packet. The layout is declared once here as
// byte arrays and written byte by byte, so it is the same on every host:
// multi-byte fields are big-endian, except the channel id of the pause and
// resume acknowledgements and of the resume, which is little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/Memory/Packet.h"

namespace Orvik {
namespace Tou {

enum TouPacketType {
    touTypeData = 0,
    touTypeSyn = 1,
    touTypeAck = 2,
    touTypeKeepAlive = 3,
    touTypeDisconnect = 4,
    touTypeDataExt = 5,
    touTypeCommand = 6,
    touTypePause = 7,
    touTypePauseAck = 8,
    touTypeResume = 9,
    touTypeResumeAck = 10,
    touTypeResumeSuccess = 11
};

// Indexes of the ack codes "CONN", "SINV" and "DISC".
enum TouAckCode { touAckConnected = 0, touAckSessionInvalid = 1, touAckDisconnect = 2 };

struct TouHeader {
    uint8_t markerAndType; // 0x10 | type; receivers read the low nibble only
    uint8_t reserved0;
    uint8_t length[2]; // types 0 and 5
    uint8_t sessionId[4]; // types 0, 1 and 2
    uint8_t reserved1[2];
    uint8_t reserved2[2];
};

struct TouSynPacket {
    TouHeader header;
    uint8_t reserved[2];
    uint8_t port[2];
    uint8_t address[4]; // IPv4, network order
};

struct TouAckPacket {
    TouHeader header;
    char code[4]; // no terminator
};

struct TouCommandPacket {
    TouHeader header;
    uint8_t option[2];
    uint8_t reserved[2];
    uint8_t value[4];
};

// touTypePauseAck, touTypeResume and touTypeResumeAck.
struct TouChannelPacket {
    TouHeader header;
    uint8_t channelId[4]; // little-endian
};

constexpr size_t touHeaderSize = 12;
constexpr size_t touDataExtHeaderSize = 20;
static_assert(sizeof(TouHeader) == touHeaderSize, "Tou header is 12 bytes");
static_assert(sizeof(TouSynPacket) == 20, "Tou Syn is 20 bytes");
static_assert(sizeof(TouAckPacket) == 16, "Tou Ack is 16 bytes");
static_assert(sizeof(TouCommandPacket) == 20, "Tou Command is 20 bytes");
static_assert(sizeof(TouChannelPacket) == 16, "Tou pause/resume packets are 16 bytes");

// Builders: each writes every byte of its packet. buildTouData writes the
// header of a touTypeData or touTypeDataExt packet; the payload follows it.
void buildTouData(TouHeader* header, int type, uint16_t length, uint32_t sessionId);
// False, packet untouched, when ip is not an IPv4 address text.
bool buildTouSyn(TouSynPacket* packet, uint32_t sessionId, const char* ip, uint16_t port);
// False, packet untouched, for a code index outside 0 to 2.
bool buildTouAck(TouAckPacket* packet, uint32_t sessionId, int code);
void buildTouKeepAlive(TouHeader* header);
void buildTouPause(TouHeader* header);
void buildTouResumeSuccess(TouHeader* header);
void buildTouPauseAck(TouChannelPacket* packet, uint32_t channelId);
void buildTouResume(TouChannelPacket* packet, uint32_t channelId);
void buildTouResumeAck(TouChannelPacket* packet, uint32_t channelId);
void buildTouCommand(TouCommandPacket* packet, uint16_t option, uint32_t value);

// Accessors of a packet that checkTouPacket accepted (each reads only the
// bytes its type has).
int getTouType(const uint8_t* packet);
uint16_t getTouLength(const uint8_t* packet);
uint32_t getTouSessionId(const uint8_t* packet);
uint32_t getTouChannelId(const uint8_t* packet);
// The index of the ack code; a code the table lacks counts as "DISC".
int getTouAckCode(const uint8_t* packet);
// The Syn's target: its address as dotted text (16 bytes hold any) and port.
void getTouSynTarget(const uint8_t* packet, char* ip, size_t ipLength, uint16_t* port);
void getTouCommand(const uint8_t* packet, uint16_t* option, uint32_t* value);

// The total size a packet of this header must have; -1 for types 12 to 15.
int touPacketSize(const uint8_t* packet);

// True when the packet is one whole Tou packet of a known type.
bool checkTouPacket(const uint8_t* packet, size_t size);
bool checkTouPacket(const Memory::CPacket& packet);
// True for touTypeData and touTypeDataExt packets of at least a header.
bool isSessionData(const uint8_t* packet, size_t size);
bool isSessionData(const Memory::CPacket& packet);

} // namespace Tou
} // namespace Orvik

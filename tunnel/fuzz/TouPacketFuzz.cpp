// One PTCP packet as a Tou packet: validation, then every accessor its type
// has, the ack code lookup and a rebuild from what the accessors read, which
// must give the same bytes apart from those receivers ignore.
#include <cstdint>
#include <cstring>

#include "tunnel/Proxy/TouMessage.h"
#include "tunnel/net/PrintLog.h"

using namespace Orvik::Tou;

namespace {

// Traps rather than using assert, so a failed comparison stops the fuzzer even in builds that
// define NDEBUG.
void check(bool ok)
{
    if (!ok) {
        __builtin_trap();
    }
}

// Byte 0's low nibble, the length and session id where the type has them,
// and the payload fields: what a receiver reads.
void checkRebuild(const uint8_t* data, size_t size)
{
    // The builders write headers and fixed fields only. Data packets pass a length but no payload,
    // so this small array serves inputs of any size.
    uint8_t rebuilt[24];
    int type = getTouType(data);
    size_t compared = touHeaderSize;
    switch (type) {
    case touTypeData:
    case touTypeDataExt:
        buildTouData(reinterpret_cast<TouHeader*>(rebuilt), type, getTouLength(data), getTouSessionId(data));
        // The length field counts payload bytes alone, so adding the header size of the type must
        // give the whole packet.
        check(getTouLength(data) + (type == touTypeData ? touHeaderSize : touDataExtHeaderSize) == size);
        break;
    case touTypeSyn: {
        char ip[16];
        uint16_t port = 0;
        getTouSynTarget(data, ip, sizeof(ip), &port);
        check(buildTouSyn(reinterpret_cast<TouSynPacket*>(rebuilt), getTouSessionId(data), ip, port));
        // The target goes from bytes to text and back, so equal bytes 14 to 19 show that the
        // conversion loses nothing.
        check(std::memcmp(rebuilt + 14, data + 14, 6) == 0);
        break;
    }
    case touTypeAck: {
        int code = getTouAckCode(data);
        check(code >= 0 && code <= 2);
        check(buildTouAck(reinterpret_cast<TouAckPacket*>(rebuilt), getTouSessionId(data), code));
        // The disconnect code is exempt from this comparison; for the other codes the lookup must
        // map back to the very four bytes it came from.
        if (code != touAckDisconnect) {
            check(std::memcmp(rebuilt + 12, data + 12, 4) == 0);
        }
        break;
    }
    case touTypeCommand: {
        uint16_t option = 0;
        uint32_t value = 0;
        getTouCommand(data, &option, &value);
        buildTouCommand(reinterpret_cast<TouCommandPacket*>(rebuilt), option, value);
        // Bytes 14 and 15 lie between the option and the value and are left out of the comparison.
        check(std::memcmp(rebuilt + 12, data + 12, 2) == 0 && std::memcmp(rebuilt + 16, data + 16, 4) == 0);
        break;
    }
    case touTypePauseAck:
        buildTouPauseAck(reinterpret_cast<TouChannelPacket*>(rebuilt), getTouChannelId(data));
        // Setting 16 makes the last check below compare bytes 12 to 15, the channel id.
        compared = 16;
        break;
    case touTypeResume:
        buildTouResume(reinterpret_cast<TouChannelPacket*>(rebuilt), getTouChannelId(data));
        compared = 16;
        break;
    case touTypeResumeAck:
        buildTouResumeAck(reinterpret_cast<TouChannelPacket*>(rebuilt), getTouChannelId(data));
        compared = 16;
        break;
    case touTypeKeepAlive:
    case touTypeDisconnect:
        buildTouKeepAlive(reinterpret_cast<TouHeader*>(rebuilt));
        // Both types share the keep-alive builder, so byte 0 is overwritten with the actual type;
        // otherwise the type check after the switch would fail for a disconnect.
        rebuilt[0] = static_cast<uint8_t>(0x10 | type);
        break;
    case touTypePause:
        buildTouPause(reinterpret_cast<TouHeader*>(rebuilt));
        break;
    case touTypeResumeSuccess:
        buildTouResumeSuccess(reinterpret_cast<TouHeader*>(rebuilt));
        break;
    default:
        // Only validated packets get here, so a packet type newly accepted by checkTouPacket needs
        // its own case above.
        check(false);
    }
    check(getTouType(rebuilt) == type);
    bool sessionType = type == touTypeData || type == touTypeSyn || type == touTypeAck;
    if (type == touTypeData || type == touTypeDataExt) {
        check(getTouLength(rebuilt) == getTouLength(data));
    }
    if (sessionType) {
        check(getTouSessionId(rebuilt) == getTouSessionId(data));
    }
    if (compared == 16) {
        check(std::memcmp(rebuilt + 12, data + 12, 4) == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Orvik::NATTraver::setPrintLogLevel(0);
    // Exactly as large as the input, so reads past it are caught.
    uint8_t* copy = new uint8_t[size > 0 ? size : 1];
    // An empty input may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (size > 0) {
        std::memcpy(copy, data, size);
    }
    bool session = isSessionData(copy, size);
    bool valid = checkTouPacket(copy, size);
    if (size >= touHeaderSize) {
        int type = getTouType(copy);
        check(type >= 0 && type <= 15);
        check(session == (type == touTypeData || type == touTypeDataExt));
        int expected = touPacketSize(copy);
        // The sign is tested before the cast, because a negative size would turn into a huge
        // unsigned number. Equality also means that trailing bytes make a packet invalid.
        check(valid == (expected >= 0 && static_cast<size_t>(expected) == size));
        check(!valid || type <= touTypeResumeSuccess);
    } else {
        check(!valid && !session);
    }
    if (valid) {
        checkRebuild(copy, size);
    }
    delete[] copy;
    return 0;
}

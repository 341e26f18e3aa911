// The "StreamToStream" component: re-packages a live stream into another
// streaming format in memory. Bytes go in with inputData; the converted bytes
// (or, for "rtp", the packets one at a time) come out with getOutput. The
// factory is registered under "StreamToStream" with the class id "Local".
#pragma once

#include <cstdint>

#include "base/Component/ComponentFactory.h"
#include "base/Component/Unknown.h"
#include "base/Memory/Packet.h"
#include "streamconvertor/StreamToFile.h"

namespace Orvik {
namespace StreamConvertor {

// Every own slot an implementation leaves out, and every reserved slot, sets
// the last error to 0x10030010 and answers false.
class IStreamToStream : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        // Source keyword ("rtp" for RTP packets, anything else detected) and
        // target keyword; an unknown target gives an object without a
        // conversion, whose inputData answers false.
        virtual IStreamToStream* create(const char* sourceType, const char* targetType) = 0;
    };
    static const char* iid() { return "StreamToStream"; }

    // Converts the complete frames of the bytes; the output is collected for
    // getOutput. A refusal leaves its code as the calling thread's last error.
    virtual bool inputData(const unsigned char* data, unsigned int length);
    // The bytes collected since the last call (valid until the next
    // inputData), or for "rtp" the next packet; false when there is none.
    virtual bool getOutput(StreamConvertorDataPtr& data);
    // The RTP options of the writer ("package_rtp_...") and the parser ("parser_rtp_...").
    virtual bool setParam(const char* name, int64_t value);
    // "encryptkey_aes", "package_rtp_custom_data", "package_rtp_extension_data".
    virtual bool setParam(const char* name, const unsigned char* data, unsigned int length);
    // The device host's path ("ts_new", "ps_new"): inputBuffered keeps the
    // bytes; inputPacket parses what was kept with the host's parser and
    // appends the host packager's bytes of every frame to the packet.
    virtual bool inputBuffered(const unsigned char* data, unsigned int length);
    virtual bool inputPacket(Memory::CPacket& packet);
    virtual bool getParam(const char* name, int64_t* value);
    // *length in: room, out: the block's length.
    virtual bool getParam(const char* name, unsigned char* data, unsigned int* length);

    virtual bool reserved13();
    virtual bool reserved14();
    virtual bool reserved15();
    virtual bool reserved16();
    virtual bool reserved17();
    virtual bool reserved18();
    virtual bool reserved19();
    virtual bool reserved20();
    virtual bool reserved21();
    virtual bool reserved22();
    virtual bool reserved23();
    virtual bool reserved24();
    virtual bool reserved25();
    virtual bool reserved26();
    virtual bool reserved27();
    virtual bool reserved28();
    virtual bool reserved29();
    virtual bool reserved30();
    virtual bool reserved31();
    virtual bool reserved32();
    virtual bool reserved33();
    virtual bool reserved34();
    virtual bool reserved35();
};

} // namespace StreamConvertor
} // namespace Orvik

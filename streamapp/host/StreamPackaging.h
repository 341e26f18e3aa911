// The host's stream parser ("StreamParser") and stream packager
// ("StreamPackage"), class id "Local", behind the converter's targets
// "ts_new" and "ps_new". The parser takes stream bytes and gives frames with
// a property map; the packager writes one frame's transport-stream or
// program-stream bytes into a packet. Codec numbers in the maps are the
// host's own codes ("encodetype"), which hostEncodeToSp turns into the
// stream parser's. Slots an implementation does not provide set the last
// error to "not supported" and answer false.
#pragma once

#include <cstdint>
#include <map>

#include "base/Component/ComponentError.h"
#include "base/Component/ComponentFactory.h"
#include "base/Component/Unknown.h"
#include "base/Infra3/Error.h"
#include "base/Infra3/FlexString.h"
#include "base/Memory/Packet.h"
#include "base/Memory/SharedPtr.h"

namespace Orvik {
namespace Stream {

// Frame properties by name: "headerlen", "framebodylen", "frametype" (65
// audio), "encodetype", "framesubtype", "samplespersec", "bitspersample",
// "channels"; the packager also reads "framedatalen" when it is there.
typedef std::map<Infra::flex_string, int64_t> StreamProperties;

// The "frametype" of an audio frame.
enum { hostFrameAudio = 65 };
// Host "encodetype" codes the converter passes to the packager unchanged:
// MPEG audio and AAC.
enum { hostEncodeMpegAudio = 38, hostEncodeAac = 33 };

// The stream parser's codec number (SP_ENCODE_TYPE) of a host code; 0 for
// a code without one.
inline int hostEncodeToSp(int64_t code)
{
    static const struct {
        int host;
        int sp;
    } table[] = { { 1, 1 }, { 2, 2 }, { 3, 3 }, { 21, 7 }, { 27, 13 }, { 28, 14 }, { 30, 16 }, { 31, 22 },
        { 33, 26 }, { 38, 31 }, { 39, 32 }, { 40, 33 } };
    for (const auto& row : table) {
        if (row.host == code) {
            return row.sp;
        }
    }
    return 0;
}

// One frame the parser gives: slot 1, the frame's first byte (its header
// of "headerlen" bytes, then "framebodylen" bytes of body).
class IStreamFrameData {
public:
    virtual ~IStreamFrameData() = default;
    virtual const uint8_t* getData() = 0;
};
typedef Memory::TSharedPtr<IStreamFrameData> StreamFrameDataPtr;

class IStreamParser : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        // Slot 2: a parser of the source type ("UNKNOWN": detected); null when none.
        virtual IStreamParser* create(const char* sourceType) = 0;
    };
    static const char* iid() { return "StreamParser"; }

    // Slot 5: takes stream bytes.
    virtual bool inputData(const uint8_t* data, uint32_t length) = 0;
    // Slot 6: the next frame with its properties; false while none is complete.
    virtual bool getFrame(StreamProperties& properties, StreamFrameDataPtr& frame) = 0;
};

class IStreamPackage : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        // Slot 2: a packager of "ts" or "ps"; null for another format.
        virtual IStreamPackage* create(const char* format) = 0;
    };
    static const char* iid() { return "StreamPackage"; }

    virtual bool reservedSlot5()
    {
        Infra::setLastError(Component::errorNotSupported);
        return false;
    }
    virtual bool reservedSlot6()
    {
        Infra::setLastError(Component::errorNotSupported);
        return false;
    }
    // Slot 7: appends the container bytes of one frame (data, length) to
    // the packet; a frame it cannot write adds nothing.
    virtual void packFrame(const uint8_t* data, uint32_t length, const StreamProperties& properties,
        Memory::CPacket& packet) = 0;
};

} // namespace Stream
} // namespace Orvik

// Fuzzed recordings into the two playback sources without a host: packets
// of any bytes and frame types, most with the VXAV magic, in pieces of any
// size, through the readiness count and the description, then delivered
// with any packet status the file stream reports, invalid packets among
// them. The description and the frames handed on keep their promises.
#include <cstdint>
#include <cstring>
#include <string>

#include "streamapp/streamsource/LocalVodStreamSource.h"
#include "streamapp/streamsource/OnvifFileStreamSource.h"
#include "streamsvr/fuzz/FuzzSupport.h"

using StreamSvrFuzz::check;

using namespace Orvik;
using namespace Orvik::StreamApp;

namespace {

// The file stream as the sources ask it: status and audio format from the input.
class CFakeFileStream : public Stream::IStreamSource {
public:
    // Works only for objects made with new, as the entry point makes them; the stream must not be
    // touched afterwards.
    void destroy() override { delete this; }
    Infra::CModuleVersion getVersion() const override
    {
        return Infra::CModuleVersion("FuzzFileStream", 1, 0, 0, "$Rev: 0 $", __DATE__);
    }
    bool stop(const FrameProc&) override { return true; }
    bool getPacketType(int& value) override
    {
        // The status is written even when the answer is false, so a caller that ignores the return
        // value still sees it.
        value = status;
        return answers;
    }
    bool getEncodeFormat(Json::Value& format) override
    {
        format = Json::Value(Json::objectValue);
        format["AudioEnable"] = audio;
        return answers;
    }
    // Both status and answers are rewritten before each packet, so they can change within one
    // input; audio is fixed before the source is built.
    int status = 0;
    bool answers = true;
    bool audio = false;
};

void onEvent(int event, StreamSvr::SdpInfo* info)
{
    check(info != nullptr);
    // strnlen gives the full array size when it finds no terminator, so the strict comparison
    // demands a terminated text.
    check(strnlen(info->sdp, sizeof(info->sdp)) < sizeof(info->sdp));
    check(event == 0 || event == 1 || event == 3 || event == 4 || event == 11 || event == 12);
}

void onFrame(int index, StreamSvr::CMediaFrame& frame)
{
    check(index >= 0 && index < 8);
    check(frame.valid());
}

// Derives from the source to set its members and call handle_frame directly; this-> is needed
// because the base depends on the template parameter.
template <class Base>
class CFuzzed : public Base {
public:
    CFuzzed(const char* content, CFakeFileStream* stream) : Base(content, RtspVodInfo())
    {
        this->m_stream = Component::TComPtr<Stream::IStreamSource>(stream, nullptr);
        this->m_eventProc = CStreamSource::SourceEventProc(&onEvent);
        this->m_dataProc = CStreamSource::SourceDataProc(&onFrame);
        this->m_initState = CStreamSource::stateIniting;
        this->initSessionSdp();
        // Enables indexes 0 to 7, the same range onFrame accepts.
        for (int i = 0; i < 8; ++i) {
            this->enableOneMedia(i);
        }
    }
    ~CFuzzed() override = default;
    void feed(const Stream::CMediaFrame& packet) { this->handle_frame(packet); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The static initializer silences the logs once per process, not once per input.
    static bool quiet = (StreamSvrFuzz::quietLogs(), true);
    (void)quiet;
    if (size < 2) {
        return 0;
    }
    CFakeFileStream* stream = new CFakeFileStream;
    stream->audio = (data[0] & 2) != 0;
    bool onvif = (data[0] & 1) != 0;
    CFuzzed<CLocalVodStreamSource>* local = nullptr;
    CFuzzed<COnvifFileStreamSource>* token = nullptr;
    if (onvif) {
        token = new CFuzzed<COnvifFileStreamSource>("cam/playback?token=F", stream);
    } else {
        local = new CFuzzed<CLocalVodStreamSource>("f.vav", stream);
    }
    static const int types[] = { 'I', 'P', 'B', 'A', 'J', 'X', 'M', 'W', 1, 2, 0 };
    size_t at = 1;
    while (at + 3 <= size) {
        uint8_t op = data[at];
        // A 12-bit length: bytes 0x01 and 0x23 give 16 + 3 = 19, and the most is 4095. The next
        // clamp cuts it to what the input still holds.
        size_t length = (static_cast<size_t>(data[at + 1]) << 4) | (data[at + 2] & 0x0F);
        at += 3;
        length = std::min(length, size - at);
        stream->status = (op & 0x40) != 0 ? 1 : 0;
        stream->answers = (op & 0x20) == 0;
        Stream::CMediaFrame packet;
        // With the top bit set and no bytes the packet stays default-constructed; with the bit
        // clear, a zero length still makes a frame with a buffer.
        if ((op & 0x80) == 0 || length > 0) {
            Stream::CMediaFrame made(length + 4);
            made.resize(0);
            std::string bytes(reinterpret_cast<const char*>(data + at), length);
            if ((op & 0x10) == 0 && bytes.size() >= 4) {
                memcpy(&bytes[0], "VXAV", 4);
            }
            made.putBuffer(bytes.data(), bytes.size());
            // The same byte picks type and flags, so they are tied: 0x2B is 43, 43 % 11 is 10,
            // which gives type 0 together with answers false.
            made.setType(types[op % (sizeof(types) / sizeof(types[0]))]);
            packet = made;
        }
        at += length;
        if (onvif) {
            token->feed(packet);
        } else {
            local->feed(packet);
        }
    }
    if (onvif) {
        token->destroy();
    } else {
        local->destroy();
    }
    return 0;
}

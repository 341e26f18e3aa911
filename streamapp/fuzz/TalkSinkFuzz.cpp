// Back-channel frames into the default talk sink on a test host: plain
// sinks, sinks that decrypt with a published talk key or with the second
// scheme's record, and frames that are whole, encrypted, cut, padded or any
// bytes behind the VXAV magic, before and after the start. What reaches the
// host's decoder never exceeds what was put, and every put answers 0 or -1.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/tests/TempDir.h"
#include "streamapp/streamsource/EncryptSettings.h"
#include "streamapp/streamsource/LocalOnvifTalkStreamSink.h"
#include "streamapp/streamsource/StreamSourceCreate.h"
#include "streamapp/streamsource/VXEncryptHelper.h"
#include "streamapp/testhost/TestHost.h"
#include "streamsvr/fuzz/FuzzSupport.h"
#include "streamsvr/media/streamparser/VxavCodes.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"
#include "streamsvr/util/FrameEncrypt.h"

using StreamSvrFuzz::check;

using namespace Orvik;
using namespace Orvik::StreamApp;

namespace {

// One key in three places: published for contents[1], copied into the second scheme's record, and
// used below to seal frames. They must agree, or sealed frames no longer match the sink's key.
const uint8_t talkKey[16] = { 7, 6, 5, 4, 3, 2, 1, 0, 8, 9, 10, 11, 12, 13, 14, 15 };
// Indexed by the scheme number, so the order matters: Host publishes the talk key under entry 1.
const char* const contents[] = { "cam/realmonitor?channel=1&subtype=0", "cam/realmonitor?channel=1&subtype=0&encrypt=1",
    "cam/realmonitor?channel=1&subtype=0&encrypt=2" };

class CSettings : public IEncryptSettings {
public:
    void readEncrypt(StreamEncryptConfig& out) override { out = StreamEncryptConfig(); }
    void readNWQEncrypt(NWQEncryptConfig& out) override { out = record; }
    int attachEncrypt(const EncryptObserver&) override { return 1; }
    int detachEncrypt(const EncryptObserver&) override { return 0; }
    NWQEncryptConfig record;
};

// Built once and kept for all inputs, because setEncryptSettings is given the address of a member.
// The directory is declared before the host that uses it, so it is created first and destroyed
// last.
struct Host {
    Host() : root("talkfuzz")
    {
        host.reset(new TestHost::CTestHost(root.root()));
        initStreamAppVXEncryptComponent();
        settings.record.settings.algorithm = 1;
        settings.record.settings.mode = 2;
        settings.record.settings.length = 64;
        memcpy(settings.record.settings.key, talkKey, sizeof(talkKey));
        setEncryptSettings(&settings);
        check(VXEncryptHelper::instance().setTek(16, contents[1], talkKey) == 0);
    }
    Test::CTempDir root;
    std::unique_ptr<TestHost::CTestHost> host;
    CSettings settings;
};

// One spare byte keeps the requested capacity above zero for empty input; resize then sets the
// exact length.
StreamSvr::CMediaFrame frameOf(const std::string& bytes, int type)
{
    StreamSvr::CMediaFrame frame(bytes.size() + 1, 0);
    if (!bytes.empty()) {
        memcpy(frame.getBuffer(), bytes.data(), bytes.size());
    }
    frame.resize(bytes.size());
    frame.setType(type);
    return frame;
}

// expand_len returns the full frame length and sets offset to the payload's place, so the payload
// is copied there and build completes the frame in the same buffer.
std::string audioFrame(const std::string& payload)
{
    StreamSvr::CVxavFrameBuilder builder;
    builder.setFrameType('A');
    builder.setEncodeType(StreamSvr::vxavAudioG711U);
    builder.setAudioFormat(1, StreamSvr::vxavRate8000);
    uint32_t offset = 0;
    std::string frame(builder.expand_len(static_cast<uint32_t>(payload.size()), offset), '\0');
    memcpy(&frame[offset], payload.data(), payload.size());
    builder.build(reinterpret_cast<uint8_t*>(&frame[0]));
    return frame;
}

// A missing file counts as 0 bytes, so an input that produced no output still passes the final
// comparison.
off_t fileSize(const std::string& path)
{
    struct stat info = {};
    return stat(path.c_str(), &info) == 0 ? info.st_size : 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StreamSvrFuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Host host;
    if (size < 1) {
        return 0;
    }
    std::string out = host.root.path("audio-out.raw");
    // Output left by the previous input would otherwise count against this one's total.
    remove(out.c_str());
    int scheme = data[0] % 3;
    CLocalOnvifTalkStreamSink* sink = CLocalOnvifTalkStreamSink::create(contents[scheme]);
    check(sink != nullptr);
    size_t put = 0;
    bool started = false;
    static const int types[] = { 'A', 'A', 'A', 'P', 'I', 0 };
    size_t at = 1;
    // Each step needs an op byte and a length byte, which also keeps the subtraction from
    // wrapping. With size 10, at 1 and a length byte of 200, 7 bytes are taken.
    while (at + 2 <= size) {
        uint8_t op = data[at];
        size_t length = std::min<size_t>(data[at + 1], size - at - 2);
        at += 2;
        std::string bytes(reinterpret_cast<const char*>(data + at), length);
        at += length;
        // Bit 7 starts the sink, once at most; puts made before that must answer -1.
        if ((op & 0x80) != 0 && !started) {
            check(sink->start(0, 0, 0, 0) == 0);
            started = true;
        }
        switch (op & 3) {
        case 0:
            // Any bytes behind the magic.
            if (bytes.size() >= 4) {
                memcpy(&bytes[0], "VXAV", 4);
            }
            break;
        case 1:
            bytes = audioFrame(bytes);
            break;
        case 2: {
            // Encrypted the way the scheme's client would.
            StreamSvr::CMediaFrame plain = frameOf(audioFrame(bytes), 'A');
            StreamSvr::CMediaFrame sealed;
            // Bit 2 picks the cipher independently of the sink's scheme, so a sink also gets
            // frames sealed for another one. If sealing fails, the raw bytes are put as they are.
            bool done = (op & 4) != 0 ? StreamSvr::encryptFrameV2(plain, sealed, host.settings.record.settings) == 0
                                      : StreamSvr::encryptFrame(plain, sealed, talkKey, 1) == 0;
            if (done) {
                bytes.assign(reinterpret_cast<const char*>(sealed.getBuffer()), sealed.size());
            }
            break;
        }
        default:
            // A whole frame cut short or padded.
            bytes = audioFrame(bytes);
            // Bit 3 halves the frame; otherwise the high four bits give 0 to 15 zero bytes of
            // padding. Op 0x53 adds 5.
            bytes.resize((op & 8) != 0 ? bytes.size() / 2 : bytes.size() + (op >> 4));
            break;
        }
        // Empty bytes go in as a default-constructed frame when bit 6 is set, else as an allocated
        // frame of length 0. The type index shares op bits with the cases above: op 0x0C gives 3,
        // 'P'.
        int result = sink->put(5, bytes.empty() && (op & 0x40) != 0 ? StreamSvr::CMediaFrame()
                                                                     : frameOf(bytes, types[(op >> 2) % 6]));
        check(result == 0 || result == -1);
        check(started || result == -1);
        // Refused puts are counted too, so the total is an upper bound on what may reach the file.
        put += bytes.size();
    }
    sink->stop();
    check(static_cast<size_t>(fileSize(out)) <= put);
    return 0;
}

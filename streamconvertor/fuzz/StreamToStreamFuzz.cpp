// Feeds fuzzed bytes to a "StreamToStream" conversion. Byte 0 chooses the
// target (its low four bits) and the piece sizes; byte 1 whether the rest is
// raw stream bytes or records that become VXAV frames (FuzzFrames.h). What
// comes out must hold together: transport streams in whole 188-byte packets,
// program streams from start code to start code, RTP packets behind their
// lengths.
#include <cstdint>
#include <string>

#include "base/Component/ComPtr.h"
#include "base/Infra3/StreamLogPrinter.h"
#include "streamconvertor/StreamToStream.h"
#include "streamconvertor/fuzz/FuzzFrames.h"

using namespace Orvik;
using namespace Orvik::StreamConvertor;
using Orvik::StreamConvertor::Fuzz::framesFrom;

namespace {

void check(bool ok)
{
    if (!ok) {
        __builtin_trap();
    }
}

const char* const targets[] = { "ts", "ps", "gdps", "gaysps", "rtp", "asf", "flv", "avi", "vav", "vxps" };

void checkTransportStream(const std::string& out)
{
    check(out.size() % 188 == 0);
    for (size_t at = 0; at < out.size(); at += 188) {
        check(out[at] == 0x47);
    }
}

void checkProgramStream(const std::string& out)
{
    size_t at = 0;
    while (at + 6 <= out.size()) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(out.data() + at);
        check(p[0] == 0 && p[1] == 0 && p[2] == 1);
        at += p[3] == 0xBA ? 14 + (p[13] & 7) : 6 + (size_t(p[4]) << 8 | p[5]);
    }
    check(at == out.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        CStreamLogPrinter::instance()->setLevel(CStreamLogPrinter::levelError + 1);
        initStreamConvertor();
        return true;
    }();
    if (size < 2 || !ready) {
        return 0;
    }
    const uint8_t options = data[0];
    const size_t target = (options & 0x0F) % (sizeof(targets) / sizeof(targets[0]));
    const std::string stream
        = data[1] & 1 ? framesFrom(data + 2, size - 2) : std::string(reinterpret_cast<const char*>(data + 2), size - 2);
    Component::TComPtr<IStreamToStream> converter = Component::createComponentObject<IStreamToStream>(
        Component::localClassId, Component::emptyServerInfo, "UNKNOWN", targets[target]);
    check(converter.get() != nullptr);
    const size_t piece = 1 + (static_cast<size_t>(options >> 4) << 8);
    std::string out;
    for (size_t at = 0; at < stream.size(); at += piece) {
        const size_t length = piece < stream.size() - at ? piece : stream.size() - at;
        converter->inputData(
            reinterpret_cast<const unsigned char*>(stream.data() + at), static_cast<unsigned int>(length));
        StreamConvertorDataPtr output;
        while (converter->getOutput(output)) {
            check(output->getLength() > 0);
            const std::string bytes(reinterpret_cast<const char*>(output->getData()), size_t(output->getLength()));
            if (target == 4) {
                check(bytes.size() >= 2 && (size_t(uint8_t(bytes[0])) << 8 | uint8_t(bytes[1])) == bytes.size() - 2);
            } else {
                out += bytes;
            }
        }
    }
    if (target == 0) {
        checkTransportStream(out);
    } else if (target >= 1 && target <= 3) {
        checkProgramStream(out);
    }
    return 0;
}

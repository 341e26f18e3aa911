// Feeds fuzzed bytes to a "StreamToFile" MP4 conversion whose target is a
// memory file. Byte 0 chooses the piece sizes, convert mode 1, a stream key
// and the key-check constant; byte 1 whether the rest is raw stream bytes or
// records that become VXAV frames with a valid header: {kind ('I', 'P', 'A'),
// codec and rate, time step and size, key-check byte, length} and the payload. Every sample the
// finished file's index names must lie inside the file.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "base/Component/ComPtr.h"
#include "base/Infra3/StreamLogPrinter.h"
#include "streamconvertor/StreamToFile.h"
#include "streamconvertor/fuzz/FuzzFrames.h"
#include "streampackage/tests/Mp4Inspect.h"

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

void checkIndex(const std::string& file)
{
    std::string moov;
    for (size_t at = 0; at + 8 <= file.size();) {
        const uint64_t size = StreamPackage::Rig::readBE(file, at, 4);
        if (size < 8 || at + size > file.size()) {
            break;
        }
        if (file.compare(at + 4, 4, "moov") == 0) {
            moov = file.substr(at, size);
        }
        at += size;
    }
    if (moov.size() < 8) {
        return;
    }
    for (const auto& box : StreamPackage::Rig::childBoxes(moov.substr(8))) {
        if (box.first != "trak") {
            continue;
        }
        const std::string table = StreamPackage::Rig::childBox(
            StreamPackage::Rig::childBox(StreamPackage::Rig::childBox(box.second, "mdia"), "minf"), "stbl");
        const std::vector<uint64_t> sizes
            = StreamPackage::Rig::tableEntries(StreamPackage::Rig::childBox(table, "stsz"), "stsz");
        const std::vector<uint64_t> offsets
            = StreamPackage::Rig::tableEntries(StreamPackage::Rig::childBox(table, "stco"), "stco");
        check(sizes.size() == offsets.size());
        for (size_t i = 0; i < sizes.size(); ++i) {
            check(offsets[i] + sizes[i] <= file.size());
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int memory = [] {
        CStreamLogPrinter::instance()->setLevel(CStreamLogPrinter::levelError + 1);
        initStreamConvertor();
        return memfd_create("StreamToFileFuzz", 0);
    }();
    if (size < 2 || memory < 0) {
        return 0;
    }
    const uint8_t options = data[0];
    const std::string stream
        = data[1] & 1 ? framesFrom(data + 2, size - 2) : std::string(reinterpret_cast<const char*>(data + 2), size - 2);
    setStreamKeyCheck(options & 0x20 ? "kc01" : "", options & 0x20 ? 4 : 0);
    Component::TComPtr<IStreamToFile> convertor = Component::createComponentObject<IStreamToFile>(
        Component::localClassId, Component::emptyServerInfo, "UNKNOWN", "MP4");
    check(convertor.get() != nullptr);
    const std::string path = "/proc/self/fd/" + std::to_string(memory);
    check(convertor->open(path.c_str()));
    convertor->setParam("convertmode", int64_t { (options >> 6) & 1 });
    if (options & 0x10) {
        convertor->setParam("encryptkey_aes", reinterpret_cast<const unsigned char*>("fuzz-stream-key!"), 16);
    }
    const size_t piece = 1 + (static_cast<size_t>(options & 0x0F) << 8);
    for (size_t at = 0; at < stream.size(); at += piece) {
        const size_t length = piece < stream.size() - at ? piece : stream.size() - at;
        convertor->inputData(
            reinterpret_cast<const unsigned char*>(stream.data() + at), static_cast<unsigned int>(length));
    }
    check(convertor->close());
    const off_t end = lseek(memory, 0, SEEK_END);
    std::string file(static_cast<size_t>(end > 0 ? end : 0), '\0');
    check(pread(memory, &file[0], file.size(), 0) == static_cast<ssize_t>(file.size()));
    checkIndex(file);
    return 0;
}

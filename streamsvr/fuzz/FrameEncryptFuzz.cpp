// Decrypts fuzzed bytes as VXAV frames of both versions and searches their
// extension area: a frame that is accepted must give an output that lies
// within what came in.
#include <cstdint>
#include <vector>

#include "streamsvr/fuzz/FuzzSupport.h"
#include "streamsvr/util/FrameEncrypt.h"

using StreamSvrFuzz::check;

using Orvik::StreamSvr::CMediaFrame;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StreamSvrFuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Exact-size copy, so that any read past the end is caught.
    std::vector<uint8_t> bytes(data, data + size);
    CMediaFrame input(0, CMediaFrame::memoryExternal);
    input.putBuffer(bytes.data(), bytes.size());
    Orvik::StreamSvr::FrameEncryptConfig config = {};
    for (int force = 0; force < 2; ++force) {
        CMediaFrame output;
        if (Orvik::StreamSvr::decryptFrame(input, output, config.key, force) == 0) {
            check(output.valid() && output.size() <= size);
        }
    }
    CMediaFrame output;
    if (Orvik::StreamSvr::decryptFrameV2(input, output, config) == 0) {
        check(output.valid() && output.size() <= size);
    }
    int length = static_cast<int>(size);
    for (int tag = 0x80; tag <= 0x9B; ++tag) {
        int at = Orvik::StreamSvr::findFrameExtension(bytes.data(), length, static_cast<uint8_t>(tag));
        check(at == -1 || (at >= 0 && at + 4 <= length && bytes[static_cast<size_t>(at)] == tag));
    }
    return 0;
}

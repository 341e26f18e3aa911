// Turns the input into frame records for the MP4 writer: the first byte picks
// the type and the reserve, then each record is {frame type, sub type, codec,
// timestamp step, length (2 bytes)} and its body. Every piece must land within
// the bytes written so far, and every sample the index names within the file.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "streampackage/StreamPackageAPI.h"
#include "streampackage/tests/Mp4Inspect.h"

using namespace Orvik::StreamPackage;

namespace {

// Rebuilds the output file: pieces are laid in at their offsets, so one written again replaces the
// first.
struct Sink {
    std::string file;
    std::string index; // the last piece that is a whole moov box
    static void output(SG_OUTPUT_INFO* info, void* user)
    {
        Sink* sink = static_cast<Sink*>(user);
        // A piece may overwrite or extend the file but leave no gap, and offset32 must repeat the
        // low 32 bits of the offset.
        if (info->offset > sink->file.size() || info->kind != 0 || info->offset32 != uint32_t(info->offset)) {
            abort();
        }
        std::string piece(reinterpret_cast<const char*>(info->data), info->length);
        if (sink->file.size() < info->offset + info->length) {
            sink->file.resize(info->offset + info->length);
        }
        sink->file.replace(info->offset, info->length, piece);
        // The box's size field must equal the piece length, so only a moov delivered in one piece
        // is taken. A later one replaces it.
        if (piece.size() >= 8 && piece.compare(4, 4, "moov") == 0 && Rig::readBE(piece, 0, 4) == piece.size()) {
            sink->index = piece;
        }
    }
};

// Every sample a track's tables name lies within the file.
void checkIndex(const std::string& moov, const std::string& file)
{
    // An empty index fails too: even an input without a single frame must have produced a moov by
    // the stop.
    if (moov.size() < 8) {
        abort();
    }
    for (const auto& box : Rig::childBoxes(moov.substr(8))) {
        if (box.first != "trak") {
            continue;
        }
        std::string table = Rig::childBox(Rig::childBox(Rig::childBox(box.second, "mdia"), "minf"), "stbl");
        std::string offsetsBox = Rig::childBox(table, "stco");
        const char* offsetType = "stco";
        if (offsetsBox.empty()) {
            offsetsBox = Rig::childBox(table, "co64");
            offsetType = "co64";
        }
        std::vector<uint64_t> sizes = Rig::tableEntries(Rig::childBox(table, "stsz"), "stsz");
        std::vector<uint64_t> offsets = Rig::tableEntries(offsetsBox, offsetType);
        // stco and co64 list chunks, stsz samples. Equal counts are demanded because the loop
        // below pairs them by position, one sample to a chunk.
        if (sizes.size() != offsets.size()) {
            abort();
        }
        for (size_t i = 0; i < sizes.size(); ++i) {
            if (offsets[i] + sizes[i] > file.size()) {
                abort();
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    static const int types[] = {SG_PACKAGE_MP4, SG_PACKAGE_MOV, SG_PACKAGE_MP4_NOSEEK, SG_PACKAGE_MP4_64,
                                SG_PACKAGE_MOV_64};
    static const int codecs[] = {1, 2, 3, 4, 12, 26, 31, 14};
    static const int subTypes[] = {0, 1, 2, 18, 19, 20, 5};
    Sink sink;
    SG_CREATE_PARAM param {};
    param.size = sizeof(param);
    param.user = &sink;
    param.output = Sink::output;
    SG_HANDLE handle = SG_CreatePackage(types[data[0] % 5], &param);
    SG_START_PARAM start {};
    start.size = sizeof(start);
    // Type and reserve share the first byte: 27 picks entry 2 (27 % 5) and a reserve of 3 * 97 =
    // 291. The largest is 3007.
    start.preHeaderLength = (data[0] >> 3) * 97u;
    SG_Start(handle, &start);
    size_t at = 1;
    uint32_t timestamp = 0;
    while (at + 6 <= size) {
        SG_FRAME_INFO frame {};
        frame.size = sizeof(frame);
        frame.frameType = data[at] % 4;
        frame.subType = subTypes[data[at + 1] % 7];
        frame.encodeType = codecs[data[at + 2] % 8];
        // The step is signed so that time can also run backwards: 0xFF is -1, and the wrapping
        // unsigned sum comes out 5 lower.
        timestamp += static_cast<uint32_t>(static_cast<int8_t>(data[at + 3])) * 5;
        frame.timestamp = timestamp;
        frame.frameRate = data[at + 1] >> 3;
        frame.width = 320;
        frame.height = 240;
        frame.sampleRate = (data[at + 2] & 0x80) != 0 ? 48000 : 44100 + data[at + 3];
        frame.channels = data[at + 3] & 7;
        frame.bitsPerSample = 16;
        uint32_t length = static_cast<uint32_t>(data[at + 4]) << 8 | data[at + 5];
        at += 6;
        // A length past the input is cut to what is left, possibly 0, so the body stays within
        // data.
        if (length > size - at) {
            length = static_cast<uint32_t>(size - at);
        }
        frame.body = data + at;
        frame.bodyLength = length;
        at += length;
        SG_InputFrame(handle, &frame);
        // at is already past the body, so this reads the record's last byte, which is the low
        // length byte when the body is empty. Its low six bits all set ask for the output in
        // mid-recording.
        if ((data[at - 1] & 0x3F) == 0x3F) {
            SG_OUTPUT_INFO snapshot {};
            SG_GetOutput(handle, &snapshot);
        }
    }
    // Stop and destroy come before the check, so that it sees the last moov and the finished file.
    SG_Stop(handle, 0);
    SG_DestroyPackage(handle);
    checkIndex(sink.index, sink.file);
    return 0;
}

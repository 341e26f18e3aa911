// The block-reading file readers over fuzzed files: byte 0 picks the
// format, the rest is the file. Each reader indexes it whole on this
// thread, then every entry is read back and every byte the record points
// at is read; a second reader indexes a range of it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "streamparser/core/FileAnalyzer.h"
#include "streamparser/formats/registry.h"
#include "streamparser/fuzz/FuzzSupport.h"

using namespace Orvik::StreamParser;

namespace {

// The formats whose files are read in blocks through their demultiplexer.
const int32_t blockTypes[] = { SP_STREAM_MPEG4, SP_STREAM_VXAV, SP_STREAM_AVI, SP_STREAM_WAV, SP_STREAM_RAW_MPEG4,
    SP_STREAM_RAW_H264, SP_STREAM_RAW_H265, SP_STREAM_RAW_MPEG2, SP_STREAM_RAW_SVAC, SP_STREAM_VXPS, SP_STREAM_HENGYI,
    SP_STREAM_HUANGHE, SP_STREAM_LANGCHI, SP_STREAM_TDWY, SP_STREAM_DALI, SP_STREAM_LVFF, SP_STREAM_MDVRX,
    SP_STREAM_PU8000, SP_STREAM_DVR, SP_STREAM_ZWSJ, SP_STREAM_SANLI, SP_STREAM_HIK_PRIVATE, SP_STREAM_STAR,
    SP_STREAM_KAER, SP_STREAM_VXOLD };

struct Entries : IIndexCallBack {
    std::vector<SP_INDEX_INFO> indexes;
    std::vector<SP_FRAME_INFO> frames;
    int infos = 0;
    int32_t OnIndex(SP_INDEX_INFO* index, SP_FRAME_INFO* frame) override
    {
        Fuzz::check(index != nullptr && frame != nullptr);
        indexes.push_back(*index);
        frames.push_back(*frame);
        return 0;
    }
    int32_t OnFileInfo(SP_FILE_INFO* info) override
    {
        Fuzz::check(info != nullptr);
        ++infos;
        return 0;
    }
};

void readBack(IFileAnalzyer& reader, const Entries& entries)
{
    for (size_t i = 0; i < entries.indexes.size(); ++i) {
        SP_INDEX_INFO index = entries.indexes[i];
        SP_FRAME_INFO frame = entries.frames[i];
        if (reader.ReadFrame(&index, &frame) == 0) {
            Fuzz::touch(frame.frame, frame.frame_length);
            Fuzz::touch(frame.body, frame.body_length);
        } else {
            Fuzz::check(frame.frame == nullptr && frame.body == nullptr);
        }
    }
}

void run(int32_t type, const char* path, int64_t rangeStart, int64_t rangeLength)
{
    CSPSmartPtr<IFileManipulate> file = CreateFileManipulate(path, IFileManipulate::modeRead);
    if (!file) {
        return;
    }
    std::unique_ptr<IFileAnalzyer> reader(CreateFileAnalyzer(type));
    Fuzz::check(reader != nullptr);
    Entries whole;
    reader->ParseFile(&file, &whole);
    Fuzz::check(whole.infos == 1);
    int32_t progress = -1;
    Fuzz::check(reader->GetProgress(&progress) == 0 && progress == 100);
    readBack(*reader, whole);

    CSPSmartPtr<IFileManipulate> again = CreateFileManipulate(path, IFileManipulate::modeRead);
    std::unique_ptr<IFileAnalzyer> ranged(CreateFileAnalyzer(type));
    if (!again || ranged == nullptr) {
        return;
    }
    Entries part;
    ranged->ParseRange(&again, &part, rangeStart, rangeLength);
    Fuzz::check(part.infos == 0);
    for (const SP_INDEX_INFO& index : part.indexes) {
        Fuzz::check(index.frame_offset >= rangeStart);
    }
    readBack(*ranged, part);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) {
        return 0;
    }
    const Fuzz::CTempFile input("block-file-fuzz", data + 3, size - 3);
    if (!input.Ok()) {
        return 0;
    }
    const int32_t type = blockTypes[data[0] % (sizeof(blockTypes) / sizeof(blockTypes[0]))];
    // The range starts inside the file and may run past its end.
    const int64_t start = size > 3 ? data[1] % static_cast<int64_t>(size - 3) : 0;
    run(type, input.Path(), start, static_cast<int64_t>(data[2]) * 64);
    return 0;
}

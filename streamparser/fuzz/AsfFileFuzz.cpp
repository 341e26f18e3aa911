// The ASF file reader over fuzzed files, on the fuzzer's own thread: the
// input is written to a temporary file and indexed; every frame handed to
// the index, and every frame read back by its entry, is read whole, and
// what is read back lies in the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "streamparser/core/FileAnalyzer.h"
#include "streamparser/core/FileManipulate.h"
#include "streamparser/files/ASFFile.h"
#include "streamparser/fuzz/FuzzSupport.h"

using namespace Orvik::StreamParser;

namespace {

class CCollect : public IIndexCallBack {
public:
    int32_t OnIndex(SP_INDEX_INFO* index, SP_FRAME_INFO* frame) override
    {
        Fuzz::check(index != nullptr && frame != nullptr);
        Fuzz::touch(frame->frame, frame->frame_length);
        Fuzz::touch(frame->body, frame->body_length);
        entries.push_back({ *index, *frame });
        return 0;
    }
    int32_t OnFileInfo(SP_FILE_INFO* info) override
    {
        Fuzz::check(info->total_frames == info->video_frames + info->audio_frames);
        return 0;
    }

    std::vector<SP_INDEX_ENTRY> entries;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Fuzz::CTempFile input("asf-file-fuzz", data, size);
    if (!input.Ok()) {
        return 0;
    }
    {
        CSPSmartPtr<IFileManipulate> file = CreateFileManipulate(input.Path(), IFileManipulate::modeRead);
        CASFFile reader;
        CCollect collect;
        reader.ParseFile(&file, &collect);
        int32_t progress = -1;
        Fuzz::check(reader.GetProgress(&progress) == 0 && progress >= -1 && progress <= 100);
        for (SP_INDEX_ENTRY& entry : collect.entries) {
            Fuzz::check(entry.index.frame_offset >= 0 && entry.index.frame_offset <= int64_t(size));
            if (reader.ReadFrame(&entry.index, &entry.frame) == 0) {
                Fuzz::touch(entry.frame.frame, entry.frame.frame_length);
                Fuzz::touch(entry.frame.codec_data, entry.frame.codec_data_length);
            } else {
                Fuzz::check(entry.frame.frame == nullptr && entry.frame.body == nullptr);
            }
        }
    }
    return 0;
}

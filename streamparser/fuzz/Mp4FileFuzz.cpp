// The MP4 file reader over fuzzed files: the input is written to a
// temporary file and indexed on the calling thread; every frame the index
// got is then read back by index, and every byte handed out is read.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "streamparser/core/FileManipulate.h"
#include "streamparser/files/MP4File.h"
#include "streamparser/fuzz/FuzzSupport.h"

using namespace Orvik::StreamParser;

namespace {

class CCollector : public IIndexCallBack {
public:
    int32_t OnIndex(SP_INDEX_INFO* index, SP_FRAME_INFO* frame) override
    {
        Fuzz::check(index != nullptr && frame != nullptr);
        Fuzz::check(frame->frame_length >= 0);
        Fuzz::touch(frame->frame, frame->frame_length);
        m_entries.push_back({ *index, *frame });
        return 0;
    }
    int32_t OnFileInfo(SP_FILE_INFO* info) override
    {
        Fuzz::check(info != nullptr && info->total_frames > 0);
        ++m_infos;
        return 0;
    }

    std::vector<SP_INDEX_ENTRY> m_entries;
    int m_infos = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Fuzz::CTempFile input("mp4-file-fuzz", data, size, ".mp4");
    if (!input.Ok()) {
        return 0;
    }
    {
        CSPSmartPtr<IFileManipulate> file = CreateFileManipulate(input.Path(), IFileManipulate::modeRead);
        CMP4File reader;
        CCollector collector;
        reader.ParseFile(&file, &collector);
        int32_t progress = -1;
        Fuzz::check(reader.GetProgress(&progress) == 0 && progress == 100);
        Fuzz::check(collector.m_infos <= 1);
        for (SP_INDEX_ENTRY& entry : collector.m_entries) {
            if (reader.ReadFrame(&entry.index, &entry.frame) == 0) {
                Fuzz::touch(entry.frame.frame, entry.frame.frame_length);
            } else {
                Fuzz::check(entry.frame.frame == nullptr);
            }
        }
        file->Close();
    }
    return 0;
}

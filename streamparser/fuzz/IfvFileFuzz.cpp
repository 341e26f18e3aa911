// The IFV reader over fuzzed files: the input is written to a temporary
// file and indexed; every frame handed out during indexing and every frame
// read back afterwards is read whole. IfvFileFuzz.dict holds the objects'
// GUIDs (libFuzzer -dict=).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "streamparser/files/IfvFile.h"
#include "streamparser/fuzz/FuzzSupport.h"

using namespace Orvik::StreamParser;

namespace {

// Receives each entry as the reader indexes the file, checks it, and keeps a copy of both records
// in entries, which the target then reads back through the same reader.
class CIndexCheck : public IIndexCallBack {
public:
    explicit CIndexCheck(int64_t fileLength)
        : m_fileLength(fileLength)
    {
    }

    int32_t OnIndex(SP_INDEX_INFO* index, SP_FRAME_INFO* frame) override
    {
        Fuzz::check(frame->frame_length > 0 && frame->frame_length <= CIfvFile::maxFrameBytes);
        if (frame->frame != nullptr) {
            // Bytes handed out must lie inside the file: with 100 bytes, offset 60 and length 40
            // pass, while length 41 traps. An entry without bytes skips this bound.
            Fuzz::check(index->frame_offset + frame->frame_length <= m_fileLength);
            Fuzz::touch(frame->frame, frame->frame_length);
        }
        entries.push_back({ *index, *frame });
        return 0;
    }
    int32_t OnFileInfo(SP_FILE_INFO* info) override
    {
        // The count is compared with the entries gathered so far, so the file info has to come
        // after the last OnIndex call.
        Fuzz::check(info->video_frames == static_cast<int32_t>(entries.size()));
        return 0;
    }

    std::vector<SP_INDEX_ENTRY> entries;

private:
    int64_t m_fileLength;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Fuzz::CTempFile input("ifv-file-fuzz", data, size);
    if (!input.Ok()) {
        return 0;
    }
    CSPSmartPtr<IFileManipulate> file = CreateFileManipulate(input.Path(), IFileManipulate::modeRead);
    if (file->IsOpen()) {
        CIndexCheck check(static_cast<int64_t>(size));
        CIfvFile reader;
        reader.ParseFile(&file, &check);
        // Starting at -1 makes a GetProgress that returns 0 without writing a value trap.
        int32_t progress = -1;
        Fuzz::check(reader.GetProgress(&progress) == 0 && progress >= 0 && progress <= 100);
        for (SP_INDEX_ENTRY& entry : check.entries) {
            if (reader.ReadFrame(&entry.index, &entry.frame) == 0) {
                Fuzz::check(entry.frame.frame != nullptr);
                Fuzz::touch(entry.frame.frame, entry.frame.frame_length);
            } else {
                // The saved record may still hold pointers from indexing, so a failed read must
                // clear both.
                Fuzz::check(entry.frame.frame == nullptr && entry.frame.body == nullptr);
            }
        }
    }
    return 0;
}

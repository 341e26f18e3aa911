// Matroska files: the input goes through the EBML reader's holders as
// bytes in memory, then is written to a temporary file that a file handle
// indexes as Matroska; every entry is read back through its offset.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>

#include "streamparser/StreamParserApi.h"
#include "streamparser/files/Ebml.h"
#include "streamparser/fuzz/FuzzSupport.h"

using namespace Orvik::StreamParser;

namespace {

// Index callback handed to OpenIndexed, which waits until the flag behind user is true. The call
// with neither frame nor index marks the end and sets it; without that store the wait would not
// finish. Frame bytes are read here, during the callback.
int32_t onIndex(void*, SP_FRAME_INFO* frame, SP_INDEX_INFO* index, int32_t progress, void* user)
{
    Fuzz::check(progress >= 0 && progress <= 100);
    if (frame == nullptr && index == nullptr) {
        static_cast<std::atomic<bool>*>(user)->store(true);
    } else if (frame != nullptr) {
        Fuzz::touch(frame->frame, frame->frame_length);
    }
    return 0;
}

// Gives the same bytes to each holder in turn, as if they were the content that holder expects.
// Needs at least one byte, because data[0] is read below.
void parseElements(const uint8_t* data, size_t size)
{
    CMKVEbmlHeader header;
    header.Parse(data, size);
    std::vector<MKV_SEEK_ENTRY> seeks;
    ParseSeekEntries(&seeks, data, size);
    FindSeekPosition(seeks, MKV_ID_TRACKS);
    CMKVTrackObject tracks;
    tracks.ParseTracks(data, size);
    for (const MKV_TRACK_INFO& track : tracks.tracks()) {
        Fuzz::check(track.codec_private_offset >= 0);
    }
    CMKVCluster cluster;
    // The low bit of the first byte picks the last argument, so inputs reach both values; that
    // byte also stays part of the parsed data.
    const uint64_t taken = cluster.Parse(data, size, 0, data[0] & 1);
    Fuzz::check(taken <= size);
    for (const MKV_BLOCK_INFO& block : cluster.blocks()) {
        // Block offsets count from data: with size 10, offset 4 and length 6 pass, while length 7
        // traps before touch could read past the end.
        Fuzz::check(block.frame_offset + block.frame_length <= size);
        Fuzz::touch(data + block.frame_offset, static_cast<int>(block.frame_length));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    parseElements(data, size);
    const Fuzz::CTempFile input("mkv-file-fuzz", data, size);
    if (!input.Ok()) {
        return 0;
    }
    SP_HANDLE handle = Fuzz::OpenIndexed(SP_STREAM_MKV, input.Path(), onIndex);
    if (handle != 0) {
        int32_t count = 0;
        Fuzz::check(SP_GetIndexCount(handle, -1, &count) == 0);
        for (int32_t i = 0; i < count; ++i) {
            SP_INDEX_INFO entry;
            SP_FRAME_INFO frame;
            Fuzz::check(SP_GetIndexEntry(handle, i, &entry, &frame) == 0);
            // A failed read is accepted and the loop goes on; after a successful one, a null frame
            // is allowed only with length 0.
            if (SP_ReadFrameByIndex(handle, &entry, &frame) == 0) {
                Fuzz::check(frame.frame != nullptr || frame.frame_length == 0);
                Fuzz::touch(frame.frame, frame.frame_length);
            }
        }
        SP_Close(handle);
    }
    return 0;
}

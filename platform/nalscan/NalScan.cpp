/*
 * Scans buffers of H.264 byte stream for sequence parameter sets and slices, and reports picture
 * size, frame rate, slice kind and structure. Callers hold an integer handle, an index into a
 * table guarded by one mutex: open fills a slot, start looks it up and close empties it. The last
 * parameter set that parsed stays with the handle, so a later buffer without one still gets its
 * size.
 */
#include "platform/nalscan/NalScan.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "streamparser/es/H264ESParser.h"

namespace {

using Orvik::StreamParser::CH264ESParser;
using Orvik::StreamParser::ES_SEQ_INFO;
using Orvik::StreamParser::ES_SLICE_INFO;

struct CScanState {
    CH264ESParser parser;
    ES_SEQ_INFO sequence = {};
};

enum { tableSize = 1024 };

std::mutex tableLock;
// Slot 0 stays empty: handle 0 means none.
std::unique_ptr<CScanState> table[tableSize];

CScanState* lookup(int handle)
{
    std::lock_guard<std::mutex> lock(tableLock);
    return handle > 0 && handle < tableSize ? table[handle].get() : nullptr;
}

} // namespace

int H264_Parser_Open()
{
    std::lock_guard<std::mutex> lock(tableLock);
    for (int handle = 1; handle < tableSize; ++handle) {
        if (!table[handle]) {
            // A failed allocation leaves the slot empty and answers 0, as a full table does.
            table[handle].reset(new (std::nothrow) CScanState);
            return table[handle] ? handle : 0;
        }
    }
    return 0;
}

int H264_Parser_Start(int handle, H264_PARSER_INPUT* input, H264_PARSER_OUTPUT* output)
{
    CScanState* state = lookup(handle);
    if (state == nullptr || input == nullptr || output == nullptr || input->data == nullptr || input->length < 0) {
        return -1;
    }
    const uint8_t* data = input->data;
    const int32_t length = input->length;
    bool slice = false;
    int32_t structure = 0;
    // Start codes are found by their 01 byte with memchr: whole pictures
    // pass through here, and a byte loop was most of a demultiplexer's time.
    for (int32_t i = 0; i + 3 < length; i += 3) {
        // The search ends one byte before the end of the buffer, so the type byte behind a found
        // 01 can be read.
        const void* found = memchr(data + i + 2, 1, static_cast<size_t>(length - 1 - (i + 2)));
        if (found == nullptr) {
            break;
        }
        const int32_t one = static_cast<int32_t>(static_cast<const uint8_t*>(found) - data);
        if (data[one - 1] != 0 || data[one - 2] != 0) {
            // Searched again from the byte after this 01.
            i = one - 4;
            continue;
        }
        // The loop's step of 3 makes the next search begin at one + 3, the nearest place where
        // another 00 00 01 can end.
        i = one - 2;
        int type = data[i + 3] & 0x1F;
        if (type == 7) {
            ES_SEQ_INFO sequence;
            if (state->parser.ParseSps(data + i, length - i, &sequence) == 0) {
                state->sequence = sequence;
            }
        } else if (type == 1 || type == 5) {
            ES_SLICE_INFO info = {};
            state->parser.ParseSliceHeader(data + i, length - i, &info);
            // The first slice of each picture names its kind and structure.
            if (info.first_mb == 0) {
                if (!slice) {
                    output->words[2] = info.sub_type;
                }
                structure |= info.picture_structure;
                slice = true;
            }
        }
    }
    output->words[0] = state->sequence.width;
    output->words[1] = state->sequence.height;
    output->words[4] = state->sequence.frame_rate;
    output->words[6] = structure;
    return slice ? 0 : -2;
}

void H264_Parser_Close(int handle)
{
    // Declared before the lock, so it is destroyed after the unlock and the parser is torn down
    // without holding up other handles.
    std::unique_ptr<CScanState> state;
    std::lock_guard<std::mutex> lock(tableLock);
    if (handle > 0 && handle < tableSize) {
        state.swap(table[handle]);
    }
}

// Splits a byte stream into private VXAV frames (24-byte header, tagged
// extension records, payload, 8-byte trailer) and reports where each frame's
// payload lies and which part of it is encrypted.
//
// The library is started and cleaned up with counted calls: every
// FrameSplit_Startup that answered 0 is matched by one FrameSplit_Cleanup.
// A parser is used by one thread at a time; different parsers may run on
// different threads.
#pragma once

#include <cstdint>

// What FrameSplit_NextFrame fills in. The pointers point into the parser's
// buffer and stay valid until the next FrameSplit_Input or FrameSplit_Close.
struct FrameSplitInfo {
    uint8_t kind;             // header byte 4: 0xFD I, 0xFC P, 0xFE B, 0xFB picture, 0xF0 audio, 0xF1 assist
    uint8_t subKind;          // header byte 5
    uint8_t channel;          // header byte 6
    uint32_t sequence;        // header bytes 8-11
    uint32_t dateTime;        // header bytes 16-19, packed local time
    uint16_t timestamp;       // header bytes 20-21, milliseconds (wraps)
    const uint8_t* payload;   // the elementary frame inside the frame
    uint32_t payloadLength;
    const uint8_t* frame;     // the whole frame, header and trailer included
    uint32_t frameLength;
    int encryptKind;          // FRAMESPLIT_ENCRYPT_AES or FRAMESPLIT_ENCRYPT_NONE
    uint32_t encryptLength;   // leading payload bytes that are encrypted (whole AES blocks)
};

enum {
    FRAMESPLIT_ENCRYPT_NONE = 0,
    FRAMESPLIT_ENCRYPT_AES = 1, // AES-128, each 16-byte block on its own (ECB)
};

// Results of FrameSplit_LastError; the calls themselves answer 0 or -1.
enum {
    FRAMESPLIT_OK = 0,
    FRAMESPLIT_ERR_ARGUMENT = 1,    // a null handle, record or data pointer
    FRAMESPLIT_ERR_BUFFER_FULL = 2, // the input does not fit the parser's buffer; nothing was taken
    FRAMESPLIT_ERR_NEED_DATA = 3,   // no complete frame in the buffered bytes yet
    FRAMESPLIT_ERR_BAD_FRAME = 4,   // a complete frame was refused (records or encrypted region do not fit it)
};

// The input buffer sizes a parser may ask for: at least the smallest frame
// (header and trailer), so that a buffer can never fill up with a part.
constexpr uint32_t kFrameSplitMinBuffer = 32;
constexpr uint32_t kFrameSplitMaxBuffer = 256u * 1024 * 1024;

struct FrameSplitParser;
using FrameSplitHandle = FrameSplitParser*;

int FrameSplit_Startup();
void FrameSplit_Cleanup();

// A parser whose buffer holds bufferSize bytes (kFrameSplitMinBuffer to
// kFrameSplitMaxBuffer);
// null when the library is not started, the size is out of range or memory
// runs out.
FrameSplitHandle FrameSplit_Create(uint32_t bufferSize);

// Appends bytes behind those not yet split. -1 when they do not fit the
// buffer (nothing is taken), the handle is null or data is null with a
// length above 0.
int FrameSplit_Input(FrameSplitHandle handle, const uint8_t* data, uint32_t length);

// Fills info with the next complete frame and answers 0; -1 when there is
// none (FRAMESPLIT_ERR_NEED_DATA) or the next complete frame was refused
// (FRAMESPLIT_ERR_BAD_FRAME; the frame is skipped, so a later call goes on
// behind it). Bytes that do not begin a frame are skipped up to the next
// "VXAV". info is cleared first in every case.
int FrameSplit_NextFrame(FrameSplitHandle handle, FrameSplitInfo* info);

// The first extension record with this tag in a frame that
// FrameSplit_NextFrame filled in, with its length in recordLength; null when
// the frame has none (or info is null).
const uint8_t* FrameSplit_FindRecord(const FrameSplitInfo* info, uint8_t tag, uint32_t* recordLength);

// The error of the last call on this parser (FRAMESPLIT_OK after a success).
int FrameSplit_LastError(FrameSplitHandle handle);

// Frees the parser; a null handle is ignored.
void FrameSplit_Close(FrameSplitHandle handle);

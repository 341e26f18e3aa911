// Helpers of the exported API's unit that stay inside the video component:
// text search, frame-time and bit-field converters, little-endian access,
// text-encoding converters, the debug printer and the helper log file.
// Stateless unless noted; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vistrand/MobileApi.h"

namespace MobileApi {

// The last non-overlapping occurrence of pattern in text; null when either
// is missing or empty.
const char* lastOccurrence(const char* text, const char* pattern);

// Clears output, then copies the text between the first begin marker and the
// end marker after it when it is shorter than outputSize. The position just
// after the begin marker in text, or null (a missing marker, too long a text).
const char* textBetween(const char* text, const char* begin, const char* end, char* output, size_t outputSize);

// A frame time packed as the private frame header has it (year - 2000 in bits
// 26-31, month 22-25, day 17-21, hour 12-16, minute 6-11, second 0-5) in the
// reverse packing (year in bits 0-5 up to second in bits 26-31), and back as
// four little-endian bytes.
uint32_t frameTimeToTimeFields(uint32_t frameTime);
void timeFieldsToFrameTime(uint32_t timeFields, uint8_t* bytes);

// Bits 6-7 to 0-1, 4-5 to 2-3 and 0-3 to 4-7; and back.
uint8_t swapByteFields(uint8_t value);
uint8_t restoreByteFields(uint8_t value);

uint16_t readLittle16(const uint8_t* bytes);
uint32_t readLittle32(const uint8_t* bytes);
void writeLittle16(uint8_t* bytes, uint16_t value);
void writeLittle32(uint8_t* bytes, uint32_t value);

// The codeset of the environment's locale; UTF-8 where the locale names
// plain ASCII or none.
const char* localCodeset();
// Converts inputLength bytes through iconv, writing at most outputSize - 1
// bytes and a terminator; invalid input bytes become '?', characters the
// target lacks are transliterated. The count written.
size_t convertText(const char* fromCodeset, const char* toCodeset, const char* input, size_t inputLength,
                   char* output, size_t outputSize);
// UTF-8 text up to its terminator (length must only be positive) into the local codeset.
int utf8ToLocal(const char* text, int length, char* output, int outputSize);
std::string utf8ToLocal(const std::string& text);
// Copies into output; not terminated when the text fills it. The count copied.
int utf8ToLocal(const std::string& text, char* output, int outputSize);
// Local text (at most inputLength bytes, up to a terminator) into UTF-8.
int localToUtf8(int outputSize, int inputLength, const char* input, char* output);
std::string localToUtf8(const std::string& text);

// At most 1023 formatted characters to standard error.
void debugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The helper log file: "___vxnetsdk.log" in the user's state folder
// ($XDG_STATE_HOME, else ~/.local/state) under "tarvelle"; empty when there is none.
std::string logFilePath();
// Appends "yyyy-mm-dd hh:mm:ss() " (local time), the text and a line end.
void writeLogFile(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The process-wide lock of the log file; writers of several lines hold it.
void enterLogFileLock();
void leaveLogFileLock();
class CLogFileGuard {
public:
    CLogFileGuard() { enterLogFileLock(); }
    ~CLogFileGuard() { leaveLogFileLock(); }
    CLogFileGuard(const CLogFileGuard&) = delete;
    CLogFileGuard& operator=(const CLogFileGuard&) = delete;
};

// The first offset 0 to 1023 of the block where "vxnetsdk.dll" starts, or -1.
int findModuleName(const uint8_t* block, size_t size);

// "", "Main", "Extra1", "Extra2", "Extra3", "Snapshot", "Object", "Auto",
// "Preview" for 0 to 8; "" for any other index.
const char* streamKindName(int index);

// md5_hexstr_Low in upper case.
void md5_hexstr_Up(const void* data, size_t length, char* output);

// 1 once reset; 0 for an event that is not valid.
int ResetEventEx(COSEvent* event);
void FreeLibraryEx(void* module);

// Does nothing.
void noOperation();

} // namespace MobileApi

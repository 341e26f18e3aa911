/*
 * Converts text between codesets, repacks frame times and bit fields, searches text and bytes, and
 * keeps a helper log. The text converters all end in convertText, which works through iconv into a
 * bounded buffer; the versions returning a string first size that buffer for the worst case in
 * convertWhole. Log lines are formatted before the lock is taken, then appended to a file opened
 * and closed for each line. Calls share the codeset name, found once per process, and the
 * recursive log lock, which lets a thread holding CLogFileGuard call writeLogFile.
 */
#include "vistrand/Helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

namespace MobileApi {

namespace {

constexpr size_t debugTextLimit = 1023;
constexpr int moduleSearchOffsets = 1024;
const char moduleName[] = "vxnetsdk.dll";
const char logFileName[] = "___vxnetsdk.log";

// Formats twice: the first pass only measures, the second writes into a string of that length plus
// one for the terminator, which the last resize drops. A formatting error gives an empty string.
std::string vformat(const char* format, va_list args)
{
    va_list copy;
    // A vsnprintf pass uses up its argument list, so the measuring pass gets a copy and args stays
    // fresh for the second.
    va_copy(copy, args);
    int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) {
        return std::string();
    }
    std::string text(static_cast<size_t>(length) + 1, '\0');
    vsnprintf(&text[0], text.size(), format, args);
    text.resize(static_cast<size_t>(length));
    return text;
}

// Lives as long as the process: writers may still log while it exits.
std::recursive_mutex& logFileLock()
{
    static std::recursive_mutex* lock = new std::recursive_mutex;
    return *lock;
}

// Room for any text converted between the codesets in use (at most four
// output bytes per input byte) and the terminator.
std::string convertWhole(const char* from, const char* to, const std::string& text)
{
    std::string output(text.size() * 4 + 1, '\0');
    size_t written = convertText(from, to, text.data(), text.size(), &output[0], output.size());
    output.resize(written);
    return output;
}

} // namespace

const char* lastOccurrence(const char* text, const char* pattern)
{
    if (text == nullptr || pattern == nullptr || text[0] == '\0' || pattern[0] == '\0') {
        return nullptr;
    }
    size_t length = strlen(pattern);
    const char* last = nullptr;
    // The search resumes after the whole match, so "aa" in "aaa" is found at offset 0 only: from
    // offset 2 just "a" is left.
    for (const char* found = strstr(text, pattern); found != nullptr; found = strstr(found + length, pattern)) {
        last = found;
    }
    return last;
}

const char* textBetween(const char* text, const char* begin, const char* end, char* output, size_t outputSize)
{
    if (output == nullptr || outputSize == 0) {
        return nullptr;
    }
    memset(output, 0, outputSize);
    if (text == nullptr || begin == nullptr || end == nullptr) {
        return nullptr;
    }
    const char* found = strstr(text, begin);
    if (found == nullptr) {
        return nullptr;
    }
    const char* start = found + strlen(begin);
    const char* stop = strstr(start, end);
    // Equal length is refused too, since one byte must stay 0 as the terminator: with outputSize 5
    // a text of 4 fits and one of 5 does not.
    if (stop == nullptr || static_cast<size_t>(stop - start) >= outputSize) {
        return nullptr;
    }
    memcpy(output, start, static_cast<size_t>(stop - start));
    return start;
}

// The fields take 6 + 4 + 5 + 5 + 6 + 6 = 32 bits, so no bit is lost. Year 24, month 3, day 5,
// 06:07:08 is 0x60CA61C8 as a frame time and becomes 0x207314D8. Nothing is range-checked: a month
// of 15 passes through.
uint32_t frameTimeToTimeFields(uint32_t frameTime)
{
    uint32_t year = (frameTime >> 26) & 0x3f;
    uint32_t month = (frameTime >> 22) & 0x0f;
    uint32_t day = (frameTime >> 17) & 0x1f;
    uint32_t hour = (frameTime >> 12) & 0x1f;
    uint32_t minute = (frameTime >> 6) & 0x3f;
    uint32_t second = frameTime & 0x3f;
    return year | (month << 6) | (day << 10) | (hour << 15) | (minute << 20) | (second << 26);
}

void timeFieldsToFrameTime(uint32_t timeFields, uint8_t* bytes)
{
    uint32_t year = timeFields & 0x3f;
    uint32_t month = (timeFields >> 6) & 0x0f;
    uint32_t day = (timeFields >> 10) & 0x1f;
    uint32_t hour = (timeFields >> 15) & 0x1f;
    uint32_t minute = (timeFields >> 20) & 0x3f;
    uint32_t second = (timeFields >> 26) & 0x3f;
    // The time 0x207314D8 packs to 0x60CA61C8 and is stored as C8 61 CA 60.
    writeLittle32(bytes, (year << 26) | (month << 22) | (day << 17) | (hour << 12) | (minute << 6) | second);
}

uint8_t swapByteFields(uint8_t value)
{
    // 0xB4 holds 2 in bits 6-7, 3 in bits 4-5 and 4 in bits 0-3, and gives 2 + 12 + 64 = 0x4E;
    // restoreByteFields turns 0x4E back into 0xB4.
    return static_cast<uint8_t>(((value >> 6) & 0x03) | (((value >> 4) & 0x03) << 2) | ((value & 0x0f) << 4));
}

uint8_t restoreByteFields(uint8_t value)
{
    return static_cast<uint8_t>(((value & 0x03) << 6) | (((value >> 2) & 0x03) << 4) | ((value >> 4) & 0x0f));
}

uint16_t readLittle16(const uint8_t* bytes)
{
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

uint32_t readLittle32(const uint8_t* bytes)
{
    // Widened to unsigned before the shift: as a plain int, a top byte of 0x80 or more would reach
    // the sign bit.
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

void writeLittle16(uint8_t* bytes, uint16_t value)
{
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
}

void writeLittle32(uint8_t* bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

const char* localCodeset()
{
    // Worked out on the first call and kept, so later changes to the environment have no effect
    // and the returned pointer stays good for later calls.
    static const std::string codeset = [] {
        std::string name = "UTF-8";
        locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
        if (locale != static_cast<locale_t>(0)) {
            const char* found = nl_langinfo_l(CODESET, locale);
            if (found != nullptr && found[0] != '\0' && strcmp(found, "ANSI_X3.4-1968") != 0) {
                // Copied while the locale object exists, since the found string may go with it.
                name = found;
            }
            freelocale(locale);
        }
        return name;
    }();
    return codeset.c_str();
}

size_t convertText(const char* fromCodeset, const char* toCodeset, const char* input, size_t inputLength,
                   char* output, size_t outputSize)
{
    if (output == nullptr || outputSize == 0) {
        return 0;
    }
    output[0] = '\0';
    if (input == nullptr || fromCodeset == nullptr || toCodeset == nullptr) {
        return 0;
    }
    std::string target = std::string(toCodeset) + "//TRANSLIT";
    iconv_t converter = iconv_open(target.c_str(), fromCodeset);
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        return 0;
    }
    char* in = const_cast<char*>(input);
    size_t inLeft = inputLength;
    char* out = output;
    // One byte is held back for the terminator.
    size_t outLeft = outputSize - 1;
    while (inLeft > 0) {
        // iconv moves both pointers and both counts past what it converted even when it fails, so
        // the loop carries on at the bad byte: UTF-8 bytes 61 FF 62 become "a?b", count 3.
        if (iconv(converter, &in, &inLeft, &out, &outLeft) != static_cast<size_t>(-1)) {
            break;
        }
        // An invalid byte becomes '?'; a full output or a cut character ends the text.
        if (errno != EILSEQ || outLeft == 0) {
            break;
        }
        *out++ = '?';
        --outLeft;
        ++in;
        --inLeft;
    }
    // Codesets with shift states end in the initial state, if there is room.
    iconv(converter, nullptr, nullptr, &out, &outLeft);
    iconv_close(converter);
    *out = '\0';
    return static_cast<size_t>(out - output);
}

int utf8ToLocal(const char* text, int length, char* output, int outputSize)
{
    if (text == nullptr || length <= 0 || output == nullptr || outputSize <= 0) {
        return 0;
    }
    // strlen decides how much is read, so text must end in a 0 byte.
    return static_cast<int>(convertText("UTF-8", localCodeset(), text, strlen(text), output, outputSize));
}

std::string utf8ToLocal(const std::string& text)
{
    return convertWhole("UTF-8", localCodeset(), text);
}

int utf8ToLocal(const std::string& text, char* output, int outputSize)
{
    if (output == nullptr || outputSize <= 0) {
        return 0;
    }
    std::string converted = utf8ToLocal(text);
    // The whole text is converted first and then cut by bytes: with outputSize 4, "abc" gets a
    // terminator and "abcd" does not, so a result equal to outputSize means an unterminated
    // output.
    size_t count = converted.size() < static_cast<size_t>(outputSize) ? converted.size() : outputSize;
    memcpy(output, converted.data(), count);
    if (count < static_cast<size_t>(outputSize)) {
        output[count] = '\0';
    }
    return static_cast<int>(count);
}

int localToUtf8(int outputSize, int inputLength, const char* input, char* output)
{
    if (input == nullptr || inputLength <= 0 || output == nullptr || outputSize <= 0) {
        return 0;
    }
    size_t length = strnlen(input, static_cast<size_t>(inputLength));
    return static_cast<int>(convertText(localCodeset(), "UTF-8", input, length, output, outputSize));
}

std::string localToUtf8(const std::string& text)
{
    return convertWhole(localCodeset(), "UTF-8", text);
}

void debugPrint(const char* format, ...)
{
    char text[debugTextLimit + 1];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    fputs(text, stderr);
}

std::string logFilePath()
{
    std::string folder;
    const char* state = getenv("XDG_STATE_HOME");
    const char* home = getenv("HOME");
    // A relative path is passed over, as it would depend on the working directory.
    if (state != nullptr && state[0] == '/') {
        folder = state;
    } else if (home != nullptr && home[0] == '/') {
        folder = std::string(home) + "/.local/state";
    } else {
        return std::string();
    }
    return folder + "/tarvelle/" + logFileName;
}

void writeLogFile(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);

    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char stamp[64];
    snprintf(stamp, sizeof(stamp), "%04d-%02d-%02d %02d:%02d:%02d() ", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string line = stamp + text + "\n";

    std::string path = logFilePath();
    if (path.empty()) {
        return;
    }
    // Taken after the formatting, so the lock covers just the file work; a caller already holding
    // it for several lines enters again without blocking.
    CLogFileGuard guard;
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code error;
    std::filesystem::create_directories(folder.parent_path(), error);
    // Only the last folder is created private to the user, and one that exists keeps its mode. A
    // missing folder shows up as a failed open below.
    mkdir(folder.c_str(), 0700);
    // Never through a link someone else placed there.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    ssize_t written = write(fd, line.data(), line.size());
    (void)written;
    close(fd);
}

void enterLogFileLock()
{
    logFileLock().lock();
}

void leaveLogFileLock()
{
    logFileLock().unlock();
}

int findModuleName(const uint8_t* block, size_t size)
{
    if (block == nullptr) {
        return -1;
    }
    const size_t nameLength = sizeof(moduleName) - 1;
    // The name has 12 bytes without its terminator, so a block of 11 bytes gives -1 at once, and
    // 1035 bytes are enough to test each offset up to 1023.
    for (size_t offset = 0; offset < static_cast<size_t>(moduleSearchOffsets) && offset + nameLength <= size;
         ++offset) {
        if (memcmp(block + offset, moduleName, nameLength) == 0) {
            return static_cast<int>(offset);
        }
    }
    return -1;
}

const char* streamKindName(int index)
{
    static const char* const names[] = { "", "Main", "Extra1", "Extra2", "Extra3", "Snapshot", "Object", "Auto",
                                         "Preview" };
    if (index < 0 || index >= static_cast<int>(sizeof(names) / sizeof(names[0]))) {
        return "";
    }
    return names[index];
}

void md5_hexstr_Up(const void* data, size_t length, char* output)
{
    md5_hexstr_Low(data, length, output);
    for (int i = 0; i < 32; ++i) {
        // The cast keeps the argument in the range toupper accepts; digits pass unchanged.
        output[i] = static_cast<char>(toupper(static_cast<unsigned char>(output[i])));
    }
}

} // namespace MobileApi

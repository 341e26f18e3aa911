/*
 * Fixed-size text helpers, conversion between IPv4 numbers and dotted text, small bit and process
 * queries, and a program launcher built on posix_spawn. ipToString formats through boundedPrintf,
 * which forwards to boundedVprintf, so the handling of text that does not fit sits in one place.
 * systemCall checks the command, cuts it into words with splitCommandLine, spawns the first word
 * as the program and blocks until the child has been reaped. The variables defined at file level
 * are constants.
 */
#include "base/Infra3/Utils.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/Infra3/Print.h"

extern char** environ;

namespace Orvik {
namespace Infra {

namespace {

// All four bytes differ, so the one at the lowest address tells the order: 0x01 on a big-endian
// machine, 0x04 on a little-endian one.
const uint32_t s_byteOrderProbe = 0x01020304;

// Compared with >=, so the longest command accepted has 259 characters.
const size_t commandLimit = 260;

// Splits a command line into words at blanks; double quotes group blanks into
// one word and are removed.
std::vector<std::string> splitCommandLine(const char* command)
{
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (const char* p = command; *p != '\0'; ++p) {
        char c = *p;
        // A quote also starts a word, so a bare pair of quotes yields an empty argument. Quotes
        // may open mid-word: a"b c"d becomes the single word ab cd.
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            // After the first blank of a run inWord is false, so further blanks add no empty
            // words.
            if (inWord) {
                words.push_back(word);
                word.clear();
                inWord = false;
            }
        } else {
            word.push_back(c);
            inWord = true;
        }
    }
    if (inWord) {
        words.push_back(word);
    }
    return words;
}

} // namespace

size_t boundedStrncat(char* dst, size_t size, const char* src, size_t srcLen)
{
    // strnlen stops at size, so a dst without a terminator counts as full and is cut off at its
    // last byte below.
    size_t used = strnlen(dst, size);
    if (used + 1 >= size) {
        dst[size - 1] = '\0';
        return 0;
    }
    // With size 8 and dst "abc", room is 4: appending "defgh" gives "abcdefg" and returns 4.
    size_t room = size - used - 1;
    size_t count = 0;
    while (count < srcLen && count < room && src[count] != '\0') {
        dst[used + count] = src[count];
        ++count;
    }
    dst[used + count] = '\0';
    dst[size - 1] = '\0';
    return count;
}

size_t boundedStrncpy(char* dst, size_t size, const char* src, size_t srcLen)
{
    size_t count = 0;
    // The + 1 reserves the terminator's place: size 4 and "abcdef" store "abc" and return 3.
    // Testing srcLen before src[count] lets src be unterminated.
    while (count < srcLen && count + 1 < size && src[count] != '\0') {
        dst[count] = src[count];
        ++count;
    }
    dst[count] = '\0';
    return count;
}

const char* baseName(const char* path)
{
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') {
            // The result points into path and is empty when path ends in a separator.
            name = p + 1;
        }
    }
    return name;
}

int boundedVprintf(char* buf, size_t size, const char* format, va_list args)
{
    int n = vsnprintf(buf, size, format, args);
    if (n < 0) {
        buf[size - 1] = '\0';
        return static_cast<int>(strlen(buf));
    }
    // vsnprintf returns the length the full text needs; a 12-character text in a buffer of 8 is
    // therefore reported as 7.
    if (static_cast<size_t>(n) >= size) {
        return static_cast<int>(size - 1);
    }
    return n;
}

int boundedPrintf(char* buf, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = boundedVprintf(buf, size, format, args);
    va_end(args);
    return n;
}

char* ipToString(uint32_t ip, char* buf, size_t size)
{
    boundedPrintf(buf, size, "%d.%d.%d.%d", static_cast<int>((ip >> 24) & 0xff), static_cast<int>((ip >> 16) & 0xff),
                  static_cast<int>((ip >> 8) & 0xff), static_cast<int>(ip & 0xff));
    return buf;
}

uint32_t stringToIp(const char* text)
{
    if (text == nullptr) {
        return 0;
    }
    // Fields that sscanf cannot read keep their 0, so "10.1" gives 0x0A010000.
    int fields[4] = {0, 0, 0, 0};
    sscanf(text, "%d.%d.%d.%d", &fields[0], &fields[1], &fields[2], &fields[3]);
    return (static_cast<uint32_t>(fields[0] & 0xff) << 24) | (static_cast<uint32_t>(fields[1] & 0xff) << 16) |
           (static_cast<uint32_t>(fields[2] & 0xff) << 8) | static_cast<uint32_t>(fields[3] & 0xff);
}

bool isBigEndian()
{
    return *reinterpret_cast<const unsigned char*>(&s_byteOrderProbe) == 0x01;
}

int highestBit(uint32_t value)
{
    // __builtin_clz is undefined for 0, hence the separate case. For 40 there are 26 leading
    // zeros, giving 31 - 26 = 5.
    return value <= 1 ? 0 : 31 - __builtin_clz(value);
}

int systemCall(const char* command)
{
    if (command == nullptr) {
        printError("systemCall's input parameter is null, line: %d \n", __LINE__);
        return -1;
    }
    if (strlen(command) >= commandLimit) {
        printError("systemCall's input parameter is too long, command : %s, line: %d \n", command, __LINE__);
        return -1;
    }
    std::vector<std::string> words = splitCommandLine(command);
    if (words.empty()) {
        printWarn("systemCall CreateProcessA cmd : %s failed, line :  %d\n", command, __LINE__);
        return -1;
    }
    std::vector<char*> argv;
    for (std::string& w : words) {
        // These pointers refer to the strings in words, which must stay unchanged until
        // posix_spawn has returned.
        argv.push_back(&w[0]);
    }
    argv.push_back(nullptr);

    // The child inherits no descriptor beyond the standard three.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        printWarn("systemCall CreateProcessA cmd : %s failed, line :  %d\n", command, __LINE__);
        return -1;
    }
    int status = 0;
    // A signal can interrupt the wait, which is then repeated. The exit status does not affect the
    // result: a child that exits with 1 still yields 0.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return 0;
}

uint64_t getCurrentProcessId()
{
    return static_cast<uint64_t>(getpid());
}

} // namespace Infra
} // namespace Orvik

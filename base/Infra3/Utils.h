// Bounded text helpers, dotted IPv4 text, bit and process queries, and
// running a program. All are stateless and may run on any thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace Orvik {
namespace Infra {

// Appends at most min(srcLen, size - strlen(dst) - 1) characters; dst must hold
// a terminated text shorter than size. Returns the count appended.
size_t boundedStrncat(char* dst, size_t size, const char* src, size_t srcLen);

// Copies at most min(srcLen, size - 1) characters and terminates; returns the length.
size_t boundedStrncpy(char* dst, size_t size, const char* src, size_t srcLen);

// snprintf that always terminates and returns the length actually written.
int boundedPrintf(char* buf, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int boundedVprintf(char* buf, size_t size, const char* format, va_list args);

// The part of a path after its last '/' or '\\' (source paths may come from either system).
const char* baseName(const char* path);

// Host-order address whose most significant byte is the first field of the text.
char* ipToString(uint32_t ip, char* buf, size_t size);
uint32_t stringToIp(const char* text);

bool isBigEndian();

// Index of the highest set bit; 0 for 0 and 1.
int highestBit(uint32_t value);

// Starts the program named by the first word of the command line (a path: no
// search of PATH, no shell) with the following words as its arguments, and
// waits for it to end. 0 when it was started and has ended, -1 otherwise.
int systemCall(const char* command);

uint64_t getCurrentProcessId();

} // namespace Infra
} // namespace Orvik

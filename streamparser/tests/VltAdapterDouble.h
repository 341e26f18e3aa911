// The storage library's stand-in for tests: files under a root folder,
// served through the library's exported functions, with faults scripted by
// the test. Callable from any thread (one lock inside).
#pragma once

#include <cstdint>

extern "C" {

struct VLT_DOUBLE_SCRIPT {
    // The folder the paths of opened files are under.
    const char* root;
    // Reads that answer "nothing yet" before the next delivery; -1: all.
    int32_t zeroRun;
    // Every n-th read answers "nothing yet" (0: none).
    int32_t zeroEvery;
    // The most bytes one read delivers (0: all asked for).
    int32_t chunk;
    // Deliveries before reads answer failure (0: never).
    int32_t failAfter;
};

struct VLT_DOUBLE_COUNTS {
    // Calls of the library's functions.
    int32_t calls;
    int32_t creates;
    int32_t opens;
    int32_t reads;
    int32_t zeroAnswers;
    int32_t tells;
    // What the last connection was made with.
    char host[64];
    int32_t port;
    char user[64];
    char password[64];
};

// Also sets every count to 0.
void vltDoubleScript(const VLT_DOUBLE_SCRIPT* script);
void vltDoubleCounts(VLT_DOUBLE_COUNTS* counts);
}

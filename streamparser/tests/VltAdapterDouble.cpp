/*
 * Answers the exported vlt functions from plain files under a scripted root folder, so that tests
 * can provoke empty answers, short reads and failures. One process-wide state holds the script,
 * the counters and the tables of live library and file handles, and the functions that use it take
 * its lock first. A test installs a script, then vltCreate gives the library handle that
 * vltOpenFile demands, and the file handle from there leads to reading, seeking and telling.
 * Closing a library leaves its open files usable.
 */
#include "streamparser/tests/VltAdapterDouble.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "streamparser/files/VLTFile.h"

using Orvik::StreamParser::VLT_CONNECT_PARAM;

namespace {

struct State {
    std::mutex lock;
    VLT_DOUBLE_SCRIPT script {};
    std::string root;
    VLT_DOUBLE_COUNTS counts {};
    std::set<int64_t> libraries;
    std::map<int64_t, FILE*> files;
    // Counting up from nonzero values keeps 0 free, which vltOpenFile uses for failure.
    int64_t nextLibrary = 1000;
    int64_t nextFile = 1;
    int32_t sinceZero = 0;
    // Reads that gave bytes since the last script; failAfter is compared with this.
    int32_t deliveries = 0;
};

State& state()
{
    // Never deleted, so a call made while static objects are destroyed still finds a live lock and
    // tables.
    static State* instance = new State;
    return *instance;
}

// Cuts text to the field and always terminates it: a 64-byte field keeps 63 characters. Null
// becomes empty text.
void copyText(char* to, size_t size, const char* from) { snprintf(to, size, "%s", from != nullptr ? from : ""); }

} // namespace

extern "C" {

__attribute__((visibility("default"))) void vltDoubleScript(const VLT_DOUBLE_SCRIPT* script)
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.script = *script;
    s.root = script->root != nullptr ? script->root : "";
    // The text was copied above, so the caller's root may go away after this call.
    s.script.root = nullptr;
    // Handles and open files stay, which lets a test open a file first and script its faults
    // afterwards.
    s.counts = VLT_DOUBLE_COUNTS {};
    s.sinceZero = 0;
    s.deliveries = 0;
}

__attribute__((visibility("default"))) void vltDoubleCounts(VLT_DOUBLE_COUNTS* counts)
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    *counts = s.counts;
}

__attribute__((visibility("default"))) int64_t vltCreate(VLT_CONNECT_PARAM* param)
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    ++s.counts.calls;
    ++s.counts.creates;
    copyText(s.counts.host, sizeof(s.counts.host), param->host);
    copyText(s.counts.user, sizeof(s.counts.user), param->user);
    copyText(s.counts.password, sizeof(s.counts.password), param->password);
    s.counts.port = param->port;
    const int64_t handle = s.nextLibrary++;
    s.libraries.insert(handle);
    return handle;
}

__attribute__((visibility("default"))) void vltClose(int64_t library)
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    ++s.counts.calls;
    s.libraries.erase(library);
}

__attribute__((visibility("default"))) int32_t isVLTHandleValid(int64_t library)
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    ++s.counts.calls;
    return s.libraries.count(library) != 0 ? 1 : 0;
}

__attribute__((visibility("default"))) int64_t vltOpenFile(int64_t library, const char* path, int32_t)
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    ++s.counts.calls;
    ++s.counts.opens;
    // The attempt is already counted here, so opens includes refused ones. Two dots anywhere
    // refuse the path, even inside a name such as a..b.
    if (s.libraries.count(library) == 0 || path == nullptr || strstr(path, "..") != nullptr) {
        return 0;
    }
    FILE* file = fopen((s.root + "/" + path).c_str(), "rbe");
    if (file == nullptr) {
        return 0;
    }
    const int64_t handle = s.nextFile++;
    s.files[handle] = file;
    return handle;
}

__attribute__((visibility("default"))) int32_t isVLTFileHandleValid(int64_t file)
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    ++s.counts.calls;
    return s.files.count(file) != 0 ? 1 : 0;
}

__attribute__((visibility("default"))) void vltCloseFile(int64_t file)
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    ++s.counts.calls;
    auto found = s.files.find(file);
    if (found != s.files.end()) {
        fclose(found->second);
        s.files.erase(found);
    }
}

__attribute__((visibility("default"))) int32_t vltRead(int64_t file, void* buffer, int32_t count)
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    ++s.counts.calls;
    ++s.counts.reads;
    auto found = s.files.find(file);
    if (found == s.files.end() || count <= 0) {
        return -1;
    }
    VLT_DOUBLE_SCRIPT& script = s.script;
    // A run of empty answers goes first and does not advance sinceZero. With zeroEvery 2, reads
    // alternate between data and nothing.
    if (script.zeroRun != 0 || (script.zeroEvery > 0 && ++s.sinceZero >= script.zeroEvery)) {
        s.sinceZero = 0;
        // A run of -1 is not counted down, so it lasts until the next script.
        if (script.zeroRun > 0) {
            --script.zeroRun;
        }
        ++s.counts.zeroAnswers;
        return 0;
    }
    if (script.failAfter > 0 && s.deliveries >= script.failAfter) {
        return -1;
    }
    const int32_t asked = script.chunk > 0 && script.chunk < count ? script.chunk : count;
    const size_t got = fread(buffer, 1, static_cast<size_t>(asked), found->second);
    // The end of the file must not answer 0, which means "nothing yet" and would keep a reader
    // waiting.
    if (got == 0) {
        return -2;
    }
    ++s.deliveries;
    return static_cast<int32_t>(got);
}

__attribute__((visibility("default"))) int32_t vltSeek(int64_t file, int64_t offset, int32_t whence)
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    ++s.counts.calls;
    auto found = s.files.find(file);
    const int origins[] = { SEEK_SET, SEEK_CUR, SEEK_END };
    if (found == s.files.end() || whence < 0 || whence > 2) {
        return 0;
    }
    return fseeko(found->second, offset, origins[whence]) == 0 ? 1 : 0;
}

__attribute__((visibility("default"))) int64_t vltTell(int64_t file)
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    ++s.counts.calls;
    ++s.counts.tells;
    auto found = s.files.find(file);
    return found != s.files.end() ? ftello(found->second) : -1;
}

__attribute__((visibility("default"))) int32_t vltGetLastError() { return 0; }

__attribute__((visibility("default"))) const char* vltGetErrorMsg() { return ""; }
}

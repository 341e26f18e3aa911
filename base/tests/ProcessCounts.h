// What the test process holds, for the load tests' "nothing leaks" checks:
// open descriptors, threads (with their names for a failure's message) and
// heap bytes in use.
#pragma once

#include <dirent.h>
#include <malloc.h>

#include <cstdlib>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace Orvik {
namespace Test {

namespace Detail {
// The numbered entries of a /proc/self folder, the listing's own descriptor left out.
inline int numberedEntries(const char* path)
{
    DIR* dir = opendir(path);
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    for (dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        if (entry->d_name[0] != '.' && atoi(entry->d_name) != dirfd(dir)) {
            ++count;
        }
    }
    closedir(dir);
    return count;
}
} // namespace Detail

inline int openDescriptors() { return Detail::numberedEntries("/proc/self/fd"); }

inline int threadCount() { return Detail::numberedEntries("/proc/self/task"); }

// The names of the process's threads, space-separated.
inline std::string threadNames()
{
    std::string names;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return names;
    }
    for (dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names += name + " ";
    }
    closedir(dir);
    return names;
}

// Heap bytes the program holds: the sanitizer's allocator count, or
// glibc's bytes in use (freed memory it keeps for reuse is not counted).
inline size_t heapInUse()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

} // namespace Test
} // namespace Orvik

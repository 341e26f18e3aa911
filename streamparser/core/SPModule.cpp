/*
 * Wraps the dynamic loader and finds a module's directory, so that a library can be opened by full
 * path rather than through the loader's search. SetLoaderModule stores an address atomically;
 * LoadDllFromModuleDir reads it, gets the directory from GetModuleDirectory, appends the name and
 * passes the path to LoadDll.
 */
#include "streamparser/core/SPModule.h"

#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

namespace Orvik {
namespace StreamParser {

namespace {

std::atomic<void*> loaderModule { nullptr };

std::string programFileName()
{
    char path[4096];
    // readlink writes no terminator, so the string is built from the returned length.
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

std::string moduleFileName(void* module)
{
    if (module == nullptr) {
        return programFileName();
    }
    Dl_info info;
    if (dladdr(module, &info) == 0 || info.dli_fname == nullptr) {
        return std::string();
    }
    // The program itself is named as it was started, relative to a working
    // directory that may have changed since.
    if (info.dli_fname[0] != '/') {
        return programFileName();
    }
    return info.dli_fname;
}

} // namespace

void SetLoaderModule(void* module)
{
    loaderModule.store(module);
}

void* LoadDll(const char* path)
{
    if (path == nullptr) {
        return nullptr;
    }
    const size_t length = strlen(path);
    if (length < 3 || strcmp(path + length - 3, ".so") != 0) {
        return nullptr;
    }
    // RTLD_LOCAL keeps the library's symbols out of the resolution of libraries loaded later;
    // callers reach them through GetDllFunction.
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

void* GetDllFunction(void* library, const char* name)
{
    return library != nullptr && name != nullptr ? dlsym(library, name) : nullptr;
}

bool FreeDll(void* library)
{
    return library != nullptr && dlclose(library) == 0;
}

int GetModuleDirectory(void* module, char* buffer, int size)
{
    if (buffer == nullptr || size <= 0) {
        return -1;
    }
    memset(buffer, 0, static_cast<size_t>(size));
    std::string directory = moduleFileName(module);
    const size_t slash = directory.find_last_of('/');
    // The slash is kept, so a name can be appended directly: /opt/app/player gives /opt/app/.
    directory = slash == std::string::npos ? std::string("./") : directory.substr(0, slash + 1);
    // An equal size is refused too, as the zero fill must leave one byte for the terminator.
    if (directory.size() >= static_cast<size_t>(size)) {
        return -1;
    }
    memcpy(buffer, directory.data(), directory.size());
    return 0;
}

void* LoadDllFromModuleDir(const char* name)
{
    char path[1024];
    if (name == nullptr || GetModuleDirectory(loaderModule.load(), path, sizeof(path)) != 0
        || strlen(path) + strlen(name) >= sizeof(path)) {
        return nullptr;
    }
    strcat(path, name);
    return LoadDll(path);
}

} // namespace StreamParser
} // namespace Orvik

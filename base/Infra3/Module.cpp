/*
 * Finds the folder of the running executable through /proc/self/exe and turns relative library
 * names into absolute paths below it for dlopen. The folder is read once, on first use, and a
 * failed read stays empty for good, so that relative names then give null.
 */
#include "base/Infra3/Module.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace Orvik {
namespace Infra {

const flex_string& programFolder()
{
    static const flex_string folder = [] {
        char path[PATH_MAX];
        ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
        if (length <= 0) {
            return flex_string();
        }
        // readlink adds no terminator; the size passed above leaves this byte free.
        path[length] = '\0';
        char* slash = strrchr(path, '/');
        if (slash == nullptr) {
            return flex_string();
        }
        // "/opt/app/tool" gives "/opt/app".
        return flex_string(path, static_cast<size_t>(slash - path));
    }();
    return folder;
}

void* loadProgramModule(const char* fileName)
{
    if (fileName == nullptr || fileName[0] == '\0') {
        return nullptr;
    }
    if (fileName[0] == '/') {
        return dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    }
    const flex_string& folder = programFolder();
    if (folder.empty()) {
        return nullptr;
    }
    flex_string path = folder;
    path.append("/", 1);
    path.append(fileName, strlen(fileName));
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* findModuleSymbol(void* module, const char* symbol)
{
    if (module == nullptr || symbol == nullptr) {
        return nullptr;
    }
    return dlsym(module, symbol);
}

} // namespace Infra
} // namespace Orvik

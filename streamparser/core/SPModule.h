// Loading side-by-side shared libraries from the directory of a module (the
// outside storage library lives beside the program). A module is named by
// any address inside it. Callable from any thread.
#pragma once

namespace Orvik {
namespace StreamParser {

// Remembers the module whose directory LoadDllFromModuleDir searches; null
// names the main program.
void SetLoaderModule(void* module);
// A path ending in ".so", loaded with its own dependencies resolved now;
// null on failure or any other name.
void* LoadDll(const char* path);
void* GetDllFunction(void* library, const char* name);
bool FreeDll(void* library);
// Zero-fills the buffer, then writes the module's directory with its final
// "/" ("./" when the module has no path); 0, or -1 when it does not fit.
int GetModuleDirectory(void* module, char* buffer, int size);
// The named library from the remembered module's directory; null when the
// two do not fit 1024 characters or loading fails.
void* LoadDllFromModuleDir(const char* name);

} // namespace StreamParser
} // namespace Orvik

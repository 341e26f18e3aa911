// Loading shared libraries from the program's own folder: a file name is
// never looked up on the library search path, so nothing placed in the
// working folder or on LD_LIBRARY_PATH is picked up by name. Any thread.
#pragma once

#include "base/Infra3/FlexString.h"

namespace Orvik {
namespace Infra {

// The folder of the running executable, without a trailing '/'; empty when
// it cannot be read.
const flex_string& programFolder();

// Loads a library: an absolute path as given, any other name relative to
// the program folder. Null on failure; a loaded library is never unloaded
// by this function.
void* loadProgramModule(const char* fileName);

// The address of an exported symbol, or null.
void* findModuleSymbol(void* module, const char* symbol);

} // namespace Infra
} // namespace Orvik

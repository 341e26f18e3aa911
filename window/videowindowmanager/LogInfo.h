// The component log's settings as the page gives them, corrected and
// installed for the whole process.
#pragma once

#include <string>

namespace Orvik {
namespace Window {

struct LogInfo {
    int level;
    std::string fileName;
    unsigned int maxSize;
    int fileMode;
    // False when the level lay outside 0 to 5 (and became 0).
    bool levelValid;
};

// An empty name becomes "TV", size 0 becomes 10 485 760 bytes, a mode other
// than 0, 1 and 2 becomes 0, a level outside 0 to 5 becomes 0.
LogInfo correctLogInfo(int level, const std::string& fileName, int maxSize, int fileMode);

// Installs the corrected file sink and level of every module; a wrong level
// then writes "set Log Level error!", at the one level that level 0 passes.
void applyLogInfo(int level, const std::string& fileName, int maxSize, int fileMode);

} // namespace Window
} // namespace Orvik

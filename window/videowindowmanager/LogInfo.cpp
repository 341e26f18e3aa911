/*
 * Turns raw log settings into usable ones and hands them to the log manager, file first, then
 * level.
 */
#include "window/videowindowmanager/LogInfo.h"

#include "base/Mobile/LogManager.h"

namespace Orvik {
namespace Window {

LogInfo correctLogInfo(int level, const std::string& fileName, int maxSize, int fileMode)
{
    LogInfo info;
    info.fileName = fileName.empty() ? "TV" : fileName;
    // 0 stands for the default of 0xA00000, which is 10485760.
    info.maxSize = maxSize == 0 ? 0xA00000u : static_cast<unsigned int>(maxSize);
    info.fileMode = fileMode >= 0 && fileMode <= 2 ? fileMode : 0;
    // A level of 7 gives level 0 with levelValid false, so the caller can still tell it from a
    // requested 0.
    info.levelValid = level >= 0 && level <= 5;
    info.level = info.levelValid ? level : 0;
    return info;
}

void applyLogInfo(int level, const std::string& fileName, int maxSize, int fileMode)
{
    const LogInfo info = correctLogInfo(level, fileName, maxSize, fileMode);
    Mobile::setLogFile(info.fileName.c_str(), info.maxSize, info.fileMode);
    Mobile::setLogLevel(info.level, "");
    // At fatal level: at level 4 (or any but 0) the level 0 just set drops the very line.
    if (!info.levelValid) {
        Mobile::writeLog(__FILE__, __LINE__, __func__, Mobile::logFatal, "videoWindowManager",
                         "set Log Level error!\n");
    }
}

} // namespace Window
} // namespace Orvik

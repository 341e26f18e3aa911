// The reporter's two settings in "LocalSetting.json": "config/reporterAppSecret"
// (32 lower-case hexadecimal characters) and "config/reporterAddressMask"
// (0 to 4294967295). The program folder's file gives the installed values,
// the user's own copy ($XDG_CONFIG_HOME/tarvelle, else ~/.config/tarvelle)
// wins over it; a missing or malformed value keeps the default.
#pragma once

#include <cstdint>
#include <string>

namespace Orvik {
namespace TVCommon {

struct ReporterSettings {
    std::string appSecret;
    uint32_t addressMask = 0;
};

ReporterSettings readReporterSettings(const std::string& defaultSecret);

} // namespace TVCommon
} // namespace Orvik

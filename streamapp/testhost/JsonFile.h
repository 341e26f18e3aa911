// JSON files of the test host's root folder.
#pragma once

#include <string>

#include <json/value.h>

namespace Orvik {
namespace TestHost {

// False (value null) when the file is missing or not JSON; logs the reason.
bool readJsonFile(const std::string& path, Json::Value& value);
// Written to a temporary name and renamed, so a reader never sees half a file.
bool writeJsonFile(const std::string& path, const Json::Value& value);

} // namespace TestHost
} // namespace Orvik

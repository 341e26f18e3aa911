/*
 * Fills a settings record in three layers: the default secret passed in, then the file beside the
 * executable, then the user's file, so a later layer overwrites what an earlier one set. Each call
 * reads the files afresh and keeps no state between calls. Callers get no error: a missing folder,
 * file or member simply leaves the earlier value in place.
 */
#include "window/reporter/reporter/ReporterSettings.h"

#include <json/json.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "window/reporter/ReporterLog.h"

namespace Orvik {
namespace TVCommon {

namespace {

std::string programFolder()
{
    // readlink adds no terminating zero, so the string below is built from the returned length.
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) {
        return std::string();
    }
    std::string text(path, static_cast<size_t>(length));
    // "/opt/tv/app" gives "/opt/tv"; a program directly under "/" gives an empty text, and its
    // file is not read.
    return text.substr(0, text.rfind('/'));
}

std::string userFolder()
{
    const char* config = getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/') {
        return std::string(config) + "/tarvelle";
    }
    const char* home = getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return std::string(home) + "/.config/tarvelle";
    }
    return std::string();
}

// The "config" object of the file; null when there is none.
Json::Value configOf(const std::string& path)
{
    std::ifstream in(path);
    if (!in) {
        return Json::Value();
    }
    std::stringstream text;
    text << in.rdbuf();
    Json::CharReaderBuilder builder;
    Json::Value root;
    std::string errors;
    std::istringstream stream(text.str());
    // isObject() has to come before the lookup, because jsoncpp does not allow a lookup by name in
    // an array or a number.
    if (!Json::parseFromStream(builder, stream, &root, &errors) || !root.isObject() ||
        !root["config"].isObject()) {
        return Json::Value();
    }
    return root["config"];
}

bool isSecret(const Json::Value& value)
{
    if (!value.isString() || value.asString().size() != 32) {
        return false;
    }
    for (char c : value.asString()) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

void apply(const Json::Value& config, ReporterSettings& settings)
{
    if (!config.isObject()) {
        return;
    }
    if (config.isMember("reporterAppSecret")) {
        const Json::Value& secret = config["reporterAppSecret"];
        if (isSecret(secret)) {
            settings.appSecret = secret.asString();
        } else {
            // The value itself is never written to the log.
            REPORTER_LOG(1, "config/reporterAppSecret is not 32 lower-case hex digits, ignored\n");
        }
    }
    if (config.isMember("reporterAddressMask")) {
        const Json::Value& mask = config["reporterAddressMask"];
        // isUInt() holds the range: -1 and 4294967296 fail here, and so does the text "7".
        if (mask.isIntegral() && mask.isUInt()) {
            settings.addressMask = mask.asUInt();
        } else {
            REPORTER_LOG(1, "config/reporterAddressMask is not a number 0 to 4294967295, ignored\n");
        }
    }
}

} // namespace

ReporterSettings readReporterSettings(const std::string& defaultSecret)
{
    ReporterSettings settings;
    settings.appSecret = defaultSecret;
    std::string program = programFolder();
    if (!program.empty()) {
        apply(configOf(program + "/LocalSetting.json"), settings);
    }
    // Applied second and member by member: a user file with only a mask keeps the program folder's
    // secret.
    std::string user = userFolder();
    if (!user.empty()) {
        apply(configOf(user + "/LocalSetting.json"), settings);
    }
    return settings;
}

} // namespace TVCommon
} // namespace Orvik

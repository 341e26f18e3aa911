/*
 * Loads and stores a JSON value as a whole file, reporting failure as false instead of letting a
 * parser exception out. Reading parses a copy held in memory; writing goes through a neighbouring
 * ".part" file.
 */
#include "streamapp/testhost/JsonFile.h"

#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>

#include <json/reader.h>
#include <json/writer.h>

#include "streamapp/rtsp/RtspLog.h"

namespace Orvik {
namespace TestHost {

bool readJsonFile(const std::string& path, Json::Value& value)
{
    // Cleared first, so a missing file does not leave the caller's old content behind; that case
    // returns without a log line.
    value = Json::Value();
    std::ifstream file(path);
    if (!file) {
        return false;
    }
    std::stringstream text;
    text << file.rdbuf();
    std::string content = text.str();
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    bool parsed = false;
    try {
        parsed = reader->parse(content.data(), content.data() + content.size(), &value, &errors);
    } catch (const std::exception& error) {
        // The reader throws on nesting beyond its limit.
        errors = error.what();
    }
    if (!parsed) {
        RTSP_LOG(nullptr, "TestHost", Error, "%s is not JSON: %s\n", path.c_str(), errors.c_str());
        // A failed parse may have filled part of the value already.
        value = Json::Value();
        return false;
    }
    return true;
}

bool writeJsonFile(const std::string& path, const Json::Value& value)
{
    std::string partial = path + ".part";
    {
        // The inner scope closes the stream, and so flushes it, before the rename.
        std::ofstream file(partial, std::ios::trunc);
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "  ";
        file << Json::writeString(builder, value) << "\n";
        if (!file) {
            RTSP_LOG(nullptr, "TestHost", Error, "cannot write %s\n", partial.c_str());
            return false;
        }
    }
    return std::rename(partial.c_str(), path.c_str()) == 0;
}

} // namespace TestHost
} // namespace Orvik

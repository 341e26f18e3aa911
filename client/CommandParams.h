// Parameters and answers of the page commands that the web windows share:
// JSON objects in, code objects or result texts out. Stateless; GUI thread.
#pragma once

#include <initializer_list>

#include <QString>

#include "client/LocalData.h"
#include "client/WebDialog.h"

namespace CommandParams {

const char kSuccess[] = "{\"result\" : \"success\"}";
const char kFailed[] = "{\"result\" : \"failed\"}";

enum Code {
    kOk = 0,
    kFailure = -1,
    kMemberMissing = 10001,
    kNotExist = 10002,
    kRenameFailed = 10003,
    kNotJson = 10004,
    kNoFiles = 10005,
    kDirNotCreated = 10006,
    kOpenFailed = 10008,
};

// The parameters as a JSON object; other JSON counts as no JSON.
inline bool parseObject(const QString& params, Json::Value& object)
{
    return QLocalData::ParseJson(params.toStdString(), object) && object.isObject();
}

// Members of another kind than a command reads count as missing.
inline bool hasText(const Json::Value& object, const char* name)
{
    return object.isMember(name) && object[name].isString();
}

inline bool hasInt(const Json::Value& object, const char* name)
{
    return object.isMember(name) && object[name].isInt();
}

inline QString text(const Json::Value& object, const char* name)
{
    return hasText(object, name) ? QString::fromStdString(object[name].asString()) : QString();
}

inline QString codeObject(int code, Json::Value object = Json::Value(Json::objectValue))
{
    object["code"] = code;
    return QWebDialog::CompactJson(object);
}

// The parameters with the text members a command reads; on failure the
// result already holds the command's answer.
inline bool textParams(
    const QString& params, std::initializer_list<const char*> names, Json::Value& object, QString& result)
{
    if (!parseObject(params, object)) {
        result = codeObject(kNotJson);
        return false;
    }
    for (const char* name : names) {
        if (!hasText(object, name)) {
            result = codeObject(kMemberMissing);
            return false;
        }
    }
    return true;
}

} // namespace CommandParams

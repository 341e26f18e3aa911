/*
 * Reads JSON values without throwing on an unexpected type. Lookups return a shared null value
 * when nothing is found, and the conversions turn null into 0, false or empty text without
 * logging, so lookups can be chained and checked once at the end.
 */
#include "streamapp/config/JsonRead.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>

#include "streamapp/rtsp/RtspLog.h"

namespace Orvik {
namespace StreamApp {
namespace JsonRead {

namespace {

// Static because member and element return references, which must outlive the call.
const Json::Value& nullValue()
{
    static const Json::Value value;
    return value;
}

// One line per member name for the process: a host that keeps sending the
// same bad member does not flood the log.
void reportWrongType(const char* what, const char* expected)
{
    static std::mutex lock;
    static std::set<std::string> reported;
    std::string name = what != nullptr ? what : "";
    {
        std::lock_guard<std::mutex> guard(lock);
        // insert reports false for a name already present. The expected type is not part of the
        // key, so a name is logged once even if later read as another type. Logging happens after
        // the lock is released.
        if (!reported.insert(name).second) {
            return;
        }
    }
    RTSP_LOG(nullptr, "ConfigSupplier", Error, "config member %s is not %s, read as empty\n", name.c_str(), expected);
}

} // namespace

// Uses find, which does not add a missing key. The reference stays tied to the object passed in,
// so it must not outlive it.
const Json::Value& member(const Json::Value& object, const char* key)
{
    if (!object.isObject() || key == nullptr) {
        return nullValue();
    }
    const Json::Value* found = object.find(key, key + strlen(key));
    return found != nullptr ? *found : nullValue();
}

const Json::Value& element(const Json::Value& array, unsigned index)
{
    if (!array.isArray() || index >= array.size()) {
        return nullValue();
    }
    return array[index];
}

unsigned arraySize(const Json::Value& value) { return value.isArray() ? value.size() : 0; }

int32_t asInt(const Json::Value& value, const char* what)
{
    switch (value.type()) {
    case Json::nullValue:
        return 0;
    case Json::booleanValue:
        return value.asBool() ? 1 : 0;
    case Json::intValue:
    case Json::uintValue:
        // Whole numbers outside int32, such as 3000000000, leave the switch and are reported.
        if (value.isInt()) {
            return value.asInt();
        }
        break;
    case Json::realValue: {
        double number = value.asDouble();
        // Checked before the cast, which is undefined for values out of range. 2.9 becomes 2 and
        // -2.9 becomes -2.
        if (std::isfinite(number) && number >= std::numeric_limits<int32_t>::min() &&
            number <= std::numeric_limits<int32_t>::max()) {
            return static_cast<int32_t>(number);
        }
        break;
    }
    default:
        break;
    }
    reportWrongType(what, "an integer");
    return 0;
}

bool asBool(const Json::Value& value, const char* what)
{
    switch (value.type()) {
    case Json::nullValue:
        return false;
    case Json::booleanValue:
        return value.asBool();
    // Signed and unsigned values are read at 64 bits in their own type, so large numbers count as
    // true instead of failing a range check.
    case Json::intValue:
        return value.asInt64() != 0;
    case Json::uintValue:
        return value.asUInt64() != 0;
    case Json::realValue:
        return value.asDouble() != 0.0;
    default:
        reportWrongType(what, "a boolean");
        return false;
    }
}

std::string asText(const Json::Value& value, const char* what)
{
    switch (value.type()) {
    case Json::nullValue:
        return std::string();
    case Json::stringValue:
    case Json::booleanValue:
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
        return value.asString();
    // Arrays and objects end here, since asString would throw on them.
    default:
        reportWrongType(what, "a text");
        return std::string();
    }
}

} // namespace JsonRead
} // namespace StreamApp
} // namespace Orvik

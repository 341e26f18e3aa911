// Lenient reads of the host's JSON configurations: a missing member reads as
// 0, false or the empty text, and so does a member of another type (logged
// once per member name), so that a malformed configuration never throws.
// Any thread.
#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

namespace Orvik {
namespace StreamApp {
namespace JsonRead {

// The member of an object, or a null value for anything else.
const Json::Value& member(const Json::Value& object, const char* key);
// The element of an array, or a null value.
const Json::Value& element(const Json::Value& array, unsigned index);
// Element count of an array, 0 for anything else.
unsigned arraySize(const Json::Value& value);

// Numbers within int32 (fractions cut), booleans as 0 or 1.
int32_t asInt(const Json::Value& value, const char* what);
// Booleans, and numbers as non-zero.
bool asBool(const Json::Value& value, const char* what);
// Texts, and numbers and booleans in their JSON form.
std::string asText(const Json::Value& value, const char* what);

inline int32_t readInt(const Json::Value& object, const char* key) { return asInt(member(object, key), key); }
inline bool readBool(const Json::Value& object, const char* key) { return asBool(member(object, key), key); }
inline std::string readText(const Json::Value& object, const char* key) { return asText(member(object, key), key); }

} // namespace JsonRead
} // namespace StreamApp
} // namespace Orvik

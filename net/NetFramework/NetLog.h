// Log lines and error texts shared by the library's sources; not part of its
// interface. Every line carries the source position, the object, the calling
// thread and the qualified function name.
#pragma once

#include <string>

#include "base/Infra3/Print.h"
#include "base/Infra3/ThreadId.h"

namespace Orvik {
namespace NetFramework {
namespace Detail {

// "int Ns::CClass::Op(args) const" -> "Ns::CClass::Op".
std::string qualifiedName(const char* prettyFunction);

// The system's text for an errno value, made fresh for each line.
std::string errorText(int error);

} // namespace Detail
} // namespace NetFramework
} // namespace Orvik

#define NETFRAMEWORK_LOG(printer, format, ...)                                                                 \
    printer("[%s:%d] this:%p tid:%d, %s : " format, __FILE__, __LINE__, static_cast<const void*>(this),       \
            ::Orvik::Infra::Detail::systemThreadId(),                                                          \
            ::Orvik::NetFramework::Detail::qualifiedName(__PRETTY_FUNCTION__).c_str(), ##__VA_ARGS__)

// Lines without an object, from static and free functions.
#define NETFRAMEWORK_STATIC_LOG(printer, format, ...)                                                          \
    printer("[%s:%d] tid:%d, %s : " format, __FILE__, __LINE__, ::Orvik::Infra::Detail::systemThreadId(),     \
            ::Orvik::NetFramework::Detail::qualifiedName(__PRETTY_FUNCTION__).c_str(), ##__VA_ARGS__)

#define NETFRAMEWORK_ERROR(format, ...) NETFRAMEWORK_LOG(::Orvik::Infra::printError, format, ##__VA_ARGS__)
#define NETFRAMEWORK_STATIC_ERROR(format, ...)                                                                 \
    NETFRAMEWORK_STATIC_LOG(::Orvik::Infra::printError, format, ##__VA_ARGS__)
#define NETFRAMEWORK_STATIC_WARN(format, ...)                                                                  \
    NETFRAMEWORK_STATIC_LOG(::Orvik::Infra::printWarn, format, ##__VA_ARGS__)

// Log lines of the adaptive send library: the print facility's levelled
// lines with the module text "Unknown", the source name and the qualified
// function. Each file that logs first names its source:
//     namespace { const char naaLogSource[] = ".\\Src\\FrameList"; }
#pragma once

#include <string>

#include "base/Infra3/Print.h"
#include "naa/NaaStat.h"

namespace Orvik {
namespace NetAutoAdaptor {

// The qualified name in a function's signature as the compiler writes it:
// "int Orvik::NetAutoAdaptor::CFrameList::pushFrame(const FramePtr&)" gives
// "Orvik::NetAutoAdaptor::CFrameList::pushFrame"; a lambda gives the function
// it is written in.
std::string qualifiedFunctionName(const char* signature);

} // namespace NetAutoAdaptor
} // namespace Orvik

#define NAA_LOG(level, format, ...)                                                                                    \
    do {                                                                                                               \
        static const std::string naaFunction = ::Orvik::NetAutoAdaptor::qualifiedFunctionName(__PRETTY_FUNCTION__);    \
        ::Orvik::Infra::printLog(level, "Unknown", naaLogSource, naaFunction.c_str(), __LINE__, "", format,            \
                                 ##__VA_ARGS__);                                                                       \
    } while (0)

// Lines printed only while "naastat --print 1" is in force.
#define NAA_DETAIL(level, format, ...)                                                                                 \
    do {                                                                                                               \
        if (::Orvik::NetAutoAdaptor::CNaaStat::detailPrint()) {                                                        \
            NAA_LOG(level, format, ##__VA_ARGS__);                                                                     \
        }                                                                                                              \
    } while (0)

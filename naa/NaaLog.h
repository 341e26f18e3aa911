// Log lines of the adaptive send library: the print facility's levelled
// lines with the module text "Unknown", the source file and the function.
#pragma once

#include "base/Infra3/Print.h"
#include "naa/NaaStat.h"

#define NAA_LOG(level, format, ...)                                                                                    \
    ::Orvik::Infra::printLog(level, "Unknown", __FILE__, __FUNCTION__, __LINE__, "", format, ##__VA_ARGS__)

// Lines printed only while "naastat --print 1" is in force.
#define NAA_DETAIL(level, format, ...)                                                                                 \
    do {                                                                                                               \
        if (::Orvik::NetAutoAdaptor::CNaaStat::detailPrint()) {                                                        \
            NAA_LOG(level, format, ##__VA_ARGS__);                                                                     \
        }                                                                                                              \
    } while (0)

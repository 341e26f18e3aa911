// Log lines of the adaptive send library: the print facility's levelled
// lines with the module text "Unknown", the source file and the function.
#pragma once

#include "base/Infra3/Print.h"

#define NAA_LOG(level, format, ...)                                                                            \
    ::Orvik::Infra::printLog(level, "Unknown", __FILE__, __FUNCTION__, __LINE__, "", format, ##__VA_ARGS__)

// The reporter's log: the component logger under "ReporterComponent".
#pragma once

#include "base/Mobile/LogManager.h"

#define REPORTER_LOG(level, ...) \
    ::Orvik::Mobile::writeLog(__FILE__, __LINE__, __func__, level, "ReporterComponent", __VA_ARGS__)

// The MP4 readers' log lines: each begins with the source file, the line and
// the calling thread.
#pragma once

#include "base/Infra3/Print.h"
#include "base/Infra3/Thread.h"

#define MP4_LOG(print, format, ...)                                                                            \
    Orvik::Infra::print("[%s:%d] tid:%d, " format, __FILE__, __LINE__,                                         \
        Orvik::Infra::CThread::getCurrentThreadID(), ##__VA_ARGS__)

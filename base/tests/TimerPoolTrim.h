// For the load tests' thread counts: the timers' pool keeps every thread it
// once needed, and while a load piles up more timer callbacks run at once
// than before (the more so on a loaded machine). While one of these lives the
// pool keeps one idle thread, so its threads count again as before once the
// load is over.
#pragma once

#include "base/Infra3/Timer.h"

namespace Orvik {
namespace Test {

class CTimerPoolTrim {
public:
    CTimerPoolTrim() { Infra::CTimerManager::instance()->limitIdleThreads(1); }
    ~CTimerPoolTrim() { Infra::CTimerManager::instance()->limitIdleThreads(-1); }
    CTimerPoolTrim(const CTimerPoolTrim&) = delete;
    CTimerPoolTrim& operator=(const CTimerPoolTrim&) = delete;
};

} // namespace Test
} // namespace Orvik

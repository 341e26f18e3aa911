// One figure per contender and case, kept for the whole run of a benchmark
// program, so that ours (registered after its peers, hence run after them)
// reports its ratio to each peer as a counter "vs_<peer>": our figure over
// the peer's. Benchmark threads of one program run one benchmark at a time.
#pragma once

#include <time.h>

#include <initializer_list>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

namespace Orvik {
namespace Bench {

inline std::map<std::string, double>& keptFigures()
{
    static std::map<std::string, double> figures;
    return figures;
}

// The figure of contender in case (a later run of the same benchmark replaces it).
inline void keepFigure(const std::string& caseName, const std::string& contender, double figure)
{
    keptFigures()[caseName + "|" + contender] = figure;
}

// Keeps our figure and sets "vs_<peer>" for each peer that has one in the case.
inline void reportRatios(
    benchmark::State& state, const std::string& caseName, double ours, std::initializer_list<const char*> peers)
{
    keepFigure(caseName, "ours", ours);
    for (const std::string peer : peers) {
        auto found = keptFigures().find(caseName + "|" + peer);
        if (found != keptFigures().end() && found->second > 0) {
            state.counters["vs_" + peer] = ours / found->second;
        }
    }
}

inline double clockSeconds(clockid_t clock)
{
    timespec now = {};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// CPU seconds of every thread of this process.
inline double processCpuSeconds() { return clockSeconds(CLOCK_PROCESS_CPUTIME_ID); }

inline double wallSeconds() { return clockSeconds(CLOCK_MONOTONIC); }

} // namespace Bench
} // namespace Orvik

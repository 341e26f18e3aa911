// The cost of a log line that the level filter drops and of a line that is
// written to a file, for both loggers, beside spdlog doing the same work:
// ours writes every line out as it comes, so spdlog flushes every line too.
//
// Counters of our runs: vs_spdlog is our lines per second (of all threads,
// by the wall clock) over spdlog's in the same case, above 1 when ours is
// faster. spdlog's runs are registered first, so they have run by then.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <benchmark/benchmark.h>

#include "base/Infra3/StreamLogPrinter.h"
#include "base/Mobile/LogManager.h"
#include "base/bench/Comparison.h"
#include "base/tests/TempDir.h"

namespace {

// A scratch folder for the benchmark's log files, removed at exit.
const Orvik::Test::CTempDir& scratch()
{
    static const Orvik::Test::CTempDir s("logbench");
    return s;
}

// Lines per second of all threads of a run, timed by the first thread; the
// run's threads start and end their loops together.
class CLineRate {
public:
    explicit CLineRate(benchmark::State& state)
        : m_state(state)
        , m_start(Orvik::Bench::wallSeconds())
    {
    }
    // The figures are kept by the first thread alone.
    void keep(const char* caseName)
    {
        if (m_state.thread_index() == 0) {
            Orvik::Bench::keepFigure(name(caseName), "spdlog", perSecond());
        }
    }
    void report(const char* caseName)
    {
        if (m_state.thread_index() == 0) {
            Orvik::Bench::reportRatios(m_state, name(caseName), perSecond(), { "spdlog" });
        }
    }

private:
    std::string name(const char* caseName) const { return std::string(caseName) + "/" + std::to_string(m_state.threads()); }
    double perSecond() const
    {
        double seconds = Orvik::Bench::wallSeconds() - m_start;
        return seconds > 0 ? static_cast<double>(m_state.iterations()) * m_state.threads() / seconds : 0;
    }

    benchmark::State& m_state;
    double m_start;
};

// Standard output goes to /dev/null while it lives (the component logger always writes the console too).
class QuietStdout {
public:
    QuietStdout()
    {
        fflush(stdout);
        m_saved = dup(STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietStdout()
    {
        fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
    }

private:
    int m_saved;
};

Orvik::CStreamLogPrinter* streamPrinter()
{
    static Orvik::CStreamLogPrinter* printer = [] {
        Orvik::CStreamLogPrinter* p = Orvik::CStreamLogPrinter::instance();
        p->setConsoleOutput(false);
        p->setLevel(Orvik::CStreamLogPrinter::levelInfo);
        p->setLogFile(scratch().path("stream").c_str(), 0);
        return p;
    }();
    return printer;
}

std::shared_ptr<spdlog::logger> spdlogFileLogger()
{
    static std::shared_ptr<spdlog::logger> logger = [] {
        auto l = spdlog::basic_logger_mt("file", scratch().path("spdlog.log"));
        l->set_pattern("|%H:%M:%S|[%n][%s:%#]|%l %v");
        l->set_level(spdlog::level::info);
        l->flush_on(spdlog::level::trace);
        return l;
    }();
    return logger;
}

std::shared_ptr<spdlog::logger> spdlogConsoleAndFileLogger()
{
    static std::shared_ptr<spdlog::logger> logger = [] {
        auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(scratch().path("spdlog2.log"));
        auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        auto l = std::make_shared<spdlog::logger>("both", spdlog::sinks_init_list{console, file});
        l->set_pattern("%n|%l|%m-%d %H:%M:%S|%t|<%s:%#>%v");
        l->set_level(spdlog::level::info);
        l->flush_on(spdlog::level::trace);
        return l;
    }();
    return logger;
}

void SpdlogFiltered(benchmark::State& state)
{
    auto logger = spdlogFileLogger();
    CLineRate rate(state);
    for (auto _ : state) {
        logger->log(spdlog::source_loc{__FILE__, __LINE__, ""}, spdlog::level::debug, "frame {} dropped", 42);
    }
    rate.keep("filtered");
}
BENCHMARK(SpdlogFiltered)->Threads(1)->Threads(4);

void SpdlogWritten(benchmark::State& state)
{
    auto logger = spdlogFileLogger();
    CLineRate rate(state);
    for (auto _ : state) {
        logger->log(spdlog::source_loc{__FILE__, __LINE__, ""}, spdlog::level::err, "frame {} dropped", 42);
    }
    rate.keep("written");
}
BENCHMARK(SpdlogWritten)->Threads(1)->Threads(4);

void SpdlogConsoleAndFileWritten(benchmark::State& state)
{
    auto logger = spdlogConsoleAndFileLogger();
    QuietStdout quiet;
    CLineRate rate(state);
    for (auto _ : state) {
        logger->log(spdlog::source_loc{__FILE__, __LINE__, ""}, spdlog::level::info, "frame {} dropped", 42);
    }
    rate.keep("console_and_file");
}
BENCHMARK(SpdlogConsoleAndFileWritten);

void StreamPrinterFiltered(benchmark::State& state)
{
    Orvik::CStreamLogPrinter* printer = streamPrinter();
    CLineRate rate(state);
    for (auto _ : state) {
        printer->print(__FILE__, __LINE__, "", Orvik::CStreamLogPrinter::levelDebug, "frame %d dropped\n", 42);
    }
    rate.report("filtered");
}
BENCHMARK(StreamPrinterFiltered)->Threads(1)->Threads(4);

void StreamPrinterWritten(benchmark::State& state)
{
    Orvik::CStreamLogPrinter* printer = streamPrinter();
    CLineRate rate(state);
    for (auto _ : state) {
        printer->print(__FILE__, __LINE__, "", Orvik::CStreamLogPrinter::levelError, "frame %d dropped\n", 42);
    }
    rate.report("written");
}
BENCHMARK(StreamPrinterWritten)->Threads(1)->Threads(4);

void ComponentLogFiltered(benchmark::State& state)
{
    Orvik::Mobile::setLogLevel(Orvik::Mobile::logInfo, "");
    CLineRate rate(state);
    for (auto _ : state) {
        Orvik::Mobile::writeLog(__FILE__, __LINE__, "", Orvik::Mobile::logDebug, "Player", "frame %d dropped\n", 42);
    }
    rate.report("filtered");
}
BENCHMARK(ComponentLogFiltered);

// Console and file, as the component logger always writes both.
void ComponentLogWritten(benchmark::State& state)
{
    Orvik::Mobile::setLogLevel(Orvik::Mobile::logDebug, "");
    Orvik::Mobile::setLogFile(scratch().path("TV").c_str(), 1u << 30, Orvik::Mobile::logFileAlternating);
    QuietStdout quiet;
    CLineRate rate(state);
    for (auto _ : state) {
        Orvik::Mobile::writeLog(__FILE__, __LINE__, "", Orvik::Mobile::logInfo, "Player", "frame %d dropped\n", 42);
    }
    rate.report("console_and_file");
    Orvik::Mobile::setLogFile("", 0, Orvik::Mobile::logFileNone);
}
BENCHMARK(ComponentLogWritten);

} // namespace

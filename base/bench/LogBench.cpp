// The cost of a log line that the level filter drops and of a line that is
// written to a file, for both loggers, beside spdlog doing the same work.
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
#include "base/tests/TempDir.h"

namespace {

// A scratch folder for the benchmark's log files, removed at exit.
const Orvik::Test::CTempDir& scratch()
{
    static const Orvik::Test::CTempDir s("logbench");
    return s;
}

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
        return l;
    }();
    return logger;
}

void StreamPrinterFiltered(benchmark::State& state)
{
    Orvik::CStreamLogPrinter* printer = streamPrinter();
    for (auto _ : state) {
        printer->print(__FILE__, __LINE__, "", Orvik::CStreamLogPrinter::levelDebug, "frame %d dropped\n", 42);
    }
}
BENCHMARK(StreamPrinterFiltered)->Threads(1)->Threads(4);

void SpdlogFiltered(benchmark::State& state)
{
    auto logger = spdlogFileLogger();
    for (auto _ : state) {
        logger->log(spdlog::source_loc{__FILE__, __LINE__, ""}, spdlog::level::debug, "frame {} dropped", 42);
    }
}
BENCHMARK(SpdlogFiltered)->Threads(1)->Threads(4);

void StreamPrinterWritten(benchmark::State& state)
{
    Orvik::CStreamLogPrinter* printer = streamPrinter();
    for (auto _ : state) {
        printer->print(__FILE__, __LINE__, "", Orvik::CStreamLogPrinter::levelError, "frame %d dropped\n", 42);
    }
}
BENCHMARK(StreamPrinterWritten)->Threads(1)->Threads(4);

void SpdlogWritten(benchmark::State& state)
{
    auto logger = spdlogFileLogger();
    for (auto _ : state) {
        logger->log(spdlog::source_loc{__FILE__, __LINE__, ""}, spdlog::level::err, "frame {} dropped", 42);
    }
    logger->flush();
}
BENCHMARK(SpdlogWritten)->Threads(1)->Threads(4);

void ComponentLogFiltered(benchmark::State& state)
{
    Orvik::Mobile::setLogLevel(Orvik::Mobile::logInfo, "");
    for (auto _ : state) {
        Orvik::Mobile::writeLog(__FILE__, __LINE__, "", Orvik::Mobile::logDebug, "Player", "frame %d dropped\n", 42);
    }
}
BENCHMARK(ComponentLogFiltered);

// Console and file, as the component logger always writes both.
void ComponentLogWritten(benchmark::State& state)
{
    Orvik::Mobile::setLogLevel(Orvik::Mobile::logDebug, "");
    Orvik::Mobile::setLogFile(scratch().path("TV").c_str(), 1u << 30, Orvik::Mobile::logFileAlternating);
    QuietStdout quiet;
    for (auto _ : state) {
        Orvik::Mobile::writeLog(__FILE__, __LINE__, "", Orvik::Mobile::logInfo, "Player", "frame %d dropped\n", 42);
    }
    Orvik::Mobile::setLogFile("", 0, Orvik::Mobile::logFileNone);
}
BENCHMARK(ComponentLogWritten);

void SpdlogConsoleAndFileWritten(benchmark::State& state)
{
    auto logger = spdlogConsoleAndFileLogger();
    QuietStdout quiet;
    for (auto _ : state) {
        logger->log(spdlog::source_loc{__FILE__, __LINE__, ""}, spdlog::level::info, "frame {} dropped", 42);
    }
    logger->flush();
}
BENCHMARK(SpdlogConsoleAndFileWritten);

} // namespace

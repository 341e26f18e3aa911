/*
 * Runs the naastat shell command and holds the process-wide switches that it sets. registerCmd
 * hands onConsole to the console under commandName, and unregisterCmd withdraws the same name.
 * onConsole matches its first argument against the known options and then changes the switches,
 * prints a text or has CAssistance dump the configuration. The switches are atomics that other
 * threads read through the inline getters of the class, so a command stores a value and returns
 * without waiting for its effect. Some options are refused until -start has set s_opened.
 */
#include "naa/NaaStat.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/Component/ComPtr.h"
#include "naa/Assistance.h"
#include "naa/NaaLog.h"
#include "platform/console/Console.h"

namespace {

const char naaLogSource[] = ".\\Src\\Stat";

} // namespace

namespace Orvik {
namespace NetAutoAdaptor {

namespace {

using Infra::printLevelError;
using Infra::printLevelInfo;
using Infra::printLevelWarn;

const char* const commandName = "naastat";
// The same version is kept here as numbers and below as text. Neither is derived from the other,
// so change both together.
const CNaaStat::Version libraryVersionNumbers = {1, 0, 0, "0"};
const char* const libraryVersion = "1.0.0";
const char* const libraryBuildDate = "Apr 15 2016";
const char* const lackParameter = "lack of parameter,input naastat [--help|-h] for help! \n";

// Leading decimal text as the command reads it (no digits read as 0); false
// when the number does not fit an int32, so that it is refused, never wrapped.
bool readNumber(const char* text, int32_t& value)
{
    // strtoll reports overflow through errno but does not clear it on success, so an ERANGE left
    // by an earlier call would make a good number look too large.
    errno = 0;
    char* end = nullptr;
    long long number = strtoll(text, &end, 10);
    // ERANGE covers only what leaves long long. 3000000000 parses without it and is refused by the
    // int32 bounds. On false the caller's value is left untouched.
    if (errno == ERANGE || number < INT32_MIN || number > INT32_MAX) {
        return false;
    }
    // Text after the digits is ignored, so "12s" gives 12. When nothing was parsed, end still
    // equals text.
    value = end == text ? 0 : static_cast<int32_t>(number);
    return true;
}

Component::TComPtr<Manager::IConsole> findConsole()
{
    return Component::getComponentInstance<Manager::IConsole>(Component::localClassId, Component::emptyServerInfo);
}

} // namespace

std::atomic<bool> CNaaStat::s_opened{false};
std::atomic<bool> CNaaStat::s_debug{false};
std::atomic<bool> CNaaStat::s_detailPrint{false};
std::atomic<int32_t> CNaaStat::s_dumpPeriodMs{CNaaStat::defaultDumpPeriodMs};

int CNaaStat::registerCmd()
{
    // Both registerCmd and unregisterCmd look the console up afresh, so no pointer to it is held
    // between the two calls.
    Component::TComPtr<Manager::IConsole> console = findConsole();
    if (console.get() == nullptr) {
        NAA_LOG(printLevelError, "registerCmd error!\n");
        return -1;
    }
    if (!console->registerCommand(Manager::IConsole::CommandProc(&CNaaStat::onConsole), commandName,
                                  "naastat [--help|-h]")) {
        NAA_LOG(printLevelError, "register naastat command failed!\n");
        return -1;
    }
    return 0;
}

int CNaaStat::unregisterCmd()
{
    Component::TComPtr<Manager::IConsole> console = findConsole();
    if (console.get() == nullptr) {
        NAA_LOG(printLevelWarn, "unregisterCmd error!\n");
        return -1;
    }
    if (!console->unregisterCommand(commandName)) {
        NAA_LOG(printLevelWarn, "unregister naastat command failed!\n");
        return -1;
    }
    return 0;
}

void CNaaStat::printHelp()
{
    static const char* const lines[] = {
        "- naastat [-start]               :open information dump function                     -\n",
        "- naastat [-stop]                :close information dump function                    -\n",
        "- naastat [--all|-a]             :dump naa all information.state/config/test         -\n",
        "- naastat [--config|-c]          :dump naa config information                        -\n",
        "- naastat [--debug|-d]           :dump naa test information                          -\n",
        "- naastat [--time|-t] [time]     :set dump slot(s).defualt 1 time per 10 senconds    -\n",
        "- naastat [--print|-p] [1|0]     :set detail print.defualt not print(0)              -\n",
        "- naastat [--version|-v]         :print current naa libary svn information           -\n",
        "- naastat [--help|-h]            :print this help information                        -\n",
    };
    const char* const rule =
        "--------------------------------------------------------------------------------------\n";
    NAA_LOG(printLevelInfo, "%s", rule);
    NAA_LOG(printLevelInfo, "-                     [NetAutoAdaptor] naastat command help                          -\n");
    NAA_LOG(printLevelInfo, "%s", rule);
    for (const char* line : lines) {
        NAA_LOG(printLevelInfo, "%s", line);
    }
    NAA_LOG(printLevelInfo, "%s", rule);
}

const CNaaStat::Version& CNaaStat::versionNumbers()
{
    return libraryVersionNumbers;
}

const char* CNaaStat::version()
{
    return libraryVersion;
}

const char* CNaaStat::buildDate()
{
    return libraryBuildDate;
}

int CNaaStat::onConsole(int argc, const char* const* argv)
{
    // The option itself counts, with at most one value after it. Past this check argv[0] exists,
    // and argv[1] is read only when argc is 2.
    if (argc != 1 && argc != 2) {
        NAA_LOG(printLevelError, "input naastat command parameter error. input naastat [--help|-h] for help\n");
        return 0;
    }
    const char* option = argv[0];
    const char* value = argc == 2 ? argv[1] : nullptr;
    // A null alias marks an option without a short form, such as -start. It has to be tested first
    // because strcmp must not be given null.
    auto is = [option](const char* name, const char* alias) {
        return strcmp(option, name) == 0 || (alias != nullptr && strcmp(option, alias) == 0);
    };
    // These four work only after -start. The others, --print among them, are accepted while the
    // command is closed.
    bool needsOpen = is("--all", "-a") || is("--config", "-c") || is("--debug", "-d") || is("--time", "-t");
    if (needsOpen && !s_opened) {
        NAA_LOG(printLevelWarn, "naastat is not open, input naastat [--help|-h] for help!\n");
        return 0;
    }
    int32_t number = 0;
    if (is("-start", nullptr)) {
        // exchange returns the previous state, so a repeated -start prints nothing.
        if (!s_opened.exchange(true)) {
            NAA_LOG(printLevelInfo, "naastat opened!\n");
        }
    } else if (is("-stop", nullptr)) {
        // The resets run only when this call did the closing. s_detailPrint is not among them, so
        // detail lines switched on by --print outlast -stop.
        if (s_opened.exchange(false)) {
            s_debug = false;
            s_dumpPeriodMs = defaultDumpPeriodMs;
            NAA_LOG(printLevelInfo, "naastat closed!\n");
        }
    } else if (is("--all", "-a") || is("--debug", "-d")) {
        // Only raises the flag and prints nothing itself. The flag stays set until -stop clears
        // it.
        s_debug = true;
    } else if (is("--config", "-c")) {
        CAssistance::dump();
    } else if (is("--time", "-t")) {
        if (value == nullptr) {
            NAA_LOG(printLevelError, "%s", lackParameter);
        } else if (readNumber(value, number) && number >= 2 && number <= 300) {
            s_dumpPeriodMs = number * 1000;
            NAA_LOG(printLevelInfo, "set print slot %d(s) success!\n", number);
        } else {
            NAA_LOG(printLevelError, "invalid parameter. valid time slot between (1 - 300s)!\n");
        }
    } else if (is("--version", "-v")) {
        NAA_LOG(printLevelInfo, "====LibName: NetAutoAdaptor, Version: %s, Complie time:%s====\n", libraryVersion,
                libraryBuildDate);
    } else if (is("--help", "-h")) {
        printHelp();
    } else if (is("--print", "-p")) {
        if (value == nullptr) {
            NAA_LOG(printLevelError, "%s", lackParameter);
        } else if (readNumber(value, number) && (number == 0 || number == 1)) {
            s_detailPrint = number == 1;
            NAA_LOG(printLevelInfo, number == 1 ? "open detail print success!\n" : "close detail print success!\n");
        } else {
            NAA_LOG(printLevelError, "input param error!\n");
        }
    } else {
        NAA_LOG(printLevelInfo, "input parameter error! input naastat [--help|-h] for help!\n");
    }
    return 0;
}

} // namespace NetAutoAdaptor
} // namespace Orvik

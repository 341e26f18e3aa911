/*
 * Puts the console component on top of the R3 console's functions. initConsoleComponent creates
 * the factory, whose constructor registers it under the interface's id, and the factory hands out
 * one shared CConsole.
 */
#include "platform/console/Console.h"

#include <cstdarg>
#include <cstdio>

#include "net/NetFramework/R3Daemon.h"

namespace Orvik {
namespace Manager {

void CConsole::destroy()
{
    // Lives for the whole process.
}

Infra::CModuleVersion CConsole::getVersion() const
{
    return Infra::CModuleVersion("Console", 1, 0, 0, "$Rev: 0 $", "Jul 28 2016");
}

bool CConsole::registerCommand(const CommandProc& proc, const char* name, const char* help)
{
    return NetFramework::R3RegisterTextCommand(proc, name, help) == 0;
}

bool CConsole::unregisterCommand(const char* name)
{
    return NetFramework::R3UnregisterCommand(name) == 0;
}

CConsoleFactory::CConsoleFactory()
{
    registerFor(IConsole::iid());
}

CConsoleFactory::~CConsoleFactory()
{
    unregisterFor(IConsole::iid());
}

const char* CConsoleFactory::getClassID()
{
    return Component::localClassId.name;
}

IConsole* CConsoleFactory::instance()
{
    // Made on the first call and owned by this function; callers must not delete it.
    static CConsole console;
    return &console;
}

void initConsoleComponent()
{
    static CConsoleFactory factory;
}

void consolePrintf(const char* format, ...)
{
    char text[4096];
    va_list args;
    va_start(args, format);
    // Text beyond 4095 characters is cut off, while n still counts the full length.
    int n = vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (n <= 0) {
        return;
    }
    fputs(text, stdout);
    fflush(stdout);
    // Passed through "%s" so that a percent sign in the finished text is not read as a format
    // again.
    NetFramework::R3Printf("%s", text);
}

} // namespace Manager
} // namespace Orvik

// The debug shell component that libraries register their console commands
// with, and its stand-in here: the R3 telnet console. Registered only by
// initConsoleComponent, so a process without it simply has no shell.
#pragma once

#include "base/Component/ComponentFactory.h"
#include "base/Component/Unknown.h"
#include "base/Infra3/Function.h"

namespace Orvik {
namespace Manager {

class IConsole : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IConsole* instance() = 0;
    };
    static const char* iid() { return "Console"; }

    // Argument count and texts after the command name.
    typedef Infra::TFunction2<int, int, const char* const*> CommandProc;

    // Name and help must stay valid while registered (literals).
    virtual bool registerCommand(const CommandProc& proc, const char* name, const char* help) = 0;
    virtual bool unregisterCommand(const char* name) = 0;
};

// One object for the process; the R3 console's own lock guards its commands,
// so any thread may call it.
class CConsole : public IConsole {
public:
    void destroy() override;
    Infra::CModuleVersion getVersion() const override;
    bool registerCommand(const CommandProc& proc, const char* name, const char* help) override;
    bool unregisterCommand(const char* name) override;
};

class CConsoleFactory : public IConsole::IFactory {
public:
    CConsoleFactory();
    ~CConsoleFactory() override;

    const char* getClassID() override;
    IConsole* instance() override;
};

// Registers the factory on the first call.
void initConsoleComponent();

// The shell's standard output: the process's standard output and, while a
// client is connected, the R3 console's client. Lines end in '\n'. Any thread.
void consolePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace Manager
} // namespace Orvik

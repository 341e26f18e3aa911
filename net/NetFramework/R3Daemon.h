// The R3 debug console: a telnet service on the reactor through which a
// developer types commands into a running process. Libraries register named
// commands with a one-line help text; the console runs them with up to ten
// numeric arguments, or with the argument texts, and shows what they print
// through R3Printf or, while they run, through the base library's print
// functions. It listens
// only after R3Start, on the loopback address unless told otherwise, and
// serves one client at a time.
#pragma once

#include <cstdint>
#include <cstddef>
#include <memory>
#include <string>

#include "base/Infra3/Function.h"
#include "net/NetFramework/NetHandler.h"
#include "net/NetFramework/SockAcceptor.h"

namespace Orvik {
namespace NetFramework {

class CSockStream;
class CStreamSender;

typedef int32_t (*R3Command)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                             int32_t);

// Argument count and texts after the command name.
typedef Infra::TFunction2<int, int, const char* const*> R3TextCommand;

// Name and help must stay valid (literals). 0, or -1 for a null function or
// name, a full box or a name already registered.
int R3RegisterCommand(R3Command function, const char* name, const char* help);
int R3RegisterTextCommand(const R3TextCommand& function, const char* name, const char* help);
// 0, or -1 when no command has that name.
int R3UnregisterCommand(const char* name);
// 0 at once when a console exists; -1 when it cannot listen on port ..
// port + 100. A terminal is never started: launchTelnet only logs.
int R3Start(int port, const char* name, bool launchTelnet);
int R3Stop();
// Sent to the connected client, nothing while no console runs.
void R3Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Where R3Start listens; "127.0.0.1" unless set before.
void R3SetListenAddress(const char* ip);
// The console's bound port, 0 while none listens.
int R3GetPort();

// The registered commands, in registration order. Not locked: its owner
// guards it.
class TFuncBox {
public:
    enum { maxCommands = 1024, maxArguments = 10 };
    struct Entry {
        R3Command function;
        R3TextCommand textFunction;
        const char* name;
        const char* help;
    };

    int Register(R3Command function, const char* name, const char* help);
    int Register(const R3TextCommand& function, const char* name, const char* help);
    // Later entries move up, keeping their order; -1 for an unknown name.
    int Unregister(const char* name);
    // Runs the line's command; 1 when one ran, 0 for an empty line, -1 when
    // no command has that name.
    int Run(const char* line) const;
    int Count() const { return m_count; }
    const Entry& At(int index) const { return m_entries[index]; }

    // An argument of digits (one leading '-' allowed) is its value, any other
    // 0xBCBCBCBC.
    static int32_t ArgumentValue(const char* token, size_t length);

private:
    int add(const Entry& entry);

    int m_count = 0;
    Entry m_entries[maxCommands];
};

// Telnet option negotiation seen on input: passes data bytes, drops commands.
class CTelnetFilter {
public:
    // true for a data byte; a misplaced command leaves a notice text.
    bool Filter(unsigned char byte, const char** notice);
    void Reset();

private:
    enum { stateNormal = 0, stateOption = 1, stateSub = 2, maxSubBytes = 100 };
    int m_state = stateNormal;
    bool m_iac = false;
    int m_subBytes = 0;
};

// The console's line editor behind the telnet filter: drops escape
// sequences and control bytes, handles backspace, keeps 255 characters.
class CR3LineEditor {
public:
    enum { maxLine = 255 };
    // Appends what to echo; true when CR ended the line (Line() holds it).
    bool Put(unsigned char byte, std::string& echo, const char** notice);
    const char* Line() const { return m_line; }
    void ClearLine();
    void Reset();

private:
    CTelnetFilter m_filter;
    bool m_escape = false;
    int m_escapeSeen = 0;
    char m_line[maxLine + 1] = {};
    int m_length = 0;
};

class CR3Daemon;

// Reactor threads call it back; sending comes from any thread. The console
// lock (shared with CR3Daemon) guards the connection, sender and editor.
class CR3TelnetSession : public CNetHandler {
public:
    CR3TelnetSession();
    int Init(std::unique_ptr<CSockStream> stream, CR3Daemon* console);
    // Drops the client; the session waits for the next one.
    void Uninit();
    // Line ends go out as CR LF; -1 when the sender refused a piece.
    int SendText(const char* text);
    int Send(const char* data, int len);
    int SendCommand(unsigned char command, unsigned char option);

    int handle_input(int handle) override;
    int handle_output(int handle) override;
    int handle_message(int senderId, int msg, int attach) override;
    int handle_closed(CNetHandler* handler) override;

private:
    ~CR3TelnetSession() override;
    void sendPrompt();

    std::unique_ptr<CSockStream> m_stream;
    CStreamSender* m_sender = nullptr;
    CR3Daemon* m_console = nullptr;
    char m_input[1024];
    int m_fill = 0;
    CR3LineEditor m_editor;
};

// The listener; callbacks on reactor threads, creation and close under the
// console lock.
class CR3Daemon : public CNetHandler {
public:
    CR3Daemon();
    // 0, or -1 when no port from port to port + 100 could be bound.
    int Create(int port, const char* name, const char* ip);
    const char* Name() const { return m_name; }
    int Port() const { return m_port; }
    CR3TelnetSession* Session() const { return m_session; }

    int handle_input(int handle) override;
    int handle_closed(CNetHandler* handler) override;
    void Close() override;

private:
    ~CR3Daemon() override = default;

    CSockAcceptor m_acceptor;
    CR3TelnetSession* m_session = nullptr;
    uint16_t m_port = 0;
    char m_name[128] = {};
};

} // namespace NetFramework
} // namespace Orvik

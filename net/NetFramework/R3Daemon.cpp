/*
 * Serves a debug console over telnet, to one client at a time. The daemon accepts a connection and
 * hands its stream to a session that lives as long as the daemon; received bytes pass the telnet
 * filter and the line editor, and a finished line is looked up in the command box and run on the
 * pool thread that read it. Output goes back through the session's sender, both what commands
 * print with R3Printf and what they print through the print facility. The daemon, the box and the
 * listen address sit in one process-wide record whose re-entrant lock is held while a command
 * runs. Commands may be registered before the console is started, and they outlive a stop.
 */
#include "net/NetFramework/R3Daemon.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/Infra3/Print.h"
#include "base/Infra3/SimpleMutex.h"
#include "base/Infra3/ThreadId.h"
#include "base/Infra3/Utils.h"
#include "net/NetFramework/MediaBuffer.h"
#include "net/NetFramework/NetThread.h"
#include "net/NetFramework/SockAddrIPv4.h"
#include "net/NetFramework/SockAddrStorage.h"
#include "net/NetFramework/SockStream.h"
#include "net/NetFramework/StreamSender.h"

// Uses this, so it works only inside non-static member functions; the free functions below print
// without it.
#define R3_ERROR(format, ...)                                                                                  \
    ::Orvik::Infra::printError("[%s:%d] this:%p tid:%d, " format, __FILE__, __LINE__,                          \
                               static_cast<const void*>(this), ::Orvik::Infra::Detail::systemThreadId(),       \
                               ##__VA_ARGS__)

namespace Orvik {
namespace NetFramework {

namespace {

const char* const rule = "================================================================\n";
const int sendBufferBytes = 204800;
// A piece is sent once it reaches this size, and a line end adds two bytes at once, so a piece can
// hold 4097 bytes.
const int pieceBytes = 4096;
// Counts the ports tried after the requested one: a start at 8000 tries 8000 to 8100.
const int portSearch = 100;

// The console, the command box and the listen address; re-entrant, so that
// a command may print from inside the session's input callback.
struct Console {
    Infra::CSimpleMutex lock;
    CR3Daemon* daemon = nullptr;
    TFuncBox* box = nullptr;
    std::string listenAddress = "127.0.0.1";

    static Console& instance()
    {
        // Built on first use, because commands are registered during static initialisation, when a
        // plain global might not exist yet. It is never deleted, so calls made during process exit
        // still find it.
        static Console* console = new Console;
        return *console;
    }
};

// A command has ten integer parameters whatever it needs; those not typed arrive as 0, so a bare
// "threadpool" switches the trace off.
int32_t threadPoolCommand(int32_t on, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                          int32_t)
{
    CNetThread::SetLoopTrace(on);
    return 0;
}

int32_t versionCommand(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t)
{
    R3Printf("%s | %s %s\n", "Orvik<NetFramework> 1.0.0", __DATE__, __TIME__);
    return 0;
}

int32_t mediaBufferCommand(int32_t on, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                           int32_t)
{
    CMediaBuffer::SetStatisticsPrint(on);
    return 0;
}

int32_t helpCommand(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t)
{
    Console& console = Console::instance();
    // Keeps the box unchanged while it is listed. On a console thread the lock is already held, so
    // this is a nested lock.
    Infra::CGuard guard(console.lock);
    if (console.daemon == nullptr || console.box == nullptr) {
        return 0;
    }
    R3Printf("********************** R3 HELP **********************\n");
    for (int i = 0; i < console.box->Count(); ++i) {
        R3Printf(" [%s]\t %s\n", console.box->At(i).name, console.box->At(i).help);
    }
    R3Printf("*****************************************************\n");
    return 0;
}

bool registerBuiltins()
{
    R3RegisterCommand(&threadPoolCommand, "threadpool", "调整Thread打印级别(0-关闭，1-打印)");
    R3RegisterCommand(&versionCommand, "netframeworkversion", "显示NetFramework版本及编译时间");
    R3RegisterCommand(&mediaBufferCommand, "MediaBufferPrt", "调整MediaBuffer打印级别(0-关闭，1-打印缓存量)");
    return true;
}

// The initialiser is there for its side effect: it fills the box before main runs, or when the
// library is loaded.
const bool s_builtins = registerBuiltins();

// The thread running a console command (0: none); what it prints through the
// print facility meanwhile goes to the client as well.
std::atomic<int> s_commandThread{0};

// Called for lines of the print facility while a command runs, whichever thread prints them. The
// thread test comes before the lock: other threads leave at once and do not wait for the command,
// which runs with the lock held.
void forwardPrint(const char* text)
{
    if (s_commandThread.load() != Infra::Detail::systemThreadId()) {
        return;
    }
    Console& console = Console::instance();
    Infra::CGuard guard(console.lock);
    if (console.daemon != nullptr && console.daemon->Session() != nullptr) {
        console.daemon->Session()->SendText(text);
    }
}

// Runs a line of the box with the print facility's lines forwarded.
int runCommand(const TFuncBox& box, const char* line)
{
    // The thread id is set before the listener is added and cleared after it is removed, so the
    // command's first and last lines are forwarded too. One id is enough, since the caller holds
    // the console's lock and commands run one at a time.
    const Infra::PrintProc listener(&forwardPrint);
    s_commandThread = Infra::Detail::systemThreadId();
    Infra::addPrintListener(listener);
    int result = box.Run(line);
    Infra::removePrintListener(listener);
    s_commandThread = 0;
    return result;
}

// Printable ASCII without the blank. The terminating zero is not a token character, which is what
// stops the token scan in Run at the end of the line.
bool isTokenChar(char c)
{
    return c >= 0x21 && c <= 0x7e;
}

} // namespace

int TFuncBox::Register(R3Command function, const char* name, const char* help)
{
    if (function == nullptr) {
        return -1;
    }
    return add(Entry{function, R3TextCommand(), name, help});
}

int TFuncBox::Register(const R3TextCommand& function, const char* name, const char* help)
{
    if (function.empty()) {
        return -1;
    }
    return add(Entry{nullptr, function, name, help});
}

// Entries keep the name and help pointers and not copies, so both strings must live as long as the
// entry. A null name, a full box or a name already present gives -1 and leaves the box as it was;
// a null help becomes "" so that it can be printed.
int TFuncBox::add(const Entry& entry)
{
    if (entry.name == nullptr) {
        return -1;
    }
    if (m_count >= maxCommands) {
        R3_ERROR("CR3Daemon::Register func box full!\n");
        return -1;
    }
    for (int i = 0; i < m_count; ++i) {
        if (strcmp(m_entries[i].name, entry.name) == 0) {
            R3_ERROR("TFuncBox::Register already exist!\n");
            return -1;
        }
    }
    m_entries[m_count] = entry;
    if (m_entries[m_count].help == nullptr) {
        m_entries[m_count].help = "";
    }
    ++m_count;
    return 0;
}

int TFuncBox::Unregister(const char* name)
{
    for (int i = 0; name != nullptr && i < m_count; ++i) {
        if (strcmp(m_entries[i].name, name) == 0) {
            // Moves the later entries down one place, which keeps them dense and in order:
            // removing index 1 of 4 moves 2 and 3 to 1 and 2. The freed last slot is then reset,
            // so that it no longer holds a text function.
            std::copy(m_entries + i + 1, m_entries + m_count, m_entries + i);
            m_entries[--m_count] = Entry();
            return 0;
        }
    }
    return -1;
}

// Turns a token into a decimal number. A token with no digits, or with another character among
// them, such as "-" or "12a", gives 0xBCBCBCBC, which a command sees as -1128481604 and cannot
// tell from that number typed in.
int32_t TFuncBox::ArgumentValue(const char* token, size_t length)
{
    const uint32_t invalid = 0xBCBCBCBCu;
    size_t start = length > 0 && token[0] == '-' ? 1 : 0;
    if (start == length) {
        return static_cast<int32_t>(invalid);
    }
    uint32_t value = 0;
    for (size_t i = start; i < length; ++i) {
        if (!isdigit(static_cast<unsigned char>(token[i]))) {
            return static_cast<int32_t>(invalid);
        }
        // Unsigned arithmetic wraps where signed overflow would be undefined: "4294967295" comes
        // out as -1, and "-12" as 0 - 12, which converts to -12.
        value = value * 10u + static_cast<uint32_t>(token[i] - '0');
    }
    return static_cast<int32_t>(start == 1 ? 0u - value : value);
}

// Returns 1 when a command ran, 0 for a line without tokens and -1 for an unknown name; the
// command's own result is dropped. "threadpool 1" gives two tokens, so args[0] is 1 and the other
// arguments stay 0.
int TFuncBox::Run(const char* line) const
{
    std::string tokens[1 + maxArguments];
    int count = 0;
    // Stops after the name and maxArguments arguments; further words on the line are ignored.
    for (const char* p = line; *p != '\0' && count <= maxArguments;) {
        while (*p != '\0' && !isTokenChar(*p)) {
            ++p;
        }
        const char* start = p;
        while (isTokenChar(*p)) {
            ++p;
        }
        if (p > start) {
            tokens[count++].assign(start, static_cast<size_t>(p - start));
        }
    }
    if (count == 0) {
        return 0;
    }
    int32_t args[maxArguments] = {};
    const char* texts[maxArguments] = {};
    for (int i = 1; i < count; ++i) {
        args[i - 1] = ArgumentValue(tokens[i].data(), tokens[i].size());
        texts[i - 1] = tokens[i].c_str();
    }
    for (int i = 0; i < m_count; ++i) {
        if (tokens[0] != m_entries[i].name) {
            continue;
        }
        // A text command gets the words as typed and their number without the name. The pointers
        // lead into the local tokens, so they are valid only during the call.
        if (m_entries[i].function == nullptr) {
            m_entries[i].textFunction(count - 1, texts);
        } else {
            m_entries[i].function(args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7], args[8],
                                  args[9]);
        }
        return 1;
    }
    return -1;
}

// Returns true only for a byte that belongs to the user's input; negotiation bytes are swallowed.
// For 255 251 1, the 255 sets m_iac, the 251 moves to stateOption and the 1 returns to
// stateNormal, all three with false. A notice is set when a command arrives in a state that does
// not expect it, and the state is then still moved on.
bool CTelnetFilter::Filter(unsigned char byte, const char** notice)
{
    enum { SE = 240, NOP = 241, GA = 249, SB = 250, WILL = 251, DONT = 254, IAC = 255 };
    *notice = nullptr;
    if (!m_iac) {
        if (byte == IAC) {
            m_iac = true;
            return false;
        }
        if (m_state == stateNormal) {
            return true;
        }
        if (m_state == stateOption) {
            // An option is a single byte, so the one just swallowed ends the negotiation.
            m_state = stateNormal;
        } else if (++m_subBytes >= maxSubBytes) {
            // Gives up on a sub negotiation whose end does not come; otherwise everything typed
            // later would be swallowed.
            m_state = stateNormal;
        }
        return false;
    }
    // The mark covers just the one byte after it, so it is cleared whichever branch follows.
    m_iac = false;
    if (byte == SE) {
        if (m_state != stateSub) {
            *notice = " illegal sub end.\n";
        }
        m_state = stateNormal;
    } else if (byte == SB) {
        if (m_state != stateNormal) {
            *notice = " illegal sub negotiation.\n";
        }
        m_state = stateSub;
        m_subBytes = 0;
    } else if (byte >= WILL && byte <= DONT) {
        if (m_state != stateNormal) {
            *notice = " illegal negotiation.\n";
        }
        m_state = stateOption;
    } else if (byte >= NOP && byte <= GA) {
        if (m_state != stateNormal) {
            *notice = "illegal command.\n";
        }
        m_state = stateNormal;
    } else {
        *notice = "illegal command.\n";
        m_state = stateNormal;
    }
    return false;
}

void CTelnetFilter::Reset()
{
    m_state = stateNormal;
    m_iac = false;
    m_subBytes = 0;
}

// Takes one byte and returns true when it completes a line, which then stays in the buffer until
// ClearLine. The text to show the user is appended to echo.
bool CR3LineEditor::Put(unsigned char byte, std::string& echo, const char** notice)
{
    if (!m_filter.Filter(byte, notice)) {
        return false;
    }
    if (m_escape) {
        // ESC, its first byte, digits, and the byte that ends them.
        if (++m_escapeSeen > 1 && !isdigit(byte)) {
            // The first byte after ESC never ends the sequence, even when it is no digit: in ESC [
            // 3 ~ the bracket counts as 1, the digit passes and the tilde ends it.
            m_escape = false;
        }
        return false;
    }
    if (byte == 27) {
        m_escape = true;
        m_escapeSeen = 0;
        return false;
    }
    // Line feed and zero are dropped here, so a client that ends lines with CR LF or CR NUL still
    // produces one line for each Enter.
    if (byte != 8 && byte != 13 && (byte < 32 || byte > 127)) {
        return false;
    }
    if (byte == 8 || byte == 127) {
        if (m_length > 0) {
            // Steps back, overwrites the character with a blank and steps back again. Nothing is
            // echoed on an empty line, so the prompt cannot be rubbed out.
            echo += "\b \b";
            m_line[--m_length] = '\0';
        }
        return false;
    }
    if (byte == 13) {
        echo += "\r\n";
        return true;
    }
    // Characters beyond maxLine are neither stored nor echoed, so the user sees just what will be
    // run; the slot after the last one holds the zero.
    if (m_length < maxLine) {
        echo += static_cast<char>(byte);
        m_line[m_length++] = static_cast<char>(byte);
        m_line[m_length] = '\0';
    }
    return false;
}

void CR3LineEditor::ClearLine()
{
    m_length = 0;
    m_line[0] = '\0';
}

// Also drops a half-read escape or telnet sequence, which would otherwise swallow the first bytes
// of the next client.
void CR3LineEditor::Reset()
{
    m_filter.Reset();
    m_escape = false;
    m_escapeSeen = 0;
    ClearLine();
}

CR3TelnetSession::CR3TelnetSession() = default;

CR3TelnetSession::~CR3TelnetSession() = default;

// Takes over the stream and starts a client on it. A session in use must go through Uninit first,
// because the stream and sender are simply replaced. On failure it undoes its own steps and
// returns -1, with the stream closed.
int CR3TelnetSession::Init(std::unique_ptr<CSockStream> stream, CR3Daemon* console)
{
    Infra::CGuard guard(Console::instance().lock);
    m_fill = 0;
    m_editor.Reset();
    m_stream = std::move(stream);
    m_console = console;
    m_stream->SetSockSendBuf(sendBufferBytes);
    m_sender = CStreamSender::Create();
    m_sender->SetOwner(GetID());
    if (m_sender->Attach(this, m_stream.get()) != 0 || RegisterSock(*m_stream, maskRead, 0) != 0) {
        R3_ERROR("CR3TelnetSession::Init register fail!\n");
        Uninit();
        return -1;
    }
    enum { WILL = 251, DO = 253, ECHO = 1, SGA = 3, FLOW = 33, LINEMODE = 34 };
    SendCommand(DO, ECHO);
    SendCommand(DO, LINEMODE);
    SendCommand(DO, FLOW);
    // With WILL ECHO and WILL SGA, common telnet clients send each key at once and do not show it
    // themselves, so the line editor's echo is what the user sees.
    SendCommand(WILL, ECHO);
    SendCommand(WILL, SGA);
    char title[256];
    Infra::boundedPrintf(title, sizeof(title), "  %s debug console\n", console->Name());
    SendText(rule);
    SendText(title);
    SendText(rule);
    sendPrompt();
    return 0;
}

// Drops the client but keeps the session object, which Init can use again. A second call finds
// both pointers null and does nothing more.
void CR3TelnetSession::Uninit()
{
    Infra::CGuard guard(Console::instance().lock);
    if (m_sender != nullptr) {
        // The sender goes first because it works on the stream that is destroyed below.
        m_sender->Detach();
        m_sender->Clear();
        m_sender->Close();
        m_sender = nullptr;
    }
    if (m_stream) {
        // Unregistered while the handle is still open: once closed, the system may give the same
        // number to another socket.
        UnregisterSock(*m_stream);
        m_stream->Close();
        m_stream.reset();
    }
    m_console = nullptr;
}

// Needs a client, since Uninit clears m_console; callers check the stream first.
void CR3TelnetSession::sendPrompt()
{
    std::string prompt = std::string(m_console->Name()) + ">";
    Send(prompt.data(), static_cast<int>(prompt.size()));
}

int CR3TelnetSession::Send(const char* data, int len)
{
    Infra::CGuard guard(Console::instance().lock);
    // Without a client the data is dropped and 0 returned, so output after a disconnect does not
    // count as an error.
    return m_sender != nullptr ? m_sender->Send(data, len) : 0;
}

int CR3TelnetSession::SendCommand(unsigned char command, unsigned char option)
{
    const char bytes[3] = {static_cast<char>(255), static_cast<char>(command), static_cast<char>(option)};
    return Send(bytes, sizeof(bytes));
}

// Callers write a plain line feed and the terminal gets CR LF. Text goes out in pieces, the last
// one when the next character is the terminating zero; an empty text sends nothing.
int CR3TelnetSession::SendText(const char* text)
{
    std::string piece;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\n' || *p == '\r') {
            piece += "\r\n";
        } else {
            piece += *p;
        }
        if (piece.size() >= pieceBytes || p[1] == '\0') {
            if (Send(piece.data(), static_cast<int>(piece.size())) != 0) {
                return -1;
            }
            piece.clear();
        }
    }
    return 0;
}

// Reads what has arrived and works through it byte by byte. The lock is held throughout, commands
// included, so a stop or a print from another thread waits until the command returns. The result
// is -1 once the client is gone.
int CR3TelnetSession::handle_input(int handle)
{
    Infra::CGuard guard(Console::instance().lock);
    // An event may still be under way for a socket that was dropped or replaced while this thread
    // waited for the lock.
    if (!m_stream || m_stream->GetHandle() != handle) {
        return -1;
    }
    int n = m_stream->Recv(m_input + m_fill, static_cast<int>(sizeof(m_input)) - m_fill);
    if (n < 0) {
        Uninit();
        return -1;
    }
    m_fill += n;
    for (int i = 0; i < m_fill; ++i) {
        std::string echo;
        const char* notice = nullptr;
        bool ended = m_editor.Put(static_cast<unsigned char>(m_input[i]), echo, &notice);
        if (notice != nullptr) {
            fputs(notice, stdout);
            fflush(stdout);
        }
        if (!echo.empty()) {
            Send(echo.data(), static_cast<int>(echo.size()));
        }
        if (!ended) {
            continue;
        }
        // Matched against the whole line before the box is asked, so a registered command named
        // "bye" would not be reached by it.
        if (strcmp(m_editor.Line(), "bye") == 0) {
            Uninit();
            return -1;
        }
        TFuncBox* box = Console::instance().box;
        // Only a negative result means an unknown name; an empty line gives 0 and just brings a
        // new prompt.
        if (box != nullptr && runCommand(*box, m_editor.Line()) < 0) {
            SendText(":: command not found\n");
        }
        if (!m_stream) {
            // A command stopped the console.
            return -1;
        }
        sendPrompt();
        m_editor.ClearLine();
    }
    m_fill = 0;
    return 0;
}

int CR3TelnetSession::handle_output(int handle)
{
    Infra::CGuard guard(Console::instance().lock);
    return m_sender != nullptr ? m_sender->handle_output(handle) : -1;
}

int CR3TelnetSession::handle_message(int, int msg, int)
{
    if (msg == msgSockException) {
        // A broken connection ends the client, not the session, which waits for the next one.
        Uninit();
    }
    return 0;
}

// The session deletes itself here, so it has to be created with new, and its owner only calls
// Close and forgets the pointer.
int CR3TelnetSession::handle_closed(CNetHandler*)
{
    delete this;
    return -1;
}

CR3Daemon::CR3Daemon() = default;

// Listens on the first port that can be opened, from the requested one upwards and not past 65535:
// from 65500 there are 36 candidates. The session is created here without a client and is reused
// for each connection.
int CR3Daemon::Create(int port, const char* name, const char* ip)
{
    m_session = new CR3TelnetSession;
    int last = port + portSearch < 65535 ? port + portSearch : 65535;
    int bound = -1;
    for (int p = port; p <= last && bound < 0; ++p) {
        CSockAddrIPv4 local(ip, static_cast<uint16_t>(p));
        if (m_acceptor.Open(&local) != 0) {
            continue;
        }
        CSockAddrStorage actual;
        // For port 0 the system picks a port, so the real number is read back from the socket; p
        // serves only when that fails.
        bound = m_acceptor.GetLocalAddr(&actual) == 0 ? actual.GetPort() : p;
    }
    if (bound < 0) {
        R3_ERROR("CR3Daemon::Create new open_port fail!\n");
        return -1;
    }
    m_port = static_cast<uint16_t>(bound);
    Infra::printInfo("[%s:%d] tid:%d, R3Server Start @port[%d]\n", __FILE__, __LINE__,
                     Infra::Detail::systemThreadId(), bound);
    // The name appears in the title and the prompt; a null or empty one becomes "R3", and at most
    // 64 characters are used.
    const char* prompt = name != nullptr && name[0] != '\0' ? name : "R3";
    Infra::boundedStrncpy(m_name, sizeof(m_name), prompt, std::min<size_t>(strlen(prompt), 64));
    if (RegisterSock(m_acceptor, maskRead, 0) != 0) {
        R3_ERROR("CR3Daemon::Create register fail!\n");
        return -1;
    }
    return 0;
}

int CR3Daemon::handle_input(int)
{
    // Under the console's lock, as Close: a stop on another thread closes
    // the acceptor and drops the session, after which nothing is taken.
    Infra::CGuard guard(Console::instance().lock);
    if (m_session == nullptr) {
        return 0;
    }
    std::unique_ptr<CSockStream> stream = m_acceptor.Accept();
    if (!stream) {
        return 0;
    }
    Infra::printDebug("R3Server come new connect.\n");
    // A new connection replaces the present client. If Init fails it has already cleaned up, so
    // its result is not needed and the daemon goes on listening.
    m_session->Uninit();
    m_session->Init(std::move(stream), this);
    return 0;
}

// The session goes before the daemon itself, because it holds a pointer to the daemon that Uninit
// clears. The base class is closed last; handle_closed then deletes the object, so callers must
// drop their pointer.
void CR3Daemon::Close()
{
    Infra::CGuard guard(Console::instance().lock);
    UnregisterSock(m_acceptor);
    m_acceptor.Close();
    if (m_session != nullptr) {
        m_session->Uninit();
        m_session->Close();
        m_session = nullptr;
    }
    CNetHandler::Close();
}

int CR3Daemon::handle_closed(CNetHandler*)
{
    delete this;
    return -1;
}

// Works without a running console: the first registration creates the box. Returns 0, or -1 when
// the box refuses the entry.
int R3RegisterCommand(R3Command function, const char* name, const char* help)
{
    Console& console = Console::instance();
    Infra::CGuard guard(console.lock);
    if (console.box == nullptr) {
        console.box = new TFuncBox;
    }
    return console.box->Register(function, name, help);
}

int R3RegisterTextCommand(const R3TextCommand& function, const char* name, const char* help)
{
    Console& console = Console::instance();
    Infra::CGuard guard(console.lock);
    if (console.box == nullptr) {
        console.box = new TFuncBox;
    }
    return console.box->Register(function, name, help);
}

int R3UnregisterCommand(const char* name)
{
    Console& console = Console::instance();
    Infra::CGuard guard(console.lock);
    return console.box != nullptr ? console.box->Unregister(name) : -1;
}

// While a daemon exists, another call returns 0 and ignores its arguments, so the port and name of
// the first start stay in force.
int R3Start(int port, const char* name, bool launchTelnet)
{
    Console& console = Console::instance();
    Infra::CGuard guard(console.lock);
    if (console.daemon != nullptr) {
        return 0;
    }
    console.daemon = new CR3Daemon;
    if (console.daemon->Create(port, name, console.listenAddress.c_str()) != 0) {
        // Left in place: a later start answers 0 without listening.
        return -1;
    }
    // The flag only prints a hint with the real port; no client is started.
    if (launchTelnet) {
        Infra::printInfo("R3 console on port %d: connect with a telnet client\n", console.daemon->Port());
    }
    // A restarted console keeps the help entry of its first start.
    for (int i = 0; i < console.box->Count(); ++i) {
        if (strcmp(console.box->At(i).name, "help") == 0) {
            return 0;
        }
    }
    // Registered at the start and not with the other built-in commands, so help lists itself below
    // what was registered before. The nested call takes the lock again.
    R3RegisterCommand(&helpCommand, "help", "显示本帮助信息");
    return 0;
}

int R3Stop()
{
    Console& console = Console::instance();
    Infra::CGuard guard(console.lock);
    if (console.daemon != nullptr) {
        console.daemon->Close();
        // Only forgotten, not deleted: the daemon deletes itself in handle_closed.
        console.daemon = nullptr;
    }
    // The command box stays: libraries register their commands once, when they are loaded, so a console started again would have none of them.
    return 0;
}

// Prints to the connected client only; without a console or a client the text is dropped.
void R3Printf(const char* format, ...)
{
    Console& console = Console::instance();
    Infra::CGuard guard(console.lock);
    if (console.daemon == nullptr || console.daemon->Session() == nullptr) {
        return;
    }
    char text[4096];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // Text that does not fit is dropped whole and not cut: 4095 characters are sent, 4096 are not.
    if (n <= 0 || n >= static_cast<int>(sizeof(text))) {
        return;
    }
    console.daemon->Session()->SendText(text);
}

// Read only when a daemon is created, so it must be set before R3Start; a console already
// listening keeps its address. Null restores the loopback address.
void R3SetListenAddress(const char* ip)
{
    Console& console = Console::instance();
    Infra::CGuard guard(console.lock);
    console.listenAddress = ip != nullptr ? ip : "127.0.0.1";
}

// Gives the port really bound, which can lie above the requested one, or 0 when there is no
// daemon.
int R3GetPort()
{
    Console& console = Console::instance();
    Infra::CGuard guard(console.lock);
    return console.daemon != nullptr ? console.daemon->Port() : 0;
}

} // namespace NetFramework
} // namespace Orvik

// A client session fed what its server says. The first byte picks the
// session: bit 0 UDP media instead of interleaved ones, bit 1 push mode,
// bit 2 a talk session, bit 3 credentials, bit 4 GET_PARAMETER keep-alive,
// bit 5 the relay's session (Content-Base followed, small receive buffers).
// The rest is cut at 0xFF bytes into steps; a step's first byte says what it
// is (by its value modulo 4):
//   0  a message as it came, delivered as if the RTSP channel received it;
//   1  an answer: "RTSP/1.0 " and the step's first line, then the CSeq of
//      one of the last four requests (the second byte picks), then the rest;
//   2  an owner's call, picked by the second byte: Play, Record, Teardown,
//      pause, forceIFrame, or pushFrame of the rest;
//   3  a GET_PARAMETER request of the server with the rest as its
//      text/parameters body.
// The session talks over one end of a socket pair whose other end is never
// read and is closed once the session has deleted itself. Closed sessions
// finish on the reactor while the next inputs run: an input only waits while
// too many are still finishing. The session's timers tick every 2 ms, so a
// keep-alive may come between the steps of a streaming session, as it
// would. The process runs in a network namespace of its own, so a redirect
// or a media socket reaches nothing outside.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>
#include <unistd.h>

#include "net/NetFramework/NetHandler.h"
#include "net/NetFramework/NetThread.h"
#include "streamapp/rtsp/client/RtspTcpSession.h"
#include "streamapp/rtsp/client/SessionAliveTimer.h"
#include "streamapp/rtsp/client/RtspUdpSession.h"
#include "streamsvr/fuzz/FuzzSupport.h"
#include "streamsvr/transport/TransportStrategy.h"

using namespace Orvik::StreamApp;
using Orvik::NetFramework::CNetHandler;
using Orvik::StreamSvr::CMediaFrame;
using StreamSvrFuzz::check;

namespace {

// The session's owner; what it is told is of no interest here.
class COwner : public CNetHandler {
public:
    int handle_message(int, int, int) override { return 0; }
};

// Sessions closed and not yet deleted.
std::atomic<int> s_finishing { 0 };
// Enough to keep the reactor busy while inputs run, few enough to bound the
// memory and sockets they hold.
const int finishingLimit = 64;

// Reaches the session's receiver; once deleted, closes the peer's end.
template <class Session>
class CFuzzSession : public Session {
public:
    template <class... Args>
    explicit CFuzzSession(Args... args)
        : Session(args...)
    {
    }

    // As the channel's command callback delivers it.
    void deliver(const std::string& text)
    {
        if (!this->m_redirecting) {
            this->recv_rtsp_msg(text.c_str(), static_cast<int>(text.size()));
        }
    }
    void talkBack() { this->m_backChannel = true; }
    // What the relay's client sets before its start.
    void relayOptions()
    {
        this->m_exchange.useContentBase = 1;
        this->m_udpRecvBufSize = 4096;
        this->m_tcpRecvBufSize = 4096;
    }
    // The CSeq of a request sent before the last ago ones.
    uint32_t sentCseq(int ago) { return this->m_nextCseq - 1 - static_cast<uint32_t>(ago); }
    void setPeer(int peer) { m_peer = peer; }

    int handle_closed(CNetHandler* handler) override
    {
        int peer = m_peer;
        int result = Session::handle_closed(handler);
        if (peer != -1) {
            close(peer);
        }
        --s_finishing;
        return result;
    }

private:
    ~CFuzzSession() override = default;

    int m_peer = -1;
};

// Waits for the condition alone; a minute only on a true hang.
void waitFinishing(int limit)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (s_finishing >= limit) {
        check(std::chrono::steady_clock::now() < until);
        std::this_thread::yield();
    }
}

const char url[] = "rtsp://127.0.0.1:554/fuzz";

template <class Session>
void step(Session& session, const std::string& text)
{
    if (text.empty()) {
        return;
    }
    const std::string rest = text.substr(1);
    switch (static_cast<uint8_t>(text[0]) % 4) {
    case 0:
        session.deliver(rest);
        break;
    case 1: {
        if (rest.empty()) {
            return;
        }
        size_t lineEnd = rest.find('\n', 1);
        std::string firstLine = rest.substr(1, lineEnd == std::string::npos ? std::string::npos : lineEnd);
        std::string headers = lineEnd == std::string::npos ? std::string("\r\n") : rest.substr(lineEnd + 1);
        session.deliver("RTSP/1.0 " + firstLine + (lineEnd == std::string::npos ? "\r\n" : "") + "CSeq: "
            + std::to_string(session.sentCseq(static_cast<uint8_t>(rest[0]) % 4)) + "\r\n" + headers);
        break;
    }
    case 2: {
        int pick = rest.empty() ? 0 : static_cast<uint8_t>(rest[0]);
        int index = pick / 8 % 4 - 1;
        switch (pick % 6) {
        case 0:
            session.Play();
            break;
        case 1:
            session.Record(index);
            break;
        case 2:
            session.Teardown(index);
            break;
        case 3:
            session.pause();
            break;
        case 4:
            session.forceIFrame();
            break;
        default: {
            static const int kinds[] = { 'I', 'P', 'A', 'J' };
            std::string bytes = rest.size() > 1 ? rest.substr(1) : std::string(1, '\0');
            CMediaFrame frame(bytes.size(), CMediaFrame::memoryPacket);
            if (!frame.valid()) {
                return;
            }
            frame.resize(bytes.size());
            memcpy(frame.getBuffer(), bytes.data(), bytes.size());
            frame.setType(kinds[pick / 6 % 4]);
            session.pushFrame(index < 0 ? 0 : index, frame);
            break;
        }
        }
        break;
    }
    default:
        session.deliver(std::string("GET_PARAMETER ") + url + " RTSP/1.0\r\nCSeq: 1\r\nContent-Type: "
            + "text/parameters\r\nContent-Length: " + std::to_string(rest.size()) + "\r\n\r\n" + rest);
        break;
    }
}

template <class Session>
void run(Session* session, uint8_t options, const uint8_t* data, size_t size)
{
    if ((options & 2) != 0) {
        session->setPushMode();
    }
    if ((options & 4) != 0) {
        session->talkBack();
    }
    if ((options & 8) != 0) {
        session->SetAuthrization("user", "secret");
    }
    if ((options & 16) != 0) {
        session->setKeepAliveMethod(rtspGetParameter);
    }
    if ((options & 32) != 0) {
        session->relayOptions();
    }
    int ends[2];
    check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
    session->setPeer(ends[1]);
    static COwner* owner = new COwner;
    if (session->Init(owner->GetID(), url, ends[0], 1, CRtspClientSessionImpl::TraceCallback()) == 0) {
        const uint8_t* start = data;
        const uint8_t* end = data + size;
        while (start < end) {
            const uint8_t* cut = static_cast<const uint8_t*>(memchr(start, 0xFF, static_cast<size_t>(end - start)));
            const uint8_t* stop = cut == nullptr ? end : cut;
            step(*session, std::string(reinterpret_cast<const char*>(start), static_cast<size_t>(stop - start)));
            start = stop + 1;
        }
    }
    session->close();
}

// "-detect_leaks=0" appended to the flags unless they set it: a session is
// freed on the reactor after its input, so every input looks like a leak to
// the per-input check, which libFuzzer would drop by itself after a thousand
// slow tries. The check at exit stays.
void addNoLeakCheck(int* argc, char*** argv)
{
    static char flag[] = "-detect_leaks=0";
    for (int i = 1; i < *argc; ++i) {
        if (strncmp((*argv)[i], flag, sizeof("-detect_leaks=") - 1) == 0) {
            return;
        }
    }
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    args.push_back(flag);
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    addNoLeakCheck(argc, argv);
    StreamSvrFuzz::quietLogs();
    // Before the reactor's threads: they share the namespace made here.
    check(unshare(CLONE_NEWNET) == 0 || (unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0));
    check(Orvik::NetFramework::InitNetFramework(4, 0) == 0);
    // A push session sends through the sending strategy's handler threads,
    // which the server's start makes in the library.
    check(Orvik::StreamSvr::CTransportStrategy::globalInit(2, 0, 0, 5) == 0);
    // The session's timers hear of their close on the next tick.
    CSessionAliveTimer::setSharedPeriod(2000);
    // Sessions still finishing at exit are not taken for leaks.
    atexit([] { waitFinishing(1); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    waitFinishing(finishingLimit);
    ++s_finishing;
    if ((data[0] & 1) == 0) {
        run(new CFuzzSession<CRtspTcpSession>(), data[0], data + 1, size - 1);
    } else {
        run(new CFuzzSession<CRtspUdpSession>(static_cast<int>(CRtspClientSessionImpl::transUdp)), data[0], data + 1,
            size - 1);
    }
    return 0;
}

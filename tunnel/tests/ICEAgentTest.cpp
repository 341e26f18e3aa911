// The ICE agent and its check sessions on loopback: two agents against each
// other, and an agent against a peer driven by hand through CSCLink. Runs in
// a network namespace of its own.
#include "tunnel/iceagent/ICEAgent.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "base/Component/ComPtr.h"
#include "base/Infra3/Error.h"
#include "base/Infra3/Time.h"
#include "base/tests/TestSupport.h"
#include "net/tests/NetNamespace.h"
#include "tunnel/tests/LogLines.h"
#include "tunnel/tests/UdpSupport.h"

using namespace Orvik::NATTraver;
using Orvik::Test::eventually;
using TunnelTest::CLogLines;
using TunnelTest::CUdpSocket;
using Bytes = std::vector<uint8_t>;

namespace {

// Eight-byte identifiers. The foreign one differs from idB only in its first four bytes, so a
// comparison of the last four alone would take it for the peer.
const uint8_t idA[8] = { 'A', 'A', 'A', 'A', 1, 2, 3, 4 };
const uint8_t idB[8] = { 'B', 'B', 'B', 'B', 5, 6, 7, 8 };
const uint8_t idForeign[8] = { 'X', 'X', 'X', 'X', 5, 6, 7, 8 };

// Collects what an agent reports. The mutex is there because the callback can run while the test
// polls count(). The tests read the other members without it, but only after count() has returned
// 1: taking the lock there makes the callback's writes visible.
struct Report {
    std::mutex mutex;
    int calls = 0;
    bool success = false;
    std::string local;
    std::string peer;

    void onResult(bool ok, IceConnInfo* info, void*)
    {
        std::lock_guard<std::mutex> guard(mutex);
        ++calls;
        success = ok;
        // The info is read only on success, and its addresses are copied into strings, so nothing
        // points into it after the callback.
        if (ok) {
            local = std::string(info->local.ip) + ":" + std::to_string(info->local.port);
            peer = std::string(info->peer.ip) + ":" + std::to_string(info->peer.port);
        }
    }
    int count()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return calls;
    }
    // The handler keeps a pointer to this report, so the report must outlive the agent. The tests
    // declare it before the agent, which is then destroyed first.
    ConnectionInfoHandler handler() { return ConnectionInfoHandler(&Report::onResult, this); }
};

IceAgentConfig configFor(int fd, const uint8_t* localId, const uint8_t* peerId, uint32_t timeout)
{
    IceAgentConfig config;
    // Clearing the whole structure also sets the candidate count to 0, which addCandidate relies
    // on to pick the next entry.
    std::memset(&config, 0, sizeof(config));
    config.socket = static_cast<uint32_t>(fd);
    std::memcpy(config.localId, localId, 8);
    std::memcpy(config.peerId, peerId, 8);
    config.timeout = timeout;
    return config;
}

// Appends one entry. Equal first and last ports name a single port; a wider range makes the agent
// try the ports in it, with a session for each.
void addCandidate(IceAgentConfig& config, const char* ip, int firstPort, int lastPort)
{
    IceCandidateEntry& entry = config.entries[config.count++];
    std::strcpy(entry.ip, ip);
    entry.port = firstPort;
    entry.firstPort = firstPort;
    entry.lastPort = lastPort;
}

std::string text(const char* ip, int port) { return std::string(ip) + ":" + std::to_string(port); }

// A datagram as the hand-driven peer reads it.
struct Received {
    CStunMSG message;
    Bytes wire;
    sockaddr_in from;
    // Returns false when no datagram comes within the limit or when it does not parse. The flag
    // must match the agent's mode: scrambled bytes are turned back in place before parsing, so
    // wire then holds the plain message.
    bool read(CUdpSocket& socket, bool scrambled, int limitMs = 60000)
    {
        wire = socket.receive(&from, limitMs);
        if (wire.empty()) {
            return false;
        }
        if (scrambled) {
            scrambleBytes(wire.data(), wire.size());
        }
        return message.parse(wire.data(), wire.size()) == 0;
    }
};

class ICEAgent : public NetTest::PrivateNetwork { };

} // namespace

TEST_F(ICEAgent, CallingRules)
{
    CLogLines log;
    // One byte below the accepted minimum of 8.
    uint8_t short7[7];
    EXPECT_FALSE(IICEAgent::generateID(short7, sizeof(short7)));
    EXPECT_TRUE(log.contains("<ICE>CICEAgent::generateID len mast >= 8!\n")) << log.text();
    uint8_t id[64];
    ASSERT_TRUE(IICEAgent::generateID(id, sizeof(id)));
    // An identifier must not contain the byte 0xFF. Asking for 64 bytes instead of 8 gives a stray
    // one more chances to show.
    EXPECT_EQ(std::count(id, id + sizeof(id), 0xFF), 0);

    CUdpSocket socket;
    Report report;
    CICEAgent agent;
    // Refused for want of a handler. This does not use the agent up: the start further down, with
    // configuration and handler set, succeeds on the same object.
    EXPECT_FALSE(agent.startConnectCheck());
    EXPECT_TRUE(log.contains("<ICE> ConnectionInfoHandler not set!\n")) << log.text();
    ASSERT_TRUE(agent.setConfig(configFor(socket.fd(), idA, idB, 500)));
    ASSERT_TRUE(agent.setConfig(configFor(socket.fd(), idA, idB, 500))) << "again while idle";
    ASSERT_TRUE(agent.setConnInfoHandler(report.handler(), nullptr));
    ASSERT_TRUE(agent.startConnectCheck());
    // Once checking runs, a second start, a new configuration and a new handler are each refused.
    EXPECT_FALSE(agent.startConnectCheck());
    EXPECT_TRUE(log.contains("<ICE> ice is running!\n")) << log.text();
    EXPECT_FALSE(agent.setConfig(configFor(socket.fd(), idA, idB, 500)));
    EXPECT_TRUE(log.contains("CICEAgent::setConfig have already setConfig!\n")) << log.text();
    EXPECT_FALSE(agent.setConnInfoHandler(report.handler(), nullptr));
    EXPECT_TRUE(log.contains("CICEAgent::setConnInfoHandler have already set ConnectionInfoHandler!\n"));

    // No candidates: the first step finds no session, the next reports failure.
    ASSERT_TRUE(eventually([&] { return report.count() == 1; }, 60000));
    EXPECT_FALSE(report.success);
    // The state is waited for separately, as the report alone does not show that the agent has
    // finished. Only then does the refused start below prove that it cannot be started again,
    // rather than that it is still running.
    ASSERT_TRUE(eventually([&] { return agent.getState() == CICEAgent::stateFinished; }, 60000));
    EXPECT_FALSE(agent.startConnectCheck()) << "an agent is used once";
}

TEST_F(ICEAgent, IsMadeThroughTheComponentRegistry)
{
    // Registration comes first, so that the creation by interface below can find the class.
    registerICEAgentComponent();
    auto agent = Orvik::Component::createComponentObject<IICEAgent>(
        Orvik::Component::localClassId, Orvik::Component::emptyServerInfo);
    ASSERT_NE(agent.get(), nullptr);
    Orvik::Infra::CModuleVersion version = agent->getVersion();
    EXPECT_STREQ(version.m_name, "ICEAgent");
    // The three parts are folded into one number: 1.1.1 gives 100 + 10 + 1 = 111.
    EXPECT_EQ(version.m_major * 100 + version.m_minor * 10 + version.m_third, 111);
    // The reserved slots have no function.
    for (auto slot : { &IICEAgent::reserved9, &IICEAgent::reserved39 }) {
        // Cleared before each call, so the code read afterwards was set by this slot and not left
        // from the one before.
        Orvik::Infra::setLastError(0);
        EXPECT_FALSE((agent.get()->*slot)());
        EXPECT_EQ(0x10030010, Orvik::Infra::getLastError());
    }
}

// Two agents started together report each other's addresses; with guessing
// the peer's port is one of the 16 ports above the candidate's.
TEST_F(ICEAgent, TwoAgentsFindEachOther)
{
    struct Case {
        const char* name;
        bool scramble;
        // How far the candidate's port lies below the real one. With 9 and a real port of 40000,
        // agent A gets the range 39991 to 40007; with 16 the real port is the last of the range. 0
        // gives the exact port and no range.
        int below;
    } cases[] = {
        { "plain, exact port", false, 0 },
        { "scrambled, exact port", true, 0 },
        { "plain, guessed port", false, 9 },
        { "scrambled, guessed port", true, 16 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CUdpSocket a;
        CUdpSocket b;
        IceAgentConfig configA = configFor(a.fd(), idA, idB, 10000);
        addCandidate(configA, "127.0.0.1", b.port() - c.below, b.port() - c.below + (c.below > 0 ? 16 : 0));
        IceAgentConfig configB = configFor(b.fd(), idB, idA, 10000);
        // B is told A's exact port in each case, so only A ever has to guess.
        addCandidate(configB, "127.0.0.1", a.port(), a.port());
        Report reportA;
        Report reportB;
        CICEAgent agentA;
        CICEAgent agentB;
        for (auto pair : { std::make_pair(&agentA, &reportA), std::make_pair(&agentB, &reportB) }) {
            ASSERT_TRUE(pair.first->setConfig(pair.first == &agentA ? configA : configB));
            ASSERT_TRUE(pair.first->setConnInfoHandler(pair.second->handler(), nullptr));
            // The mode is set on both agents, and before either starts; a pair set differently
            // could not read each other's messages.
            if (c.scramble) {
                ASSERT_TRUE(pair.first->setScrambleMode());
            }
        }
        ASSERT_TRUE(agentA.startConnectCheck());
        ASSERT_TRUE(agentB.startConnectCheck());
        // Both reports are awaited before any is read, since the two agents need not finish at the
        // same moment.
        ASSERT_TRUE(eventually([&] { return reportA.count() == 1 && reportB.count() == 1; }, 60000));
        EXPECT_TRUE(reportA.success);
        EXPECT_TRUE(reportB.success);
        EXPECT_EQ(reportA.peer, text("127.0.0.1", b.port()));
        EXPECT_EQ(reportA.local, text("127.0.0.1", a.port()));
        EXPECT_EQ(reportB.peer, text("127.0.0.1", a.port()));
        EXPECT_EQ(reportB.local, text("127.0.0.1", b.port()));
    }
}

// The peer is a socket driven by hand. A check message with a foreign
// identifier is not answered; with the right one from an address that is no
// candidate it opens a session that answers and completes.
TEST_F(ICEAgent, AnswersOnlyItsPeersIdentifier)
{
    for (bool scramble : { false, true }) {
        SCOPED_TRACE(scramble ? "scrambled" : "plain");
        CUdpSocket own;
        CUdpSocket peer;
        IceAgentConfig config = configFor(own.fd(), idA, idB, 10000);
        // The only candidate is an address where nobody listens.
        addCandidate(config, "127.0.0.2", 9, 9);
        Report report;
        CICEAgent agent;
        ASSERT_TRUE(agent.setConfig(config));
        ASSERT_TRUE(agent.setConnInfoHandler(report.handler(), nullptr));
        if (scramble) {
            ASSERT_TRUE(agent.setScrambleMode());
        }
        ASSERT_TRUE(agent.startConnectCheck());
        Address agentAddress("127.0.0.1", static_cast<unsigned short>(own.port()));

        // Sends from the same socket as the accepted link further down, so the two differ in
        // identifier and not in source address.
        CSCLink foreign;
        foreign.setSocket(peer.fd());
        foreign.setLocalId(idForeign);
        uint8_t synId[stunIdSize];
        // Sent three times, so the silence that follows does not rest on a single datagram.
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(foreign.sendContrRequest(agentAddress, synId, scramble), 0);
        }
        // Unanswered: nothing arrives in the agent's first 500 ms (it has no session for us yet).
        Received answer;
        EXPECT_FALSE(answer.read(peer, scramble, 500)) << "a foreign identifier was answered";

        CSCLink link;
        link.setSocket(peer.fd());
        link.setLocalId(idB);
        // Stores the id of this Syn in synId, replacing those of the foreign ones; the SynAck is
        // compared with it below.
        ASSERT_EQ(link.sendContrRequest(agentAddress, synId, scramble), 0);
        // The new session answers with SynAcks (and may send Syns of its own).
        bool synAck = false;
        // The agent's own Syns can arrive in between, so up to 20 datagrams are looked through. A
        // SynAck is a binding response with a source address attribute; an Ack is the same type
        // without one.
        for (int i = 0; i < 20 && !synAck; ++i) {
            ASSERT_TRUE(answer.read(peer, scramble));
            synAck = answer.message.getType() == stunBindingResponse
                && answer.message.getAttribute(stunSourceAddress) != nullptr;
        }
        ASSERT_TRUE(synAck);
        uint8_t id[stunIdSize];
        answer.message.getMessageId(id);
        EXPECT_EQ(0, std::memcmp(id, synId, stunIdSize)) << "the SynAck carries the Syn's id";
        size_t length = 0;
        const uint8_t* controlled = answer.message.getAttribute(stunIceControlled, &length);
        ASSERT_NE(controlled, nullptr);
        // The agent's identifier starts four bytes into the attribute's value.
        EXPECT_EQ(0, std::memcmp(controlled + 4, idA, 8));
        Address seen;
        // The address read from the SynAck is the peer's own as the agent saw it, hence the
        // comparison with the peer's port.
        ASSERT_EQ(link.getLocalAddr(answer.message, seen), 0);
        EXPECT_EQ(seen.getPort(), peer.port());

        // The Ack has to carry the SynAck's id, so it is set before sending. This Ack ends the
        // exchange, and the agent then reports success.
        link.setTransactionId(id);
        ASSERT_EQ(link.sendContrResponse(agentAddress, scramble), 0);
        ASSERT_TRUE(eventually([&] { return report.count() == 1; }, 60000));
        EXPECT_TRUE(report.success);
        EXPECT_EQ(report.peer, text("127.0.0.1", peer.port()));
        EXPECT_EQ(report.local, text("127.0.0.1", own.port()));
    }
}

// A SynAck from another port of a candidate IP leaves the lowest-numbered
// session of that IP, which adopts the sender's address and sends five Acks.
TEST_F(ICEAgent, SynAckFromAnotherPortOfACandidate)
{
    CUdpSocket own;
    CUdpSocket peer;
    IceAgentConfig config = configFor(own.fd(), idA, idB, 10000);
    // The range begins just above the peer's real port. The agent thus has sessions for the right
    // IP but none for the port the SynAck comes from.
    addCandidate(config, "127.0.0.1", peer.port() + 1, peer.port() + 3);
    Report report;
    CICEAgent agent;
    ASSERT_TRUE(agent.setConfig(config));
    ASSERT_TRUE(agent.setConnInfoHandler(report.handler(), nullptr));
    ASSERT_TRUE(agent.startConnectCheck());
    CSCLink link;
    link.setSocket(peer.fd());
    link.setLocalId(idB);
    // An id of the test's own making, not taken from any Syn of the agent. The Acks must bring it
    // back unchanged.
    const uint8_t someId[stunIdSize] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 };
    link.setTransactionId(someId);
    ASSERT_EQ(link.sendContrAddrResponse(Address("127.0.0.1", static_cast<unsigned short>(own.port())), false), 0);
    int acks = 0;
    Received got;
    // Ends at the fifth Ack, or when a read times out or meets a datagram that does not parse; the
    // count checked below then falls short.
    while (acks < 5 && got.read(peer, false)) {
        // Without the source address attribute a binding response is an Ack. Other messages on the
        // socket, such as Syns, are passed over and not counted.
        if (got.message.getType() == stunBindingResponse && got.message.getAttribute(stunSourceAddress) == nullptr) {
            uint8_t id[stunIdSize];
            got.message.getMessageId(id);
            EXPECT_EQ(0, std::memcmp(id, someId, stunIdSize));
            ++acks;
        }
    }
    EXPECT_EQ(acks, 5);
    ASSERT_TRUE(eventually([&] { return report.count() == 1; }, 60000));
    EXPECT_TRUE(report.success);
    EXPECT_EQ(report.peer, text("127.0.0.1", peer.port()));
    EXPECT_EQ(report.local, text("127.0.0.1", own.port()));
}

// Sessions stepped by hand with chosen times.
class ICESession : public NetTest::PrivateNetwork {
protected:
    void SetUp() override
    {
        NetTest::PrivateNetwork::SetUp();
        // Held by shared pointer, as the sessions under test take it. It speaks as A on its own
        // socket, while the plain member link speaks as B on the other.
        m_link = Orvik::Memory::TSharedPtr<CSCLink>(new CSCLink());
        m_link->setSocket(m_own.fd());
        m_link->setLocalId(idA);
        m_peerLink.setSocket(m_peer.fd());
        m_peerLink.setLocalId(idB);
    }
    // A message the peer sends, as the session would get it.
    Bytes peerMessage(bool ack)
    {
        // The message really travels over loopback to the session's socket and is read back from
        // there, so the test parses the bytes a session would get.
        Address to("127.0.0.1", static_cast<unsigned short>(m_own.port()));
        const uint8_t id[stunIdSize] = { 7 };
        m_peerLink.setTransactionId(id);
        // With ack set the peer sends the response without an address, an Ack; otherwise the one
        // with an address, a SynAck.
        EXPECT_EQ(ack ? m_peerLink.sendContrResponse(to, false) : m_peerLink.sendContrAddrResponse(to, false), 0);
        return m_own.receive();
    }

    // The sockets are declared before the links that use their descriptors, so they are destroyed
    // after them.
    CUdpSocket m_own;
    CUdpSocket m_peer;
    CSCLink m_peerLink;
    Orvik::Memory::TSharedPtr<CSCLink> m_link;
};

TEST_F(ICESession, SynsGoOutOnTheirScheduleUntilTheTimeOut)
{
    const uint64_t start = 1000000;
    // The session's number delays its first Syn by 40 each: number 3 waits 120, and the Syn leaves
    // only once that is exceeded, at 121.
    const int number = 3;
    CICESession session("127.0.0.1", static_cast<unsigned short>(m_peer.port()), number, start, 4000, m_link, false);
    // Each wait must be exceeded, not just reached. After the Syn at 121 the next wait is 100, so
    // 221 is silent and 222 sends; then it is 200, so 422 is silent and 423 sends. Calling
    // heartbeat in this order matters, as each wait counts from the Syn before.
    struct Step {
        uint64_t at;
        bool sends;
    } steps[] = {
        { start + 40 * number, false },
        { start + 40 * number + 1, true },
        { start + 40 * number + 101, false },
        { start + 40 * number + 102, true },
        { start + 40 * number + 302, false },
        { start + 40 * number + 303, true },
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at - start);
        ASSERT_TRUE(session.heartbeat(step.at));
        // A silent step only looks for a datagram already there, without waiting; a sending step
        // allows a long limit for a slow machine.
        Bytes got = m_peer.receive(nullptr, step.sends ? 60000 : 0);
        EXPECT_EQ(!got.empty(), step.sends);
        EXPECT_EQ(session.getState(), step.at == steps[0].at ? CICESession::stateNew : CICESession::stateSynSent);
    }
    // One past the limit of 4000. The step that notices the time-out still answers true; only the
    // next one closes the session and answers false, which tells the caller that it is over.
    ASSERT_TRUE(session.heartbeat(start + 4001));
    EXPECT_EQ(session.getState(), CICESession::stateTimedOut);
    EXPECT_FALSE(session.heartbeat(start + 4011));
    EXPECT_EQ(session.getState(), CICESession::stateClosed);
}

// A session that completes in the step in which its time-out passes is connected.
TEST_F(ICESession, SuccessInTheTimeOutStepWins)
{
    const uint64_t start = 1000000;
    for (bool ack : { false, true }) {
        SCOPED_TRACE(ack ? "Ack received" : "SynAck received");
        // Number 0 means no initial delay, so the heartbeat at start + 1 already sends the Syn,
        // and the session is waiting for an answer when the message comes.
        CICESession session("127.0.0.1", static_cast<unsigned short>(m_peer.port()), 0, start, 2000, m_link, false);
        ASSERT_TRUE(session.heartbeat(start + 1));
        ASSERT_EQ(session.getState(), CICESession::stateSynSent);
        Bytes wire = peerMessage(ack);
        CStunMSG message;
        ASSERT_EQ(message.parse(wire.data(), wire.size()), 0);
        // The message changes the state at once, but connected is reached only in the next
        // heartbeat. That one comes at 2001, past the limit of 2000, so the session must look at
        // the received answer before the clock.
        session.onMessage(message, Address("127.0.0.1", static_cast<unsigned short>(m_peer.port())));
        EXPECT_EQ(session.getState(), ack ? CICESession::stateAckReceived : CICESession::stateSynAckReceived);
        ASSERT_TRUE(session.heartbeat(start + 2001));
        EXPECT_EQ(session.getState(), CICESession::stateConnected);
    }
}

// Destroyed while its sessions are checking against a peer that never answers.
TEST_F(ICEAgent, DestroyedMidCheck)
{
    CUdpSocket own;
    CUdpSocket silent;
    for (int round = 0; round < 5; ++round) {
        IceAgentConfig config = configFor(own.fd(), idA, idB, 10000);
        addCandidate(config, "127.0.0.1", silent.port(), silent.port() + 16);
        Report report;
        auto* agent = new CICEAgent();
        ASSERT_TRUE(agent->setConfig(config));
        ASSERT_TRUE(agent->setConnInfoHandler(report.handler(), nullptr));
        ASSERT_TRUE(agent->startConnectCheck());
        ASSERT_FALSE(silent.receive(nullptr, 60000).empty());
        // The handler points at this round's report, so no callback may come once the agent is
        // gone. A check cut short reports neither success nor failure, as the count of 0 shows.
        delete agent;
        EXPECT_EQ(report.count(), 0);
    }
}

// Guessing on this host's own address leaves the agent's own port out; the
// other 16 ports each get a session and a Syn.
TEST_F(ICEAgent, GuessingSkipsItsOwnPortOnItsOwnAddress)
{
    // Puts an address on an interface of this host, so that the candidate below is the agent's own
    // IP. If any of the commands fails, the test is skipped.
    if (system("ip link add icev0 type veth peer name icev1 >/dev/null 2>&1 && ip addr add 10.9.9.9/24 dev icev0 && "
               "ip link set icev0 up && ip link set icev1 up")
        != 0) {
        GTEST_SKIP() << "needs a veth pair";
    }
    CLogLines log;
    // Bound inside the guessed range, so that one of the 17 ports from 40000 to 40016 is the
    // agent's own.
    CUdpSocket own("10.9.9.9", 40005);
    ASSERT_GE(own.fd(), 0);
    std::vector<std::unique_ptr<CUdpSocket>> peers;
    for (int port = 40000; port <= 40016; ++port) {
        // The agent's socket already holds 40005, so the other 16 ports get a listening socket
        // each.
        if (port != 40005) {
            peers.emplace_back(new CUdpSocket("10.9.9.9", port));
            ASSERT_GE(peers.back()->fd(), 0);
        }
    }
    IceAgentConfig config = configFor(own.fd(), idA, idB, 10000);
    addCandidate(config, "10.9.9.9", 40000, 40016);
    Report report;
    CICEAgent agent;
    ASSERT_TRUE(agent.setConfig(config));
    ASSERT_TRUE(agent.setConnInfoHandler(report.handler(), nullptr));
    ASSERT_TRUE(agent.startConnectCheck());
    // One port after another must have got a message, and the first on each must be a Syn. The
    // wait can go in sequence because datagrams for the later sockets queue up meanwhile.
    for (auto& peer : peers) {
        Received got;
        ASSERT_TRUE(got.read(*peer, false)) << "no Syn on port " << peer->port();
        EXPECT_EQ(got.message.getType(), stunBindingRequest);
    }
    // The log line shows that the agent's own port was met in the range and left out on purpose,
    // which the 16 Syns alone would not prove.
    EXPECT_TRUE(log.contains("CICEAgent::detectLocal: detect same IP and same Port!\n")) << log.text();
    EXPECT_EQ(system("ip link del icev0"), 0);
}

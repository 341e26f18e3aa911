// The link-through base: its state word, its own candidates in client mode,
// the check ranges it gives the ICE agent, and two client-mode ends on
// loopback finding each other. In a network namespace of its own.
#include "tunnel/LinkThrough/P2PLinkThrough.h"

#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "net/tests/NetNamespace.h"
#include "tunnel/PTCP/PtcpChannel.h"

using namespace Orvik::Tou;
using Orvik::NATTraver::Address;
using Orvik::NATTraver::IceAgentConfig;
using Orvik::NATTraver::StunClientConfig;
using Orvik::Test::eventually;

namespace {

// Fixture for driving link objects directly. The links get a null P2P client and an empty report
// callback, so the tests judge them by their state, candidates and connection, not by reports.
// Inheriting from the private network keeps the sockets they open inside the test's own namespace.
class P2PLinkThrough : public NetTest::PrivateNetwork {
protected:
    static std::unique_ptr<CP2PLinkThrough> make(int mode, uint8_t portGuess = 0)
    {
        return std::unique_ptr<CP2PLinkThrough>(new CP2PLinkThrough(
            Orvik::Memory::TSharedPtr<CProxyP2PClient>(), mode, "D1", LinkReportProc(), 2, 7, portGuess, 5544));
    }

    // Appends one candidate. The count is both the index written and the running total, so the
    // caller must start from a zeroed configuration. The port range and timeout are left as they
    // were, which lets a test see what the link itself fills in.
    static void addEntry(IceAgentConfig& config, const char* ip, int port)
    {
        std::snprintf(config.entries[config.count].ip, sizeof(config.entries[0].ip), "%s", ip);
        config.entries[config.count].port = port;
        ++config.count;
    }
};

TEST_F(P2PLinkThrough, StateWordKeepsItsFlagsAcrossStates)
{
    auto link = make(CP2PLinkThrough::modeClient);
    EXPECT_EQ(0, link->getState());
    EXPECT_FALSE(link->hasStunConfig());
    EXPECT_FALSE(link->hasPeerCandidate());
    link->setState(CP2PLinkThrough::stateWaitIce);
    // An empty list is enough here: the flag records that candidates were set, not that there are
    // some, and setting them leaves the state at Wait Ice.
    IceAgentConfig peer = {};
    EXPECT_TRUE(link->setPeerCandidate(peer));
    EXPECT_EQ(CP2PLinkThrough::stateWaitIce, link->getState());
    EXPECT_TRUE(link->hasPeerCandidate());
    // The STUN configuration clears the low byte only.
    link->setStunConfig(StunClientConfig());
    EXPECT_EQ(CP2PLinkThrough::stateInit, link->getState());
    EXPECT_TRUE(link->hasStunConfig());
    EXPECT_TRUE(link->hasPeerCandidate());
    // The reverse direction: writing a new state must replace the state part alone and leave the
    // flags standing.
    link->setState(CP2PLinkThrough::stateIceFail);
    EXPECT_EQ(CP2PLinkThrough::stateIceFail, link->getState());
    EXPECT_TRUE(link->hasStunConfig());
}

TEST_F(P2PLinkThrough, CandidatesOnlyOnceStunHasSucceeded)
{
    // The answer does not simply switch on at 3 and stay on: 4 refuses again and 5 to 8 give. A
    // plain "state >= 3" test in the link would fail the fifth case.
    struct Case {
        int state;
        bool given;
    } cases[] = { { 0, false }, { 1, false }, { 2, false }, { 3, true }, { 4, false },
                  { 5, true },  { 6, true },  { 7, true },  { 8, true } };
    // One link walks through all the states without a STUN configuration or a STUN start, so the
    // result can depend only on the state just set.
    auto link = make(CP2PLinkThrough::modeClient);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        link->setState(static_cast<uint32_t>(c.state));
        IceAgentConfig config;
        EXPECT_EQ(c.given, link->getCandidateAddr(config));
    }
}

// Client mode sends no STUN request: the bound address is the one candidate
// and the state is Stun Sucess at once.
TEST_F(P2PLinkThrough, ClientModeTakesTheBoundAddressAlone)
{
    auto link = make(CP2PLinkThrough::modeClient);
    EXPECT_FALSE(link->startStun(false)) << "no STUN configuration yet";
    EXPECT_EQ(CP2PLinkThrough::stateInit, link->getState());
    link->setStunConfig(StunClientConfig());
    ASSERT_TRUE(link->startStun(false));
    EXPECT_EQ(CP2PLinkThrough::stateStunSuccess, link->getState());
    IceAgentConfig own;
    ASSERT_TRUE(link->getCandidateAddr(own));
    ASSERT_EQ(1, own.count);
    // The socket is bound to the wildcard address, so only the port is of use to a peer. A test
    // that connects two ends has to put in a reachable address itself.
    EXPECT_STREQ("0.0.0.0", own.entries[0].ip);
    EXPECT_GT(own.entries[0].port, 0);
}

// Before any check the link knows only whom it leads to; an id longer than
// the record's field is cut to fit, terminated.
TEST_F(P2PLinkThrough, RemoteInfoBeforeAnyCheck)
{
    // The lengths sit around the field's limit: 63 characters survive whole, while 70 come back as
    // 63, leaving the last byte for the terminator.
    const struct {
        std::string peerId;
        std::string written;
    } cases[] = {
        { "D1", "D1" },
        { "", "" },
        { std::string(63, 'x'), std::string(63, 'x') },
        { std::string(70, 'y'), std::string(63, 'y') },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peerId);
        CP2PLinkThrough link(Orvik::Memory::TSharedPtr<CProxyP2PClient>(), CP2PLinkThrough::modeClient, c.peerId,
                             LinkReportProc(), 0, 0, 0, 5544);
        PtcpRemoteInfo remote;
        // Filled with a non-zero byte so that a field the link fails to write, or a missing
        // terminator, shows up; zeroed memory would pass for an empty, terminated string.
        std::memset(&remote, 0x7f, sizeof(remote));
        link.getRemoteInfo(&remote);
        // The bounded length keeps the test from reading past the field if the terminator is
        // missing.
        EXPECT_EQ(c.written, std::string(remote.peerId, strnlen(remote.peerId, sizeof(remote.peerId))));
        EXPECT_LT(strnlen(remote.peerId, sizeof(remote.peerId)), sizeof(remote.peerId)) << "not terminated";
        EXPECT_STREQ("", remote.peerIp);
        EXPECT_EQ(0, remote.peerPort);
    }
}

// Only the last peer entry (from "PubAddr") gets the 17 guessed ports, and
// only with port guessing on; ICE before any peer candidates changes nothing.
TEST_F(P2PLinkThrough, CheckRangesOfThePeerEntries)
{
    // The range includes both ends: 17 ports from 40000 run to 40016. Without guessing, first and
    // last port are the same.
    struct Case {
        uint8_t portGuess;
        int lastOfThird;
    } cases[] = { { 1, 40016 }, { 0, 40000 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.portGuess));
        auto link = make(CP2PLinkThrough::modeDevice, c.portGuess);
        // Set by hand in place of a STUN exchange, so that the refused ICE start below has a state
        // other than the initial one to preserve.
        link->setState(CP2PLinkThrough::stateWaitIce);
        EXPECT_FALSE(link->startIce(false));
        EXPECT_EQ(CP2PLinkThrough::stateWaitIce, link->getState());
        IceAgentConfig peer = {};
        addEntry(peer, "127.0.0.1", 30000);
        addEntry(peer, "127.0.0.1", 30500);
        addEntry(peer, "127.0.0.1", 40000);
        link->setPeerCandidate(peer);
        ASSERT_TRUE(link->startIce(false));
        EXPECT_EQ(CP2PLinkThrough::stateIceStart, link->getState());
        // Read back from the link, not from the local list, because the ranges and the timeout
        // were still zero in what the test handed over.
        const IceAgentConfig& given = link->peerCandidates();
        EXPECT_EQ(30000, given.entries[0].firstPort);
        EXPECT_EQ(30000, given.entries[0].lastPort);
        EXPECT_EQ(30500, given.entries[1].firstPort);
        EXPECT_EQ(30500, given.entries[1].lastPort);
        EXPECT_EQ(40000, given.entries[2].firstPort);
        EXPECT_EQ(c.lastOfThird, given.entries[2].lastPort);
        EXPECT_EQ(4000u, given.timeout);
    }
}

// Two client-mode ends on loopback, each given the other's candidate: the
// checks succeed both ways and leave both link sockets' buffers at 1 MiB.
TEST_F(P2PLinkThrough, TwoEndsFindEachOther)
{
    auto a = make(CP2PLinkThrough::modeClient);
    auto b = make(CP2PLinkThrough::modeClient);
    IceAgentConfig own[2];
    CP2PLinkThrough* ends[2] = { a.get(), b.get() };
    // Both ends must have their socket and candidate before either gets a peer, since each needs
    // the other's port and identifier; hence two loops.
    for (int i = 0; i < 2; ++i) {
        ends[i]->setStunConfig(StunClientConfig());
        ASSERT_TRUE(ends[i]->startStun(false));
        ASSERT_TRUE(ends[i]->getCandidateAddr(own[i]));
    }
    for (int i = 0; i < 2; ++i) {
        const IceAgentConfig& other = own[1 - i];
        IceAgentConfig peer = {};
        addEntry(peer, "127.0.0.1", other.entries[0].port);
        std::memcpy(peer.peerId, other.localId, sizeof(peer.peerId));
        ends[i]->setPeerCandidate(peer);
    }
    ASSERT_TRUE(a->startIce(false));
    ASSERT_TRUE(b->startIce(false));
    // The condition only reads the states and no heartbeat is called, so the checks must advance
    // by themselves once started. Both ends are tested together because one may succeed before the
    // other.
    ASSERT_TRUE(eventually(
        [&] {
            return a->getState() == CP2PLinkThrough::stateIceSuccess &&
                   b->getState() == CP2PLinkThrough::stateIceSuccess;
        },
        60000))
        << a->getState() << " " << b->getState();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(own[1 - i].entries[0].port, ends[i]->connection().peer.port);
        PtcpRemoteInfo remote;
        // The same non-zero fill as before any check, but now the address and port must be those
        // of the other end.
        std::memset(&remote, 0x7f, sizeof(remote));
        ends[i]->getRemoteInfo(&remote);
        EXPECT_STREQ("D1", remote.peerId);
        EXPECT_STREQ("127.0.0.1", remote.peerIp);
        EXPECT_EQ(own[1 - i].entries[0].port, remote.peerPort);
        int value = 0;
        ASSERT_EQ(0, ends[i]->socket()->getOption(Orvik::NATTraver::Socket::optionRecvBuffer, &value));
        // At least, not exactly: Linux reports a socket buffer as double the size asked for.
        EXPECT_GE(value, CP2PLinkThrough::linkBufferSize);
        ASSERT_EQ(0, ends[i]->socket()->getOption(Orvik::NATTraver::Socket::optionSendBuffer, &value));
        EXPECT_GE(value, CP2PLinkThrough::linkBufferSize);
    }
}

} // namespace

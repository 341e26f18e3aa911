/*
 * Checks the lookup that turns a state number of a given table into readable text. The cases go
 * through nameOf, which also verifies that a refused lookup leaves the caller's buffer alone. Two
 * further tests cover a buffer too short for the name and the sharing of one instance between
 * threads.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "tunnel/Proxy/StateNameTable.h"

using Orvik::Tou::CStateNameTable;

namespace {

// Returns the name, or the fixed text "unkown state" when the lookup is refused. That text comes
// from this helper, not from the table, so the cases below can list refusals and names in one
// column.
std::string nameOf(int table, int value)
{
    char buffer[256];
    // The filler makes a write to the buffer visible: no name expected below starts with '#'.
    std::memset(buffer, '#', sizeof(buffer));
    if (!CStateNameTable::instance()->getStateName(table, value, buffer, sizeof(buffer))) {
        EXPECT_EQ(buffer[0], '#') << "a refused lookup left the buffer changed";
        return "unkown state";
    }
    return buffer;
}

} // namespace

// Each table's first and last key, its holes, and the values beyond both ends.
TEST(StateNameTable, NamesHolesAndEnds)
{
    // Holes lie inside a table's range: SessionState has no name for 5 although 4 and 6 have one,
    // and RelayChannelState skips 13 to 15. The last rows use table numbers that are themselves
    // refused, tableCount and -1.
    const struct {
        int table;
        int value;
        const char* name;
    } cases[] = {
        {CStateNameTable::ProxyServerState, 0, "Proxy Unauthorized"},
        {CStateNameTable::ProxyServerState, 3, "Proxy Online"},
        {CStateNameTable::ProxyServerState, 4, "unkown state"},
        {CStateNameTable::P2PChannelState, 2, "p2p channel NonExist"},
        {CStateNameTable::DirectChannelState, 3, "direct channel Stun Sucess"},
        {CStateNameTable::DirectChannelState, 8, "direct channel Ice Fail"},
        {CStateNameTable::DirectChannelState, 9, "unkown state"},
        {CStateNameTable::ProxyChannelState, 2, "proxy channel Conn Sucess"},
        {CStateNameTable::PtcpChannelState, 0, "ptcp channel Init"},
        {CStateNameTable::PtcpChannelState, 4, "ptcp channel Disconnect"},
        {CStateNameTable::P2PClientState, 6, "p2p client Online"},
        {CStateNameTable::P2PClientState, 7, "unkown state"},
        {CStateNameTable::SessionState, 4, "Session Conn Timeout"},
        {CStateNameTable::SessionState, 5, "unkown state"},
        {CStateNameTable::SessionState, 6, "Session Conn Sucess"},
        {CStateNameTable::SessionState, 7, "Session DisConnect"},
        {CStateNameTable::SessionState, 8, "unkown state"},
        {CStateNameTable::RelayChannelState, 12, "relay channel BindTokenFail"},
        {CStateNameTable::RelayChannelState, 13, "unkown state"},
        {CStateNameTable::RelayChannelState, 14, "unkown state"},
        {CStateNameTable::RelayChannelState, 15, "unkown state"},
        {CStateNameTable::RelayChannelState, 16, "relay channel IceWaitConfig"},
        {CStateNameTable::RelayChannelState, 19, "relay channel IceFail"},
        {CStateNameTable::RelayChannelState, 20, "unkown state"},
        {CStateNameTable::LocalChannelState, 3, "local channel Fail"},
        {CStateNameTable::LocalChannelState, -1, "unkown state"},
        {CStateNameTable::ProxyServerState, -1, "unkown state"},
        {CStateNameTable::SessionState, 0x7fffffff, "unkown state"},
        {CStateNameTable::tableCount, 0, "unkown state"},
        {-1, 0, "unkown state"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nameOf(c.table, c.value), c.name) << "table " << c.table << " value " << c.value;
    }
}

TEST(StateNameTable, ShortBufferGetsATerminatedPrefix)
{
    char buffer[8];
    ASSERT_TRUE(CStateNameTable::instance()->getStateName(CStateNameTable::SessionState, 0, buffer, sizeof(buffer)));
    // Eight bytes hold seven characters and the terminating zero, so the name is cut to "Session".
    // The call still returns true, so a caller cannot learn from the result that the text was
    // shortened.
    EXPECT_STREQ(buffer, "Session");
}

TEST(StateNameTable, ThreadsShareOneInstance)
{
    CStateNameTable* seen[2] = {};
    // Each thread writes its own element, and both are joined before the elements are read, so no
    // lock is needed.
    std::thread a([&] { seen[0] = CStateNameTable::instance(); });
    std::thread b([&] { seen[1] = CStateNameTable::instance(); });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], CStateNameTable::instance());
}

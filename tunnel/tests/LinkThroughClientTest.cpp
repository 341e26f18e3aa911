// The client's link search: the version rule and the choice between the
// methods by their states and switches. In a network namespace of its own.
#include "tunnel/LinkThrough/LinkThroughClientImpl.h"


#include "tunnel/tests/LinkThroughPeers.h"
#include "tunnel/tests/LogLines.h"

using namespace TunnelTest;
using Orvik::Memory::TSharedPtr;
using Orvik::NATTraver::Address;

namespace {

// An empty subclass, so that the tests report under this suite's name while the private network
// and the helpers come from LinkThroughTest.
class LinkThroughClientImpl : public LinkThroughTest { };

TEST_F(LinkThroughClientImpl, PeerVersionRule)
{
    // The rows pin a rule of two dots and a leading number of at least 5: "5.0" fails for want of
    // a second dot, "5.." passes with nothing after either dot, and "12.1.0" passes because the
    // first part is compared as a number, where a text comparison would put it before "5".
    struct Case {
        const char* version;
        bool supports;
    } cases[] = { { "", false },      { "5.0", false },  { "5.1.0", true }, { "12.1.0", true }, { "4.9.1", false },
                  { ".1.0", false },  { "5..", true },   { "50", false },   { "x.1.0", false }, { "5.0.0", true } };
    for (const Case& c : cases) {
        EXPECT_EQ(c.supports, isPeerSupportLinkSwitchAndLocalP2P(c.version)) << "'" << c.version << "'";
    }
}

// Which method is taken, by the switches, the methods' states and the
// peer's version.
TEST_F(LinkThroughClientImpl, ChoiceOfTheLink)
{
    const int S = CLinkThroughClientImpl::methodSearching;
    const int F = CLinkThroughClientImpl::methodFound;
    const int X = CLinkThroughClientImpl::methodFailed;
    struct Case {
        const char* name;
        uint8_t relay, local, linkSwitch;
        const char* version; // null: none arrived
        int p2p, relayState, localState;
        // Result 0 is still searching, 1 a link was chosen, 2 the search failed. Kind 0 is local,
        // 1 P2P and 2 relay; it is compared only in rows with result 1.
        int result, kind;
    } cases[] = {
        { "only P2P, failed", 0, 0, 0, nullptr, X, S, S, 2, 1 },
        { "only P2P, searching", 0, 0, 0, nullptr, S, S, S, 0, 0 },
        { "P2P found", 1, 1, 1, nullptr, F, F, F, 1, 1 },
        { "local while P2P searches, old peer", 0, 1, 0, "", S, S, F, 1, 0 },
        { "local before relay", 1, 1, 1, nullptr, S, F, F, 1, 0 },
        { "relay at once before any version", 1, 0, 1, nullptr, S, F, S, 1, 2 },
        { "relay at once after 5.1.0", 1, 0, 1, "5.1.0", S, F, S, 1, 2 },
        { "relay waits after 4.9.1", 1, 0, 1, "4.9.1", S, F, S, 0, 0 },
        { "relay once P2P failed after 4.9.1", 1, 0, 1, "4.9.1", X, F, S, 1, 2 },
        { "relay waits without link switch", 1, 0, 0, nullptr, S, F, S, 0, 0 },
        { "relay waits after 5.0", 1, 0, 1, "5.0", S, F, S, 0, 0 },
        { "relay at once after 12.1.0", 1, 0, 1, "12.1.0", S, F, S, 1, 2 },
        { "all failed", 1, 1, 1, nullptr, X, X, X, 2, 1 },
        { "relay still searching", 1, 1, 1, nullptr, X, S, X, 0, 0 },
        { "local still searching", 1, 1, 1, nullptr, X, X, S, 0, 0 },
        { "old peer: local not waited for", 1, 1, 1, "", X, X, S, 2, 1 },
        // Without the relay switch the version is ignored, so local is waited for.
        { "relay off ignores the version", 0, 1, 1, "", X, S, S, 0, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkSwitches switches;
        switches.relay = c.relay;
        switches.local = c.local;
        switches.linkSwitch = c.linkSwitch;
        // A new client for each row, since a peer version or a method state left by the row before
        // would change the choice.
        CLinkThroughClientImpl impl(TSharedPtr<CProxyP2PClient>(), ServerAddress(), switches, "D1", 5544, 0);
        // No call and a call with "" are different inputs. With all switches on, P2P and relay
        // failed and local searching, no version gives 0 (keep waiting), while an empty one gives
        // 2, because such a peer's local method is not waited for.
        if (c.version != nullptr) {
            impl.onPeerVersion(c.version);
        }
        impl.setMethodState(CLinkThroughClientImpl::methodP2P, c.p2p);
        impl.setMethodState(CLinkThroughClientImpl::methodRelay, c.relayState);
        impl.setMethodState(CLinkThroughClientImpl::methodLocal, c.localState);
        // checkState tells whether the search goes on, so it must be true exactly when
        // getLinkResult gives 0.
        EXPECT_EQ(c.result == 0, impl.checkState());
        LinkThroughResult record;
        // -1 is no kind, so a found link whose kind was not written fails the comparison below.
        int kind = -1;
        EXPECT_EQ(c.result, impl.getLinkResult(&record, &kind));
        if (c.result == 1) {
            EXPECT_EQ(c.kind, kind);
        }
    }
}

TEST_F(LinkThroughClientImpl, AllFailedIsLogged)
{
    CLogLines log;
    CLinkThroughClientImpl impl(TSharedPtr<CProxyP2PClient>(), ServerAddress(), LinkSwitches(), "D1", 5544, 0);
    // P2P alone is set to failed, yet that ends the search: with the default switches the other
    // two methods are not waited for.
    impl.setMethodState(CLinkThroughClientImpl::methodP2P, CLinkThroughClientImpl::methodFailed);
    EXPECT_FALSE(impl.checkState());
    EXPECT_TRUE(log.contains("All Link failed.\r\n"));
    // A client that was only constructed reports 0, and must accept null for the record and the
    // kind.
    CLinkThroughClient none(TSharedPtr<CProxyP2PClient>(), ServerAddress(), 0, 0, 0, 0, "D1", 1, 0);
    EXPECT_EQ(0, none.getLinkResult(nullptr, nullptr));
}

} // namespace

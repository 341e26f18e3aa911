// The stream-sender creator component: registered once under its interface
// id however often it is initialised, found by the class id "Local", and
// its sender fans a media buffer out to a loopback TCP receiver byte-exact.
#include "streamsvr/util/StreamSenderCreater.h"

#include <sys/socket.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "net/NetFramework/MediaBuffer.h"
#include "net/NetFramework/MediaStreamSender.h"
#include "net/tests/ReactorSupport.h"
#include "net/tests/StreamPair.h"
#include "streamsvr/tests/StreamLogCapture.h"

using namespace Orvik;
using namespace Orvik::StreamSvr;
using Orvik::Test::CStreamLogCapture;
using Orvik::Test::eventually;

namespace {

// A producer's packet that owns its bytes.
class CBytesPacket : public NetFramework::CMediaPacket {
public:
    explicit CBytesPacket(std::string bytes) : m_bytes(std::move(bytes)) {}
    // Packets must come from new, and nobody may touch one after its release.
    void release() override { delete this; }
    // The pointer stays valid as long as the packet lives, because the string is never changed
    // after construction.
    uint8_t* getPacketBuffer() override { return reinterpret_cast<uint8_t*>(&m_bytes[0]); }
    int length() const { return static_cast<int>(m_bytes.size()); }

private:
    std::string m_bytes;
};

// Returns null when the factory found is not of this interface's type, so callers check before
// use.
CStreamSenderCreater::IFactory* lookUp()
{
    Component::IClient* client = nullptr;
    return dynamic_cast<CStreamSenderCreater::IFactory*>(Component::getComponentFactory(
        CStreamSenderCreater::iid(), Component::localClassId, Component::emptyServerInfo, client));
}

} // namespace

TEST(StreamSenderCreater, TwoInitialisationsRegisterOneFactoryUnderLocal)
{
    CStreamLogCapture log;
    initStreamSvrSenderCreaterComponent();
    CStreamSenderCreater::IFactory* first = lookUp();
    initStreamSvrSenderCreaterComponent();
    ASSERT_NE(first, nullptr);
    // The same pointer after the second initialisation shows that the first factory was kept, not
    // replaced.
    EXPECT_EQ(lookUp(), first);
    EXPECT_STREQ(first->getClassID(), "Local");
    Component::ClassIDList classes(CStreamSenderCreater::iid());
    ASSERT_EQ(classes.size(), 1);
    EXPECT_EQ(std::string(classes[0].c_str()), "Local");
    std::string text = log.text();
    const std::string banner = "[StreamSvrComponent] initStreamSvrSenderCreaterComponent";
    size_t at = text.find(banner);
    ASSERT_NE(at, std::string::npos);
    // The search resumes one past the first match: the second call must print its banner too,
    // although it adds no factory.
    EXPECT_NE(text.find(banner, at + 1), std::string::npos) << text;
}

TEST(StreamSenderCreater, ItsSenderFansABufferOutByteExact)
{
    NetTest::startReactor();
    initStreamSvrSenderCreaterComponent();
    CStreamSenderCreater* creater = lookUp()->create();
    ASSERT_NE(creater, nullptr);
    NetTest::StreamPair pair;
    pair.connect("127.0.0.1");
    NetFramework::CMediaStreamSender* sender = creater->create();
    // The sender is used long after this, so it must not depend on its creator.
    creater->destroy();
    ASSERT_NE(sender, nullptr);
    // The stream is lent as a raw pointer; the pair keeps owning it.
    ASSERT_EQ(sender->SetStream(pair.server.get()), 0);
    std::string expected;
    {
        NetFramework::CMediaBuffer buffer;
        buffer.add_sender(sender);
        for (int frame = 0; frame < 50; ++frame) {
            for (int piece = 0; piece < 3; ++piece) {
                // Lengths run from 1000 to 2815 and the letter moves with frame and piece, so a
                // lost, repeated or swapped piece shows in the comparison. The total is 286125
                // bytes, more than one 65536-byte read can return.
                std::string bytes(1000 + 37 * frame + piece, static_cast<char>('A' + (frame + piece) % 26));
                expected += bytes;
                auto* packet = new CBytesPacket(bytes);
                // The flag is true on the last of each frame's three pieces; the final argument is
                // 1 for frames 0, 10, 20, 30 and 40, and 10 for the others.
                buffer.put_packet(packet, packet->length(), piece == 2, frame % 10 == 0 ? 1 : 10);
            }
        }
        std::string received;
        ASSERT_TRUE(eventually([&] {
            // Flushed again on every attempt, since the socket may not accept everything at once.
            buffer.Flush();
            char chunk[65536];
            ssize_t n;
            // Never blocks: an empty socket ends this loop and the next attempt carries on.
            while ((n = recv(pair.client.GetHandle(), chunk, sizeof(chunk), MSG_DONTWAIT)) > 0) {
                received.append(chunk, static_cast<size_t>(n));
            }
            // Surplus bytes also end the wait; the exact comparison then fails on them.
            return received.size() >= expected.size();
        }));
        EXPECT_TRUE(received == expected);
        // The sender outlives the buffer, so it is taken off before the buffer goes out of scope.
        buffer.del_sender(sender);
    }
    // Gives up the borrowed stream before the sender is closed; the pair releases it at the end of
    // the test.
    sender->DetachStream();
    sender->Close();
}

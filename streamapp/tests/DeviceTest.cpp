/*
 * Checks how the test host turns a device description into the services the streaming code looks
 * up: identity, channel counts and encoders. A CHostRoot must be alive before a lookup, since the
 * answers come from the description it was given. Information services are fetched as instances,
 * while encoders are created per channel and stream and come back null when the description offers
 * no such stream.
 */
#include "streamapp/testhost/Device.h"

#include <gtest/gtest.h>

#include "base/Component/ComPtr.h"
#include "platform/console/Console.h"
#include "streamapp/host/DevInputs.h"
#include "streamapp/tests/HostFixture.h"

namespace Orvik {
namespace StreamApp {
namespace {

using Component::createComponentObject;
using Component::emptyServerInfo;
using Component::getComponentInstance;
using Component::localClassId;
using HostTest::CHostRoot;
using HostTest::json;

// VideoInputChannels is 4 while VideoInputs is 2, so an input count taken from the wrong member
// would show. Channel 0 alone has a talk clip, and the Extra1 clip of channel 1 is empty.
const char* device = R"({"SerialNo": "TH0042", "DeviceClass": "NVR",
    "ProductDefinition": {"VideoInputChannels": 4, "Device": "KOPA-M8", "HasTalk": true},
    "VideoInputs": 2, "AudioInputs": 1, "RemoteChannels": 3,
    "Channels": [{"Streams": {"Main": {"Clip": "m.mp4"}, "Extra2": {"Clip": "/abs/e.mp4"}, "Snap": {"Clip": "x"}},
                  "Talk": {"Clip": "t.wav"}},
                 {"Streams": {"Extra1": {"Clip": ""}}}]})";

TEST(DeviceTest, DeviceInformationFromDeviceJson)
{
    CHostRoot root(device);
    Component::TComPtr<Manager::IMagicBox> box = getComponentInstance<Manager::IMagicBox>(localClassId, emptyServerInfo);
    ASSERT_NE(nullptr, box.get());
    std::string text;
    ASSERT_TRUE(box->getSerialNo(text));
    EXPECT_EQ("TH0042", text);
    ASSERT_TRUE(box->getDeviceClass(text));
    EXPECT_EQ("NVR", text);
    Json::Value value;
    ASSERT_TRUE(box->getProductDefinition("VideoInputChannels", value));
    EXPECT_EQ(4, value.asInt());
    // A null name asks for the whole ProductDefinition object instead of one member.
    ASSERT_TRUE(box->getProductDefinition(nullptr, value));
    EXPECT_TRUE(value["HasTalk"].asBool());
    EXPECT_FALSE(box->getProductDefinition("Missing", value));
    EXPECT_EQ(2, Media::videoInputCount());
    EXPECT_EQ(1, Media::audioInputCount());

    Component::TComPtr<Media::ILogicDeviceManager> logic =
        getComponentInstance<Media::ILogicDeviceManager>(localClassId, emptyServerInfo);
    ASSERT_NE(nullptr, logic.get());
    Media::ILogicDeviceManager::ChannelCounts counts;
    ASSERT_TRUE(logic->getChannelCounts(counts));
    EXPECT_EQ(2, counts.local);
    EXPECT_EQ(3, counts.remote);
    // The 2 local channels are numbered first and the 3 remote ones follow, so 0 and 1 are local,
    // 2 to 4 remote, and 5 is the first index out of range.
    const char* types[] = {"Local", "Local", "Remote", "Remote", "Remote"};
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(logic->getChannelInfo(i, value));
        EXPECT_EQ(types[i], value["Type"].asString());
    }
    EXPECT_FALSE(logic->getChannelInfo(5, value));
    EXPECT_FALSE(logic->getChannelInfo(-1, value));

    Component::TComPtr<Manager::IConsole> console =
        getComponentInstance<Manager::IConsole>(localClassId, emptyServerInfo);
    EXPECT_NE(nullptr, console.get());
}

TEST(DeviceTest, EncodersExistForTheConfiguredStreams)
{
    CHostRoot root(device);
    struct Case {
        int channel;
        int subtype;
        bool video;
        bool audio;
    };
    // Subtypes 0, 1 and 2 stand for Main, Extra1 and Extra2. Channel 0 has no Extra1, so 0/1 gives
    // neither encoder; 0/5 is its talk clip, audio without video. The empty clip at 1/1 counts as
    // no stream, and channels 2 and -1 lie outside the two inputs.
    const Case cases[] = {
        {0, 0, true, true},   {0, 2, true, true},   {0, 1, false, false}, {0, 5, false, true},
        {1, 1, false, false}, {2, 0, false, false}, {-1, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channel) + "/" + std::to_string(c.subtype));
        EXPECT_EQ(c.video, createComponentObject<Media::IDevVideoEnc>(localClassId, emptyServerInfo, c.channel, 0,
                                                                      c.subtype)
                                   .get() != nullptr);
        EXPECT_EQ(c.audio,
                  createComponentObject<Media::IDevAudioEnc>(localClassId, emptyServerInfo, c.channel, c.subtype)
                          .get() != nullptr);
    }
    // Only encoder index 0 exists.
    EXPECT_EQ(nullptr, createComponentObject<Media::IDevVideoEnc>(localClassId, emptyServerInfo, 0, 1, 0).get());
    // An encoder whose clip cannot be read refuses to start.
    Component::TComPtr<Media::IDevVideoEnc> encoder =
        createComponentObject<Media::IDevVideoEnc>(localClassId, emptyServerInfo, 0, 0, 0);
    // The encoder is created although the test never writes m.mp4: the description decides whether
    // it exists, and the file matters at start.
    ASSERT_NE(nullptr, encoder.get());
    EXPECT_FALSE(encoder->start(Media::EncodedPacketProc(+[](int, const Stream::CMediaFrame&) {})));
}

TEST(DeviceTest, NoDeviceJsonMeansNoInputs)
{
    // Without a description the count is 0 and even channel 0 with Main has no encoder.
    CHostRoot root;
    EXPECT_EQ(0, Media::videoInputCount());
    EXPECT_EQ(nullptr, createComponentObject<Media::IDevVideoEnc>(localClassId, emptyServerInfo, 0, 0, 0).get());
}

} // namespace
} // namespace StreamApp
} // namespace Orvik

// The talk info JSON: which talker each text makes and what its record
// holds, keys of a type they cannot be read as read as missing, the
// pre-shared key kept out of the log, and the device talker's placeholder.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "player/talk/DeviceTalker.h"
#include "player/talk/RTSPTalker.h"
#include "player/talk/TalkerFactory.h"
#include "player/tests/LogCapture.h"

namespace Orvik {
namespace Player {
namespace {

// The talker a text should produce; none stands for a null pointer from the factory.
enum class Kind { none, rtsp, device };

// One text and what its record should hold. Rows of kind none compare nothing beyond the null
// result, and url and isEncrypt are compared for rtsp rows only, so their values in the other rows
// are just fillers.
struct FactoryCase {
    const char* name;
    const char* json;
    Kind kind;
    int encodeType;
    int sampleRate;
    int sampleDepth;
    int packType;
    const char* url;
    bool isEncrypt;
};

// In WrongTypedIdentify the text "2" is no number, so identify reads as missing, that is 0, and a
// device talker comes out. In DeviceWrongTypes a sampleRate of 4e10 does not fit an int and reads
// as 0 too. Convertible shows the other side: 2.0 still selects RTSP, true becomes a sampleDepth
// of 1, the number 5 becomes the url "5" and isEncrypt 1 becomes true.
const FactoryCase factoryCases[] = {
    {"Rtsp", R"({"identify":2,"encodeType":22,"sampleRate":16000,"sampleDepth":16,"packType":1,
                 "url":"rtsp://127.0.0.1:554/talk","isEncrypt":true,"psk":"k"})",
     Kind::rtsp, 22, 16000, 16, 1, "rtsp://127.0.0.1:554/talk", true},
    // Every missing key reads as 0, false or empty text.
    {"RtspBare", R"({"identify":2})", Kind::rtsp, 0, 0, 0, 0, "", false},
    {"Device", R"({"identify":0,"encodeType":14,"sampleRate":8000,"sampleDepth":16,"loginHandle":7,
                   "isTalkWithChannel":true,"channel":3,"isAutoDecideParam":true})",
     Kind::device, 14, 8000, 16, 0, "", false},
    {"MissingIdentify", R"({"encodeType":14})", Kind::device, 14, 0, 0, 0, "", false},
    {"Identify1", R"({"identify":1,"encodeType":14})", Kind::none, 0, 0, 0, 0, "", false},
    {"Identify3", R"({"identify":3})", Kind::none, 0, 0, 0, 0, "", false},
    {"NotJson", "identify=2", Kind::none, 0, 0, 0, 0, "", false},
    {"Empty", "", Kind::none, 0, 0, 0, 0, "", false},
    {"Truncated", R"({"identify":2,"url":"rtsp://)", Kind::none, 0, 0, 0, 0, "", false},
    {"Array", R"([{"identify":2}])", Kind::none, 0, 0, 0, 0, "", false},
    {"Number", "2", Kind::none, 0, 0, 0, 0, "", false},
    // Keys of a type they cannot be read as read as missing.
    {"WrongTypes", R"({"identify":2,"encodeType":[14],"sampleRate":"8000","sampleDepth":{"bits":16},
                       "packType":"0","url":{"host":"x"},"isEncrypt":"yes","psk":[1]})",
     Kind::rtsp, 0, 0, 0, 0, "", false},
    {"WrongTypedIdentify", R"({"identify":"2","encodeType":22})", Kind::device, 22, 0, 0, 0, "", false},
    {"DeviceWrongTypes", R"({"identify":0,"loginHandle":"7","channel":[3],"isTalkWithChannel":{},
                             "isAutoDecideParam":"true","sampleRate":4e10})",
     Kind::device, 0, 0, 0, 0, "", false},
    // What the plain conversions take stays as they read it.
    {"Convertible", R"({"identify":2.0,"encodeType":14.0,"sampleRate":8000,"sampleDepth":true,"url":5,
                        "isEncrypt":1})",
     Kind::rtsp, 14, 8000, 1, 0, "5", true},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace;
// without it a failing case would be printed as raw bytes.
void PrintTo(const FactoryCase& c, std::ostream* os) { *os << c.name; }

class TalkerFactoryCases : public ::testing::TestWithParam<FactoryCase> {};

// Shared columns are compared through the base record first, then the casts prove the concrete
// talker and record types.
TEST_P(TalkerFactoryCases, MakesTheTalkerOfItsText)
{
    const FactoryCase& c = GetParam();
    std::unique_ptr<ITalker> talker;
    // Broken text has to come back as null, not as an exception from the parser.
    ASSERT_NO_THROW(talker.reset(TalkerFactory::createTalker(c.json)));
    if (c.kind == Kind::none) {
        EXPECT_EQ(talker, nullptr);
        // There is no record to compare when no talker was made.
        return;
    }
    ASSERT_NE(talker, nullptr);
    TalkInfo* info = talker->getTalkInfo();
    // An ASSERT, because the lines below dereference the pointer.
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->encodeType, c.encodeType);
    EXPECT_EQ(info->sampleRate, c.sampleRate);
    EXPECT_EQ(info->sampleDepth, c.sampleDepth);
    EXPECT_EQ(info->packType, c.packType);
    if (c.kind == Kind::rtsp) {
        ASSERT_NE(dynamic_cast<RTSPTalker*>(talker.get()), nullptr);
        auto* rtsp = dynamic_cast<RTSPTalkInfo*>(info);
        ASSERT_NE(rtsp, nullptr);
        EXPECT_EQ(rtsp->url, c.url);
        EXPECT_EQ(rtsp->isEncrypt, c.isEncrypt);
    } else {
        ASSERT_NE(dynamic_cast<DeviceTalker*>(talker.get()), nullptr);
        ASSERT_NE(dynamic_cast<DeviceTalkInfo*>(info), nullptr);
    }
}

// The row's name becomes the end of the test's name, so names in the table must be unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Texts, TalkerFactoryCases, ::testing::ValuesIn(factoryCases),
                         [](const ::testing::TestParamInfo<FactoryCase>& info) { return info.param.name; });

TEST(TalkerFactory, DeviceRecordAndPlaceholder)
{
    // Installed before the talker is made, so the counts below cover its whole life.
    Player::Test::CLogCapture log;
    std::unique_ptr<ITalker> talker(TalkerFactory::createTalker(
        R"({"identify":0,"encodeType":14,"loginHandle":7,"isTalkWithChannel":true,"channel":3,
            "isAutoDecideParam":true})"));
    ASSERT_NE(talker, nullptr);
    auto* info = dynamic_cast<DeviceTalkInfo*>(talker->getTalkInfo());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->loginHandle, 7);
    EXPECT_TRUE(info->isTalkWithChannel);
    EXPECT_EQ(info->channel, 3);
    EXPECT_TRUE(info->isAutoDecideParam);
    // Every stream operation fails: the start too, and the stop finds nothing started.
    EXPECT_EQ(talker->startTalk(1000), 0);
    // Counted right after the start, so the one line belongs to the failed start and not to a
    // later call.
    EXPECT_EQ(log.count("getStream failed. NET_SDK not defined\n"), 1);
    EXPECT_EQ(talker->stopTalk(1000), 0);
    EXPECT_EQ(talker->talkPressDown(), 0);
    EXPECT_EQ(talker->talkPopUp(), 0);
    EXPECT_EQ(talker->sendData(reinterpret_cast<const unsigned char*>("x"), 0, 1), 0);
    EXPECT_EQ(talker->closeStream(1000), 0);
    // The count runs from the beginning of the capture: one line in total means that the failed
    // start and the stop added none to that of the direct call above.
    EXPECT_EQ(log.count("closeStream failed. NET_SDK not defined\n"), 1);
    EXPECT_EQ(talker->playSound(), 0);
    EXPECT_EQ(talker->stopSound(), 0);
    EXPECT_EQ(log.count("startTalk OK"), 0);
}

// A start that fails leaves nothing to stop; the pre-shared key is never
// in the log.
TEST(TalkerFactory, FailedStartAndTheKey)
{
    Player::Test::CLogCapture log;
    // A distinctive text, so that finding it in the log could not be a chance match.
    const std::string psk = "secret-talk-key-4711";
    // The raw string breaks off inside the psk value; the key and the closing quote and brace are
    // appended to complete the JSON.
    std::unique_ptr<ITalker> talker(TalkerFactory::createTalker(
        R"({"identify":2,"encodeType":14,"url":"http://127.0.0.2/not-rtsp","isEncrypt":true,"psk":")" + psk +
        "\"}"));
    ASSERT_NE(talker, nullptr);
    EXPECT_EQ(talker->talkPressDown(), 0);
    EXPECT_EQ(talker->startTalk(1000), 0);
    EXPECT_EQ(talker->stopTalk(1000), 0);
    // Pressing to talk is refused after the stop just as it was before the start.
    EXPECT_EQ(talker->talkPressDown(), 0);
    // Destroyed before the log is read, so that lines written by the destructor are searched for
    // the key as well.
    talker.reset();
    EXPECT_EQ(log.count("startTalk 1\n"), 1);
    EXPECT_EQ(log.count("startTalk OK"), 0);
    EXPECT_EQ(log.text().find(psk), std::string::npos);
}

} // namespace
} // namespace Player
} // namespace Orvik

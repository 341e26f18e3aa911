// The player factory and the obtainer factory: the class each camera type
// gets, the log line of each, the wiring of a new player, and the types
// that get none.
#include <functional>
#include <memory>

#include "player/player/DirectPBPlayer.h"
#include "player/player/DirectRTPlayer.h"
#include "player/player/FilePlayer.h"
#include "player/player/HlsObtainer.h"
#include "player/player/ObtainerFactory.h"
#include "player/player/VXCloudPlayer.h"
#include "player/player/PlayerFactory.h"
#include "player/player/RTSPPBPlayer.h"
#include "player/player/RTSPRTPlayer.h"
#include "player/player/ZSPPBPlayer.h"
#include "player/player/ZSPRTPlayer.h"
#include "player/player/tests/PlayerTestSupport.h"
#include "player/tests/LogCapture.h"

namespace Orvik {
namespace Player {
namespace Test {
namespace {

// A camera record of any type, for the types the window manager never builds.
class CAnyCamera : public CCamera {
public:
    // Takes any number, also one that stands for no camera at all, such as -1.
    explicit CAnyCamera(int32_t type) : m_type(type) {}
    std::string getUrl() override { return "any"; }
    int32_t getType() override { return m_type; }

private:
    const int32_t m_type;
};

// One row of the table. The camera comes from a function, so it is made when the test runs and can
// then be handed to the player, and the static table owns nothing. A null log means that no
// "create" line is expected, which is also the case for the file player.
struct FactoryCase {
    const char* name;
    std::function<CCamera*()> camera;
    // Null: no player.
    std::function<bool(IPlayer*)> isExpectedClass;
    const char* log;
};

// A class derived from T passes as well, and a null player fails.
template <typename T>
std::function<bool(IPlayer*)> isA()
{
    return [](IPlayer* player) { return dynamic_cast<T*>(player) != nullptr; };
}

// The flag alone decides between the live and the playback player; the url is the same for both.
// The caller owns the result.
CCamera* rtspCamera(bool playback)
{
    auto* camera = new CRTSPCamera();
    camera->url = "rtsp://127.0.0.2:554/x";
    camera->bPlayback = playback;
    return camera;
}

// Both RTSP rows expect the same log line, so there the class is what tells live from playback.
// Types 2, 8 and -1 expect no player.
const FactoryCase factoryCases[] = {
    {"File", [] { return new CFileCamera(); }, isA<FilePlayer>(), nullptr},
    {"RtspLive", [] { return rtspCamera(false); }, isA<RTSPRTPlayer>(), "create CCamera::TYPE_RTSP_RT\n"},
    {"RtspPlayback", [] { return rtspCamera(true); }, isA<RTSPPBPlayer>(), "create CCamera::TYPE_RTSP_RT\n"},
    {"DirectLive", [] { return new CAnyCamera(3); }, isA<DirectRTPlayer>(), "create CCamera::TYPE_DIRECT_RT\n"},
    {"DirectPlayback", [] { return new CAnyCamera(4); }, isA<CDirectPBPlayer>(), "create CCamera::TYPE_DIRECT_PB\n"},
    {"PlatformLive", [] { return new CAnyCamera(5); }, isA<ZSPRTPlayer>(), "create CCamera::TYPE_ZSP_RT\n"},
    {"PlatformPlayback", [] { return new CAnyCamera(6); }, isA<ZSPPBPlayer>(), "create CCamera::TYPE_ZSP_PB\n"},
    {"TypeTwo", [] { return new CAnyCamera(2); }, nullptr, nullptr},
    {"Cloud", [] { return new CCloudCamera(); }, isA<CVXCloudPlayer>(), "create CCamera::CVXCloudPlayer\n"},
    {"TypeEight", [] { return new CAnyCamera(8); }, nullptr, nullptr},
    {"Negative", [] { return new CAnyCamera(-1); }, nullptr, nullptr},
};

class PlayerFactoryTypes : public ::testing::TestWithParam<FactoryCase> {};

TEST_P(PlayerFactoryTypes, ClassLogAndWiring)
{
    const FactoryCase& c = GetParam();
    CRecordingAdapter adapter;
    CCamera* camera = c.camera();
    // Starts after the camera is made and just before the factory runs, so the counts cover the
    // factory's own lines.
    CLogCapture log;
    std::unique_ptr<IPlayer> player(PlayerFactory::createPlayer(camera, &adapter, 4321, 9));
    // A std::function made from nullptr is empty and compares equal to nullptr, which marks the
    // rows without a player.
    if (c.isExpectedClass == nullptr) {
        EXPECT_EQ(player, nullptr);
        EXPECT_EQ(log.count("invalid player\n"), 1);
        // Still the caller's.
        delete camera;
        return;
    }
    ASSERT_NE(player, nullptr);
    EXPECT_TRUE(c.isExpectedClass(player.get()));
    EXPECT_EQ(log.count("invalid player"), 0);
    // Counts by the common beginning of the line. Together with the full text below it proves that
    // there is one "create" line and that it is the right one, not the right one next to another.
    EXPECT_EQ(log.count("create CCamera::"), c.log != nullptr ? 1 : 0);
    if (c.log != nullptr) {
        EXPECT_EQ(log.count(c.log), 1);
    }
    // Wired before its first operation; the camera is the player's now.
    EXPECT_EQ(player->getListener(), &adapter);
    EXPECT_EQ(player->getIndex(), 9);
    EXPECT_EQ(player->getCamera(), camera);
    EXPECT_EQ(player->getState(), playStateStopped);
}

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Types, PlayerFactoryTypes, ::testing::ValuesIn(factoryCases),
                         [](const ::testing::TestParamInfo<FactoryCase>& info) { return std::string(info.param.name); });

// Only cloud recordings get an obtainer, wired to the camera, listener and index.
TEST(ObtainerFactory, OnlyCloudRecordingsAreDownloaded)
{
    CRecordingAdapter adapter;
    // The cameras are made with the table, and each goes one of two ways: a refused one is deleted
    // in the loop, an accepted one passes to its obtainer.
    const struct {
        CCamera* camera;
        bool made;
    } cases[] = {{rtspCamera(false), false}, {new CFileCamera(), false}, {new CAnyCamera(8), false},
                 {new CCloudCamera(), true}};
    for (const auto& c : cases) {
        // Names the camera type in any failure of this round, as the rows have no names.
        SCOPED_TRACE(c.camera->getType());
        CLogCapture log;
        std::unique_ptr<IObtainer> obtainer(ObtainerFactory::createObtainer(c.camera, &adapter, 3));
        // This line is expected whether or not an obtainer is made; the two counts below tell the
        // outcomes apart.
        EXPECT_EQ(log.count("createObtainer33333333, Obtainer="), 1);
        EXPECT_EQ(log.count("invalid obtainer\n"), c.made ? 0 : 1);
        EXPECT_EQ(log.count("create CCamera::CHlsObtainer\n"), c.made ? 1 : 0);
        if (!c.made) {
            EXPECT_EQ(obtainer, nullptr);
            delete c.camera;
            continue;
        }
        // Stops the test here on a null or a wrong class, since the obtainer is used right after.
        ASSERT_NE(dynamic_cast<CHlsObtainer*>(obtainer.get()), nullptr);
        EXPECT_EQ(obtainer->getCamera(), c.camera);
        EXPECT_EQ(obtainer->getListener(), &adapter);
        EXPECT_EQ(obtainer->getIndex(), 3);
        // Nothing opened: nothing to stop, and nothing logged.
        CLogCapture stopLog;
        // False because no download was started, and the "start stop" line must be missing too:
        // the call has to return before it gets that far.
        EXPECT_FALSE(obtainer->stopDownload());
        EXPECT_EQ(stopLog.count("start stop download!\n"), 0);
    }
}

} // namespace
} // namespace Test
} // namespace Player
} // namespace Orvik

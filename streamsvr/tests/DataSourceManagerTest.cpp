/*
 * Checks how CDataSourceManager hands out sources and takes them back, then how a source reports
 * events and picks its transformat. A user goes through create, release and destroy in that order,
 * and a live source is shared by its id until its last user has released it. The fixture puts
 * CTestSource in place of the live source, whose count of living objects shows when a destroy
 * really frees something. The last two tests use a CTestSource directly, without the manager.
 */
#include "streamsvr/media/data/DataSourceManager.h"

#include <string>

#include <gtest/gtest.h>

#include "streamsvr/media/data/DataSource.h"
#include "streamsvr/tests/MediaSessionSupport.h"
#include "streamsvr/tests/StreamLogCapture.h"

using namespace Orvik::StreamSvr;
using Orvik::StreamSvr::SessionTest::CTestSource;
using Orvik::Test::CStreamLogCapture;

namespace {

// The creator is set on the class and not on an object, so it would outlast the test if TearDown
// did not clear it. With a null creator the built-in source is made.
class DataSourceManager : public ::testing::Test {
protected:
    void SetUp() override { CDataSource::setCreator(CDataSource::typeLive, &CTestSource::make); }
    void TearDown() override { CDataSource::setCreator(CDataSource::typeLive, nullptr); }

    CDataSourceManager* manager = CDataSourceManager::instance();
};

// Keeps each event with the SDP text it carried. A null info is stored as "(null)" to tell it from
// an SDP with empty text.
struct EventSink {
    std::vector<std::pair<int, std::string>> events;
    void onEvent(int event, SdpInfo* info) { events.emplace_back(event, info != nullptr ? info->sdp : "(null)"); }
    CDataSource::EventProc proc() { return CDataSource::EventProc(&EventSink::onEvent, this); }
};

} // namespace

// Users are session observers: pointers that differ only above 32 bits are
// two users (the retired map was keyed on an int).
TEST_F(DataSourceManager, ALiveSourceIsSharedRetiredAndDestroyedByItsLastUser)
{
    // Later checks are relative to this count, so sources alive before the test do not disturb
    // them.
    int before = CTestSource::alive;
    const CDataSourceManager::UserId first = 0x100000010ull;
    const CDataSourceManager::UserId last = 0x200000010ull;
    CDataSource* a = manager->createDataSource(CDataSource::typeLive, "cam-1");
    CDataSource* b = manager->createDataSource(CDataSource::typeLive, "cam-1");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(manager->getLiveSourceRefCount("cam-1"), 2);
    EXPECT_EQ(manager->releaseDataSource(CDataSource::typeLive, a, first), 0);
    EXPECT_EQ(manager->getLiveSourceRefCount("cam-1"), 1);
    // Returns 0 although nothing is freed, because the other user has not released the source yet.
    EXPECT_EQ(manager->destroyDataSource(CDataSource::typeLive, a, first), 0);
    EXPECT_EQ(CTestSource::alive, before + 1);
    EXPECT_EQ(manager->releaseDataSource(CDataSource::typeLive, b, last), 0);
    // -1 means that no live source is listed under the id any more; it is not a count.
    EXPECT_EQ(manager->getLiveSourceRefCount("cam-1"), -1);
    // A new user of the id gets a new source while the old one is retired.
    CDataSource* fresh = manager->createDataSource(CDataSource::typeLive, "cam-1");
    EXPECT_NE(fresh, nullptr);
    // The retired source waits for its last user. A destroy by the earlier one changes nothing, so
    // the old and the fresh source are both alive.
    EXPECT_EQ(manager->destroyDataSource(CDataSource::typeLive, b, first), 0);
    EXPECT_EQ(CTestSource::alive, before + 2);
    // A source that refuses stays for a later attempt.
    static_cast<CTestSource*>(b)->refuseDestroy = true;
    // The refusal does not show in the return value, only in the count. The pointer therefore
    // stays valid and the same call can be repeated once the source agrees.
    EXPECT_EQ(manager->destroyDataSource(CDataSource::typeLive, b, last), 0);
    EXPECT_EQ(CTestSource::alive, before + 2);
    static_cast<CTestSource*>(b)->refuseDestroy = false;
    EXPECT_EQ(manager->destroyDataSource(CDataSource::typeLive, b, last), 0);
    EXPECT_EQ(CTestSource::alive, before + 1);
    EXPECT_EQ(manager->releaseDataSource(CDataSource::typeLive, fresh, first), 0);
    EXPECT_EQ(manager->destroyDataSource(CDataSource::typeLive, fresh, first), 0);
    EXPECT_EQ(CTestSource::alive, before);
}

TEST_F(DataSourceManager, RefusedArguments)
{
    CStreamLogCapture log;
    // Type 2 is neither live nor playback, so no source is made.
    EXPECT_EQ(manager->createDataSource(2, "x"), nullptr);
    EXPECT_TRUE(log.contains("invalid parameter, dataSourceType=2."));
    EXPECT_EQ(manager->createDataSource(CDataSource::typeLive, nullptr), nullptr);
    EXPECT_EQ(manager->getLiveSourceRefCount("unknown"), -1);
    EXPECT_EQ(manager->releaseDataSource(CDataSource::typeLive, nullptr, 1), -1);
    EXPECT_EQ(manager->destroyDataSource(CDataSource::typeLive, nullptr, 1), -1);
    // Made by the test and not by the manager, so its release finds no entry. The log names the
    // source it looked for.
    CTestSource stranger("stranger");
    EXPECT_EQ(manager->releaseDataSource(CDataSource::typeLive, &stranger, 1), -1);
    EXPECT_TRUE(log.contains("can't find live data src:stranger."));
    // The built-in playback and live sources are made; a playback source
    // is not shared and goes with its destroy.
    CDataSource::setCreator(CDataSource::typeLive, nullptr);
    CDataSource::setCreator(CDataSource::typeVod, nullptr);
    CDataSource* vod = manager->createDataSource(CDataSource::typeVod, "rtsp://h/file");
    ASSERT_NE(vod, nullptr);
    EXPECT_TRUE(log.contains("create vod data Source ,url =rtsp://h/file"));
    EXPECT_EQ(manager->releaseDataSource(CDataSource::typeVod, vod, 1), 0);
    EXPECT_EQ(manager->destroyDataSource(CDataSource::typeVod, vod, 1), 0);
    CDataSource* live = manager->createDataSource(CDataSource::typeLive, "cam-2");
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(manager->releaseDataSource(CDataSource::typeLive, live, 1), 0);
    // stop belongs before destroy: this is the only user, so the pointer must not be used after
    // the destroy below.
    EXPECT_EQ(live->stop(0, CDataSource::FrameProc(), nullptr), 0);
    EXPECT_EQ(manager->destroyDataSource(CDataSource::typeLive, live, 1), 0);
}

TEST_F(DataSourceManager, EventProceduresAndUnknownEvents)
{
    CTestSource source("events");
    EventSink sink;
    EXPECT_EQ(source.registerEventProc(sink.proc()), 0);
    // Registering the same procedure again is accepted but does not double the calls: three events
    // fired below give three entries.
    EXPECT_EQ(source.registerEventProc(sink.proc()), 0);
    SdpInfo sdp("v=0", 0);
    source.fire(streamEventInitSdpSuccess, &sdp);
    // An unknown event arrives as streamEventInitFailed with an empty SDP, not with the "v=0"
    // passed in.
    source.fire(99, &sdp);
    source.fire(streamEventPlayOver, nullptr);
    std::vector<std::pair<int, std::string>> expected
        = { { streamEventInitSdpSuccess, "v=0" }, { streamEventInitFailed, "" }, { streamEventPlayOver, "(null)" } };
    EXPECT_EQ(sink.events, expected);
    EXPECT_EQ(source.unRegisterEventProc(sink.proc()), 0);
    // Removing a procedure that is no longer registered also returns 0.
    EXPECT_EQ(source.unRegisterEventProc(sink.proc()), 0);
    source.fire(streamEventSrcReady, nullptr);
    EXPECT_EQ(sink.events.size(), 3u);
}

TEST_F(DataSourceManager, TypesOutsideTheInnerSetGoToTheUserTransformat)
{
    CTestSource source("transformats");
    // No user procedure is set yet, so a type outside the inner set gives null.
    EXPECT_EQ(source.transformatFor(transformatVXInterleaved, transformatRtp), nullptr);
    ITransformat* inner = source.transformatFor(transformatVX, transformatRtp);
    ASSERT_NE(inner, nullptr);
    // The caller owns the transformat it was given and has to release it.
    inner->release();
    struct Maker {
        int asked = 0;
        // Returning null is enough here, since the test only counts whether the procedure was
        // asked.
        ITransformat* make(int, int)
        {
            ++asked;
            return nullptr;
        }
    } maker;
    source.setUserTransformat(TransformatCreateProc(&Maker::make, &maker));
    source.transformatFor(transformatVXInterleaved, transformatRtp);
    EXPECT_EQ(maker.asked, 1);
}

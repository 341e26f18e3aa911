// The camera records: the type the player factory switches on, the main
// text getUrl answers, and what a new record holds before the manager fills
// it.
#include <gtest/gtest.h>

#include <memory>

#include "window/videowindowmanager/Camera.h"

namespace {

TEST(Camera, TypeAndUrlOfEachRecord)
{
    auto rtsp = std::make_unique<CRTSPCamera>();
    rtsp->url = "rtsp://127.0.0.1:8554/live";
    rtsp->psk = "not the url";
    auto playback = std::make_unique<CRTSPCamera>();
    playback->url = "rtsp://127.0.0.1:8554/record";
    playback->bPlayback = true;
    auto cloud = std::make_unique<CCloudCamera>();
    cloud->m3u8Url = "https://127.0.0.1/index.m3u8";
    cloud->slicePrefix = "https://127.0.0.1/slice/";
    cloud->decryptKey = "0123456789abcdef";
    auto file = std::make_unique<CFileCamera>();
    file->filePath = "/tmp/record.mp4";

    const struct {
        const char* name;
        CCamera* camera;
        int32_t type;
        const char* url;
    } cases[] = {
        {"live", rtsp.get(), 1, "rtsp://127.0.0.1:8554/live"},
        // The flag, not the type, picks the device-playback player.
        {"device playback", playback.get(), 1, "rtsp://127.0.0.1:8554/record"},
        {"cloud", cloud.get(), 7, "https://127.0.0.1/index.m3u8"},
        {"file", file.get(), 0, "/tmp/record.mp4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.camera->getType(), c.type);
        EXPECT_EQ(c.camera->getUrl(), c.url);
        EXPECT_EQ(c.camera->lowMemory, 0);
        EXPECT_EQ(c.camera->largePicture, 0);
    }
    EXPECT_EQ(CCamera::TYPE_FILE, 0);
    EXPECT_EQ(CCamera::TYPE_RTSP_RT, 1);
    EXPECT_EQ(CCamera::TYPE_CLOUD, 7);
}

TEST(Camera, NewRecordsHoldTheManagersDefaults)
{
    CRTSPCamera rtsp;
    EXPECT_FALSE(rtsp.bPlayback);
    EXPECT_FALSE(rtsp.bEncrypt);
    EXPECT_EQ(rtsp.startTime, 0.0f);
    EXPECT_TRUE(rtsp.psk.empty());
    EXPECT_TRUE(rtsp.extra.empty());

    CCloudCamera cloud;
    EXPECT_EQ(cloud.downloadTimeout, 30);
    EXPECT_EQ(cloud.beginTime, 0);
    EXPECT_EQ(cloud.prefixMode, 0);
    EXPECT_EQ(cloud.id, 0);
    EXPECT_FALSE(cloud.bEncrypt);

    // The player deletes the record through the base.
    std::unique_ptr<CCamera> owned(new CFileCamera());
    EXPECT_EQ(owned->getType(), CCamera::TYPE_FILE);
}

} // namespace

// The camera records: the type the player factory switches on and the main
// text getUrl answers.
#include <gtest/gtest.h>

#include <memory>

#include "window/videowindowmanager/Camera.h"

namespace {

TEST(Camera, TypeAndUrlOfEachRecord)
{
    auto rtsp = std::make_unique<CRTSPCamera>();
    rtsp->url = "rtsp://127.0.0.1:8554/live";
    // The psk is given a text of its own so that a getUrl answering from the wrong member shows up
    // in the comparison.
    rtsp->psk = "not the url";
    auto playback = std::make_unique<CRTSPCamera>();
    playback->url = "rtsp://127.0.0.1:8554/record";
    playback->bPlayback = true;
    auto cloud = std::make_unique<CCloudCamera>();
    cloud->m3u8Url = "https://127.0.0.1/index.m3u8";
    // The slice prefix and the key are filled for the same reason: the cloud case has to answer
    // with m3u8Url although two other strings are set.
    cloud->slicePrefix = "https://127.0.0.1/slice/";
    cloud->decryptKey = "0123456789abcdef";
    auto file = std::make_unique<CFileCamera>();
    file->filePath = "/tmp/record.mp4";

    // The camera pointers are borrowed from the unique_ptrs above, which outlive the table.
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
        // No record above sets lowMemory or largePicture, so these two checks pin the defaults
        // that a new record starts with.
        EXPECT_EQ(c.camera->lowMemory, 0);
        EXPECT_EQ(c.camera->largePicture, 0);
    }
}

} // namespace

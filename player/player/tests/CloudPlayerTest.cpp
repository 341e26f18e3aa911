// The cloud player and the download obtainers through the player manager,
// on VXAV slices of an ffmpeg clip served by python's http.server; key
// frames encrypted by the stream server's frame encryption with the key
// python derives from the camera's key text.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sys/stat.h>

#include "base/Memory/Packet.h"
#include "platform/vxplay/tests/VxPlayTestSupport.h"
#include "player/manager/PlayerManager.h"
#include "player/player/HlsObtainer.h"
#include "player/player/VXCloudPlayer.h"
#include "player/player/tests/HlsTestSupport.h"
#include "player/player/tests/PlayerTestSupport.h"
#include "player/recorder/RecorderFactory.h"
#include "player/recorder/tests/FakeStreamToFile.h"
#include "player/tests/LogCapture.h"
#include "streamsvr/util/FrameEncrypt.h"
#include "window/videowindowmanager/Camera.h"

namespace Orvik {
namespace Player {
namespace Test {
namespace {

using HLS::Test::CSliceServer;
using Orvik::Test::CTempDir;
using Orvik::Test::eventually;
using Orvik::Test::writeFile;
using VxPlay::Test::CSinkRecorder;

const char* const keyText = "cloud-key-text-of-the-camera";

std::string pythonKey(const std::string& text)
{
    std::string key = Orvik::Test::commandOutput(
        "python3 -c \"import base64,hashlib,sys;h=lambda s: hashlib.md5(s.encode()).hexdigest();"
        "print(base64.b64encode(h('QZ:'+h(sys.argv[1][:127])).encode()).decode()[:16])\" '" +
        text + "'");
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) {
        key.pop_back();
    }
    return key;
}

// Two slices of 2 s of VXAV frames ("v0.vx" and a second one), key frames
// encrypted when asked, and a playlist with a key point per second.
struct Recording {
    std::string playlist;
    std::vector<std::string> expected; // ffmpeg's decode
    std::string joined;
};

Recording makeRecording(const std::string& folder, bool encrypted, const std::string& second = "v1.vx",
                        int width = 320, int height = 240, const std::string& quality = "")
{
    const std::string clip = StreamSvr::Rig::clip("-f lavfi -i testsrc2=size=" + std::to_string(width) + "x" +
                                                      std::to_string(height) +
                                                      ":rate=25 -t 4 -c:v libx264 -bf 0 -g 25 -sc_threshold 0 " +
                                                      quality + " -pix_fmt yuv420p -f h264",
                                                  "h264");
    const std::string playlistName = "cloud.m3u8";
    const VxPlay::Test::Codec& codec = VxPlay::Test::h264NoBCodec();
    const std::vector<VxPlay::Test::Unit> units = VxPlay::Test::accessUnits(clip, codec.id);
    Recording recording;
    recording.playlist = playlistName;
    recording.expected = VxPlay::Test::ffmpegMd5s(clip);
    // The decoder shows its last picture only when more data follows.
    recording.expected.pop_back();
    StreamSvr::FrameEncryptConfig config = {};
    config.algorithm = 1;
    config.mode = 1;
    config.length = 1024;
    const std::string key = pythonKey(keyText);
    EXPECT_EQ(key.size(), 16u);
    std::memcpy(config.key, key.data(), 16);
    StreamSvr::CVxavFrameBuilder builder = VxPlay::Test::builderFor(codec, width, height);
    std::string playlist;
    std::string slice;
    for (size_t i = 0; i < units.size(); ++i) {
        if (i % 25 == 0) {
            char tag[96];
            std::snprintf(tag, sizeof tag, "#EXT-X-%s:%.1f %zu\n", units[i].type == 'I' ? "IF" : "PF", i / 25.0,
                          slice.size());
            if (i % 50 == 0) {
                playlist += std::string("#EXTINF:2.0,\n") + (i == 0 ? "v0.vx" : second) + "\n";
            }
            playlist += tag;
        }
        VxPlay::Test::Bytes frame = VxPlay::Test::vxavFrame(builder, units[i], static_cast<uint32_t>(1000 + i),
                                                            static_cast<uint16_t>(i * 40));
        if (encrypted) {
            Memory::CPacket outside(frame.data(), frame.size(), Memory::CPacket::ReleaseProc());
            StreamSvr::CMediaFrame plain(Stream::CMediaFrame(outside, 0, frame.size()));
            plain.setType(units[i].type);
            StreamSvr::CMediaFrame out;
            EXPECT_EQ(StreamSvr::encryptFrameV2(plain, out, config), 0);
            slice.append(reinterpret_cast<const char*>(out.getBuffer()), out.size());
        } else {
            slice.append(frame.begin(), frame.end());
        }
        if (i % 50 == 49) {
            writeFile(folder + "/" + (i == 49 ? std::string("v0.vx") : second), slice);
            recording.joined += slice;
            slice.clear();
        }
    }
    writeFile(folder + "/" + playlistName, playlist + "#EXT-X-ENDLIST\n");
    return recording;
}

CCloudCamera* cloudCamera(const CSliceServer& server, const Recording& recording, bool encrypted,
                          const std::string& key = keyText)
{
    auto* camera = new CCloudCamera();
    camera->m3u8Url = server.url(recording.playlist);
    camera->slicePrefix = server.url("");
    camera->prefixMode = 1;
    camera->bEncrypt = encrypted;
    camera->decryptKey = key;
    return camera;
}

bool containsRun(const std::vector<std::string>& shown, const std::vector<std::string>& expected)
{
    return std::search(shown.begin(), shown.end(), expected.begin(), expected.end()) != shown.end();
}

size_t resultCount(CRecordingAdapter& adapter, int index, long code, long source)
{
    size_t n = 0;
    for (const Report& report : adapter.reports("result")) {
        n += report.index == index && report.a == code && report.b == source ? 1 : 0;
    }
    return n;
}

// Calls of the converter journal that carry this text.
int callsWith(ConvertorJournal& journal, const std::string& text)
{
    int n = 0;
    for (const std::string& call : journal.snapshot()) {
        n += call.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

class CRecordingAdapterWithViews : public CRecordingAdapter {
public:
    void* getWinIndexView(int index) override
    {
        const auto found = views.find(index);
        return found != views.end() ? found->second : nullptr;
    }
    std::map<int, void*> views;
};

struct CloudFixture {
    CloudFixture() { manager.setListener(&adapter); }
    ~CloudFixture()
    {
        manager.removeAllPlayers();
        manager.clearPlayerListeners();
    }
    CRecordingAdapterWithViews adapter;
    PlayerManager manager;
};

} // namespace

// The pictures of an encrypted recording equal ffmpeg's decode with the
// derived key; a wrong key text gives one 11, however many key frames fail.
TEST(CloudPlayer, PicturesAndTheKey)
{
    CTempDir dir("cloudplay");
    const Recording recording = makeRecording(dir.path(""), true);
    CSliceServer server(dir.path(""));
    const struct {
        const char* name;
        const char* key;
        bool shows;
    } cases[] = {{"right key", keyText, true}, {"wrong key", "another-key-text", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CSinkRecorder sink(320, 240, false);
        CloudFixture f;
        f.adapter.views[2] = sink.handle();
        CLogCapture log;
        f.manager.setCamera(2, cloudCamera(server, recording, true, c.key));
        ASSERT_EQ(f.manager.play(2), 1);
        ASSERT_TRUE(eventually([&] { return resultCount(f.adapter, 2, 1, 0) == 1; }, 120000));
        if (c.shows) {
            ASSERT_TRUE(eventually([&] { return containsRun(sink.md5s(), recording.expected); }, 120000))
                << sink.count();
            ASSERT_TRUE(f.adapter.waitFor("finished", 1));
            EXPECT_EQ(resultCount(f.adapter, 2, 11, 0), 0u);
        } else {
            ASSERT_TRUE(eventually([&] { return log.count("onCheckDigitalSign-") >= 1; }, 120000));
            ASSERT_TRUE(eventually([&] { return log.count("notifyStreamDataEnd\n") >= 1; }, 120000));
            // Stopped, the port checks nothing more: one 11 for all its key frames.
            EXPECT_EQ(f.manager.stop(2), 0);
            EXPECT_EQ(resultCount(f.adapter, 2, 11, 0), 1u);
            EXPECT_FALSE(containsRun(sink.md5s(), {recording.expected[0]}));
        }
        EXPECT_EQ(log.count(c.key), 0) << "key text logged";
        EXPECT_EQ(log.count(pythonKey(c.key)), 0) << "derived key logged";
        // Stopped already without the key: no client left to close.
        EXPECT_EQ(f.manager.stop(2), c.shows ? 0 : -1);
    }
}

// Seek with the client alive (message 3, source 4), pause and resume of
// the decoder and the download, and a seek after closeStream that opens a
// new client and plays again.
TEST(CloudPlayer, SeekPauseResumeAndCloseThenSeek)
{
    CTempDir dir("cloudseek");
    const Recording recording = makeRecording(dir.path(""), false);
    CSliceServer server(dir.path(""));
    CSinkRecorder sink(320, 240, false);
    CloudFixture f;
    f.adapter.views[3] = sink.handle();
    CLogCapture log;
    f.manager.setCamera(3, cloudCamera(server, recording, false));
    ASSERT_EQ(f.manager.play(3), 1);
    ASSERT_TRUE(eventually([&] { return containsRun(sink.md5s(), recording.expected); }, 120000));
    ASSERT_TRUE(f.adapter.waitFor("finished", 1));

    // Everything was fetched: pause and resume do not touch the client.
    EXPECT_EQ(f.manager.pause(3), 0);
    EXPECT_EQ(log.count("pauseStream hls is down finished"), 1);
    EXPECT_EQ(f.manager.getPlayer(3)->getState(), playStatePaused);
    EXPECT_EQ(f.manager.resume(3), 0);
    EXPECT_EQ(log.count("resumeStream hls is down finished"), 1);

    const size_t requests = server.requests().size();
    const size_t shown = sink.count();
    EXPECT_EQ(f.manager.seek(3, 2), 1);
    ASSERT_TRUE(eventually([&] { return resultCount(f.adapter, 3, 3, 4) == 1; }, 120000));
    ASSERT_TRUE(sink.waitFor(shown + 50));
    const std::vector<std::string> all = server.requests();
    ASSERT_GE(all.size(), requests + 1);
    EXPECT_EQ(all[requests], "/v1.vx bytes=0-");
    ASSERT_TRUE(f.adapter.waitFor("finished", 2));

    auto* player = dynamic_cast<CVXCloudPlayer*>(f.manager.getPlayer(3).get());
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(player->closeStream(), 0);
    EXPECT_EQ(player->closeStream(), -1);
    const size_t closed = sink.count();
    EXPECT_EQ(player->seekByTime(0), 1);
    EXPECT_EQ(log.count("invalid handle by start down"), 1);
    ASSERT_TRUE(sink.waitFor(closed + 100));
    ASSERT_TRUE(eventually([&] { return resultCount(f.adapter, 3, 1, 0) == 2; }, 120000));
    EXPECT_EQ(f.manager.stop(3), 0);
}

// A recording bigger than the port's buffer, fetched faster than it plays:
// the watermark pauses and resumes the download, and every picture shows.
TEST(CloudPlayer, ARecordingBiggerThanThePortsBufferShowsWhole)
{
    CTempDir dir("cloudbig");
    const Recording recording = makeRecording(dir.path(""), false, "v1.vx", 416, 312, "-vf noise=alls=30:allf=t -preset ultrafast -qp 0");
    // More than the port holds, little enough for one pause of the watermark.
    ASSERT_GT(recording.joined.size(), 17u << 20);
    CSliceServer server(dir.path(""));
    CSinkRecorder sink(416, 312, false);
    CloudFixture f;
    f.adapter.views[3] = sink.handle();
    f.manager.setCamera(3, cloudCamera(server, recording, false));
    ASSERT_EQ(f.manager.play(3), 1);
    ASSERT_TRUE(eventually([&] { return containsRun(sink.md5s(), recording.expected); }, 240000)) << sink.count();
    EXPECT_EQ(f.manager.stop(3), 0);
}

// Two asynchronous playbacks in two cells: closing one leaves the other
// playing (each client is keyed by a number of its own).
TEST(CloudPlayer, TwoAsynchronousPlaybacksCloseOne)
{
    CTempDir dir("cloudtwo");
    // The second slice answers only once the folder holds "open".
    const Recording recording = makeRecording(dir.path(""), false, "gate1.vx");
    CSliceServer server(dir.path(""));
    CSinkRecorder first(320, 240, false);
    CSinkRecorder second(320, 240, false);
    CloudFixture f;
    f.adapter.views[4] = first.handle();
    f.adapter.views[5] = second.handle();
    // The gated slice is held until the first cell has stopped, however long
    // a busy machine takes for that: the downloads' own time limit (30 s for
    // the whole transfer) is not what this test is about.
    for (int index : {4, 5}) {
        CCloudCamera* camera = cloudCamera(server, recording, false);
        camera->downloadTimeout = 3600;
        f.manager.setCamera(index, camera);
    }
    f.manager.playAsync(4);
    f.manager.playAsync(5);
    ASSERT_TRUE(eventually(
        [&] {
            size_t gated = 0;
            for (const std::string& request : server.requests()) {
                gated += request.rfind("/gate1.vx", 0) == 0 ? 1 : 0;
            }
            return gated == 2;
        },
        120000));
    f.manager.stopAsync(4);
    ASSERT_TRUE(eventually([&] { return f.manager.getPlayer(4)->getState() == playStateStopped; }, 120000));
    writeFile(dir.path("open"), "");
    ASSERT_TRUE(eventually([&] { return containsRun(second.md5s(), recording.expected); }, 120000))
        << second.count();
    EXPECT_FALSE(containsRun(first.md5s(), recording.expected));
    EXPECT_EQ(resultCount(f.adapter, 4, 0, 0) + resultCount(f.adapter, 5, 0, 0), 0u);
    f.manager.stopAsync(5);
    ASSERT_TRUE(eventually([&] { return f.manager.getPlayer(5)->getState() == playStateStopped; }, 120000));
}

// A start that fails at once: an asynchronous play reports 0 (source 0),
// a synchronous one answers 0 and leaves the player stopped.
TEST(CloudPlayer, AStartThatFailsAtOnce)
{
    CloudFixture f;
    for (int index : {6, 7}) {
        auto* camera = new CCloudCamera();
        camera->m3u8Url = "http://127.0.0.1:1/x.m3u8";
        camera->slicePrefix = "127.0.0.1:1";
        camera->bEncrypt = true; // without key text
        f.manager.setCamera(index, camera);
    }
    EXPECT_EQ(f.manager.play(6), 0);
    EXPECT_EQ(f.manager.getPlayer(6)->getState(), playStateStopped);
    f.manager.playAsync(7);
    ASSERT_TRUE(eventually([&] { return resultCount(f.adapter, 7, 0, 0) == 1; }, 120000));
    EXPECT_EQ(resultCount(f.adapter, 6, 0, 0), 0u);
}

// Recording what is played: with the key for an encrypted stream, none for
// a plain one; a missing key text answers 0 and leaves no recording behind.
TEST(CloudPlayer, RecordingWithTheKey)
{
    CTempDir dir("cloudrec");
    const Recording recording = makeRecording(dir.path(""), false, "gate1.vx");
    CSliceServer server(dir.path(""));
    CFakeStreamToFileFactory factory;
    const struct {
        const char* name;
        bool encrypted;
        const char* key;
        int answer;
        int keys;
    } cases[] = {{"plain", false, "", 1, 0}, {"encrypted", true, keyText, 1, 1}, {"no key text", true, "", 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CSinkRecorder sink(320, 240, false);
        CloudFixture f;
        f.adapter.views[2] = sink.handle();
        // Played with its key text, which the case then takes away or keeps.
        CCloudCamera* camera = cloudCamera(server, recording, c.encrypted, keyText);
        f.manager.setCamera(2, camera);
        ASSERT_EQ(f.manager.play(2), 1);
        camera->decryptKey = c.key;
        const int before = factory.journal.count("param ");
        const std::string path = dir.path(std::string(c.name) + ".mp4");
        EXPECT_EQ(f.manager.startRecord(2, path.c_str(), recorderMP4), c.answer);
        EXPECT_EQ(f.manager.getPlayer(2)->isRecording(), c.answer == 1);
        EXPECT_EQ(factory.journal.count("param ") - before, c.keys);
        if (c.keys == 1) {
            EXPECT_EQ(callsWith(factory.journal, pythonKey(keyText)), 1);
        }
        f.manager.stop(2);
    }
}

// Obtainers through the manager: a raw download equals the slices joined
// and reports 2 with source 5; an unwritable path answers 0; a converter
// that refuses every block for its key gives one 11 with source 5.
TEST(HlsObtainer, DownloadsThroughTheManager)
{
    CTempDir dir("download");
    const Recording recording = makeRecording(dir.path(""), true);
    CSliceServer server(dir.path(""));
    CloudFixture f;
    const std::string raw = dir.path("raw.vx");
    ASSERT_EQ(f.manager.startDownload(1, raw.c_str(), recorderFile, cloudCamera(server, recording, true)), 1);
    ASSERT_TRUE(eventually([&] { return resultCount(f.adapter, 1, 2, 5) == 1; }, 120000));
    EXPECT_EQ(resultCount(f.adapter, 1, 1, 5), 1u);
    EXPECT_EQ(f.adapter.receivedBytes.load(), static_cast<long>(recording.joined.size()));
    EXPECT_EQ(f.manager.stopDownload(1, raw.c_str()), 1);
    EXPECT_TRUE(Orvik::Test::readFile(raw) == recording.joined);

    CCloudCamera* unwritable = cloudCamera(server, recording, true);
    EXPECT_EQ(f.manager.startDownload(2, "/nonexistent-folder/x.vx", recorderFile, unwritable), 0);

    CFakeStreamToFileFactory factory;
    {
        std::lock_guard<std::mutex> lock(factory.journal.mutex);
        factory.journal.refuseInputCode = StreamConvertor::streamConvertErrorKeyMismatch;
    }
    const std::string mp4 = dir.path("refused.mp4");
    ASSERT_EQ(f.manager.startDownload(3, mp4.c_str(), recorderMP4, cloudCamera(server, recording, true)), 1);
    ASSERT_TRUE(eventually([&] { return resultCount(f.adapter, 3, 2, 5) == 1; }, 120000));
    EXPECT_EQ(callsWith(factory.journal, pythonKey(keyText)), 1);
    EXPECT_GT(factory.journal.count("input "), 1);
    EXPECT_EQ(resultCount(f.adapter, 3, 11, 5), 1u);
    EXPECT_EQ(f.manager.stopDownload(3, mp4.c_str()), 1);
}

// Data that arrives after abort is dropped with the warning; the client
// still ends with its message 5 when the obtainer goes.
TEST(HlsObtainer, DataAfterAbortIsDropped)
{
    CTempDir dir("abortdl");
    const Recording recording = makeRecording(dir.path(""), false, "gate1.vx");
    CSliceServer server(dir.path(""));
    CRecordingAdapter adapter;
    CLogCapture log;
    auto* obtainer = new CHlsObtainer();
    obtainer->setCamera(cloudCamera(server, recording, false));
    obtainer->setListener(&adapter);
    obtainer->setIndex(4);
    const std::string path = dir.path("partial.vx");
    ASSERT_TRUE(obtainer->openRecordFile(path.c_str(), recorderFile));
    ASSERT_TRUE(obtainer->startDownload());
    const std::string firstSlice = Orvik::Test::readFile(dir.path("v0.vx"));
    ASSERT_TRUE(eventually([&] { return adapter.receivedBytes.load() == static_cast<long>(firstSlice.size()); },
                           120000));
    obtainer->abort();
    writeFile(dir.path("open"), "");
    ASSERT_TRUE(eventually(
        [&] { return log.count("Waring: downloader stoped, but callback still come") >= 1; }, 120000));
    EXPECT_EQ(adapter.receivedBytes.load(), static_cast<long>(firstSlice.size()));
    EXPECT_TRUE(obtainer->stopDownload());
    EXPECT_TRUE(Orvik::Test::readFile(path) == firstSlice);
    delete obtainer;
    ASSERT_TRUE(eventually([&] { return log.count("destroy handle in callback") == 1; }, 120000));
}

} // namespace Test
} // namespace Player
} // namespace Orvik

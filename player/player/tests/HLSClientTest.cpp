// The HLS client against python's http.server: slices cut by ffmpeg, the
// prefix modes, pause, resume, abort, transfer faults, and the private
// key-point tags with the byte ranges a seek fetches.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>

#include "platform/vxplay/tests/VxPlayTestSupport.h"
#include "player/player/HLSClient.h"
#include "player/player/tests/HlsTestSupport.h"

using namespace Orvik::HLS;
using namespace Orvik::HLS::Test;
using Orvik::Test::CTempDir;
using Orvik::Test::eventually;
using Orvik::Test::writeFile;

namespace {

// A started client of this recorder; null when creation failed.
HLSClientHandle startClient(CClientRecorder& recorder, const HLSClientParam& param)
{
    // The recorder is made current before the client exists, and the handle is stored in it before
    // the start, so both are in place once the start sets callbacks going. The onBlock hooks below
    // reach the client through recorder.client.
    CClientRecorder::current() = &recorder;
    recorder.client = hls_client_create(&param);
    if (recorder.client != nullptr && hls_client_start(recorder.client) != 0) {
        hls_client_destroy(recorder.client);
        recorder.client = nullptr;
    }
    return recorder.client;
}

// Stops the client and waits for its message 5 (which destroys it).
void stopClient(CClientRecorder& recorder)
{
    // The stop only asks for the end, and message 5 tells that it has come. The current recorder
    // is cleared last, once the client is destroyed, because the recorder is a local of the
    // calling test and the pointer must not outlive it.
    ASSERT_EQ(hls_client_stop_download(recorder.client), 0);
    ASSERT_TRUE(recorder.waitForMessage(MSG_Aborted));
    ASSERT_TRUE(recorder.destroyed());
    CClientRecorder::current() = nullptr;
}

} // namespace

// The line forms the playlist parser takes, and how the slice start times add up from the start
// time given to addIndex.
TEST(HLSSliceList, PlaylistGrammar)
{
    // One odd form per line: an IF tag before the first slice, EXTINF with and without its comma,
    // a space after the colon, a PF tag without a length, a blank line, an absolute URL, and a
    // name after ENDLIST. That last name, c.ts, must not become a third slice.
    const std::string lf = "#EXTM3U\n#EXT-X-IF:0.5 7 9\n#EXTINF:2.5,\na.ts\n#EXT-X-IF: 0.0 0 100\n#EXT-X-PF:1.0 "
                           "300\n\n#EXTINF: 1.5\nhttp://h/b.ts\n#EXT-X-ENDLIST\nc.ts\n";
    for (const std::string& text : {lf, withCrLf(lf)}) {
        CSliceList list;
        // The list begins at 10 s, so a.ts starts at 10.0 and b.ts at 10.0 + 2.5 = 12.5. The total
        // is the sum of the durations, 2.5 + 1.5 = 4.0, without the 10 s.
        ASSERT_TRUE(list.addIndex(text, 10.0f));
        ASSERT_EQ(list.slices.size(), 2u);
        EXPECT_EQ(list.slices[0].name, "a.ts");
        EXPECT_FLOAT_EQ(list.slices[0].duration, 2.5f);
        EXPECT_FLOAT_EQ(list.slices[0].start, 10.0f);
        // The tag before the first slice line is ignored.
        ASSERT_EQ(list.slices[0].keyPoints.size(), 2u);
        // Length 100 marks this as the tag after a.ts (0.0 0 100). The ignored one before it would
        // have given 9.
        EXPECT_EQ(list.slices[0].keyPoints[0].length, 100);
        EXPECT_EQ(list.slices[0].keyPoints[1].kind, Key_P);
        EXPECT_EQ(list.slices[0].keyPoints[1].offset, 300);
        // A length left out of the tag reads as -1, which a fetch later turns into a range with an
        // open end.
        EXPECT_EQ(list.slices[0].keyPoints[1].length, -1);
        EXPECT_EQ(list.slices[1].name, "http://h/b.ts");
        EXPECT_FLOAT_EQ(list.slices[1].start, 12.5f);
        EXPECT_FLOAT_EQ(list.totalDuration(), 4.0f);
    }
    CSliceList empty;
    EXPECT_FALSE(empty.addIndex("", 0));
}

// Which slice and byte offset a seek time leads to, and from which slice the download then goes
// on.
TEST(HLSSliceList, SeekSliceTable)
{
    // s0: I 0.0; s1: I 4.0, P 6.0, P 8.0 (10 s each from 0); s2: P only; s3: none.
    const std::string text = "#EXTINF:4\ns0\n#EXT-X-IF:0.0 0 50\n#EXTINF:6\ns1\n#EXT-X-IF:4.0 10 20\n"
                             "#EXT-X-PF:6.0 200\n#EXT-X-PF:8.0 400 30\n#EXTINF:2\ns2\n#EXT-X-PF:10.5 70\n"
                             "#EXTINF:2\ns3\n";
    const struct {
        float time;
        std::vector<std::pair<size_t, int32_t>> expected; // (slice, offset)
        size_t next;
    } cases[] = {
        {0.0f, {{0, 0}}, 1},
        {3.9f, {{0, 0}}, 1},
        {4.5f, {{1, 10}}, 2},
        {7.0f, {{1, 200}, {1, 10}}, 2},
        {9.0f, {{1, 400}, {1, 10}}, 2},
        {10.2f, {{2, 0}}, 3}, // no point at or before the time: from byte 0
        {11.0f, {{2, 70}, {1, 10}}, 3},
        {13.0f, {{3, 0}}, 4},
        {14.0f, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        // Each case gets a new list because seekSlice also changes the list's next.
        CSliceList list;
        ASSERT_TRUE(list.addIndex(text, 0));
        const std::vector<SlicePoint> pairs = list.seekSlice(c.time);
        ASSERT_EQ(pairs.size(), c.expected.size());
        for (size_t k = 0; k < pairs.size(); ++k) {
            EXPECT_EQ(pairs[k].slice, c.expected[k].first);
            EXPECT_EQ(pairs[k].point.offset, c.expected[k].second);
        }
        EXPECT_EQ(list.next, c.next);
    }
    // A P picture with no I picture before it anywhere: failure.
    CSliceList orphan;
    ASSERT_TRUE(orphan.addIndex("#EXTINF:4\ns0\n#EXT-X-PF:1.0 5\n", 0));
    EXPECT_TRUE(orphan.seekSlice(2.0f).empty());
}

// How the text put before a relative slice name is built, and how the C functions answer missing
// input.
TEST(HLSClient, SlicePrefixes)
{
    // In mode 0 a host with a port takes the scheme of the playlist URL. A host without a port
    // becomes http on port 80, even for an https playlist, and one with two colons gives an empty
    // prefix. In mode 1 the prefix is used as it stands.
    const struct {
        const char* url;
        const char* prefix;
        int mode;
        const char* expected;
    } cases[] = {
        {"http://a/x.m3u8", "10.0.0.1:8080", 0, "http://10.0.0.1:8080/cs?path="},
        {"https://a/x.m3u8", "10.0.0.1:8443", 0, "https://10.0.0.1:8443/cs?path="},
        {"https://a/x.m3u8", "cloud.example", 0, "http://cloud.example:80/cs?path="},
        {"http://a/x.m3u8", "a:b:c", 0, ""},
        {"http://a/x.m3u8", "http://b/p/", 1, "http://b/p/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        CClientRecorder recorder;
        const HLSClientParam param = recorder.param(c.url, c.prefix, c.mode);
        HLSClientHandle client = hls_client_create(&param);
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(client->slicePrefix(), c.expected);
        // This client was never started, so it is destroyed directly, with no stop and no message
        // 5 to wait for.
        hls_client_destroy(client);
    }
    // A parameter block with nothing but its URL filled in is refused at creation. The calls on a
    // null handle answer -1.
    HLSClientParam missing{};
    missing.url = "http://a/x.m3u8";
    EXPECT_EQ(hls_client_create(&missing), nullptr);
    EXPECT_EQ(hls_client_create(nullptr), nullptr);
    EXPECT_EQ(hls_client_start(nullptr), -1);
    EXPECT_EQ(hls_client_seek(nullptr, 1), -1);
    EXPECT_EQ(hls_client_stop_download(nullptr), -1);
}

// The delivered bytes equal the slices joined, with either line end and
// either prefix mode; message 1, then 2 when all is fetched.
TEST(HLSClient, DeliversTheSlicesJoined)
{
    CTempDir dir("hlsslices");
    const Slices slices = cutSlices(dir.path(""), 5);
    ASSERT_GE(slices.names.size(), 4u);
    writeFile(dir.path("crlf.m3u8"), withCrLf(slices.playlist));
    CSliceServer server(dir.path(""));
    ASSERT_GT(server.port(), 0);
    // Mode 0 wants a bare host and port, since the client adds the scheme and the path itself. The
    // mode 1 rows pass a whole URL ending in a slash, to which the slice name is appended.
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    const struct {
        const char* playlist;
        int mode;
        std::string prefix;
        const char* requested; // how the first slice is asked for
    } cases[] = {
        {"index.m3u8", 0, host, "/cs?path=seg000.ts"},
        {"crlf.m3u8", 0, host, "/cs?path=seg000.ts"},
        {"index.m3u8", 1, server.url("sub/"), "/sub/seg000.ts"},
        {"crlf.m3u8", 1, server.url("sub/"), "/sub/seg000.ts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.playlist) + " mode " + std::to_string(c.mode));
        // The server and its request log serve all four cases, so each case counts from where the
        // one before it ended.
        const size_t before = server.requests().size();
        CClientRecorder recorder;
        ASSERT_NE(startClient(recorder, recorder.param(server.url(c.playlist), c.prefix, c.mode)), nullptr);
        ASSERT_TRUE(recorder.waitForMessage(MSG_AllFetched));
        EXPECT_TRUE(recorder.bytes() == slices.joined);
        EXPECT_EQ(recorder.messages(), (std::vector<int>{MSG_IndexRead, MSG_AllFetched}));
        EXPECT_EQ(hls_client_get_duration(recorder.client), 5);
        const std::vector<std::string> requests = server.requests();
        // One request for the playlist and one for each slice: a repeated or skipped fetch would
        // change the count. Even a whole file is asked for with an open range, bytes=0-.
        ASSERT_EQ(requests.size(), before + 1 + slices.names.size());
        EXPECT_EQ(requests[before], "/" + std::string(c.playlist) + " bytes=0-");
        EXPECT_EQ(requests[before + 1], std::string(c.requested) + " bytes=0-");
        // Message 2 does not end the client. It stays until it is stopped, and message 5 then
        // comes last.
        stopClient(recorder);
        EXPECT_EQ(recorder.messages().back(), MSG_Aborted);
    }
}

// Absolute slice lines are fetched as they stand, http and https alike.
TEST(HLSClient, AbsoluteSliceLinesStandAsTheyAre)
{
    CTempDir dir("hlsabs");
    writeFile(dir.path("a.ts"), std::string(3000, 'a'));
    CSliceServer server(dir.path(""));
    // An https URL on the port of a plain http server, so the TLS handshake fails. The prefix p/
    // passed below is a decoy: if it were put before an absolute line, /p/ would show up in the
    // requests.
    const std::string https = "https://127.0.0.1:" + std::to_string(server.port()) + "/a.ts";
    writeFile(dir.path("list.m3u8"), "#EXTINF:1,\n" + server.url("a.ts") + "\n#EXTINF:1,\n" + https + "\n");
    CClientRecorder recorder;
    ASSERT_NE(startClient(recorder, recorder.param(server.url("list.m3u8"), server.url("p/"), 1)), nullptr);
    // The server speaks no TLS: the second slice fails, at its own URL.
    ASSERT_TRUE(recorder.waitForMessage(MSG_Error));
    const std::vector<std::string> requests = server.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1], "/a.ts bytes=0-");
    for (const std::string& request : requests) {
        EXPECT_EQ(request.find("/p/"), std::string::npos) << request;
    }
    EXPECT_NE(std::string(hls_client_get_error(recorder.client)).find("download[" + https + "]"), std::string::npos)
        << hls_client_get_error(recorder.client);
    stopClient(recorder);
}

// Pause holds the bytes until resume, which sends 6; the rest arrives whole.
TEST(HLSClient, PauseHoldsTheBytesAndResumeSendsSix)
{
    CTempDir dir("hlspause");
    // 4 MiB in which neighbouring 4096-byte blocks differ. The term i * 7 alone repeats every 256
    // bytes, while i / 4096 shifts each block by one: byte 0 is 0 and byte 4096 is 1. A block lost
    // or doubled around the pause therefore shows in the comparison.
    std::string body(4 << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>(i * 7 + i / 4096);
    }
    writeFile(dir.path("slow0.ts"), body);
    writeFile(dir.path("list.m3u8"), "#EXTINF:4,\nslow0.ts\n");
    CSliceServer server(dir.path(""));
    CClientRecorder recorder;
    std::atomic<bool> paused{false};
    // Pauses from inside the delivery callback, and just once: exchange returns the old value, so
    // the blocks that follow the resume do not pause the transfer again. A second pause while
    // paused is refused with -1.
    recorder.onBlock = [&](size_t before) {
        if (before > 0 && !paused.exchange(true)) {
            EXPECT_EQ(hls_client_pause(recorder.client), 0);
            EXPECT_EQ(hls_client_pause(recorder.client), -1);
        }
    };
    ASSERT_NE(startClient(recorder, recorder.param(server.url("list.m3u8"), server.url(""), 1)), nullptr);
    const std::string pauseLine = "[CHLSClient::progressCallback] Pause\n";
    // The log line shows that the pause has taken hold, so the byte count is read after it and not
    // straight after the pause call, when a block could still be under way.
    ASSERT_TRUE(eventually([&] { return recorder.logCount(pauseLine) >= 1; }, 120000));
    const size_t held = recorder.byteCount();
    // Several progress rounds pass while paused: nothing more arrives.
    ASSERT_TRUE(eventually([&] { return recorder.logCount(pauseLine) >= 4; }, 120000));
    EXPECT_EQ(recorder.byteCount(), held);
    // Part of the file must still be outstanding, or the unchanged count above would prove
    // nothing.
    EXPECT_LT(held, body.size());
    ASSERT_EQ(hls_client_resume(recorder.client), 0);
    ASSERT_TRUE(recorder.waitForMessage(MSG_Resumed));
    ASSERT_TRUE(recorder.waitForMessage(MSG_AllFetched));
    EXPECT_TRUE(recorder.bytes() == body);
    EXPECT_EQ(recorder.messages(), (std::vector<int>{MSG_IndexRead, MSG_Resumed, MSG_AllFetched}));
    stopClient(recorder);
}

// Abort ends with 5 only; faults end with 0 or 7 and the ended client still
// stops with 5 (its owner's only cue to destroy it) and refuses seeks.
TEST(HLSClient, AbortAndTransferFaults)
{
    CTempDir dir("hlsfaults");
    writeFile(dir.path("slow0.ts"), std::string(8 << 20, 's'));
    writeFile(dir.path("a.ts"), std::string(5000, 'a'));
    writeFile(dir.path("stall0.ts"), std::string(100000, 't'));
    writeFile(dir.path("short0.ts"), std::string(5000, 'p'));
    writeFile(dir.path("abort.m3u8"), "#EXTINF:4,\nslow0.ts\n#EXTINF:4,\na.ts\n");
    writeFile(dir.path("missing.m3u8"), "#EXTINF:4,\na.ts\n#EXTINF:4,\nnone.ts\n");
    writeFile(dir.path("list-stall.m3u8"), "#EXTINF:4,\na.ts\n#EXTINF:4,\nstall0.ts\n");
    writeFile(dir.path("list-short.m3u8"), "#EXTINF:4,\na.ts\n#EXTINF:4,\nshort0.ts\n");
    CSliceServer server(dir.path(""));
    // A playlist that cannot be fetched gives no message 1, while a bad second slice gives message
    // 1 and then the fault. The stall row has a short timeout so that message 7 comes soon; the
    // others have a long one, so that their own fault comes first.
    const struct {
        const char* playlist;
        int timeout;
        std::vector<int> messages; // before the stop
        const char* error;
    } cases[] = {
        {"abort.m3u8", 120, {MSG_IndexRead}, ""},
        {"missing.m3u8", 120, {MSG_IndexRead, MSG_Error}, "none.ts"},
        {"nothere.m3u8", 120, {MSG_Error}, "nothere.m3u8"},
        {"list-stall.m3u8", 3, {MSG_IndexRead, MSG_TimedOut}, "stall0.ts"},
        {"list-short.m3u8", 120, {MSG_IndexRead, MSG_Error}, "short0.ts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.playlist);
        CClientRecorder recorder;
        std::atomic<bool> aborted{false};
        if (std::string(c.playlist) == "abort.m3u8") {
            // The stop is called from within the delivery callback while slow0.ts is still
            // arriving. The flag keeps later blocks from asking for it again.
            recorder.onBlock = [&](size_t before) {
                if (before > 0 && !aborted.exchange(true)) {
                    EXPECT_EQ(hls_client_stop_download(recorder.client), 0);
                }
            };
        }
        HLSClientParam param = recorder.param(server.url(c.playlist), server.url(""), 1);
        param.timeout = c.timeout;
        ASSERT_NE(startClient(recorder, param), nullptr);
        // The abort row is the one whose list is just message 1. The other rows end by themselves
        // with the last message of their list, so that is the one to wait for.
        if (c.messages.size() > 1 || c.messages[0] != MSG_IndexRead) {
            ASSERT_TRUE(recorder.waitForMessage(c.messages.back()));
            EXPECT_EQ(recorder.messages(), c.messages);
            EXPECT_NE(std::string(hls_client_get_error(recorder.client)).find(c.error), std::string::npos);
            EXPECT_EQ(hls_client_seek(recorder.client, 0), -1);
            EXPECT_EQ(hls_client_pause(recorder.client), -1);
            // A client that ended on a fault still exists: its error text can be read, while seek
            // and pause answer -1. It goes away with the stop.
            EXPECT_FALSE(recorder.destroyed());
            stopClient(recorder);
        } else {
            ASSERT_TRUE(recorder.waitForMessage(MSG_Aborted));
            // The callback has already asked for the stop, so stopClient is not used here and its
            // clearing of the current recorder is done by hand.
            CClientRecorder::current() = nullptr;
        }
        // The whole list is compared, so an abort that also reported an error or a finished
        // download would fail here.
        std::vector<int> expected = c.messages;
        expected.push_back(MSG_Aborted);
        EXPECT_EQ(recorder.messages(), expected);
    }
}

// VXAV slices of an ffmpeg clip, with the exact offsets of their key
// pictures in a playlist written here: a seek to a P picture fetches the
// I picture's range, then its slice from the P picture on, after message 3.
TEST(HLSClient, PrivateTagSeeks)
{
    CTempDir dir("hlsvxav");
    const std::string clip = Orvik::StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=320x240:rate=25 -t 4 -c:v libx264 -bf 0 -g 100 -sc_threshold 0 -pix_fmt yuv420p -f h264", "h264");
    const Orvik::VxPlay::Test::Codec& codec = Orvik::VxPlay::Test::h264NoBCodec();
    const std::vector<Orvik::VxPlay::Test::Unit> units = Orvik::VxPlay::Test::accessUnits(clip, codec.id);
    const Orvik::VxPlay::Test::Wrapped frames = Orvik::VxPlay::Test::wrap(codec, 320, 240, units, {});
    ASSERT_EQ(units.size(), 100u);
    // Two slices of 2 s (50 frames), one key picture (frame 0); a point
    // every 25 frames.
    std::string playlist;
    std::vector<std::string> bodies;
    for (size_t s = 0; s < 2; ++s) {
        const size_t first = s * 50;
        // frames.ends holds the offset just past each frame in the whole stream, so a frame begins
        // where the one before it ends. Offsets in the tags count from the start of their own
        // slice file, hence the base: 0 for slice 0, ends[49] for slice 1.
        const size_t base = first == 0 ? 0 : frames.ends[first - 1];
        bodies.push_back(std::string(frames.stream.begin() + static_cast<ptrdiff_t>(base),
                                     frames.stream.begin() + static_cast<ptrdiff_t>(frames.ends[first + 49])));
        writeFile(dir.path("v" + std::to_string(s) + ".vx"), bodies.back());
        playlist += "#EXTINF:2.0,\nv" + std::to_string(s) + ".vx\n";
        // Points at frames 0 and 25 for slice 0, and 50 and 75 for slice 1, written as the times
        // 0.00, 1.00, 2.00 and 3.00.
        for (size_t f = first; f < first + 50; f += 25) {
            const size_t begin = (f == 0 ? 0 : frames.ends[f - 1]) - base;
            const size_t length = frames.ends[f] - (f == 0 ? 0 : frames.ends[f - 1]);
            char tag[128];
            std::snprintf(tag, sizeof tag, "#EXT-X-%s:%.2f %zu %zu\n", units[f].type == 'I' ? "IF" : "PF", f / 25.0, begin,
                          length);
            playlist += tag;
        }
    }
    ASSERT_EQ(units[0].type, 'I');
    ASSERT_NE(units[50].type, 'I');
    ASSERT_NE(units[75].type, 'I');
    playlist += "#EXT-X-ENDLIST\n";
    writeFile(dir.path("vx.m3u8"), playlist);
    CSliceServer server(dir.path(""));
    CClientRecorder recorder;
    HLSClientParam param = recorder.param(server.url("vx.m3u8"), server.url(""), 1);
    param.seekTime = 0;
    ASSERT_NE(startClient(recorder, param), nullptr);
    ASSERT_TRUE(recorder.waitForMessage(MSG_AllFetched));
    EXPECT_TRUE(recorder.bytes() == bodies[0] + bodies[1]);
    // Read once the first download is complete, so what is added from here on belongs to the seek.
    const size_t before = server.requests().size();
    const size_t fetchedBefore = recorder.byteCount();

    // 3.2 s: the P point at 3.0 s (frame 75) in slice 1, its I picture at frame 0 of slice 0.
    ASSERT_EQ(hls_client_seek(recorder.client, 3.2f), 0);
    // Waits for the second message 2, as the first is already in the list from the initial
    // download.
    ASSERT_TRUE(recorder.waitForMessage(MSG_AllFetched, 2));
    EXPECT_EQ(recorder.messages(), (std::vector<int>{MSG_IndexRead, MSG_AllFetched, MSG_SeekFound, MSG_AllFetched}));
    const size_t iLength = frames.ends[0];
    const size_t pOffset = frames.ends[74] - frames.ends[49];
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before], "/v0.vx bytes=0-" + std::to_string(iLength - 1));
    EXPECT_EQ(requests[before + 1], "/v1.vx bytes=" + std::to_string(pOffset) + "-");
    EXPECT_TRUE(recorder.bytes().substr(fetchedBefore) == bodies[0].substr(0, iLength) + bodies[1].substr(pOffset));

    // Past the end: 4, then the worker ends with 0 and refuses seeks.
    ASSERT_EQ(hls_client_seek(recorder.client, 9.0f), 0);
    ASSERT_TRUE(recorder.waitForMessage(MSG_Error));
    EXPECT_EQ(recorder.messages(), (std::vector<int>{MSG_IndexRead, MSG_AllFetched, MSG_SeekFound, MSG_AllFetched,
                                                     MSG_SeekNotFound, MSG_Error}));
    EXPECT_STREQ(hls_client_get_error(recorder.client), "SeekSlice fail");
    EXPECT_EQ(hls_client_seek(recorder.client, 1.0f), -1);
    stopClient(recorder);
}

// The byte range of a seek's I picture: offset to offset + length - 1 when
// that end is above 0, from the offset on when it is 0 or the length unknown;
// then the P picture's slice from its point on.
TEST(HLSClient, KeyPictureRanges)
{
    CTempDir dir("hlsranges");
    writeFile(dir.path("s0.vx"), std::string(40, 'i'));
    writeFile(dir.path("s1.vx"), std::string(40, 'p'));
    // The last byte is offset + length - 1: "8 4" gives 11 and "0 2" gives 1. "0 1" gives 0, so
    // its range stays open, as does that of "8", which has no length.
    const struct {
        const char* picture; // offset and length of the I point
        const char* range;
    } cases[] = {
        {"8 4", "bytes=8-11"},
        {"0 2", "bytes=0-1"},
        {"0 1", "bytes=0-"},
        {"8", "bytes=8-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.picture);
        writeFile(dir.path("list.m3u8"), std::string("#EXTINF:2.0,\ns0.vx\n#EXT-X-IF:0.0 ") + c.picture +
                                             "\n#EXTINF:2.0,\ns1.vx\n#EXT-X-PF:3.0 20\n#EXT-X-ENDLIST\n");
        CSliceServer server(dir.path(""));
        CClientRecorder recorder;
        CClientRecorder::current() = &recorder;
        HLSClientParam param = recorder.param(server.url("list.m3u8"), server.url(""), 1);
        // A synchronous start returns when the fetching is over, so the requests can be read at
        // once, without waiting for a message.
        param.synchronous = 1;
        param.seekTime = 3.0f;
        HLSClientHandle client = hls_client_create(&param);
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(hls_client_start(client), 0);
        const std::vector<std::string> requests = server.requests();
        ASSERT_GE(requests.size(), 3u);
        EXPECT_EQ(requests[1], std::string("/s0.vx ") + c.range);
        EXPECT_EQ(requests[2], "/s1.vx bytes=20-");
        hls_client_destroy(client);
        CClientRecorder::current() = nullptr;
    }
}

// Synchronous: both steps in the caller's thread, no messages, seek answers 0.
TEST(HLSClient, SynchronousRunsInTheCallersThread)
{
    CTempDir dir("hlssync");
    const Slices slices = cutSlices(dir.path(""), 3);
    CSliceServer server(dir.path(""));
    CClientRecorder recorder;
    CClientRecorder::current() = &recorder;
    HLSClientParam param = recorder.param(server.url("index.m3u8"), server.url(""), 1);
    param.synchronous = 1;
    HLSClientHandle client = hls_client_create(&param);
    ASSERT_NE(client, nullptr);
    // The seek answers 0 but leaves no trace: the start after it still delivers the slices from
    // the first byte.
    EXPECT_EQ(hls_client_seek(client, 1), 0);
    EXPECT_EQ(hls_client_start(client), 0);
    EXPECT_TRUE(recorder.bytes() == slices.joined);
    EXPECT_TRUE(recorder.messages().empty());
    hls_client_destroy(client);
    CClientRecorder::current() = nullptr;
}

// The https twin: a CA made by openssl stands as the system bundle in a
// mount namespace of this test's own process; the slices come over TLS with
// the https prefix, and a host name the certificate does not carry fails.
TEST(HLSClient, HttpsTwinVerifiesTheServer)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for the mount namespace";
    }
    // The mount namespace is changed in a process of its own, so the other tests keep the real
    // certificate bundle.
    Orvik::Test::runInFreshProcess([] {
        CTempDir certs("hlscerts");
        const std::string d = certs.path("");
        // The certificate names just the address 127.0.0.1. That is what makes the localhost case
        // below fail.
        writeFile(d + "/ext.cnf", "subjectAltName=IP:127.0.0.1\n");
        Orvik::Test::commandOutput(
            "cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
            "-subj /CN=HlsTestCA 2>&1 && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr "
            "-subj /CN=127.0.0.1 2>&1 && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
            "-out srv.pem -days 2 -extfile ext.cnf 2>&1");
        // The commands are joined with &&, and srv.pem is written by the last one, so a failed
        // step shows here as a missing or empty file.
        ASSERT_GT(Orvik::Test::fileSize(d + "/srv.pem"), 0);
        // Done before any client starts, because threads created afterwards inherit the new
        // namespace and so see the replaced bundle.
        ASSERT_EQ(0, unshare(CLONE_NEWNS)) << strerror(errno);
        // Makes every mount private first. With shared propagation the bind mount below would also
        // appear in the parent namespace and replace the bundle for the whole machine.
        ASSERT_EQ(0, mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) << strerror(errno);
        ASSERT_EQ(0, mount((d + "/ca.pem").c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr, MS_BIND, nullptr))
            << strerror(errno);

        CTempDir dir("hlstls");
        const Slices slices = cutSlices(dir.path(""), 3);
        CSliceServer server(dir.path(""), d + "/srv.pem", d + "/srv.key");
        ASSERT_GT(server.port(), 0);
        const std::string host = "127.0.0.1:" + std::to_string(server.port());
        {
            CClientRecorder recorder;
            ASSERT_NE(startClient(recorder, recorder.param(server.url("index.m3u8", "https"), host, 0)), nullptr);
            EXPECT_EQ(recorder.client->slicePrefix(), "https://" + host + "/cs?path=");
            ASSERT_TRUE(recorder.waitForMessage(MSG_AllFetched));
            EXPECT_TRUE(recorder.bytes() == slices.joined);
            stopClient(recorder);
        }
        {
            CClientRecorder recorder;
            // The server, certificate and CA are the same as above and just the host in the URL
            // differs, so the failure comes from the name check. It strikes the playlist request
            // already, hence no bytes at all.
            ASSERT_NE(startClient(recorder, recorder.param(server.url("index.m3u8", "https", "localhost"), host, 0)),
                      nullptr);
            ASSERT_TRUE(recorder.waitForMessage(MSG_Error));
            EXPECT_TRUE(recorder.bytes().empty());
            EXPECT_NE(std::string(hls_client_get_error(recorder.client)).find("localhost"), std::string::npos);
            stopClient(recorder);
        }
    });
}

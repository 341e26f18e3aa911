// The program itself on a virtual display, with the example pages of
// plugin/tests/pages named by its settings: the login page signs in, the
// camera page plays the GStreamer RTSP server's live test pattern through
// the plug-in and goes through its main uses (snapshot, recording, file
// play, a download of ffmpeg's HLS slices from python's http.server, a click
// on a cell, the statistics reporter against a python service), posting
// what it saw to a python collector. The screen is read with ImageMagick's
// import, the cell clicked with xdotool, the files read by ffprobe.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <QImage>
#include <gtest/gtest.h>
#include <json/json.h>

#include "base/tests/TempDir.h"
#include "base/tests/TestSupport.h"
#include "player/player/tests/HlsTestSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"
#include "window/reporter/tests/ServiceServer.h"

extern char** environ;

namespace {

using Orvik::Test::commandOutput;
using Orvik::Test::fileSize;
using Orvik::Test::readFile;
using Orvik::Test::writeFile;

const int kWaitMs = 240000;

// Each POST to /NAME is kept as the file NAME.json in the folder.
const char* collectorScript()
{
    return R"PY(
import http.server, os, sys
folder = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        name = os.path.basename(self.path.strip('/')) or 'unnamed'
        with open(os.path.join(folder, name + '.part'), 'wb') as f:
            f.write(body)
        os.rename(os.path.join(folder, name + '.part'), os.path.join(folder, name + '.json'))
        self.send_response(200)
        self.send_header('Access-Control-Allow-Origin', '*')
        self.send_header('Content-Length', '0')
        self.end_headers()
server = http.server.HTTPServer(('127.0.0.1', 0), Handler)
with open(os.path.join(folder, 'port.part'), 'w') as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(folder, 'port.part'), os.path.join(folder, 'port'))
server.serve_forever()
)PY";
}

std::string percentEncoded(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The program with the environment of the test and the given overrides;
// its output goes to files.
class CProgram {
public:
    CProgram(const std::string& binary, const std::vector<std::string>& overrides, const std::string& out,
             const std::string& err)
    {
        std::vector<std::string> variables = overrides;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('='));
            if (std::none_of(overrides.begin(), overrides.end(),
                             [&](const std::string& o) { return o.compare(0, name.size() + 1, name + "=") == 0; })) {
                variables.push_back(text);
            }
        }
        std::vector<char*> env;
        for (std::string& v : variables) {
            env.push_back(&v[0]);
        }
        env.push_back(nullptr);
        std::string name = binary;
        char* argv[] = {&name[0], nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&m_pid, binary.c_str(), &actions, nullptr, argv, env.data()) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~CProgram()
    {
        if (running()) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    CProgram(const CProgram&) = delete;
    CProgram& operator=(const CProgram&) = delete;

    bool running()
    {
        int status = 0;
        if (m_pid > 0 && waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return m_pid > 0;
    }
    // The exit status once it ended; -1 before.
    int status() const { return m_status; }

private:
    pid_t m_pid = -1;
    int m_status = -1;
};

std::string probe(const std::string& path)
{
    return commandOutput("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of "
                         "csv=p=0 '" +
                         path + "' 2>&1");
}

// Where the screen shows the bars of the pattern: the yellow, cyan and
// magenta bars, left to right, each within a box.
struct Bars {
    struct Box {
        int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
        long count = 0;
        void add(int x, int y)
        {
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
            ++count;
        }
        int middleX() const { return (left + right) / 2; }
    };
    Box yellow, cyan, magenta;
};

// Bars at full or three-quarter strength: the strong channels above 150,
// the weak ones below 80.
bool looks(QRgb pixel, bool red, bool green, bool blue)
{
    auto is = [](int value, bool strong) { return strong ? value > 150 : value < 80; };
    return is(qRed(pixel), red) && is(qGreen(pixel), green) && is(qBlue(pixel), blue);
}

// The small strips under the bars have cyan and magenta too: those two are
// looked for beside the yellow bar only.
Bars barsOf(const QImage& image)
{
    Bars bars;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (looks(image.pixel(x, y), true, true, false)) {
                bars.yellow.add(x, y);
            }
        }
    }
    for (int y = std::max(bars.yellow.top, 0); y <= bars.yellow.bottom; ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            if (looks(pixel, false, true, true)) {
                bars.cyan.add(x, y);
            } else if (looks(pixel, true, false, true)) {
                bars.magenta.add(x, y);
            }
        }
    }
    return bars;
}

std::vector<std::string> events(const Json::Value& seen, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const Json::Value& event : seen["events"]) {
        if (event.asString().compare(0, prefix.size(), prefix) == 0) {
            out.push_back(event.asString());
        }
    }
    return out;
}

std::string joined(const Json::Value& seen)
{
    std::string text;
    int times = 0;
    for (const Json::Value& event : seen["events"]) {
        if (event.asString().compare(0, 16, "CurPlaybackTime(") == 0) {
            ++times;
        } else {
            text += event.asString() + " ";
        }
    }
    text += "(" + std::to_string(times) + " play times) ";
    return text + "| results " + Json::FastWriter().write(seen["results"]) + " stuck: " + seen["stuck"].asString();
}

std::string success(const std::string& data)
{
    return R"({"status": 200, "body": "{\"msg\": \"success\", \"data\": )" + data + R"(}"})";
}

TEST(npScopeProgram, CameraPageThroughTheProgram)
{
    Orvik::Test::CTempDir dir("npscope-program");
    for (const char* folder : {"config/tarvelle", "runtime", "media", "hls", "collector"}) {
        std::filesystem::create_directories(dir.path(folder));
    }
    std::filesystem::permissions(dir.path("runtime"), std::filesystem::perms::owner_all);

    Orvik::StreamSvr::Rig::ServerOptions options;
    options.live = true;
    options.video = "h264";
    options.audio = "none";
    options.transports = "tcp";
    options.clip = "-";
    Orvik::StreamSvr::Rig::CRtspServer camera(options);
    ASSERT_TRUE(camera.start()) << camera.errors();

    // A recording in two slices, served as files.
    ASSERT_EQ(commandOutput("cd '" + dir.path("hls") +
                            "' && ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 4 -c:v libx264 "
                            "-preset ultrafast -g 25 -pix_fmt yuv420p -f hls -hls_time 2 -hls_list_size 0 "
                            "-hls_segment_filename 'slice%d.ts' recording.m3u8 2>&1"),
              "");
    std::string slices;
    for (int i = 0; fileSize(dir.path("hls/slice" + std::to_string(i) + ".ts")) > 0; ++i) {
        slices += readFile(dir.path("hls/slice" + std::to_string(i) + ".ts"));
    }
    ASSERT_GT(slices.size(), 0u);
    // Slices are asked for as /cs?path=NAME of the prefix's host.
    Orvik::HLS::Test::CSliceServer files(dir.path("hls"));
    ASSERT_GT(files.port(), 0);
    const std::string filesHost = "127.0.0.1:" + std::to_string(files.port());

    Orvik::TVCommon::Test::CServiceServer statistics({});
    ASSERT_GT(statistics.port(), 0);
    statistics.answer("/openapi/p2p.real.limit", success(R"({\"cam-1\": 2})"));
    statistics.answer("/openapi/get.real.clients", success(R"({\"online\": 1})"));

    writeFile(dir.path("collector.py"), collectorScript());
    Orvik::StreamSvr::Rig::CChildProcess collector({"/usr/bin/python3", dir.path("collector.py"), dir.path("collector")},
                                                   dir.path("collector.out"), dir.path("collector.err"));
    ASSERT_TRUE(Orvik::Test::eventually([&] { return fileSize(dir.path("collector/port")) > 0; }, kWaitMs))
        << readFile(dir.path("collector.err"));
    const std::string collectorUrl = "http://127.0.0.1:" + readFile(dir.path("collector/port")) + "/";

    // The settings lines of the README, with the test's own camera and the
    // parameters that make the page go through its uses and report.
    const std::string pages = std::string("file://") + PAGES_FOLDER;
    const std::string main = pages + "/camera.html?rtsp=" + camera.url() +
                             "&collector=" + percentEncoded(collectorUrl) + "&folder=" +
                             percentEncoded(dir.path("media")) + "&hls=" +
                             percentEncoded("http://" + filesHost + "/recording.m3u8") +
                             "&prefix=" + percentEncoded(filesHost) +
                             "&reporter=" + percentEncoded("127.0.0.1:" + std::to_string(statistics.port()));
    Json::Value settings;
    settings["url"]["login"] = pages + "/login.html";
    settings["url"]["main"] = main;
    writeFile(dir.path("config/tarvelle/LocalSetting.json"), Json::StyledWriter().write(settings));

    CProgram program(PROGRAM_FOLDER "/tarvelle",
                     {"XDG_CONFIG_HOME=" + dir.path("config"), "XDG_RUNTIME_DIR=" + dir.path("runtime")},
                     dir.path("program.out"), dir.path("program.err"));
    auto programLog = [&] { return "\n--- program:\n" + readFile(dir.path("program.err")).substr(0, 20000); };

    // The page has played, snapped and recorded: the screen shows the bars in
    // the first of four cells; a click on the second selects it.
    ASSERT_TRUE(Orvik::Test::eventually(
        [&] { return fileSize(dir.path("collector/playing.json")) > 0 || fileSize(dir.path("collector/done.json")) > 0 ||
                     !program.running(); },
        kWaitMs))
        << programLog();
    ASSERT_GT(fileSize(dir.path("collector/playing.json")), 0)
        << readFile(dir.path("collector/done.json")) << " status " << program.status() << programLog();
    const std::string screen = dir.path("screen.png");
    ASSERT_EQ(commandOutput("import -window root '" + screen + "' 2>&1"), "");
    QImage image(QString::fromStdString(screen));
    ASSERT_FALSE(image.isNull());
    image.save(QStringLiteral("npScopeProgramTest-screen.png"));
    const Bars bars = barsOf(image);
    ASSERT_GT(bars.yellow.count, 1000) << "no pattern on the screen";
    ASSERT_GT(bars.cyan.count, 1000);
    ASSERT_GT(bars.magenta.count, 1000);
    EXPECT_LT(bars.yellow.middleX(), bars.cyan.middleX());
    EXPECT_LT(bars.cyan.middleX(), bars.magenta.middleX());
    // Yellow to magenta are four of the seven bars: the picture is a cell's
    // width (a quarter of the plug-in's 851 x 630), not the whole plug-in.
    const int barWidth = (bars.magenta.right - bars.yellow.left + 1) / 4;
    EXPECT_LT(barWidth * 7, 851 * 2 / 3) << barWidth;
    EXPECT_GT(barWidth * 7, 851 / 4) << barWidth;
    const int pictureRight = bars.magenta.right + 2 * barWidth;
    const int clickX = pictureRight + 7 * barWidth / 2;
    const int clickY = (bars.yellow.top + bars.yellow.bottom) / 2;
    ASSERT_EQ(commandOutput("xdotool mousemove " + std::to_string(clickX) + " " + std::to_string(clickY) +
                            " click 1 2>&1"),
              "");

    ASSERT_TRUE(Orvik::Test::eventually([&] { return fileSize(dir.path("collector/done.json")) > 0; }, kWaitMs))
        << programLog();
    ASSERT_TRUE(Orvik::Test::eventually([&] { return !program.running(); }, kWaitMs)) << "the page's Quit";
    EXPECT_EQ(program.status(), 0) << programLog();

    // What the page saw stays beside the screenshot for a look after the run.
    writeFile("npScopeProgramTest-seen.json", readFile(dir.path("collector/done.json")));
    Json::Value seen;
    ASSERT_TRUE(Json::Reader().parse(readFile(dir.path("collector/done.json")), seen));
    const std::string all = joined(seen);
    EXPECT_FALSE(seen.isMember("stuck")) << all << programLog();
    const Json::Value& results = seen["results"];

    // Live play in the first cell: its result, first picture and play times.
    EXPECT_TRUE(results["StartVideo"].asBool()) << all;
    EXPECT_FALSE(events(seen, "NotifyPlayResult(0,").empty()) << all;
    EXPECT_FALSE(events(seen, "NotifyPlayFirstFrame(0)").empty()) << all;
    EXPECT_GE(events(seen, "CurPlaybackTime(0,").size(), 6u) << all;

    // The snapshot and the recording under UTF-8 names.
    EXPECT_EQ(results["SnapPic"].asInt(), 1) << all;
    EXPECT_EQ(probe(dir.path("media/快照 一.jpg")), "mjpeg,320,240\n");
    EXPECT_EQ(results["StartRecord"].asInt(), 1) << all;
    EXPECT_EQ(results["StopRecord"].asInt(), 1) << all;
    EXPECT_EQ(probe(dir.path("media/录像 一.mp4")), "h264,320,240\n");

    // The click on the second cell, then the recording played there.
    EXPECT_FALSE(events(seen, "NotifySelectWinChange(0,1)").empty()) << all;
    EXPECT_FALSE(events(seen, "NotifyWndNum(1,").empty()) << all;
    EXPECT_EQ(results["GetSelectWndIndex"].asInt(), 1) << all;
    EXPECT_EQ(results["StartPlayFile"].asInt(), 1) << all;
    EXPECT_FALSE(events(seen, "NotifyPlayFirstFrame(1)").empty()) << all;

    // The download under the page's id: its start, data and end, and a file
    // that holds the slices.
    EXPECT_EQ(results["StartDownload"].asInt(), 1) << all;
    EXPECT_FALSE(events(seen, "NotifyDownloadResult(下载 一,1)").empty()) << all;
    EXPECT_FALSE(events(seen, "NotifyDownloadResult(下载 一,2)").empty()) << all;
    long long received = 0;
    const std::string ofDownload = "NotifyReceiveData(下载 一,";
    for (const std::string& event : events(seen, "NotifyReceiveData(")) {
        EXPECT_EQ(event.compare(0, ofDownload.size(), ofDownload), 0) << event;
        received += std::atoll(event.c_str() + event.rfind(',') + 1);
    }
    EXPECT_EQ(received, static_cast<long long>(slices.size()));
    EXPECT_TRUE(readFile(dir.path("media/下载.ts")) == slices) << fileSize(dir.path("media/下载.ts"));
    EXPECT_EQ(results["StopDownload"].asInt(), 1) << all;

    // The reporter's calls reached the service.
    EXPECT_TRUE(results["addDeviceInfo"].asBool()) << all;
    EXPECT_EQ(results["getStreamMode"].asInt(), 0) << all;
    EXPECT_TRUE(results["reportPullStream"].asBool()) << all;
    EXPECT_TRUE(results["reportStopPullStream"].asBool()) << all;
    EXPECT_TRUE(results["reportP2PTraversalInfo"].asBool()) << all;
    EXPECT_TRUE(results["deleteDeviceInfo"].asBool()) << all;
    // The limit thread asks again at each pass: the kinds of request count.
    std::set<std::string> paths;
    for (const auto& request : statistics.requests()) {
        paths.insert(request.path);
    }
    EXPECT_EQ(paths, (std::set<std::string>{"/openapi/p2p.real.limit", "/openapi/get.real.clients",
                                            "/openapi/report.real.watching", "/openapi/report.real.close",
                                            "/openapi/report.p2p.tunnel"}));
}

} // namespace

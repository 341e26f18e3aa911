// What the HLS tests share: python's http.server with a Range handler that
// logs every request (optionally over TLS), slices cut by ffmpeg -f hls, and
// a recorder of the client's callbacks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/tests/TempDir.h"
#include "base/tests/TestSupport.h"
#include "player/player/HLSClient.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace HLS {
namespace Test {

// Files under the folder; "/cs?path=NAME" names NAME. Names beginning with
// "stall" send half the body and hang; "short" promise more than they send;
// "slow" send 64 KiB blocks 20 ms apart; "gate" wait for the file "open"
// in the folder before they answer. Each request is logged as
// "PATH RANGE" ("-" without range).
inline const char* serverScript()
{
    // The arguments are the folder, the log, the port file and, for TLS, a certificate and a key.
    // A request is logged before the file is looked up, so a 404 shows in the log too.
    // "bytes=100-199" sends data[100:200] with 206, "bytes=100-" runs to the last byte, an end
    // past the file is clipped, and a start past it gets 416. The port number goes to a ".part"
    // file that is then renamed, so whoever polls for the port file cannot read it half written.
    // One thread per connection keeps a stalled answer from holding up the others.
    return R"PY(
import http.server, os, socketserver, ssl, sys, time, urllib.parse
root, logpath, portpath = sys.argv[1], sys.argv[2], sys.argv[3]
certs = sys.argv[4:6]
log = open(logpath, 'a', buffering=1)
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *args):
        pass
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        name = url.path.lstrip('/')
        if url.path == '/cs':
            name = urllib.parse.parse_qs(url.query).get('path', [''])[0]
        rng = self.headers.get('Range', '-')
        log.write('%s %s\n' % (self.path, rng))
        path = os.path.join(root, os.path.basename(name))
        if not os.path.isfile(path):
            self.send_response(404)
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        data = open(path, 'rb').read()
        start, end = 0, len(data) - 1
        if rng.startswith('bytes='):
            a, b = rng[6:].split('-')
            start = int(a)
            if b:
                end = min(int(b), end)
        if start > end and len(data) > 0:
            self.send_response(416)
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        body = data[start:end + 1]
        base = os.path.basename(name)
        while base.startswith('gate') and not os.path.exists(os.path.join(root, 'open')):
            time.sleep(0.01)
        self.send_response(206 if rng != '-' else 200)
        self.send_header('Content-Length', str(len(body) + (1000 if base.startswith('short') else 0)))
        self.end_headers()
        if base.startswith('stall'):
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            time.sleep(3600)
        elif base.startswith('slow'):
            for i in range(0, len(body), 65536):
                self.wfile.write(body[i:i + 65536])
                self.wfile.flush()
                time.sleep(0.02)
        else:
            self.wfile.write(body)
        if base.startswith('short'):
            self.close_connection = True
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
server = Server(('127.0.0.1', 0), Handler)
if certs:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certs[0], certs[1])
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(portpath + '.part', 'w') as f:
    f.write(str(server.server_address[1]))
os.rename(portpath + '.part', portpath)
server.serve_forever()
)PY";
}

// Runs the script as a child process on a free port that the system picks. Script, log and port
// file lie in a temporary folder of its own, apart from the served root, so they cannot be
// requested as slices.
class CSliceServer {
public:
    // Serves the folder; with a certificate and key, over TLS.
    explicit CSliceServer(const std::string& root, const std::string& cert = "", const std::string& key = "")
        : m_dir("hlsserver")
    {
        Orvik::Test::writeFile(m_dir.path("server.py"), serverScript());
        std::vector<std::string> argv{"/usr/bin/python3", m_dir.path("server.py"), root, m_dir.path("log"),
                                      m_dir.path("port")};
        // Both are passed together or not at all: the script takes sys.argv[4:6], and an empty
        // list there means plain HTTP. A key without a certificate is ignored.
        if (!cert.empty()) {
            argv.push_back(cert);
            argv.push_back(key);
        }
        m_process.reset(new StreamSvr::Rig::CChildProcess(argv, m_dir.path("out"), m_dir.path("err")));
        // The port file appears once the socket is bound, so a request made after the constructor
        // finds a listener. The check on the child ends the wait early when python exits at once;
        // the port is then read from whatever is there, and text without a number gives 0.
        Orvik::Test::eventually(
            [&] { return Orvik::Test::fileSize(m_dir.path("port")) > 0 || !m_process->running(); }, 60000);
        m_port = std::atoi(Orvik::Test::readFile(m_dir.path("port")).c_str());
    }
    int port() const { return m_port; }
    // The scheme is not checked against how the server was started. A name such as "cs?path=a.ts"
    // gives the query form, which the script resolves to a.ts.
    std::string url(const std::string& name, const std::string& scheme = "http", const std::string& host = "127.0.0.1") const
    {
        return scheme + "://" + host + ":" + std::to_string(m_port) + "/" + name;
    }
    // "PATH RANGE" of every request so far.
    std::vector<std::string> requests() const
    {
        std::vector<std::string> lines;
        // Read afresh on each call. The script's log is line buffered and written before the
        // answer, so a request whose answer has arrived is already in the list.
        std::istringstream in(Orvik::Test::readFile(m_dir.path("log")));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

private:
    Orvik::Test::CTempDir m_dir;
    // Declared after the folder and so destroyed before it, while the files the child uses still
    // exist.
    std::unique_ptr<StreamSvr::Rig::CChildProcess> m_process;
    int m_port = 0;
};

// Slices of a clip cut by ffmpeg's HLS muxer into the folder: the playlist
// "index.m3u8" ("\n" lines) and the slices in order.
struct Slices {
    std::vector<std::string> names;
    // The bytes of the slices in playlist order, which is what a client that downloads the whole
    // playlist should deliver.
    std::string joined;
    std::string playlist;
};

inline Slices cutSlices(const std::string& folder, double seconds, double sliceSeconds = 1.0,
                        const std::string& size = "320x240")
{
    const std::string clip = StreamSvr::Rig::clip("-f lavfi -i testsrc2=size=" + size + ":rate=25 -t " +
                                                      std::to_string(seconds) + " -c:v libx264 -bf 0 -g 25 -pix_fmt yuv420p",
                                                  "mp4");
    // List size 0 keeps all slices in the playlist; by default ffmpeg drops the oldest ones. The
    // paths stand in single quotes, so the folder's name must not contain one.
    Orvik::Test::commandOutput("ffmpeg -v error -y -i '" + clip + "' -c copy -f hls -hls_time " +
                               std::to_string(sliceSeconds) + " -hls_list_size 0 -hls_segment_filename '" + folder +
                               "/seg%03d.ts' '" + folder + "/index.m3u8'");
    Slices slices;
    slices.playlist = Orvik::Test::readFile(folder + "/index.m3u8");
    std::istringstream in(slices.playlist);
    for (std::string line; std::getline(in, line);) {
        // Lines beginning with "#" are playlist tags; what remains are the slice names, relative
        // to the folder.
        if (!line.empty() && line[0] != '#') {
            slices.names.push_back(line);
            slices.joined += Orvik::Test::readFile(folder + "/" + line);
        }
    }
    return slices;
}

// Expects bare "\n" line ends: a text that already has "\r\n" would come out with "\r\r\n".
inline std::string withCrLf(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Keeps the bytes, messages and log lines a client gives its callbacks.
// The owner's part: on message 5 it destroys the client, as owners do.
class CClientRecorder {
public:
    HLSClientParam param(const std::string& url, const std::string& prefix, int prefixMode = 1)
    {
        // The parameter block holds bare pointers, so the strings are kept in the recorder. They
        // stay good until the next call of param() or the end of the recorder, which must also
        // outlive the client because it is the callbacks' user pointer.
        m_url = url;
        m_prefix = prefix;
        HLSClientParam p{};
        p.url = m_url.c_str();
        p.prefix = m_prefix.c_str();
        p.timeout = 120;
        p.onData = &CClientRecorder::data;
        p.id = 42;
        p.onMessage = &CClientRecorder::message;
        p.user = this;
        p.onLog = &CClientRecorder::logLine;
        p.prefixMode = prefixMode;
        return p;
    }
    // The log callback has no user pointer, so it finds its recorder here. A test assigns through
    // the returned reference and must set it back to null before the recorder goes away; while it
    // is null, log lines are dropped.
    static CClientRecorder*& current()
    {
        static CClientRecorder* recorder = nullptr;
        return recorder;
    }

    std::string bytes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes;
    }
    size_t byteCount()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes.size();
    }
    std::vector<int> messages()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    size_t logCount(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (const std::string& line : m_log) {
            // The whole line must match, including a newline at its end.
            n += line == text ? 1 : 0;
        }
        return n;
    }
    bool waitForMessage(int code, size_t times = 1)
    {
        return Orvik::Test::eventually(
            [&] {
                size_t n = 0;
                // messages() hands out a copy under the lock, so the callbacks can go on adding
                // between two polls. The count covers all messages since the recorder was made,
                // not just those that arrive during the wait.
                for (int m : messages()) {
                    n += m == code ? 1 : 0;
                }
                return n >= times;
            },
            120000);
    }
    bool destroyed() const { return m_destroyed; }

    // The test stores the handle here before message 5 can arrive, since that message destroys
    // whatever stands here.
    HLSClientHandle client = nullptr;
    // Called with each block before it is kept (on the worker).
    std::function<void(size_t before)> onBlock;

private:
    static void data(const unsigned char* bytes, unsigned int length, int id, void* user)
    {
        auto* self = static_cast<CClientRecorder*>(user);
        EXPECT_EQ(id, 42);
        size_t before;
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            before = self->m_bytes.size();
        }
        // Called with the lock released, so the hook may call bytes() or byteCount() without a
        // deadlock. The block is added afterwards: with blocks of 100 and 50 bytes the hook gets 0
        // and then 100.
        if (self->onBlock) {
            self->onBlock(before);
        }
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_bytes.append(reinterpret_cast<const char*>(bytes), length);
    }
    static void message(int code, int id, void* user)
    {
        auto* self = static_cast<CClientRecorder*>(user);
        EXPECT_EQ(id, 42);
        // Destroyed before the 5 is noted: a test that saw it may check.
        if (code == MSG_Aborted) {
            // Done without holding the mutex, because a log line written during the destroy would
            // need it.
            hls_client_destroy(self->client);
            self->m_destroyed = true;
        }
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_messages.push_back(code);
    }
    static void logLine(const char* text)
    {
        CClientRecorder* self = current();
        if (self != nullptr) {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_log.push_back(text);
        }
    }

    std::string m_url;
    std::string m_prefix;
    std::mutex m_mutex;
    std::string m_bytes;
    std::vector<int> m_messages;
    std::vector<std::string> m_log;
    std::atomic<bool> m_destroyed{false};
};

} // namespace Test
} // namespace HLS
} // namespace Orvik

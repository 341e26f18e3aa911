// A statistics service for the reporter's tests: python's http.server on
// 127.0.0.1, over TLS when given a certificate. It answers each path as the
// test last scripted it and logs every request, with the sign recomputed
// for each secret it was given, as one JSON line.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/tests/TempDir.h"
#include "base/tests/TestSupport.h"

// Runs a scripted HTTP service in a child process and talks to it through files in one temporary
// folder. The constructor writes the script and a default answer, spawns the child and waits for
// the port file the child leaves there. After that answer() replaces entries in answers.json,
// which the child reads afresh at every request, and requests() parses the log the child appends
// to. For TLS a CCertificates object must be built first, as its files are passed to the child by
// path.
extern char** environ;

namespace Orvik {
namespace TVCommon {
namespace Test {

// An answer: {"status", "body", "headers", "early" (a 103 first), "silent"
// (answers nothing), "redirect" {"code", "location"} for paths other than
// "/final"}. The script "answers.json" maps a path (or "default") to one.
inline const char* serviceScript()
{
    // sign_of sorts the params by the bytes of their keys: {"b":2,"a":1} with time 5, nonce n and
    // secret s hashes "a:1,b:2,time:5,nonce:n,appSecret:s". do_POST writes the log line before it
    // answers, so a test that holds its answer also finds the request in the log. Port 0 lets the
    // system choose a free port. The number is written under another name and renamed, so the
    // waiting test can't read half of it, and that happens only after the TLS wrap is in place.
    return R"PY(
import hashlib, http.server, json, os, socketserver, ssl, sys, time, urllib.parse
folder, tls = sys.argv[1], sys.argv[2] == 'tls'
certs, secrets = sys.argv[3:5], sys.argv[5:]
def sign_of(body, secret):
    params = ','.join('%s:%s' % (k, v) for k, v in sorted(body['params'].items(), key=lambda kv: kv[0].encode()))
    text = '%s,time:%d,nonce:%s,appSecret:%s' % (params, body['system']['time'], body['system']['nonce'], secret)
    return hashlib.md5(text.encode()).hexdigest()
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *args):
        pass
    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        path = urllib.parse.urlsplit(self.path).path
        entry = {'path': path, 'ua': self.headers.get('User-Agent'), 'type': self.headers.get('Content-Type'),
                 'body': raw.decode('utf-8', 'replace'), 'signedWith': None}
        try:
            body = json.loads(raw)
            for secret in secrets:
                if body['system']['sign'] == sign_of(body, secret):
                    entry['signedWith'] = secret
        except Exception:
            pass
        with open(os.path.join(folder, 'log'), 'a') as log:
            log.write(json.dumps(entry) + '\n')
        answers = json.load(open(os.path.join(folder, 'answers.json')))
        answer = answers.get(path, answers.get('default', {}))
        if answer.get('silent'):
            time.sleep(60)
            return
        if answer.get('early'):
            self.send_response_only(103)
            self.send_header('Link', '</style.css>; rel=preload')
            self.end_headers()
        redirect = answer.get('redirect')
        if redirect and path != '/final':
            text = b'<html>moved</html>'
            self.send_response(redirect['code'])
            self.send_header('Location', redirect['location'])
            self.send_header('Content-Length', str(len(text)))
            self.end_headers()
            self.wfile.write(text)
            return
        text = answer.get('body', '').encode()
        self.send_response(answer.get('status', 200))
        for name, value in answer.get('headers', {}).items():
            self.send_header(name, value)
        self.send_header('Content-Length', str(len(text)))
        self.end_headers()
        self.wfile.write(text)
    do_GET = do_POST
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
server = Server(('127.0.0.1', 0), Handler)
if tls:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certs[0], certs[1])
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(os.path.join(folder, 'port.part'), 'w') as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(folder, 'port.part'), os.path.join(folder, 'port'))
server.serve_forever()
)PY";
}

// The test's own CA and certificates made by the openssl command: "ca.pem"
// signs "good" (127.0.0.1) and "other" (other.example); "stranger" is signed
// by a CA the transport is never given.
class CCertificates {
public:
    CCertificates() : m_dir("reportercerts")
    {
        const std::string d = m_dir.root();
        const std::string script =
            "set -e\n"
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=ReporterTestCA\n"
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout sca.key -out sca.pem -days 2 -subj /CN=StrangerCA\n"
            "make() {\n"
            "  printf 'subjectAltName=%s:%s\\n' $3 $2 > $1.ext\n"
            "  openssl req -newkey rsa:2048 -nodes -keyout $1.key -out $1.csr -subj /CN=$2\n"
            "  openssl x509 -req -in $1.csr -CA $4.pem -CAkey $4.key -CAcreateserial -out $1.pem -days 2 -extfile $1.ext\n"
            "}\n"
            "make good 127.0.0.1 IP ca\n"
            "make other other.example DNS ca\n"
            "make stranger 127.0.0.1 IP sca\n";
        Orvik::Test::writeFile(m_dir.path("make.sh"), script);
        m_ok = system(("cd '" + d + "' && bash make.sh > openssl.log 2>&1").c_str()) == 0;
    }
    // Ask this before using the paths below: they are put together from names and do not show
    // whether the files exist.
    bool ok() const { return m_ok; }
    std::string ca() const { return m_dir.path("ca.pem"); }
    std::string cert(const std::string& name) const { return m_dir.path(name + ".pem"); }
    std::string key(const std::string& name) const { return m_dir.path(name + ".key"); }

private:
    Orvik::Test::CTempDir m_dir;
    bool m_ok = false;
};

// One line of the service's log. A request without a User-Agent header and one with an empty
// header both give an empty userAgent; hasUserAgent tells them apart. signedWith is empty when
// none of the given secrets yields the sign in the body.
struct Request {
    std::string path;
    std::string userAgent;
    bool hasUserAgent = false;
    std::string contentType;
    std::string body;
    std::string signedWith;
};

// Owns the child process and the folder it works in; the child lives from the constructor to the
// destructor.
class CServiceServer {
public:
    // Over TLS with the named certificate of certs; plain with none.
    CServiceServer(const std::vector<std::string>& secrets, const CCertificates* certs = nullptr,
                   const std::string& name = "good")
        : m_dir("reporterservice"), m_tls(certs != nullptr)
    {
        // Both files must be there before the child starts: it runs the first and opens
        // answers.json at every request, with no substitute for a missing file.
        Orvik::Test::writeFile(m_dir.path("server.py"), serviceScript());
        answer("default", R"({"status": 200, "body": "{\"id\": 1, \"code\": 0, \"msg\": \"success\", \"data\": {}}"})");
        // The script finds its values by position: folder, mode, certificate, key, then the
        // secrets from sys.argv[5] on. The "-" entries hold the two certificate places of a plain
        // service, so that the secrets do not move up.
        std::vector<std::string> argv{"/usr/bin/python3", m_dir.path("server.py"), m_dir.root(),
                                      m_tls ? "tls" : "plain", m_tls ? certs->cert(name) : "-",
                                      m_tls ? certs->key(name) : "-"};
        argv.insert(argv.end(), secrets.begin(), secrets.end());
        std::vector<char*> args;
        // The pointers lead into the strings of argv, so they are taken only after the last
        // insert, which may move the strings.
        for (std::string& arg : argv) {
            args.push_back(&arg[0]);
        }
        args.push_back(nullptr);
        if (posix_spawn(&m_pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
            m_pid = -1;
        }
        // Stops waiting as soon as the child has ended, so a script that fails at the start does
        // not cost the full minute.
        Orvik::Test::eventually([&] { return Orvik::Test::fileSize(m_dir.path("port")) > 0 || !running(); }, 60000);
        // Text without a number gives 0, so a port of 0 means that the service did not come up.
        m_port = std::atoi(Orvik::Test::readFile(m_dir.path("port")).c_str());
    }
    ~CServiceServer()
    {
        // The child is gone before m_dir is destroyed, since members follow the destructor's body.
        // SIGKILL also ends a child whose threads still sleep over a silent answer.
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    // A copy would kill and wait for the same child a second time.
    CServiceServer(const CServiceServer&) = delete;
    CServiceServer& operator=(const CServiceServer&) = delete;

    int port() const { return m_port; }
    std::string base(const std::string& host = "127.0.0.1") const
    {
        return std::string(m_tls ? "https://" : "http://") + host + ":" + std::to_string(m_port);
    }
    // Scripts the answer for a path ("default" for all others).
    void answer(const std::string& path, const std::string& answerJson)
    {
        // Merges into the answers already scripted: other paths keep theirs, and the same path is
        // overwritten. Before the first answer the value is null, and indexing it by path makes it
        // an object.
        Json::Value answers;
        Json::Reader().parse(Orvik::Test::readFile(m_dir.path("answers.json")), answers);
        Json::Value one;
        EXPECT_TRUE(Json::Reader().parse(answerJson, one)) << answerJson;
        answers[path] = one;
        const std::string part = m_dir.path("answers.json.part");
        Orvik::Test::writeFile(part, Json::FastWriter().write(answers));
        // The rename swaps the file in one step, so a request served at this moment reads the old
        // answers or the new ones, never a part.
        rename(part.c_str(), m_dir.path("answers.json").c_str());
    }
    void reset()
    {
        // The old file goes first because answer() would keep the paths it finds in it. The child
        // opens the log by name for each entry, so the next request starts a new one.
        remove(m_dir.path("answers.json").c_str());
        answer("default", R"({"status": 200, "body": "{\"id\": 1, \"code\": 0, \"msg\": \"success\", \"data\": {}}"})");
        remove(m_dir.path("log").c_str());
    }
    std::vector<Request> requests() const
    {
        std::vector<Request> list;
        std::istringstream in(Orvik::Test::readFile(m_dir.path("log")));
        // Entries come in the order they were logged, and each call reads the whole log again. A
        // line that is not valid JSON is skipped.
        for (std::string line; std::getline(in, line);) {
            Json::Value entry;
            if (!Json::Reader().parse(line, entry)) {
                continue;
            }
            Request r;
            r.path = entry["path"].asString();
            // The script logs a missing header as null, which is no string here and which asString
            // turns into "".
            r.hasUserAgent = entry["ua"].isString();
            r.userAgent = entry["ua"].asString();
            r.contentType = entry["type"].asString();
            r.body = entry["body"].asString();
            r.signedWith = entry["signedWith"].asString();
            list.push_back(r);
        }
        return list;
    }

private:
    // With WNOHANG waitpid returns 0 as long as the child has not ended. The test of m_pid comes
    // first because waitpid(-1) would ask about any child of the test process.
    bool running() const { return m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0; }

    Orvik::Test::CTempDir m_dir;
    bool m_tls;
    pid_t m_pid = -1;
    int m_port = 0;
};

} // namespace Test
} // namespace TVCommon
} // namespace Orvik

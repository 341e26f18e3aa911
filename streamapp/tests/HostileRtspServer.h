// An RTSP server in python on a loopback address of its own choosing, for
// the client tests that play a server out to get the password or to wear
// the client down: it asks for weaker credentials after stronger ones,
// offers Basic before Digest, refuses every login, or closes every
// connection at once. It checks Digest answers with hashlib and keeps every
// request it was sent.
#pragma once

#include <string>
#include <vector>

#include "base/tests/TestSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamApp {
namespace HostileTest {

// The credentials the server accepts.
const char* const user = "viewer";
// The script holds its own copies of this name and password and gets neither as an argument, so a
// change here must be made in USER and PASSWORD too, or right Digest answers will be refused.
const char* const password = "clip-word";

// Raw string, so the backslash escapes reach python unexpanded. Only "open", and the two
// "basic-first" modes after a right Digest answer, let a request past the challenge; a Basic
// answer is met with another challenge. "digest-then-basic" offers Digest to a request without
// Authorization and Basic to one that has it, whatever its value. TEARDOWN gets 200 before the
// mode is looked at. Each request is logged with a closing NUL and flushed before its reply goes
// out, so a client that has its reply can already find the request in the log.
const char* const serverScript = R"PY(
import hashlib, socket, socketserver, sys, threading

mode, host, log_path = sys.argv[1], sys.argv[2], sys.argv[3]
USER, PASSWORD, REALM, NONCE = 'viewer', 'clip-word', 'hostile', '5f0c3a9e1d7b2468'
DIGEST = 'Digest realm="%s", nonce="%s", algorithm="MD5", qop="auth"' % (REALM, NONCE)
BASIC = 'Basic realm="%s"' % REALM
SDP = ('v=0\r\no=- 1 1 IN IP4 %s\r\ns=clip\r\nc=IN IP4 %s\r\nt=0 0\r\n'
       'm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n') % (host, host)
log = open(log_path, 'ab')
lock = threading.Lock()

def md5(text):
    return hashlib.md5(text.encode()).hexdigest()

def digest_params(value):
    params, rest = {}, value
    while rest:
        rest = rest.lstrip(' ,')
        if '=' not in rest:
            break
        name, rest = rest.split('=', 1)
        if rest.startswith('"'):
            end = rest.index('"', 1)
            params[name.strip()], rest = rest[1:end], rest[end + 1:]
        else:
            part = rest.split(',', 1)
            params[name.strip()], rest = part[0].strip(), part[1] if len(part) > 1 else ''
    return params

def digest_ok(method, value):
    if not value.startswith('Digest '):
        return False
    p = digest_params(value[len('Digest '):])
    ha1 = md5('%s:%s:%s' % (USER, REALM, PASSWORD))
    ha2 = md5('%s:%s' % (method, p.get('uri', '')))
    if 'qop' in p:
        expected = md5(':'.join([ha1, NONCE, p.get('nc', ''), p.get('cnonce', ''), p['qop'], ha2]))
    else:
        expected = md5(':'.join([ha1, NONCE, ha2]))
    return (p.get('username') == USER and p.get('realm') == REALM and p.get('nonce') == NONCE
            and p.get('response') == expected)

def challenge(method, authorization):
    """The WWW-Authenticate lines of a 401, or None to answer the request."""
    if mode == 'open':
        return None
    if mode == 'refuse-basic':
        return 'WWW-Authenticate: %s\r\n' % BASIC
    if mode == 'refuse-digest':
        return 'WWW-Authenticate: %s\r\n' % DIGEST
    if mode == 'digest-then-basic':
        return 'WWW-Authenticate: %s\r\n' % (BASIC if authorization else DIGEST)
    if authorization and digest_ok(method, authorization):
        return None
    if mode == 'basic-first':
        return 'WWW-Authenticate: %s\r\nWWW-Authenticate: %s\r\n' % (BASIC, DIGEST)
    if mode == 'basic-first-one-line':
        return 'WWW-Authenticate: %s, %s\r\n' % (BASIC, DIGEST)
    raise SystemExit('unknown mode ' + mode)

def reply(cseq, status, more='', body=''):
    return 'RTSP/1.0 %s\r\nCSeq: %s\r\n%s\r\n%s' % (status, cseq, more, body)

def answer(method, headers):
    cseq = headers.get('cseq', '0')
    if method == 'TEARDOWN':
        return reply(cseq, '200 OK')
    lines = challenge(method, headers.get('authorization'))
    if lines is not None:
        return reply(cseq, '401 Unauthorized', lines)
    if method == 'OPTIONS':
        return reply(cseq, '200 OK', 'Public: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN\r\n')
    if method == 'DESCRIBE':
        return reply(cseq, '200 OK', 'Content-Type: application/sdp\r\nContent-Length: %d\r\n' % len(SDP), SDP)
    if method == 'SETUP':
        return reply(cseq, '200 OK', 'Session: 12345678;timeout=60\r\nTransport: %s\r\n' % headers.get('transport', ''))
    return reply(cseq, '200 OK', 'Session: 12345678\r\n')

class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        if mode == 'close':
            return
        pending = b''
        while True:
            while b'\r\n\r\n' not in pending:
                data = self.request.recv(65536)
                if not data:
                    return
                pending += data
            head, _, pending = pending.partition(b'\r\n\r\n')
            text = head.decode('latin-1')
            lines = text.split('\r\n')
            headers = {}
            for line in lines[1:]:
                if ':' in line:
                    name, value = line.split(':', 1)
                    headers.setdefault(name.strip().lower(), value.strip())
            length = int(headers.get('content-length', '0'))
            while len(pending) < length:
                data = self.request.recv(65536)
                if not data:
                    return
                pending += data
            body, pending = pending[:length], pending[length:]
            with lock:
                log.write(head + b'\r\n\r\n' + body + b'\0')
                log.flush()
            self.request.sendall(answer(lines[0].split(' ')[0], headers).encode('latin-1'))

class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

server = Server((host, 0), Handler)
print('port %d' % server.server_address[1], flush=True)
server.serve_forever()
)PY";

// Runs the script in one mode on host until the object ends.
class CHostileServer {
public:
    // Mode, host and log path become sys.argv[1] to [3] of the script. The constructor then waits
    // for the port the system picked. The outcome of that wait is not reported here: if no port
    // line came, m_port stays 0, so callers check started() before they use url().
    CHostileServer(const std::string& mode, const std::string& host)
        : m_host(host)
        , m_dir("hostile")
        , m_process({ "/usr/bin/python3", "-c", serverScript, mode, host, m_dir.path("requests") },
              m_dir.path("out"), m_dir.path("err"))
    {
        // The script prints its port once the socket is bound and listening, so a client may
        // connect as soon as this wait succeeds.
        Test::eventually([this] {
            std::string out = Test::readFile(m_dir.path("out"));
            size_t at = out.find("port ");
            // The newline shows that the number is complete. Without this check, a read that
            // caught "port 43" of "port 43210" would give port 43.
            if (at == std::string::npos || out.find('\n', at) == std::string::npos) {
                return false;
            }
            // Skips the five characters of "port "; stoi stops at the newline, so "port 43210\n"
            // gives 43210.
            m_port = std::stoi(out.substr(at + 5));
            return true;
        });
    }
    // One object stands for one child process and its directory. Deleting the copies also leaves
    // the class without move operations, so it has to be built where it will live.
    CHostileServer(const CHostileServer&) = delete;
    CHostileServer& operator=(const CHostileServer&) = delete;

    bool started() const { return m_port > 0; }
    // What python wrote to its error output, such as the traceback of a script that failed to
    // start: worth printing when started() is false.
    std::string errors() const { return Test::readFile(m_dir.path("err")); }
    // Without credentials, or with the server's own.
    std::string url(bool withCredentials = false) const
    {
        return std::string("rtsp://") + (withCredentials ? std::string(user) + ":" + password + "@" : "") + m_host
            + ":" + std::to_string(m_port) + "/live";
    }
    // For logins of the test's choosing, wrong ones included. Both parts go in as given, without
    // percent-encoding, so characters with a meaning in a URL, such as '@' or '/', must be encoded
    // by the caller.
    std::string url(const std::string& name, const std::string& word) const
    {
        return "rtsp://" + name + ":" + word + "@" + m_host + ":" + std::to_string(m_port) + "/live";
    }
    // Every request the server was sent so far, whole.
    std::vector<std::string> requests() const
    {
        // Stays empty in "close" mode, where the handler returns before it reads anything.
        std::vector<std::string> all;
        std::string log = Test::readFile(m_dir.path("requests"));
        // Takes only records whose closing NUL has arrived; a tail still being written is left for
        // a later call. With "A\0B\0C" the ends are found at 1 and 3, giving A and B, and the
        // search from 4 finds none.
        for (size_t start = 0, end; (end = log.find('\0', start)) != std::string::npos; start = end + 1) {
            all.push_back(log.substr(start, end - start));
        }
        return all;
    }

private:
    const std::string m_host;
    // Must stay above m_process: members are built in this order, and the process is given paths
    // inside this directory. Destruction runs in reverse, so the process object goes first, while
    // its files still have their directory.
    Test::CTempDir m_dir;
    // 0 until the port line has been read; started() relies on this.
    int m_port = 0;
    StreamSvr::Rig::CChildProcess m_process;
};

} // namespace HostileTest
} // namespace StreamApp
} // namespace Orvik

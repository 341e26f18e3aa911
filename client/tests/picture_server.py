"""A cloud picture store for the picture server's tests.

Serves the files of a folder on every address of the machine (the tests'
own network namespace), IPv4 and IPv6, loopback ones too, so that a fetch
that should not have gone to a loopback address shows in its log. Prints its
port, then the path (with its query) of every request as it arrives, one a
line. Besides plain files:
  /chunked/FILE        the file with chunked transfer encoding, no length
  /slow/FILE           the file after a delay
  /status/CODE[/FILE]  that status, with the file (or a short text) as body
  /endless             chunks of zeros as fast as they go, without end
  /trickle             a kilobyte every tenth of a second, without end
  /stall[/FILE]        no answer, or the head and half the file; then nothing
  /redirect/PATH       a redirect to PATH on 127.0.0.1
A stream without end, or a stalled answer, prints "ended PATH" once its
client has gone.

usage: picture_server.py FOLDER
"""
import functools
import http.server
import os
import socket
import sys
import time

FOLDER = sys.argv[1]
SLOW_SECONDS = 1.0


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def body(self, name):
        with open(os.path.join(FOLDER, os.path.basename(name)), "rb") as file:
            return file.read()

    def answer(self, code, body, chunked=False):
        self.send_response(code)
        self.send_header("Content-Type", "application/octet-stream")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not chunked:
            self.wfile.write(body)
            return
        for at in range(0, len(body), 1000):
            piece = body[at:at + 1000]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.flush()
        self.wfile.write(b"0\r\n\r\n")

    def stream(self, piece, pause):
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            while True:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.flush()
                time.sleep(pause)
        except OSError:
            print("ended " + self.path, flush=True)
            self.close_connection = True

    def stall(self, name):
        if name:
            body = self.body(name)
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
        try:
            # Nothing more comes until the client gives up.
            self.rfile.read(1)
        except OSError:
            pass
        print("ended " + self.path, flush=True)
        self.close_connection = True

    def do_GET(self):
        print(self.path, flush=True)
        path = self.path.split("?", 1)[0]
        if path.startswith("/chunked/"):
            self.answer(200, self.body(path[len("/chunked/"):]), chunked=True)
        elif path.startswith("/slow/"):
            time.sleep(SLOW_SECONDS)
            self.answer(200, self.body(path[len("/slow/"):]))
        elif path == "/endless":
            self.stream(bytes(65536), 0)
        elif path == "/trickle":
            self.stream(bytes(1024), 0.1)
        elif path == "/stall" or path.startswith("/stall/"):
            self.stall(path[len("/stall/"):])
        elif path.startswith("/redirect/"):
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:%d/%s" % (
                self.server.server_address[1], path[len("/redirect/"):]))
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif path.startswith("/status/"):
            code, _, name = path[len("/status/"):].partition("/")
            self.answer(int(code), self.body(name) if name else b"no such picture\n")
        else:
            super().do_GET()


class Server(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6
    daemon_threads = True

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


server = Server(("::", 0), functools.partial(Handler, directory=FOLDER))
print(server.server_address[1], flush=True)
server.serve_forever()

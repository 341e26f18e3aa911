"""A push server for the push client's tests, on 127.0.0.1.

Prints its port, then serves the register request and one push connection:
the first register is refused (code 1), the second gives a client id; the
first login is answered 401, the next one 200. After the login it pushes
messages split across and joined within TCP segments and one holding a
single quote, which must go unanswered, answers two heartbeats, and prints
one JSON report line of what it saw.

usage: push_server.py APP_SECRET
"""
import hashlib
import json
import socket
import sys
import threading
import time

SECRET = sys.argv[1]
NONCE = "8b2f4c0a9e7d1b5c3a6f0e8d2c4b9a71"
report = {"registers": 0, "errors": [], "logins": [], "heartbeats": [], "answers": []}
done = threading.Event()


def error(text):
    report["errors"].append(text)


class Reader:
    def __init__(self, conn):
        self.conn = conn
        self.buffer = b""

    def message(self):
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.conn.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk
        head, _, rest = self.buffer.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        fields = dict(line.split(": ", 1) for line in lines[1:])
        length = int(fields.get("Content-Length", "0"))
        while len(rest) < length:
            chunk = self.conn.recv(65536)
            if not chunk:
                return None
            rest += chunk
        self.buffer = rest[length:]
        return lines[0], fields, rest[:length], head + b"\r\n\r\n" + rest[:length]


def check_signature(body, params_order):
    doc = json.loads(body)
    compact = json.dumps(doc, sort_keys=True, separators=(",", ":")) + "\n"
    if body.decode() != compact:
        error("body not compact in name order: %r" % body)
    params = doc["params"]
    if list(params) != params_order:
        error("params %r" % list(params))
    system = doc["system"]
    text = ",".join("%s:%s" % (k, params[k]) for k in sorted(params))
    text += ",time:%s,nonce:%s,appSecret:%s" % (system["time"], NONCE, SECRET)
    if hashlib.md5(text.encode()).hexdigest() != system["sign"]:
        error("bad signature")
    if system["nonce"] != NONCE or system["ver"] != "1.0" or doc["id"] != 4:
        error("bad system record %r" % system)
    return system


def reply(conn, status, body, cseq=None):
    head = "HTTP/1.1 %s\r\n" % status
    if cseq is not None:
        head += "CSeq: %s\r\n" % cseq
    head += "Content-Length: %d\r\n\r\n" % len(body)
    return head.encode() + body


def push(body, cseq):
    head = "POST /push HTTP/1.1\r\n"
    if cseq is not None:
        head += "CSeq: %d\r\n" % cseq
    return head.encode() + b"Content-Length: %d\r\n\r\n" % len(body) + body


def expect_answer(conn, reader, cseq):
    # The client's own requests may come in between.
    answer = reader.message()
    while answer is not None and answer[0].startswith("POST "):
        handle(conn, reader, answer)
        answer = reader.message()
    if answer is None:
        error("no answer to CSeq %s" % cseq)
        return
    expected = b"HTTP/1.1 200 OK \r\nConnection: Keep-Alive\r\nCSeq: %d\r\n\r\n" % cseq
    report["answers"].append(answer[3].decode())
    if answer[3] != expected:
        error("answer %r, expected %r" % (answer[3], expected))


def pushes(conn, reader):
    # Split: one message in three segments, cut inside the method word and
    # inside the body.
    first = push(b"a push\nsecond line", 17)
    for part in (first[:2], first[2:30], first[30:]):
        conn.sendall(part)
        time.sleep(0.05)
    expect_answer(conn, reader, 17)
    # A push holding a single quote is dropped: no answer, the next answer is 18's.
    conn.sendall(push(b"it's dropped", 16))
    # Joined: a response nobody waits for, a push, and a push without CSeq,
    # in one segment.
    conn.sendall(reply(conn, "200 OK", b"", 999) + push(b"joined one", 18) + push(b"joined two", None))
    expect_answer(conn, reader, 18)
    expect_answer(conn, reader, 0)


def handle(conn, reader, msg):
    line, fields, body, _ = msg
    if line.startswith("POST /openapi/general.push.register "):
        report["registers"] += 1
        check_signature(body, ["IMEI", "custom", "mac", "platform"])
        if fields.get("User-Agent") != "Tarvelle PC V2.10":
            error("register user agent %r" % fields.get("User-Agent"))
        answer = {"code": 1} if report["registers"] == 1 else {"code": 0, "data": {"clientID": "cid-42"}}
        conn.sendall(reply(conn, "200 OK", json.dumps(answer).encode()))
    elif line == "POST /openapi/general.push.login HTTP/1.1":
        system = check_signature(body, ["IMEI", "custom", "hardware", "mac", "platform",
                                        "software", "system", "version"])
        if system["appId"] != "cid-42":
            error("login appId %r" % system["appId"])
        report["logins"].append(fields["CSeq"])
        if len(report["logins"]) == 1:
            conn.sendall(reply(conn, "401 Unauthorized", b"{}", fields["CSeq"]))
        else:
            conn.sendall(reply(conn, "200 OK", b'{"code":0}', fields["CSeq"]))
            if len(report["logins"]) == 2:
                pushes(conn, reader)
    elif line == "POST /openapi/general.push.hb HTTP/1.1":
        report["heartbeats"].append(fields["CSeq"])
        if fields.get("Content-Length") != "0" or body:
            error("heartbeat with a body")
        conn.sendall(reply(conn, "200 OK", b"", fields["CSeq"]))
        if len(report["heartbeats"]) == 2:
            done.set()
    else:
        error("unexpected %r" % line)


def serve(conn):
    reader = Reader(conn)
    with conn:
        while not done.is_set():
            msg = reader.message()
            if msg is None:
                return
            handle(conn, reader, msg)


listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
print(listener.getsockname()[1], flush=True)


def accept():
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


threading.Thread(target=accept, daemon=True).start()
if not done.wait(60):
    error("timed out")
print(json.dumps(report), flush=True)

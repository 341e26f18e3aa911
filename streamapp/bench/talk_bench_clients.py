#!/usr/bin/python3
"""The talkers of the talk benchmark: COUNT two-way talk sessions in one
process on one selector loop, each sending one 160-byte A-law packet every
20 ms and reading what the device sends back.

  http PORT COUNT SECONDS USER PASSWORD PACKETS
      "POST /videotalk" with Basic after the 401; PACKETS holds the
      "$"-framed VXAV audio frames to send, in turn, again and again.
  rtsp URL COUNT SECONDS
      DESCRIBE/SETUP/PLAY with the ONVIF back channel, every stream
      interleaved over the RTSP connection; RTP of 160 A-law bytes on the
      back channel.

Prints "talking COUNT" once every session is open and has had the device's
audio, then talks for SECONDS and prints
"done SESSIONS SENT_BYTES RECEIVED_BYTES" (the bytes of the window alone).
"""
import base64
import re
import selectors
import socket
import struct
import sys
import time

SETUP_DEADLINE = 120.0
PERIOD = 0.020
ALAW = bytes((0xD5 + i) & 0xFF for i in range(160))


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=60)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def read_header(sock, pending):
    while b"\r\n\r\n" not in pending:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("closed before a reply")
        pending += chunk
    end = pending.index(b"\r\n\r\n") + 4
    return pending[:end].decode("latin-1"), pending[end:]


class HttpTalker:
    def __init__(self, port, user, password, packets):
        self.packets = packets
        self.next = 0
        self.sock = connect(port)
        base = "POST /videotalk HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: Audio/VXAV\r\n" % port
        self.sock.sendall((base + "\r\n").encode())
        reply, pending = read_header(self.sock, b"")
        if reply.startswith("HTTP/1.1 401"):
            token = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
            self.sock.sendall((base + "Authorization: Basic %s\r\n\r\n" % token).encode())
            reply, pending = read_header(self.sock, pending)
        if not reply.startswith("HTTP/1.1 200"):
            raise RuntimeError("talk refused: " + reply.split("\r\n")[0])
        self.pending = pending
        self.received = len(pending)

    def outgoing(self):
        packet = self.packets[self.next]
        self.next = (self.next + 1) % len(self.packets)
        return packet


class RtspTalker:
    REQUIRE = "Require: www.onvif.org/ver20/backchannel\r\n"

    def __init__(self, url):
        port = int(re.match(r"rtsp://[^:/]+:(\d+)", url).group(1))
        self.sock = connect(port)
        self.cseq = 0
        self.pending = b""
        describe = self.request("DESCRIBE", url, "Accept: application/sdp\r\n" + self.REQUIRE)
        sdp = self.body
        base = re.search(r"(?im)^content-base:\s*(\S+)", describe)
        base = base.group(1) if base else url + "/"
        session = None
        self.channel = None
        self.payload = 8
        for number, section in enumerate(sdp.split("\nm=")[1:]):
            control = re.search(r"a=control:(\S+)", section).group(1)
            track = control if control.startswith("rtsp://") else base.rstrip("/") + "/" + control
            transport = "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d\r\n" % (2 * number, 2 * number + 1)
            extra = transport + self.REQUIRE + ("Session: %s\r\n" % session if session else "")
            reply = self.request("SETUP", track, extra)
            session = re.search(r"(?im)^session:\s*([^;\r\n]+)", reply).group(1)
            if "a=sendonly" in section:
                self.channel = 2 * number
                self.payload = int(section.split()[3]) if len(section.split()) > 3 else 8
        if self.channel is None:
            raise RuntimeError("no back channel in the description")
        self.request("PLAY", url, "Session: %s\r\n" % session + self.REQUIRE)
        self.sequence = 0
        self.received = len(self.pending)

    def request(self, method, url, extra):
        self.cseq += 1
        self.sock.sendall(("%s %s RTSP/1.0\r\nCSeq: %d\r\nUser-Agent: talkbench\r\n%s\r\n"
                           % (method, url, self.cseq, extra)).encode())
        while True:
            # Interleaved data may come first once a stream is set up.
            while self.pending[:1] == b"$":
                if len(self.pending) < 4:
                    break
                size = struct.unpack(">H", self.pending[2:4])[0]
                if len(self.pending) < 4 + size:
                    break
                self.pending = self.pending[4 + size:]
            if self.pending[:1] != b"$" and b"\r\n\r\n" in self.pending:
                break
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("closed during " + method)
            self.pending += chunk
        reply, self.pending = read_header(self.sock, self.pending)
        length = re.search(r"(?im)^content-length:\s*(\d+)", reply)
        length = int(length.group(1)) if length else 0
        while len(self.pending) < length:
            self.pending += self.sock.recv(65536)
        self.body = self.pending[:length].decode("latin-1")
        self.pending = self.pending[length:]
        if not reply.startswith("RTSP/1.0 200"):
            raise RuntimeError("%s refused: %s" % (method, reply.split("\r\n")[0]))
        return reply

    def outgoing(self):
        header = struct.pack("!BBHII", 0x80, self.payload & 0x7F, self.sequence & 0xFFFF, 160 * self.sequence,
                             0x5EED0000 + self.channel)
        self.sequence += 1
        rtp = header + ALAW
        return b"$" + bytes([self.channel]) + struct.pack(">H", len(rtp)) + rtp


def main():
    kind = sys.argv[1]
    if kind == "http":
        port, count, seconds = int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
        user, password = sys.argv[5], sys.argv[6]
        data = open(sys.argv[7], "rb").read()
        packets = []
        while data:
            size = 6 + struct.unpack(">I", data[2:6])[0]
            packets.append(data[:size])
            data = data[size:]
        make = lambda: HttpTalker(port, user, password, packets)  # noqa: E731
    else:
        url, count, seconds = sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
        make = lambda: RtspTalker(url)  # noqa: E731
    talkers = [make() for _ in range(count)]
    selector = selectors.DefaultSelector()
    for talker in talkers:
        talker.sock.setblocking(False)
        selector.register(talker.sock, selectors.EVENT_READ, talker)

    def read_ready(timeout):
        for key, _ in selector.select(timeout):
            try:
                chunk = key.fileobj.recv(65536)
            except BlockingIOError:
                continue
            if not chunk:
                raise RuntimeError("a session closed")
            key.data.received += len(chunk)

    def send(talker):
        packet = talker.outgoing()
        talker.sock.setblocking(True)
        talker.sock.sendall(packet)
        talker.sock.setblocking(False)
        return len(packet)

    # Talk until every session has heard the device.
    start = time.monotonic()
    tick = start
    while any(talker.received == 0 for talker in talkers):
        if time.monotonic() - start > SETUP_DEADLINE:
            print("only %d sessions heard the device" % sum(1 for t in talkers if t.received), flush=True)
            return 2
        tick += PERIOD
        for talker in talkers:
            send(talker)
        read_ready(max(0.0, tick - time.monotonic()))
    print("talking %d" % count, flush=True)
    before = sum(talker.received for talker in talkers)
    sent = 0
    start = time.monotonic()
    tick = start
    while tick - start < seconds:
        tick += PERIOD
        for talker in talkers:
            sent += send(talker)
        while True:
            left = tick - time.monotonic()
            read_ready(max(0.0, left))
            if left <= 0:
                break
    received = sum(talker.received for talker in talkers) - before
    print("done %d %d %d" % (count, sent, received), flush=True)
    # The parent reads the server's CPU on "done": the sessions close after it.
    time.sleep(2)
    for talker in talkers:
        talker.sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The tests' stand-in for the servers of the P2P system.

On the P2P port it is the STUN server: it answers Binding requests with
MAPPED-ADDRESS and/or XOR-MAPPED-ADDRESS, plain or scrambled, and can delay
or drop its answers and send forged ones first, as a LAN host or a confused
server would.

On the same port it is the P2P server for the signalling texts: it checks
the WSSE token of every request (realm "VXP2P"), answers a bad or stale one
with 401 and its own Date, and serves "/probe/p2psrv", "/online/p2psrv/<id>"
(key "US"), "/probe/device/<id>", "/info/device/<id>", registers devices
with "/setup/device/<id>" and carries "/device/<id>/..." requests to the
registered device and its answers back. Devices sign "/online/p2psrv/<id>"
(answered with "US" and "DS") and "/setup/device/<id>" with their id as the
user; their unsigned "/heartbeat/device/<id>" is printed as
"heartbeat <id> t=<ms> -> <status or silent>". Every signalling request is
printed as "request <path> cseq=<n> created=<text> -> <status>".

With --relay it is also the relay system: "/online/relay" names its relay
server ("Address"), whose "/relay/agent" hands out its agent ("Agent") and a
"Token"; "/relay/start/<token>" at the agent binds the sender as the client,
and the agent then forwards datagrams between the client and the first
other sender (the device) both ways, impaired as asked (delay, loss,
blackout, or no ICE checks at all). It prints "relay bound client=<ip:port>"
and "relay device=<ip:port>".

As a P2P server it adds the client's address as "PubAddr" to a carried
"p2p-channel" request that has none, as the client cannot know it. It can
spoil the device's answers on their way back (--bogus-candidates,
--strip-version) and send forged ones from a third host (--spoof-channel,
--local-spoof).

Prints "ready <port>" once bound; ends when its standard input closes.
"""

import argparse
import random
import re
import base64
import calendar
import hashlib
import os
import socket
import struct
import sys
import threading
import time

COOKIE = 0x2112A442
MASK = 0xFF
BINDING_REQUEST = 0x0001
BINDING_RESPONSE = 0x0101
MAPPED_ADDRESS = 0x0001
XOR_MAPPED_ADDRESS = 0x0020
SOFTWARE = 0x8022


def scramble(data):
    return bytes(b ^ MASK for b in data)


def attribute(kind, value):
    pad = (4 - len(value) % 4) % 4
    return struct.pack(">HH", kind, len(value)) + value + b"\0" * pad


def address_value(ip, port, xored):
    raw = socket.inet_aton(ip)
    if xored:
        port ^= COOKIE >> 16
        raw = bytes(a ^ b for a, b in zip(raw, struct.pack(">I", COOKIE)))
    return struct.pack(">BBH", 0, 1, port) + raw


def binding_response(tid, ip, port, kinds):
    body = b""
    for kind in kinds:
        body += attribute(kind, address_value(ip, port, kind == XOR_MAPPED_ADDRESS))
    body += attribute(SOFTWARE, b"p2p stand-in")
    return struct.pack(">HHI", BINDING_RESPONSE, len(body), COOKIE) + tid + body


def parse_request(data):
    """The transaction id of a Binding request, or None."""
    if len(data) < 20:
        return None
    kind, length, cookie = struct.unpack(">HHI", data[:8])
    if kind != BINDING_REQUEST or cookie != COOKIE or len(data) < 20 + length:
        return None
    return data[8:20]


REALM = "VXP2P"


def parse_signal(data):
    """(first line words, headers, body) of a signalling text, or None."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return None
    try:
        head = data[:end].decode("utf-8")
    except UnicodeDecodeError:
        return None
    lines = head.split("\r\n")
    words = lines[0].split(" ", 2)
    if len(words) < 3:
        return None
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0") or 0)
    return words, headers, data[end + 4:end + 4 + length]


def wsse_fields(value):
    fields = {}
    for part in value.replace(",", " ").split():
        if "=" in part:
            name, text = part.split("=", 1)
            fields[name.lower()] = text.strip('"')
    return fields


def date_text(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def date_seconds(text):
    """The time of a date text as the client writes it, or None."""
    if len(text) < 20:
        return None
    try:
        seconds = calendar.timegm(time.strptime(text[:19], "%Y-%m-%dT%H:%M:%S"))
    except ValueError:
        return None
    zone = text[19:]
    if len(zone) == 6 and zone[0] in "+-":
        offset = (int(zone[1:3]) * 60 + int(zone[4:6])) * 60
        seconds += -offset if zone[0] == "+" else offset
    return seconds


def digest(nonce, created, user, password):
    secret = password if "\\" in user else "%s:%s:%s" % (REALM, user, password)
    raw = hashlib.sha1((nonce + created + secret).encode("utf-8")).digest()
    return base64.b64encode(raw).decode("ascii")


def answer(status, reason, cseq, body=None, extra=()):
    lines = ["HTTP/1.1 %d %s" % (status, reason), "CSeq: %s" % cseq]
    lines.extend(extra)
    if body is not None:
        lines.append("Content-Type: application/xml")
        lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8") + (body or b"")


def with_key(data, key, value, replace=True):
    """The message with the body key set (added when missing)."""
    parsed = parse_signal(data)
    if parsed is None:
        return data
    words, headers, body = parsed
    head = data[:data.find(b"\r\n\r\n")]
    element = ("<%s>%s</%s>" % (key, value, key)).encode()
    pattern = re.compile(("<%s>[^<]*</%s>" % (key, key)).encode())
    if pattern.search(body):
        if not replace:
            return data
        body = pattern.sub(element, body, count=1)
    elif b"</body>" in body:
        body = body.replace(b"</body>", element + b"</body>", 1)
    else:
        return data
    return set_body(head, body)


def without_key(data, key):
    parsed = parse_signal(data)
    if parsed is None:
        return data
    head = data[:data.find(b"\r\n\r\n")]
    body = re.sub(("<%s>[^<]*</%s>" % (key, key)).encode(), b"", parsed[2])
    return set_body(head, body)


def set_body(head, body):
    lines = [line for line in head.split(b"\r\n") if not line.lower().startswith(b"content-length:")]
    lines.append(b"Content-Length: %d" % len(body))
    return b"\r\n".join(lines) + b"\r\n\r\n" + body


class Relay:
    """The relay server and its one agent, on two more ports of the host."""

    def __init__(self, args, checker):
        self.args = args
        self.checker = checker
        self.server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.server.bind((args.host, 0))
        self.agent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.agent.bind((args.host, 0))
        self.token = "tk%08x" % random.getrandbits(32)
        self.client = None
        self.device = None
        self.bound_at = 0.0
        self.agent_401 = args.agent_401
        self.lock = threading.Lock()
        threading.Thread(target=self.serve_server, daemon=True).start()
        threading.Thread(target=self.serve_agent, daemon=True).start()

    def server_address(self):
        return self.server.getsockname()

    def serve_server(self):
        while True:
            data, peer = self.server.recvfrom(8192)
            parsed = parse_signal(data)
            if parsed is None:
                continue
            words, headers, body = parsed
            cseq = headers.get("cseq", "0")
            path = words[1]
            if not self.checker(headers):
                print("relay %s -> 401" % path, flush=True)
                self.server.sendto(answer(401, "Unauthorized", cseq, extra=("Date: " + date_text(time.time()),)),
                                   peer)
                continue
            if path == "/relay/agent":
                if self.agent_401 > 0:
                    self.agent_401 -= 1
                    print("relay %s -> 401" % path, flush=True)
                    self.server.sendto(answer(401, "Unauthorized", cseq,
                                              extra=("Date: " + date_text(time.time()),)), peer)
                    continue
                body = ("<body><Agent>%s:%d</Agent><Token>%s</Token></body>" % (
                    self.agent.getsockname() + (self.token,))).encode()
                print("relay %s -> 200" % path, flush=True)
                self.server.sendto(answer(200, "OK", cseq, body), peer)
            else:
                self.server.sendto(answer(404, "Not Found", cseq), peer)

    def impaired(self):
        """Whether a datagram forwarded now is lost."""
        if self.args.agent_loss > 0 and random.random() * 100 < self.args.agent_loss:
            return True
        if self.args.agent_blackout:
            start, length = (int(x) for x in self.args.agent_blackout.split(":"))
            since = (time.time() - self.bound_at) * 1000
            if start <= since < start + length:
                return True
        return False

    def forward(self, data, to):
        if self.impaired():
            return
        if self.args.agent_no_ice and parse_signal(data) is None:
            # Check messages of the p2p-channel path (plain or scrambled).
            return
        if self.args.agent_delay_ms > 0:
            timer = threading.Timer(self.args.agent_delay_ms / 1000.0, self.agent.sendto, (data, to))
            timer.daemon = True
            timer.start()
        else:
            self.agent.sendto(data, to)

    def serve_agent(self):
        while True:
            data, peer = self.agent.recvfrom(8192)
            parsed = parse_signal(data)
            if parsed is not None and not parsed[0][0].startswith("HTTP") and parsed[0][1].startswith("/relay/start/"):
                words, headers, body = parsed
                cseq = headers.get("cseq", "0")
                if not self.checker(headers) or words[1] != "/relay/start/" + self.token:
                    print("relay start -> 401", flush=True)
                    self.agent.sendto(answer(401, "Unauthorized", cseq,
                                             extra=("Date: " + date_text(time.time()),)), peer)
                    continue
                with self.lock:
                    self.client = peer
                    self.device = None
                    self.bound_at = time.time()
                print("relay bound client=%s:%d" % peer, flush=True)
                self.agent.sendto(answer(200, "OK", cseq), peer)
                continue
            with self.lock:
                client, device = self.client, self.device
                if client is not None and peer != client and device is None:
                    self.device = device = peer
                    print("relay device=%s:%d" % peer, flush=True)
            if client is None:
                continue
            if peer == client:
                if device is not None:
                    self.forward(data, device)
            elif peer == device:
                self.forward(data, client)


class LocalSpoofer:
    """Answers every local-channel broadcast with a 200 from a third host."""

    def __init__(self, host):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        self.sock.bind(("0.0.0.0", 28591))
        self.out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.out.bind((host, 0))
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            data, peer = self.sock.recvfrom(8192)
            if b"local-channel" in data:
                self.out.sendto(answer(200, "OK", "0"), peer)
                print("spoofed local answer to %s:%d" % peer, flush=True)


class P2PServer:
    """The signalling half; runs on the STUN responder's thread."""

    def __init__(self, args, sock, other):
        self.args = args
        self.sock = sock
        self.other = other
        self.devices = {}        # id -> address of its registration
        self.pending = {}        # CSeq of a carried request -> client address
        self.known = set(args.device)
        self.requests = 0
        self.headers = {}
        self.relay = None

    def spoof_channel(self, cseq, peer):
        """Forged answers that would lead the client to the third host."""
        body = ("<body><IpEncrpt>true</IpEncrpt><Identify>1 2 3 4 5 6 7 8</Identify>"
                "<LocalAddr>%s</LocalAddr><PubAddr>%s</PubAddr><version>5.0.0</version></body>" % (
                    self.args.spoof_channel, self.args.spoof_channel)).encode()
        forged = answer(200, "Server Nat Info!", cseq, body)
        self.other.sendto(forged, peer)
        self.sock.sendto(answer(200, "Server Nat Info!", str(int(cseq) + 1), body), peer)
        print("spoofed channel answers to %s:%d" % peer, flush=True)

    def now(self):
        return time.time() + self.args.clock_skew

    def us_value(self):
        if self.args.us is not None:
            return self.args.us
        return ":%d" % self.sock.getsockname()[1]

    def ds_value(self):
        if self.args.ds is not None:
            return self.args.ds
        return ":%d" % self.sock.getsockname()[1]

    def checked(self, headers, device=None):
        if self.args.no_auth:
            return True
        fields = wsse_fields(headers.get("x-wsse", ""))
        created = fields.get("created", "")
        when = date_seconds(created)
        if when is None or abs(when - self.now()) > self.args.skew:
            return False
        user = fields.get("username", "")
        if user != self.args.user and (device is None or user != device):
            return False
        return fields.get("passworddigest") == digest(fields.get("nonce", ""), created, user, self.args.password)

    def reply(self, data, peer, path, cseq, created, status):
        nonce = wsse_fields(self.headers.get("x-wsse", "")).get("nonce", "")
        print("request %s cseq=%s created=%s nonce=%s t=%d -> %d" % (path, cseq, created, nonce,
                                                                     int(time.time() * 1000), status), flush=True)
        self.sock.sendto(data, peer)

    def handle(self, data, peer):
        parsed = parse_signal(data)
        if parsed is None:
            return
        words, headers, body = parsed
        self.headers = headers
        cseq = headers.get("cseq", "0")
        if words[0].startswith("HTTP"):
            # A device answers a carried request more than once (100, then 200).
            client = self.pending.get(cseq)
            if client is not None:
                if self.args.bogus_candidates and b"<Identify>" in data:
                    data = with_key(data, "LocalAddr", self.args.bogus_candidates)
                    data = with_key(data, "PubAddr", self.args.bogus_candidates)
                if self.args.strip_version:
                    data = without_key(data, "version")
                self.sock.sendto(data, client)
            return
        path = words[1]
        if path.startswith("/heartbeat/device/"):
            self.heartbeat(path[len("/heartbeat/device/"):], peer)
            return
        created = wsse_fields(headers.get("x-wsse", "")).get("created", "")
        self.requests += 1
        if self.requests <= self.args.drop_signal:
            print("request %s cseq=%s created=%s -> dropped" % (path, cseq, created), flush=True)
            return
        if self.args.spoof_401:
            # A 401 with a false Date from another port, ahead of every answer.
            self.other.sendto(answer(401, "Unauthorized", cseq, extra=("Date: 1999-01-01T00:00:00Z",)), peer)
        if self.args.stale_cseq:
            self.sock.sendto(answer(200, "OK", "1" + cseq, b"<body><US>6.6.6.6:6666</US></body>"), peer)
        parts = path.split("/")
        device = parts[3] if len(parts) > 3 else ""
        own = device if path.startswith(("/online/p2psrv/", "/setup/device/")) else None
        if self.args.always_401 or not self.checked(headers, own):
            challenge = answer(401, "Unauthorized", cseq, extra=(
                'WWW-Authenticate: WSSE realm="pelmor", profile="UsernameToken"', "Date: " + date_text(self.now())))
            self.reply(challenge, peer, path, cseq, created, 401)
            return
        if path == "/probe/p2psrv":
            self.reply(answer(200, "OK", cseq), peer, path, cseq, created, 200)
        elif path.startswith("/online/p2psrv/"):
            body = None if self.args.no_us else ("<body><US>%s</US><DS>%s</DS></body>" % (
                self.us_value(), self.ds_value())).encode()
            self.reply(answer(200, "OK", cseq, body), peer, path, cseq, created, 200)
        elif path.startswith("/probe/device/"):
            online = device in self.known or device in self.devices
            self.reply(answer(200 if online else 404, "OK" if online else "Not Found", cseq), peer, path, cseq,
                       created, 200 if online else 404)
        elif path.startswith("/info/device/"):
            if device in self.known and self.args.info is not None:
                self.reply(answer(200, "OK", cseq, self.args.info.encode()), peer, path, cseq, created, 200)
            else:
                self.reply(answer(404, "Not Found", cseq), peer, path, cseq, created, 404)
        elif path.startswith("/setup/device/"):
            self.devices[device] = peer
            self.reply(answer(200, "OK", cseq), peer, path, cseq, created, 200)
        elif path.startswith("/device/"):
            target = self.devices.get(parts[2] if len(parts) > 2 else "")
            if target is None:
                self.reply(answer(404, "Not Found", cseq), peer, path, cseq, created, 404)
                return
            self.pending[cseq] = peer
            print("request %s cseq=%s created=%s -> carried" % (path, cseq, created), flush=True)
            if path.endswith("/p2p-channel"):
                # With bogus candidates neither end learns the other's true address.
                seen = self.args.bogus_candidates or "%s:%d" % peer
                data = with_key(data, "PubAddr", seen, replace=False)
                if self.args.spoof_channel:
                    self.spoof_channel(cseq, peer)
            self.sock.sendto(data, target)
        elif path == "/online/relay" and self.relay is not None:
            body = ("<body><Address>%s:%d</Address></body>" % self.relay.server_address()).encode()
            self.reply(answer(200, "OK", cseq, body), peer, path, cseq, created, 200)
        else:
            self.reply(answer(404, "Not Found", cseq), peer, path, cseq, created, 404)


    def heartbeat(self, device, peer):
        stamp = int(time.time() * 1000)
        registered = self.devices.get(device) == peer
        if not registered or self.args.heartbeat_answers == 0:
            print("heartbeat %s t=%d -> silent" % (device, stamp), flush=True)
            return
        if self.args.heartbeat_answers > 0:
            self.args.heartbeat_answers -= 1
        print("heartbeat %s t=%d -> 200" % (device, stamp), flush=True)
        self.sock.sendto(answer(200, "OK", "0"), peer)


class StunResponder:
    def __init__(self, args):
        self.args = args
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((args.host, args.port))
        # Forged answers come from another port of the same host.
        self.other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.other.bind((args.spoof_host or args.host, 0))
        self.kinds = []
        if "xor" in args.attributes.split(","):
            self.kinds.append(XOR_MAPPED_ADDRESS)
        if "mapped" in args.attributes.split(","):
            self.kinds.append(MAPPED_ADDRESS)
        fake_ip, fake_port = args.false_address.rsplit(":", 1)
        self.fake = (fake_ip, int(fake_port))
        self.requests = 0
        self.p2p = P2PServer(args, self.sock, self.other)
        if args.relay:
            self.p2p.relay = Relay(args, self.p2p.checked)
        if args.local_spoof:
            self.local_spoofer = LocalSpoofer(args.local_spoof)

    def port(self):
        return self.sock.getsockname()[1]

    def send(self, sock, data, peer, scrambled=None):
        if self.args.scramble if scrambled is None else scrambled:
            data = scramble(data)
        sock.sendto(data, peer)

    def serve(self):
        while True:
            data, peer = self.sock.recvfrom(8192)
            if self.args.scramble:
                data = scramble(data)
            tid = parse_request(data)
            scrambled = self.args.scramble
            if self.args.stun_both:
                if tid is None:
                    tid = parse_request(scramble(data))
                    scrambled = tid is not None
            elif tid is None and self.args.stun_scrambled_only:
                # Signalling stays plain; only a scrambled Binding request is answered.
                tid = parse_request(scramble(data))
                scrambled = tid is not None
            elif tid is not None and self.args.stun_scrambled_only:
                print("stun plain request ignored", flush=True)
                continue
            if tid is None:
                if not self.args.scramble:
                    self.p2p.handle(data, peer)
                continue
            self.requests += 1
            if self.requests <= self.args.drop:
                continue
            if self.args.spoof:
                self.send(self.other, binding_response(tid, *self.fake, self.kinds), peer)
            if self.args.stale:
                self.send(self.sock, binding_response(os.urandom(12), *self.fake, self.kinds), peer)
            if self.args.only_forged:
                continue
            if self.args.delay_ms > 0:
                time.sleep(self.args.delay_ms / 1000.0)
            self.send(self.sock, binding_response(tid, peer[0], peer[1], self.kinds), peer, scrambled)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="the P2P port (0: any)")
    parser.add_argument("--scramble", action="store_true", help="scrambled mode both ways")
    parser.add_argument("--attributes", default="xor,mapped", help="any of xor,mapped")
    parser.add_argument("--stun-scrambled-only", action="store_true",
                        help="answer only scrambled Binding requests (scrambled); signalling stays plain")
    parser.add_argument("--stun-both", action="store_true",
                        help="answer plain Binding requests plain and scrambled ones scrambled")
    parser.add_argument("--delay-ms", type=int, default=0, help="delay of each true answer")
    parser.add_argument("--drop", type=int, default=0, help="requests left unanswered first")
    parser.add_argument("--spoof", action="store_true",
                        help="first answer each request from another port, with the false address")
    parser.add_argument("--stale", action="store_true",
                        help="first send an answer with an id of no request, with the false address")
    parser.add_argument("--only-forged", action="store_true", help="never send the true answer")
    parser.add_argument("--false-address", default="6.6.6.6:6666")
    parser.add_argument("--user", default="P2PClient", help="the one signalling user")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--skew", type=int, default=300, help="seconds a Created may be off")
    parser.add_argument("--clock-skew", type=int, default=0, help="seconds this server's clock is off")
    parser.add_argument("--no-auth", action="store_true", help="take every request unsigned")
    parser.add_argument("--device", action="append", default=[], help="a device id it knows as online")
    parser.add_argument("--us", default=None, help='the "US" answer (default: ":<own port>")')
    parser.add_argument("--no-us", action="store_true", help='answer lookups without "US"')
    parser.add_argument("--ds", default=None, help='the "DS" answer (default: ":<own port>")')
    parser.add_argument("--heartbeat-answers", type=int, default=-1,
                        help="heartbeats answered before it falls silent (-1: all)")
    parser.add_argument("--info", default=None, help="the information of the known devices")
    parser.add_argument("--drop-signal", type=int, default=0, help="signalling requests left unanswered first")
    parser.add_argument("--always-401", action="store_true")
    parser.add_argument("--spoof-401", action="store_true",
                        help="first answer each request with a 401 and a false Date from another port")
    parser.add_argument("--stale-cseq", action="store_true",
                        help="first answer each request with another CSeq and a false US")
    parser.add_argument("--relay", action="store_true", help="be the relay server and agent too")
    parser.add_argument("--agent-401", type=int, default=0, help="agent requests answered 401 first")
    parser.add_argument("--agent-delay-ms", type=int, default=0, help="delay of each forwarded datagram")
    parser.add_argument("--agent-loss", type=float, default=0, help="percent of forwarded datagrams lost")
    parser.add_argument("--agent-blackout", default=None, help="START:LENGTH ms after binding with nothing forwarded")
    parser.add_argument("--agent-no-ice", action="store_true", help="forward no check messages (p2p-channel path)")
    parser.add_argument("--bogus-candidates", default=None,
                        help="ADDR:PORT put in place of the device's candidates in carried answers,"
                             " and of the client's address added to carried requests")
    parser.add_argument("--strip-version", action="store_true", help='drop "version" from carried answers')
    parser.add_argument("--spoof-host", default=None, help="the host forged answers come from")
    parser.add_argument("--spoof-channel", default=None,
                        help="ADDR:PORT: forged 200s to each carried p2p-channel, naming it as the device")
    parser.add_argument("--local-spoof", default=None, help="HOST: answer local-channel broadcasts from it")
    args = parser.parse_args()

    responder = StunResponder(args)
    threading.Thread(target=responder.serve, daemon=True).start()
    print("ready %d" % responder.port(), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()

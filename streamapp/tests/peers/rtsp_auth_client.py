#!/usr/bin/env python3
"""An RTSP client of the tests: sends one request on one connection and
answers a 401 once with the credentials asked for (Basic, Digest after
RFC 7616 with MD5, or none when the URL carries them). Prints every reply.

usage: rtsp_auth_client.py METHOD URL basic|digest|none USER PASSWORD [first URL ...]
The first URLs are sent before METHOD URL, each as OPTIONS."""
import base64
import hashlib
import re
import socket
import sys
import urllib.parse


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def read_reply(sock, pending):
    while b"\r\n\r\n" not in pending:
        data = sock.recv(65536)
        if not data:
            return None, pending
        pending += data
    head, rest = pending.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    while len(rest) < length:
        data = sock.recv(65536)
        if not data:
            break
        rest += data
    return (head + b"\r\n\r\n" + rest[:length]).decode("latin-1"), rest[length:]


def challenges(reply):
    return [line.split(":", 1)[1].strip() for line in reply.split("\r\n") if line.lower().startswith("www-authenticate:")]


def authorization(kind, method, url, user, password, reply):
    if kind == "basic":
        return "Basic " + base64.b64encode((user + ":" + password).encode()).decode()
    for offer in challenges(reply):
        if offer.startswith("Digest "):
            fields = dict(re.findall(r'(\w+)="([^"]*)"', offer))
            ha1 = md5(user + ":" + fields["realm"] + ":" + password)
            response = md5(ha1 + ":" + fields["nonce"] + ":" + md5(method + ":" + url))
            return ('Digest username="%s", realm="%s", nonce="%s", uri="%s", response="%s"'
                    % (user, fields["realm"], fields["nonce"], url, response))
    return None


def main():
    method, url, kind, user, password = sys.argv[1:6]
    firsts = sys.argv[6:]
    parsed = urllib.parse.urlparse(url)
    sock = socket.create_connection((parsed.hostname, parsed.port), timeout=30)
    pending = b""
    cseq = 0
    for first_url, first_method in [(u, "OPTIONS") for u in firsts] + [(url, method)]:
        header = None
        for attempt in range(2):
            cseq += 1
            text = "%s %s RTSP/1.0\r\nCSeq: %d\r\nUser-Agent: auth-client\r\n" % (first_method, first_url, cseq)
            if first_method == "DESCRIBE":
                text += "Accept: application/sdp\r\n"
            if header:
                text += "Authorization: " + header + "\r\n"
            sock.sendall((text + "\r\n").encode())
            reply, pending = read_reply(sock, pending)
            if reply is None:
                print("CLOSED")
                return
            print(reply)
            status = int(reply.split(" ", 2)[1])
            if status != 401 or kind == "none" or attempt == 1:
                break
            header = authorization(kind, first_method, first_url, user, password, reply)
            if header is None:
                break


main()

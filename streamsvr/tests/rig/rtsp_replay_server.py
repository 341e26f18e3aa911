#!/usr/bin/python3
"""Serves one interleaved capture to one RTSP client over TCP, at full speed.

Answers OPTIONS, DESCRIBE (with the given session description), SETUP
(interleaved 0-1) and PLAY, then writes every byte of the capture as fast as
the socket takes them and closes the connection, which ends the client's
play. Touches the --ready file once it listens; serves one client and exits.
"""
import argparse
import re
import socket


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--capture", required=True, help="interleaved packets, '$' records")
    parser.add_argument("--sdp", required=True)
    parser.add_argument("--ready", required=True)
    args = parser.parse_args()
    capture = open(args.capture, "rb").read()
    sdp = open(args.sdp, "rb").read()

    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", args.port))
    server.listen(1)
    open(args.ready, "w").close()
    server.settimeout(30)
    conn, _ = server.accept()
    conn.settimeout(30)
    url = "rtsp://127.0.0.1:%d/replay" % args.port
    received = b""
    while True:
        while b"\r\n\r\n" not in received:
            data = conn.recv(65536)
            if not data:
                return
            received += data
        head, received = received.split(b"\r\n\r\n", 1)
        method = head.split(b" ", 1)[0]
        cseq = re.search(rb"CSeq:\s*(\d+)", head, re.I).group(1).decode()
        extra, body = "", b""
        if method == b"OPTIONS":
            extra = "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n"
        elif method == b"DESCRIBE":
            body = sdp
            extra = "Content-Base: %s/\r\nContent-Type: application/sdp\r\nContent-Length: %d\r\n" % (url, len(body))
        elif method == b"SETUP":
            extra = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: 1\r\n"
        elif method == b"PLAY":
            extra = "Session: 1\r\nRange: npt=0.000-\r\n"
        conn.sendall(("RTSP/1.0 200 OK\r\nCSeq: %s\r\n%s\r\n" % (cseq, extra)).encode() + body)
        if method == b"PLAY":
            conn.sendall(capture)
            conn.close()
            return


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Serves one GStreamer launch line over RTSP on 127.0.0.1 (a free port),
asks the server for its description with DESCRIBE and prints the SDP body.

Usage: gst-sdp-describe.py '( ... rtph264pay name=pay0 ... )'
"""
import socket
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def describe(port, result, loop):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=20) as sock:
            sock.sendall(("DESCRIBE rtsp://127.0.0.1:%d/test RTSP/1.0\r\nCSeq: 1\r\n"
                          "Accept: application/sdp\r\n\r\n" % port).encode())
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = sock.recv(4096)
                if not chunk:
                    raise RuntimeError("connection closed before the answer's head")
                data += chunk
            head, body = data.split(b"\r\n\r\n", 1)
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            while len(body) < length:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                body += chunk
            if not head.startswith(b"RTSP/1.0 200"):
                raise RuntimeError(head.decode(errors="replace"))
            result.append(body[:length].decode())
    except Exception as error:  # reported by the exit status
        print(error, file=sys.stderr)
    finally:
        GLib.idle_add(loop.quit)


def main():
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service("0")
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(sys.argv[1])
    server.get_mount_points().add_factory("/test", factory)
    server.attach(None)
    loop = GLib.MainLoop()
    result = []
    threading.Thread(target=describe, args=(server.get_bound_port(), result, loop), daemon=True).start()
    GLib.timeout_add_seconds(30, loop.quit)
    loop.run()
    if not result:
        sys.exit(1)
    sys.stdout.write(result[0])


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The GStreamer RTSP server of the benchmarks: serves the launch lines of a
JSON file on 127.0.0.1, one mount each.

The file: {"shared": true|false, "secure": true|false, "mounts": {"/path":
"( launch line )", ...}}. Shared, all clients of a mount share its one media;
otherwise each gets a media of its own. Secure, every mount offers SRTP
(RTP/SAVP) alone, its keys given to the clients by MIKEY in the description. Interleaved TCP only, as the benchmark clients ask. Prints
"ready <port>" on standard output once it listens, then runs until killed.
"""
import argparse
import json
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--config", required=True, help="the JSON file of the mounts")
    args = parser.parse_args()
    with open(args.config) as file:
        config = json.load(file)

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))
    mounts = server.get_mount_points()
    for path, launch in config["mounts"].items():
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(launch)
        factory.set_shared(bool(config.get("shared", False)))
        if config.get("secure", False):
            factory.set_profiles(GstRtsp.RTSPProfile.SAVP)
        factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
        mounts.add_factory(path, factory)
    if server.attach(None) == 0:
        print("cannot listen on port %d" % args.port, file=sys.stderr)
        return 1
    print("ready %d" % args.port, flush=True)
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())

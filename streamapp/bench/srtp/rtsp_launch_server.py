#!/usr/bin/python3
"""The launch-line server of the benchmarks (../rtsp_launch_server.py) with
SRTP: every mount offers RTP/SAVP alone, its keys drawn by the server and
given to the clients by MIKEY in the description ("a=key-mgmt:mikey").
Same arguments and output; a benchmark built with this folder as its
RTSP_BENCH_DIR runs it in place of the plain one.
"""
import os
import sys
import types

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import rtsp_launch_server as launch  # noqa: E402
from rtsp_launch_server import GstRtsp, GstRtspServer  # noqa: E402


def secure_factory():
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_profiles(GstRtsp.RTSPProfile.SAVP)
    return factory


if __name__ == "__main__":
    launch.GstRtspServer = types.SimpleNamespace(RTSPServer=GstRtspServer.RTSPServer, RTSPMediaFactory=secure_factory)
    sys.exit(launch.main())

#!/usr/bin/python3
"""An RTSP server for tests: serves one clip file on one mount of 127.0.0.1
(or of the given address).

Each client gets its own media (not shared), so it starts at the clip's
beginning; with --shared, all share the clip's one media; with --live, all
share a live test pattern instead. Prints "ready <port>" on standard output once it listens, then
runs until killed.
"""
import argparse
import random
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

# Demuxer pads to payloaders, by what the clip holds.
PAYLOADERS = {
    "h264": "h264parse ! rtph264pay config-interval=-1 pt=96",
    "h265": "h265parse ! rtph265pay config-interval=-1 pt=96",
    "aac": "aacparse ! rtpmp4gpay pt=97",
    "alaw": "rtppcmapay pt=8",
}

# Back channel codings: RTP payload type, encoding name, depayloader.
BACKCHANNELS = {
    "pcmu": (0, "PCMU", "rtppcmudepay"),
    "pcma": (8, "PCMA", "rtppcmadepay"),
}

TRANSPORTS = {
    "tcp": GstRtsp.RTSPLowerTrans.TCP,
    "udp": GstRtsp.RTSPLowerTrans.UDP,
    "multicast": GstRtsp.RTSPLowerTrans.UDP_MCAST,
}


def make_auth(args, factory):
    """Only the given user may open the mount, by the given scheme."""
    auth = GstRtspServer.RTSPAuth()
    token = GstRtspServer.RTSPToken()
    token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, "user")
    if args.basic:
        user, password = args.basic.split(":", 1)
        auth.add_basic(GstRtspServer.RTSPAuth.make_basic(user, password), token)
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
    else:
        user, password = args.digest.split(":", 1)
        auth.add_digest(user, password, token)
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
    permissions = GstRtspServer.RTSPPermissions()
    permissions.add_permission_for_role("user", GstRtspServer.RTSP_PERM_MEDIA_FACTORY_ACCESS, True)
    permissions.add_permission_for_role("user", GstRtspServer.RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, True)
    factory.set_permissions(permissions)
    return auth


def listen(server, port, other_ports):
    """Attaches the server on port, or (with other_ports) on another port when
    a test beside took that one after it was found free; the port, or None."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as ports:
        top = int(ports.read().split()[0])
    for _ in range(100 if other_ports else 1):
        server.set_service(str(port))
        if server.attach(None) != 0:
            return port
        port = random.randrange(20000, top)
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--other-ports", action="store_true",
                        help="when the port is taken, listen on another free one below the kernel's range "
                             "for port-0 binds; \"ready\" names the port")
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--mount", default="/live")
    parser.add_argument("--clip", default="", help="an MP4 (or MOV) file")
    parser.add_argument("--video", default="h264", choices=["h264", "h265", "none"])
    parser.add_argument("--audio", default="aac", choices=["aac", "alaw", "none"])
    parser.add_argument("--transports", default="tcp,udp", help="comma-separated: tcp, udp, multicast")
    parser.add_argument("--multicast-group", default="224.3.0.1", help="the group of the multicast transport")
    parser.add_argument("--basic", help="user:password; the mount then asks for Basic authentication")
    parser.add_argument("--digest", help="user:password; the mount then asks for Digest authentication")
    parser.add_argument("--session-timeout", type=int, default=0,
                        help="seconds a session lives without a request; 0 keeps the server's default")
    parser.add_argument("--backchannel", help="a file: the mount offers an ONVIF audio back channel "
                        "whose G.711 bytes end in it")
    parser.add_argument("--backchannel-codec", default="pcmu", choices=sorted(BACKCHANNELS),
                        help="the back channel's coding: PCMU (mu-law) or PCMA (A-law)")
    parser.add_argument("--live", action="store_true",
                        help="in place of the clip, a live H.264 test pattern (no B frames, a key frame every "
                        "ten seconds) shared by all clients: each joins it where it is, and the encoder sends "
                        "a key frame when one joins")
    parser.add_argument("--shared", action="store_true",
                        help="the clip as one media shared by all clients, which join it where it plays")
    args = parser.parse_args()

    Gst.init(None)
    branches = []
    pay = 0
    if args.video != "none":
        branches.append("d.video_0 ! queue ! %s name=pay%d" % (PAYLOADERS[args.video], pay))
        pay += 1
    if args.audio != "none":
        branches.append("d.audio_0 ! queue ! %s name=pay%d" % (PAYLOADERS[args.audio], pay))
    launch = "( filesrc location=\"%s\" ! qtdemux name=d %s )" % (args.clip, " ".join(branches))
    if args.live:
        launch = ("( videotestsrc is-live=true pattern=smpte ! video/x-raw,width=320,height=240,framerate=25/1 ! "
                  "x264enc tune=zerolatency sliced-threads=false threads=1 key-int-max=250 ! rtph264pay config-interval=-1 pt=96 name=pay0 )")

    if args.backchannel:
        payload, encoding, depay = BACKCHANNELS[args.backchannel_codec]
        factory = GstRtspServer.RTSPOnvifMediaFactory()
        factory.set_backchannel_launch(
            "( capsfilter caps=\"application/x-rtp, media=audio, payload=%d, clock-rate=8000, encoding-name=%s\" "
            "name=depay_backchannel ! %s ! "
            "filesink location=\"%s\" buffer-mode=unbuffered async=false sync=false )"
            % (payload, encoding, depay, args.backchannel))
        factory.set_media_gtype(GstRtspServer.RTSPOnvifMedia)
        server = GstRtspServer.RTSPOnvifServer()
    else:
        factory = GstRtspServer.RTSPMediaFactory()
        server = GstRtspServer.RTSPServer()
    factory.set_launch(launch)
    factory.set_shared(args.live or args.shared)
    protocols = GstRtsp.RTSPLowerTrans(0)
    for name in args.transports.split(","):
        protocols |= TRANSPORTS[name]
    factory.set_protocols(protocols)
    if protocols & GstRtsp.RTSPLowerTrans.UDP_MCAST:
        # Groups for multicast clients; tests run them in a network
        # namespace of their own, where the groups route to loopback.
        pool = GstRtspServer.RTSPAddressPool()
        pool.add_range(args.multicast_group, args.multicast_group, 15000, 15009, 1)
        factory.set_address_pool(pool)

    if args.basic or args.digest:
        server.set_auth(make_auth(args, factory))
    server.set_address(args.address)
    if args.session_timeout > 0:
        server.connect("client-connected", lambda _server, client: client.connect(
            "new-session", lambda _client, session: session.set_timeout(args.session_timeout)))
        pool = server.get_session_pool()
        # Sessions that timed out go at once, not when the next client comes.
        GLib.timeout_add(200, lambda: pool.cleanup() >= 0)
    server.get_mount_points().add_factory(args.mount, factory)
    port = listen(server, args.port, args.other_ports)
    if port is None:
        print("cannot listen on port %d" % args.port, file=sys.stderr)
        return 1
    print("ready %d" % port, flush=True)
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())

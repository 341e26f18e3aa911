#!/usr/bin/python3
# Plays an RTSP URL with rtspsrc in ONVIF replay mode and prints, for each
# video RTP packet that reaches the sink, its replay header extension:
#   <rtp seq> <rtp timestamp> <ntp seconds> <ntp fraction> <C> <E> <D> <cseq>
# or "<rtp seq> <rtp timestamp> none" for a packet without one. The last
# line is "eos" once the sink has had its packets.
# Usage: replay_extension_probe.py URL PACKETS [tcp|udp]
import struct
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtp", "1.0")
from gi.repository import GLib, Gst, GstRtp  # noqa: E402

REPLAY_PROFILE = 0xABAC


def main():
    url, packets = sys.argv[1], int(sys.argv[2])
    protocol = sys.argv[3] if len(sys.argv) > 3 else "tcp"
    Gst.init(None)
    pipeline = Gst.parse_launch(
        "rtspsrc onvif-mode=true protocols=%s name=src location=\"%s\" "
        "! application/x-rtp,media=video ! fakesink name=sink num-buffers=%d" % (protocol, url, packets))
    def emit(line):
        sys.stdout.write(line + "\n")
        sys.stdout.flush()

    def probe(pad, info):
        try:
            return inspect(info.get_buffer())
        except Exception as error:  # a broken probe must not stall the pipeline
            emit("probe error %s" % error)
            return Gst.PadProbeReturn.OK

    def inspect(buffer):
        ok, rtp = GstRtp.RTPBuffer.map(buffer, Gst.MapFlags.READ)
        if not ok:
            return Gst.PadProbeReturn.OK
        try:
            head = "%d %d" % (rtp.get_seq(), rtp.get_timestamp())
            # (GLib.Bytes of the extension's words, its profile)
            found = rtp.get_extension_data() if rtp.get_extension() else None
            if found is None or found[0] is None:
                emit(head + " none")
                return Gst.PadProbeReturn.OK
            data, bits = found[0].get_data(), found[1]
            if bits != REPLAY_PROFILE or len(data) < 12:
                emit(head + " none")
                return Gst.PadProbeReturn.OK
            seconds, fraction, flags, cseq = struct.unpack("!IIBB", data[:10])
            emit("%s %d %d %d %d %d %d" % (head, seconds, fraction, (flags >> 7) & 1,
                                                   (flags >> 6) & 1, (flags >> 5) & 1, cseq))
        finally:
            rtp.unmap()
        return Gst.PadProbeReturn.OK

    pipeline.get_by_name("sink").get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, probe)
    loop = GLib.MainLoop()
    result = {"eos": False}

    def on_message(bus, message):
        if message.type == Gst.MessageType.EOS:
            result["eos"] = True
            loop.quit()
        elif message.type == Gst.MessageType.ERROR:
            error, debug = message.parse_error()
            sys.stderr.write("error: %s %s\n" % (error, debug))
            loop.quit()

    bus = pipeline.get_bus()
    bus.add_signal_watch()
    bus.connect("message", on_message)
    pipeline.set_state(Gst.State.PLAYING)
    loop.run()
    if result["eos"]:
        emit("eos")
    pipeline.set_state(Gst.State.NULL)
    return 0 if result["eos"] else 1


if __name__ == "__main__":
    sys.exit(main())

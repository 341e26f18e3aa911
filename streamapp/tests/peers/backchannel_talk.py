#!/usr/bin/python3
# An ONVIF back-channel talker: GStreamer's rtspsrc (backchannel=onvif, RTP
# over the RTSP connection) plays the URL into fake sinks and, once media
# flows, pushes the payload file as RTP packets of 160 bytes on the
# description's sendonly stream; it tears down when the done file appears.
# Usage: backchannel_talk.py URL PAYLOADS DONE_FILE
import ctypes
import os
import struct
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

DEADLINE = 90.0

# The action signal takes the sample over, which the bindings cannot give
# away: the sample is made and handed on through the C API.
GST = ctypes.CDLL("libgstreamer-1.0.so.0")
GOBJECT = ctypes.CDLL("libgobject-2.0.so.0")
GST.gst_buffer_new_memdup.restype = ctypes.c_void_p
GST.gst_buffer_new_memdup.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
GST.gst_caps_from_string.restype = ctypes.c_void_p
GST.gst_caps_from_string.argtypes = [ctypes.c_char_p]
GST.gst_sample_new.restype = ctypes.c_void_p
GST.gst_sample_new.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
GST.gst_mini_object_unref.argtypes = [ctypes.c_void_p]
ctypes.pythonapi.PyCapsule_GetPointer.restype = ctypes.c_void_p
ctypes.pythonapi.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def push(source, stream, caps_text, packet):
    element = ctypes.pythonapi.PyCapsule_GetPointer(source.__gpointer__, None)
    caps = GST.gst_caps_from_string(caps_text.encode())
    buffer = GST.gst_buffer_new_memdup(packet, len(packet))
    sample = GST.gst_sample_new(buffer, caps, None, None)
    GST.gst_mini_object_unref(buffer)
    GST.gst_mini_object_unref(caps)
    result = ctypes.c_int(-1)
    GOBJECT.g_signal_emit_by_name(ctypes.c_void_p(element), b"push-backchannel-buffer", ctypes.c_uint(stream),
                                  ctypes.c_void_p(sample), ctypes.byref(result))
    return result.value


def main():
    url, payload_path, done_path = sys.argv[1:4]
    with open(payload_path, "rb") as handle:
        payloads = handle.read()
    Gst.init(None)
    pipeline = Gst.Pipeline.new("talk")
    source = Gst.ElementFactory.make("rtspsrc", "src")
    source.set_property("location", url)
    source.set_property("backchannel", "onvif")
    source.set_property("protocols", "tcp")
    source.set_property("latency", 0)
    pipeline.add(source)
    state = {"stream": None, "payload": None, "flowing": threading.Event()}

    def on_select(_source, index, caps):
        structure = caps.get_structure(0)
        if structure.has_field("a-sendonly"):
            state["stream"] = index
            state["payload"] = structure.get_value("payload")
            state["caps"] = (
                "application/x-rtp, media=audio, payload=%d, clock-rate=%d, encoding-name=%s"
                % (structure.get_value("payload"), structure.get_value("clock-rate"),
                   structure.get_value("encoding-name")))
            print("back channel stream %d: %s" % (index, caps.to_string()), flush=True)
        return True

    def on_handoff(*_args):
        state["flowing"].set()

    def on_pad(_source, pad):
        sink = Gst.ElementFactory.make("fakesink")
        sink.set_property("sync", False)
        sink.set_property("signal-handoffs", True)
        sink.connect("handoff", on_handoff)
        pipeline.add(sink)
        sink.sync_state_with_parent()
        pad.link(sink.get_static_pad("sink"))

    source.connect("select-stream", on_select)
    source.connect("pad-added", on_pad)
    pipeline.set_state(Gst.State.PLAYING)
    bus = pipeline.get_bus()
    started = time.monotonic()
    while not state["flowing"].is_set():
        message = bus.timed_pop_filtered(50 * Gst.MSECOND, Gst.MessageType.ERROR)
        if message is not None:
            print("error: %s" % (message.parse_error()[0].message,), flush=True)
            pipeline.set_state(Gst.State.NULL)
            return 2
        if time.monotonic() - started > DEADLINE:
            print("no media flowed", flush=True)
            pipeline.set_state(Gst.State.NULL)
            return 3
    if state["stream"] is None:
        print("no back channel in the description", flush=True)
        pipeline.set_state(Gst.State.NULL)
        return 4
    ssrc = 0x5EED0001
    for number, offset in enumerate(range(0, len(payloads), 160)):
        header = struct.pack("!BBHII", 0x80, state["payload"] & 0x7F, number & 0xFFFF, 160 * number, ssrc)
        result = push(source, state["stream"], state["caps"], header + payloads[offset:offset + 160])
        if result != int(Gst.FlowReturn.OK):
            print("push failed: %s" % (result,), flush=True)
            pipeline.set_state(Gst.State.NULL)
            return 5
    print("pushed %d bytes" % len(payloads), flush=True)
    while not os.path.exists(done_path) and time.monotonic() - started < DEADLINE:
        time.sleep(0.05)
    pipeline.set_state(Gst.State.NULL)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Answers WS-Discovery Probes for the devices named on the command line.

Usage: responder.py INTERFACE_ADDRESS DEVICE...
DEVICE is KEY,TYPE,MODE[,VERSION]. MODE is one of
  good       one ProbeMatches datagram per probe
  twice      the same answer twice
  malformed  no XML at all
  truncated  a good answer cut short
  foreign    a good answer to another probe
  oversized  a good answer padded past 16 KiB
  longkey    a key that does not fit its field (KEY is repeated)
  flood      good answers every few milliseconds, until the process ends
Prints "ready" once it listens and "probe ID TYPES" for every Probe seen.
"""
import re
import socket
import struct
import sys
import threading
import time
import uuid

GROUP = "239.255.255.250"
PORT = 3702
ACTION = "http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches"


def answer(relates_to, key, types, version, padding=""):
    return (
        '<?xml version="1.0" encoding="UTF-8"?>'
        '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"'
        ' xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing"'
        ' xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery"'
        ' xmlns:dn="http://www.onvif.org/ver10/network/wsdl">'
        "<s:Header><a:MessageID>urn:uuid:%s</a:MessageID>"
        "<a:RelatesTo>%s</a:RelatesTo>"
        "<a:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</a:To>"
        "<a:Action>%s</a:Action></s:Header>"
        "<s:Body><d:ProbeMatches><d:ProbeMatch>"
        "<a:EndpointReference><a:Address>%s</a:Address></a:EndpointReference>"
        "<d:Types>%s</d:Types>"
        "<d:XAddrs>http://10.66.0.2/onvif/device_service</d:XAddrs>"
        "<d:MetadataVersion>%d</d:MetadataVersion>"
        "</d:ProbeMatch></d:ProbeMatches>%s</s:Body></s:Envelope>"
        % (uuid.uuid4(), relates_to, ACTION, key, types, version, padding)
    ).encode()


def answers(relates_to, device):
    key, types, mode, version = device
    good = answer(relates_to, key, types, version)
    if mode == "good" or mode == "flood":
        return [good]
    if mode == "twice":
        return [good, good]
    if mode == "malformed":
        return [b"this is <no xml"]
    if mode == "truncated":
        return [good[: len(good) // 2]]
    if mode == "foreign":
        return [answer("urn:uuid:%s" % uuid.uuid4(), key, types, version)]
    if mode == "oversized":
        return [answer(relates_to, key, types, version, "<!--%s-->" % ("x" * 17000))]
    if mode == "longkey":
        return [answer(relates_to, key * 10, types, version)]
    raise SystemExit("unknown mode " + mode)


def main():
    interface = sys.argv[1]
    devices = []
    for text in sys.argv[2:]:
        parts = text.split(",")
        devices.append((parts[0], parts[1], parts[2], int(parts[3]) if len(parts) > 3 else 1))
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", PORT))
    membership = struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton(interface))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    print("ready", flush=True)
    lock = threading.Lock()

    def flood(peer, relates_to, device):
        # Bounded: 2000 answers at most, about ten seconds.
        for _ in range(2000):
            with lock:
                sock.sendto(answers(relates_to, device)[0], peer)
            time.sleep(0.005)

    while True:
        data, peer = sock.recvfrom(65536)
        text = data.decode("utf-8", "replace")
        if "/discovery/Probe<" not in text:
            continue
        found = re.search(r"MessageID>([^<]*)<", text)
        types = re.search(r"Types>([^<]*)<", text)
        relates_to = found.group(1) if found else ""
        print("probe %s %s" % (relates_to, types.group(1) if types else "-"), flush=True)
        for device in devices:
            if device[2] == "flood":
                threading.Thread(target=flood, args=(peer, relates_to, device), daemon=True).start()
                continue
            for datagram in answers(relates_to, device):
                with lock:
                    sock.sendto(datagram, peer)


if __name__ == "__main__":
    main()

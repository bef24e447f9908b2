#!/usr/bin/python3
"""Sends the nodeward's four Bonjour queries to the mDNS group, once from a
port the system picks and once from 5353, and prints every answer:

  mdns_query.py INTERFACE_ADDRESS [SECONDS]

{"answers": [{"from": "address:port", "to_port": 0|5353, "hex": ...}]}; only
responses (QR set) are kept.
"""
import json
import socket
import sys
import time

SERVICES = ("_quira-https._tcp.local", "_quira-http._tcp.local", "_vexo-video._tcp.local", "_vexo-nvr._tcp.local")


def query(name):
    m = b"\0\0\0\0\0\x01\0\0\0\0\0\0"
    for label in name.split("."):
        m += bytes([len(label)]) + label.encode()
    return m + b"\0\0\x0c\0\x01"


def main():
    iface = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 1.5
    out = []
    for port in (0, 5353):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", port))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(iface))
        if port == 5353:
            s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                         socket.inet_aton("224.0.0.251") + socket.inet_aton(iface))
        s.settimeout(0.1)
        for name in SERVICES:
            s.sendto(query(name), ("224.0.0.251", 5353))
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                d, who = s.recvfrom(9000)
            except socket.timeout:
                continue
            if len(d) > 2 and d[2] & 0x80:
                out.append({"from": "%s:%d" % who, "to_port": port, "hex": d.hex()})
        s.close()
    json.dump({"answers": out}, sys.stdout)


if __name__ == "__main__":
    main()

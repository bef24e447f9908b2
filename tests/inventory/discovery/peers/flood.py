#!/usr/bin/python3
"""A hostile host of the LAN, for the discovery tests:

  flood.py SECONDS TARGET_ADDRESS OWN_ADDRESS HANG_PORT

For SECONDS it sends, as fast as it can, to TARGET_ADDRESS port 5353: random
bytes, datagrams of 9000 bytes, answers with a valid header and a name that
runs past the end, and answers with forged serials; and it listens on the
SSDP group (on the interface carrying OWN_ADDRESS) for the searcher's port,
to which it sends search answers from port 1900 and from ever new ports
whose LOCATION names
its own HTTP server on HANG_PORT, which accepts connections and never
answers. Prints "ready" once it listens, and at the end
{"mdns": n, "ssdp": n, "searches": n, "connections": n}, where connections
is the most that were open at once.
"""
import json
import os
import random
import socket
import struct
import sys
import threading
import time


def main():
    seconds, target, own, hang_port = float(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
    deadline = time.monotonic() + seconds
    counts = {"mdns": 0, "ssdp": 0, "searches": 0, "connections": 0}
    searchers = set()
    lock = threading.Lock()

    held = []
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((own, hang_port))
    srv.listen(1024)
    srv.settimeout(0.2)

    def hang():
        while time.monotonic() < deadline:
            try:
                c, _ = srv.accept()
            except socket.timeout:
                continue
            # Connections the searcher has given up are let go first, so
            # the count is of those open at once.
            still = []
            for h in held:
                try:
                    if h.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"":
                        h.close()
                        continue
                except BlockingIOError:
                    pass
                except OSError:
                    h.close()
                    continue
                still.append(h)
            held[:] = still
            held.append(c)  # never answered
            with lock:
                counts["connections"] = max(counts["connections"], len(held))

    def listen_searches(listening):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", 1900))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     socket.inet_aton("239.255.255.250") + socket.inet_aton(own))
        s.settimeout(0.2)
        listening.set()
        while time.monotonic() < deadline:
            try:
                data, who = s.recvfrom(4096)
            except socket.timeout:
                continue
            if data.startswith(b"M-SEARCH") and who[0] == target:
                with lock:
                    searchers.add(who)
                    counts["searches"] += 1

    listening = threading.Event()
    threads = [threading.Thread(target=hang, daemon=True),
               threading.Thread(target=listen_searches, args=(listening,), daemon=True)]
    for t in threads:
        t.start()
    listening.wait()
    print("ready", flush=True)

    mdns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ssdp1900 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ssdp1900.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ssdp1900.bind((own, 1900))
    header = struct.pack(">HHHHHH", 0, 0x8400, 0, 1, 0, 1)
    forged_n = 0
    while time.monotonic() < deadline:
        kind = random.randrange(4)
        if kind == 0:
            d = os.urandom(random.randrange(1, 1500))
        elif kind == 1:
            d = header + b"\x3f" + os.urandom(8988)
        elif kind == 2:
            d = header + b"\x30" + b"a" * 40
        else:
            forged_n += 1
            serial = "%012X" % (0xF0000000000 + forged_n)
            name = ("VEXO X - %s" % serial).encode()
            d = (header + b"\x00" + struct.pack(">HHIH", 12, 1, 10, len(name) + 2) + bytes([len(name)]) + name
                 + b"\x00" + b"\x00" + struct.pack(">HHIH", 16, 1, 10, 16) + b"\x0fsn=" + serial.encode())
        try:
            mdns.sendto(d, (target, 5353))
            counts["mdns"] += 1
        except OSError:
            pass
        with lock:
            who = list(searchers)
        answer = ("HTTP/1.1 200 OK\r\nUSN: uuid:x\r\nST: urn:vexo-com:service:BasicService:1\r\n"
                  "LOCATION: http://%s:%d/description.xml\r\n\r\n" % (own, hang_port)).encode()
        for w in who:
            # From port 1900, which every answer may come from again, and
            # from ever new ports.
            try:
                ssdp1900.sendto(answer, w)
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind((own, 0))
                s.sendto(answer, w)
                s.close()
                counts["ssdp"] += 2
            except OSError:
                pass
    for c in held:
        c.close()
    json.dump(counts, sys.stdout)


if __name__ == "__main__":
    main()

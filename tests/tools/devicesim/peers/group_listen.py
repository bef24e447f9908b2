#!/usr/bin/python3
"""Listens on the mDNS and SSDP groups on one interface and prints what it heard:

  group_listen.py IFACE_ADDRESS SECONDS

Prints "listening" once both sockets have joined, then after SECONDS
{"heard": [{"protocol": "mdns"|"ssdp", "from", "hex", "text"|"decoded"}]};
mDNS messages are decoded with dnspython (see mdns_probe.py).
"""
import json, os, select, socket, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mdns_probe import big_buffer, decode  # noqa: E402


def join(group, port, iface):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    big_buffer(s, 4 << 20)
    s.bind((group, port))
    s.setsockopt(socket.IPPROTO_IP, 49, 0)  # IP_MULTICAST_ALL: only this socket's own joins
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(group) + socket.inet_aton(iface))
    return s


def main():
    iface, seconds = sys.argv[1], float(sys.argv[2])
    socks = {join("224.0.0.251", 5353, iface): "mdns", join("239.255.255.250", 1900, iface): "ssdp"}
    print("listening", flush=True)
    heard = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select(list(socks), [], [], max(0.0, deadline - time.monotonic()))
        for s in ready:
            data, sender = s.recvfrom(65535)
            h = {"protocol": socks[s], "from": "%s:%d" % sender, "hex": data.hex()}
            if socks[s] == "mdns":
                try:
                    h["decoded"] = decode(data)
                except Exception as e:  # noqa: BLE001
                    h["decoded"] = {"error": repr(e)}
            else:
                h["text"] = data.decode("latin-1")
            heard.append(h)
    print(json.dumps({"heard": heard}), flush=True)


if __name__ == "__main__":
    main()

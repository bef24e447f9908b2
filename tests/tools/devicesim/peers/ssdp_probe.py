#!/usr/bin/python3
"""Sends one SSDP datagram and prints the answers as JSON.

  ssdp_probe.py --to 239.255.255.250:1900 [--iface 10.77.1.1] [--text 'M-SEARCH ...'] [--hex HEX]
                [--wait 1.0] [--expect N]

{"answers": [{"from": "10.77.8.1:1900", "status": "HTTP/1.1 200 OK", "headers": [[key, value], ...]}]}
Header keys are kept as written.
"""
import argparse, json, select, socket, sys, time

def big_buffer(s, size):
    """A receive buffer for a thousand answers at once: past the system's
    limit where the process may (root), else as large as allowed."""
    try:
        s.setsockopt(socket.SOL_SOCKET, 33, size)  # SO_RCVBUFFORCE
    except OSError:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, size)



def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--to", required=True)
    ap.add_argument("--iface", default="")
    ap.add_argument("--text", default="")
    ap.add_argument("--hex", default="")
    ap.add_argument("--wait", type=float, default=1.0)
    ap.add_argument("--expect", type=int, default=0)
    a = ap.parse_args()
    host, port = a.to.rsplit(":", 1)
    data = bytes.fromhex(a.hex) if a.hex else a.text.encode().decode("unicode_escape").encode("latin-1")
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    big_buffer(s, 8 << 20)
    s.bind(("0.0.0.0", 0))
    if a.iface:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(a.iface))
    s.sendto(data, (host, int(port)))
    answers = []
    deadline = time.monotonic() + a.wait
    while time.monotonic() < deadline and not (a.expect and len(answers) >= a.expect):
        ready, _, _ = select.select([s], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            continue
        d, sender = s.recvfrom(65535)
        text = d.decode("latin-1")
        lines = text.split("\r\n")
        headers = []
        for line in lines[1:]:
            if not line:
                break
            k, _, v = line.partition(":")
            headers.append([k, v.strip()])
        answers.append({"from": "%s:%d" % sender, "status": lines[0], "headers": headers})
    json.dump({"answers": answers}, sys.stdout)


if __name__ == "__main__":
    main()

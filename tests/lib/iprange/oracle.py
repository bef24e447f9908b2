#!/usr/bin/python3
"""Independent expectations for address-range texts, from Python's ipaddress.

Reads one range text per line on standard input and writes one JSON object
per line: {"port": p, "count": n, "head": [...], "tail": [...]} with the
first and last addresses (all of them when there are at most 2 * EDGE; only
the first ones for blocks above WALK addresses, which a test does not walk), or
{"error": "..."} when ipaddress refuses the text.

The forms are turned into what ipaddress understands without looking at the
code under test: "a.b.c.d" is the /32 block, a wildcard keeps the parts
before the first "*" and takes 8 bits of prefix per kept part, a CIDR block
is read with strict=False, and "a.b.c.d-N" runs from a.b.c.d to a.b.c.N.
"""
import ipaddress
import json
import sys

EDGE = 2048
WALK = 1 << 20


def block(text):
    if "*" in text:
        kept = []
        for part in text.split("."):
            if part == "*":
                break
            kept.append(part)
        prefix = 8 * len(kept)
        kept += ["0"] * (4 - len(kept))
        text = ".".join(kept) + "/" + str(prefix)
    elif "/" not in text:
        text += "/32"
    net = ipaddress.ip_network(text, strict=False)
    if net.version != 4:
        raise ValueError("not IPv4")
    return int(net.network_address), net.num_addresses


def dash(text):
    start, end = text.split("-")
    first = ipaddress.IPv4Address(start)
    last = ipaddress.IPv4Address((int(first) & ~0xFF) | int(end))
    nets = list(ipaddress.summarize_address_range(first, last))
    return int(first), sum(n.num_addresses for n in nets)


def expect(line):
    text, port = line.strip(), 0
    if ":" in text:
        text, p = text.split(":", 1)
        port = int(p)
    first, count = dash(text) if "-" in text else block(text)
    addrs = lambda lo, hi: [str(ipaddress.IPv4Address(first + i)) for i in range(lo, hi)]
    if count <= 2 * EDGE:
        head, tail = addrs(0, count), []
    elif count <= WALK:
        head, tail = addrs(0, EDGE), addrs(count - EDGE, count)
    else:
        head, tail = addrs(0, EDGE), []
    return {"port": port, "count": count, "head": head, "tail": tail}


for line in sys.stdin:
    try:
        out = expect(line)
    except ValueError as e:
        out = {"error": str(e)}
    print(json.dumps(out))

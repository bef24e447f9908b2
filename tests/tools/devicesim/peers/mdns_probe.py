#!/usr/bin/python3
"""Sends mDNS queries and decodes every answer with dnspython.

  mdns_probe.py --decode HEX [HEX ...]     (only decodes the given messages)
  mdns_probe.py --to 10.77.8.1:5353 --service _quira-http._tcp.local [--qu] [--id 4660]
                [--from-port 0|5353] [--group] [--wait 1.0] [--expect N] [--raw HEX ...]

--to        where the queries go (a device address, or 224.0.0.251:5353)
--from-port the querier's port: 0 for one the system picks (a legacy unicast
            querier), 5353 for a full mDNS querier
--group     also listen on 224.0.0.251:5353 (joined on --iface) for multicast answers
--raw       send these datagrams (hexadecimal) instead of queries of --service
--expect    stop as soon as this many answers have come
Prints one JSON object: {"answers": [...]} with each answer decoded.
"""
import argparse, json, select, socket, struct, sys, time

def big_buffer(s, size):
    """A receive buffer for a thousand answers at once: past the system's
    limit where the process may (root), else as large as allowed."""
    try:
        s.setsockopt(socket.SOL_SOCKET, 33, size)  # SO_RCVBUFFORCE
    except OSError:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, size)


import dns.message, dns.rdatatype, dns.rdataclass, dns.flags

# mDNS sets the top bit of a record's class (cache flush, RFC 6762 section
# 10.2) and of a question's class (unicast response); dnspython reads plain
# DNS, so the bit is noted and taken off before it looks at the class.
_flush = []
_orig = dns.message.Message._parse_rr_header


def _parse_rr_header(self, section, name, rdclass, rdtype):
    _flush.append(bool(rdclass & 0x8000))
    return _orig(self, section, name, rdclass & 0x7FFF, rdtype)


dns.message.Message._parse_rr_header = _parse_rr_header


def decode(data):
    del _flush[:]
    m = dns.message.from_wire(data, one_rr_per_rrset=True)
    bits = list(_flush)
    out = {"id": m.id, "flags": m.flags, "opcode": m.opcode(), "rcode": m.rcode(), "question": [],
           "answer": [], "additional": [], "size": len(data), "hex": data.hex()}
    i = 0
    for q in m.question:
        out["question"].append({"name": q.name.to_text(), "type": dns.rdatatype.to_text(q.rdtype),
                                "unicastResponse": bits[i]})
        i += 1
    for section, key in ((m.answer, "answer"), (m.authority, "authority"), (m.additional, "additional")):
        for rrset in section:
            for rd in rrset:
                r = {"name": rrset.name.to_text(), "type": dns.rdatatype.to_text(rrset.rdtype),
                     "class": dns.rdataclass.to_text(rrset.rdclass), "ttl": rrset.ttl, "flush": bits[i]}
                t = rrset.rdtype
                if t == dns.rdatatype.PTR:
                    r["target"] = rd.target.to_text()
                    r["instance"] = rd.target.labels[0].decode("utf-8", "replace")
                elif t == dns.rdatatype.SRV:
                    r["port"] = rd.port
                    r["target"] = rd.target.to_text()
                elif t == dns.rdatatype.TXT:
                    r["strings"] = [s.decode("latin-1") for s in rd.strings]
                elif t in (dns.rdatatype.A, dns.rdatatype.AAAA):
                    r["address"] = rd.address
                elif t == dns.rdatatype.NSEC:
                    r["next"] = rd.next.to_text()
                    r["types"] = sorted(dns.rdatatype.to_text(x) for w in rd.windows for x in _window_types(w))
                out.setdefault(key, []).append(r)
            i += 1
    return out


def _window_types(w):
    window, bitmap = w
    for byte_i, byte in enumerate(bitmap):
        for bit in range(8):
            if byte & (0x80 >> bit):
                yield window * 256 + byte_i * 8 + bit


def query(service, qid, qu):
    q = dns.message.make_query(service, dns.rdatatype.PTR)
    q.id = qid
    q.flags = 0
    wire = bytearray(q.to_wire())
    if qu:
        wire[-1] = 0x01
        wire[-2] = 0x80
    return bytes(wire)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--decode":
        # Decodes the messages given in hexadecimal, one per argument.
        out = []
        for h in sys.argv[2:]:
            try:
                out.append(decode(bytes.fromhex(h)))
            except Exception as e:  # noqa: BLE001 - what the decoder refused is the finding
                out.append({"error": repr(e)})
        json.dump({"decoded": out}, sys.stdout)
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--to", required=True)
    ap.add_argument("--service", action="append", default=[])
    ap.add_argument("--qu", action="store_true")
    ap.add_argument("--id", type=int, default=0)
    ap.add_argument("--from-port", type=int, default=0)
    ap.add_argument("--group", action="store_true")
    ap.add_argument("--iface", default="0.0.0.0")
    ap.add_argument("--wait", type=float, default=1.0)
    ap.add_argument("--expect", type=int, default=0)
    ap.add_argument("--raw", action="append", default=[])
    a = ap.parse_args()
    host, port = a.to.rsplit(":", 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    big_buffer(s, 8 << 20)
    s.setsockopt(socket.IPPROTO_IP, 49, 0)  # IP_MULTICAST_ALL: no group traffic on this one
    s.bind(("0.0.0.0", a.from_port))
    if host.startswith("224."):
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(a.iface))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    socks = [s]
    if a.group:
        g = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        g.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        big_buffer(g, 8 << 20)
        g.bind(("224.0.0.251", 5353))
        # Only what arrives on --iface, not on every interface some socket joined.
        g.setsockopt(socket.IPPROTO_IP, 49, 0)  # IP_MULTICAST_ALL
        g.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     socket.inet_aton("224.0.0.251") + socket.inet_aton(a.iface))
        socks.append(g)
    datagrams = [bytes.fromhex(h) for h in a.raw] or [query(sv, a.id, a.qu) for sv in a.service]
    for d in datagrams:
        s.sendto(d, (host, int(port)))
    answers = []
    deadline = time.monotonic() + a.wait
    while time.monotonic() < deadline and not (a.expect and len(answers) >= a.expect):
        ready, _, _ = select.select(socks, [], [], max(0.0, deadline - time.monotonic()))
        for r in ready:
            data, sender = r.recvfrom(65535)
            if r is not s and data[2] & 0x80 == 0:
                continue  # a query on the group
            try:
                d = decode(data)
            except Exception as e:  # noqa: BLE001 - what the decoder refused is the finding
                d = {"error": repr(e), "hex": data.hex()}
            d["from"] = "%s:%d" % sender
            d["via"] = "group" if r is not s else "socket"
            answers.append(d)
    json.dump({"answers": answers}, sys.stdout)


if __name__ == "__main__":
    main()

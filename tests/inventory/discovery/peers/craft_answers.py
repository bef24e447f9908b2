#!/usr/bin/python3
"""mDNS answer datagrams made with dnspython, for the Bonjour reader's tests:
well-formed device answers and the edge shapes it must reject or accept.

  craft_answers.py SENDER_ADDRESS

Prints {"answers": [{"name", "hex", "accepted", "serial"}]}: `accepted` is
whether the reader takes the datagram, `serial` the serial it then reports
(empty when the datagram has none). A records carry SENDER_ADDRESS.
"""
import json
import sys

import dns.flags
import dns.message
import dns.name
import dns.rdataclass
import dns.rdatatype
import dns.rrset


def device(serial, address, service="_quira-https._tcp.local.", port=443, txt=None, extra=(), before_a=(),
           question=False, msg_id=0, flags=0x8400, answers=1, additional_a=1, aaaa=False, txt_first=False):
    inst = dns.name.from_text("VEXO P7101 - %s.%s" % (serial, service))
    host = "vexo-%s.local." % serial.lower()
    if question:
        m = dns.message.make_query(service, "PTR")
        m.id = msg_id
    else:
        m = dns.message.Message(id=msg_id)
    m.flags = flags
    for i in range(answers):
        m.answer.append(dns.rrset.from_text(service, 10, "IN", "PTR", inst.to_text()))
    srv = dns.rrset.from_text(inst, 120, "IN", "SRV", "0 0 %d %s" % (port, host))
    txt = dns.rrset.from_text(inst, 4500, "IN", "TXT", " ".join(txt if txt is not None else ['"sn=%s"' % serial]))
    m.additional.extend([txt, srv] if txt_first else [srv, txt])
    for rr in before_a:
        m.additional.append(rr)
    for i in range(additional_a):
        m.additional.append(dns.rrset.from_text(host, 120, "IN", "A", address))
    if aaaa:
        m.additional.append(dns.rrset.from_text(host, 120, "IN", "AAAA", "fe80::1"))
    for rr in extra:
        m.additional.append(rr)
    return m.to_wire()


def minimal(length):
    """PTR of the root name to a one-label target, one A record of the root
    name: 40 bytes and the target label."""
    m = dns.message.Message(id=0)
    m.flags = 0x8400
    m.answer.append(dns.rrset.from_text(".", 10, "IN", "PTR", "x" * (length - 40) + "."))
    m.additional.append(dns.rrset.from_text(".", 10, "IN", "A", "10.0.0.1"))
    w = m.to_wire()
    assert len(w) == length, len(w)
    return w


def main():
    address = sys.argv[1]
    out = []

    def add(name, wire, accepted, serial=""):
        out.append({"name": name, "hex": wire.hex(), "accepted": accepted, "serial": serial if accepted else ""})

    add("a device answer", device("0A77C0000001", address), True, "0A77C0000001")
    add("49 bytes", minimal(49), False)
    add("50 bytes", minimal(50), True)
    add("ID 1", device("0A77C0000002", address, msg_id=1), False)
    add("flags 0x8000", device("0A77C0000003", address, flags=0x8000), False)
    add("two answers", device("0A77C0000004", address, answers=2), False)
    add("21 additional records", device("0A77C0000005", address, additional_a=19), False)
    add("20 additional records", device("0A77C000000F", address, additional_a=18), True, "0A77C000000F")
    nsec = dns.rrset.from_text("vexo-0a77c0000006.local.", 120, "IN", "NSEC", "vexo-0a77c0000006.local. A")
    add("NSEC after the address", device("0A77C0000006", address, extra=[nsec]), True, "0A77C0000006")
    nsec7 = dns.rrset.from_text("vexo-0a77c0000007.local.", 120, "IN", "NSEC", "vexo-0a77c0000007.local. A")
    add("NSEC before the address", device("0A77C0000007", address, before_a=[nsec7]), True, "0A77C0000007")
    whole = device("0A77C0000008", address)
    add("a label past the end", whole[: whole.index(b"VEXO P7101") + 5], False)
    add("with the question, as a unicast answer", device("0A77C0000009", address, question=True), True,
        "0A77C0000009")
    add("another service", device("0A77C000000A", address, service="_ipp._tcp.local."), False)
    add("an AAAA record", device("0A77C000000B", address, aaaa=True), True, "0A77C000000B")
    long_txt = ['"sn=0A77C000000C"'] + ['"pad=%s"' % ("p" * 200)] * 2
    wire = device("0A77C000000C", address, txt=long_txt, txt_first=True)
    assert len(wire) > 300
    add("names past offset 255", wire, True, "0A77C000000C")
    add("macaddress only", device("0A77C000000D", address, txt=['"macaddress=0A77C000000D"']), True, "0A77C000000D")
    add("the HTTP service", device("0A77C000000E", address, service="_quira-http._tcp.local.", port=80), True,
        "0A77C000000E")
    json.dump({"answers": out}, sys.stdout)


if __name__ == "__main__":
    main()

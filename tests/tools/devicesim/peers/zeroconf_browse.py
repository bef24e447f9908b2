#!/usr/bin/python3
"""Browses DNS-SD services with python3-zeroconf and prints what it found:

  zeroconf_browse.py SECONDS TYPE [TYPE ...]   (e.g. _quira-http._tcp.local.)

{"services": [{"type", "name", "addresses", "port", "sn", "macaddress"}], "expected": ...}
It browses until SECONDS have passed or, with the environment variable
EXPECT=N, until N services of every type are resolved.
"""
import json, os, sys, threading, time

from zeroconf import ServiceBrowser, ServiceStateChange, Zeroconf


def main():
    seconds = float(sys.argv[1])
    types = sys.argv[2:]
    expect = int(os.environ.get("EXPECT", "0"))
    zc = Zeroconf()
    found = {}
    lock = threading.Lock()
    pending = []

    def on_change(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Added:
            with lock:
                pending.append((service_type, name))

    browsers = [ServiceBrowser(zc, t, handlers=[on_change]) for t in types]
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with lock:
            todo, pending[:] = list(pending), []
        for t, name in todo:
            info = zc.get_service_info(t, name, timeout=1500)
            if info is None:
                with lock:
                    pending.append((t, name))
                continue
            props = {k.decode(): (v.decode() if v is not None else None) for k, v in info.properties.items()}
            found[(t, name)] = {"type": t, "name": name, "addresses": info.parsed_addresses(), "port": info.port,
                                "server": info.server, "sn": props.get("sn"), "macaddress": props.get("macaddress")}
        if expect and all(sum(1 for k in found if k[0] == t) >= expect for t in types):
            break
        time.sleep(0.05)
    for b in browsers:
        b.cancel()
    zc.close()
    json.dump({"services": list(found.values())}, sys.stdout)


if __name__ == "__main__":
    main()

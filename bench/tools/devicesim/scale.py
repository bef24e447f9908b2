#!/usr/bin/python3
"""Scale check of the device simulator: starts a fleet (1000 devices by
default) from a fleet file, reports how long it took until "ready", then
sends as many requests at once (half over HTTP, half over HTTPS, each one
Digest-authenticated by urllib) and reports errors and latencies.

    bench/tools/devicesim/scale.py [--devices 1000] [--requests 1000] [--binary build/bin/devicesim]
"""

import argparse
import json
import os
import random
import resource
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--devices", type=int, default=1000)
    ap.add_argument("--requests", type=int, default=1000)
    ap.add_argument("--binary", default=os.path.join(here, "..", "..", "..", "build", "bin", "devicesim"))
    args = ap.parse_args()

    # Room for the client's own sockets.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    tmp = tempfile.mkdtemp(prefix="devicesim-scale-")
    fleet = {"count": args.devices, "rootPassword": "pass",
             "firstAddress": "127.%d.%d.1" % (random.randint(100, 199), random.randint(0, 200))}
    if os.geteuid() != 0:
        fleet["ports"] = {"http": 0, "https": 0}
    fleet_path = os.path.join(tmp, "fleet.json")
    info_path = os.path.join(tmp, "info.json")
    with open(fleet_path, "w") as f:
        json.dump(fleet, f)

    t0 = time.monotonic()
    sim = subprocess.Popen([args.binary, "--fleet", fleet_path, "--control-port", "0", "--info-file", info_path],
                           stdout=subprocess.PIPE, text=True)
    line = sim.stdout.readline()
    started = time.monotonic() - t0
    if line != "ready\n":
        print("devicesim did not start", file=sys.stderr)
        sys.exit(1)
    info = json.load(open(info_path))
    devices = info["devices"]

    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    urls = []
    for i in range(args.requests):
        d = devices[i % len(devices)]
        if i % 2 == 0:
            urls.append("http://%s:%d/" % (d["address"], d["httpPort"]))
        else:
            urls.append("https://%s:%d/" % (d["address"], d["httpsPort"]))
    barrier = threading.Barrier(len(urls))
    errors = []
    latencies = []
    lock = threading.Lock()

    def ask(base):
        pm = urllib.request.HTTPPasswordMgrWithDefaultRealm()
        pm.add_password(None, base, "root", "pass")
        opener = urllib.request.build_opener(urllib.request.HTTPDigestAuthHandler(pm),
                                             urllib.request.HTTPSHandler(context=ctx))
        barrier.wait()
        t = time.monotonic()
        try:
            body = opener.open(base + "vexo-cgi/param.cgi?action=list&group=Brand.Brand", timeout=60).read()
            ok = body == b"Brand.Brand=VEXO\n"
            err = None if ok else body[:80]
        except Exception as e:  # every failure counts
            err = repr(e)
        with lock:
            latencies.append(time.monotonic() - t)
            if err:
                errors.append(err)

    threads = [threading.Thread(target=ask, args=(u,)) for u in urls]
    t1 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.monotonic() - t1

    rss_kb = 0
    with open("/proc/%d/status" % sim.pid) as f:
        for l in f:
            if l.startswith("VmRSS:"):
                rss_kb = int(l.split()[1])
    sim.terminate()
    code = sim.wait(timeout=10)
    shutil.rmtree(tmp, ignore_errors=True)

    latencies.sort()
    pct = lambda p: latencies[min(len(latencies) - 1, int(p * len(latencies)))] * 1000
    print(json.dumps({
        "devices": len(devices),
        "startToReadySeconds": round(started, 3),
        "concurrentRequests": len(urls),
        "errors": len(errors),
        "firstErrors": errors[:3],
        "wallSeconds": round(took, 3),
        "latencyMs": {"p50": round(pct(0.5), 1), "p90": round(pct(0.9), 1), "max": round(latencies[-1] * 1000, 1)},
        "simulatorRssKB": rss_kb,
        "exitCode": code,
    }, indent=2))
    sys.exit(0 if not errors and code == 0 else 1)


if __name__ == "__main__":
    main()

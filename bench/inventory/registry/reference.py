#!/usr/bin/python3
"""The reference of the registry benchmark: Python's urllib with its Digest
handler (the client of bench/tools/devicesim/scale.py) sends N authenticated GET
requests to the simulated devices, 200 at a time, round robin over them;
prints the seconds it took."""

import json
import sys
import threading
import time
import urllib.request

port, n = int(sys.argv[1]), int(sys.argv[2])
devices = json.load(urllib.request.urlopen("http://127.0.0.1:%d/devices" % port))
urls = ["http://%s/vexo-cgi/admin/pwdgrp.cgi?action=get" % d["address"] for d in devices]
errors = []


def one(url):
    mgr = urllib.request.HTTPPasswordMgrWithDefaultRealm()
    mgr.add_password(None, url, "root", "pass")
    opener = urllib.request.build_opener(urllib.request.HTTPDigestAuthHandler(mgr))
    try:
        opener.open(url, timeout=30).read()
    except Exception as e:  # counted, not fatal
        errors.append(str(e))


start = time.monotonic()
sent = 0
while sent < n:
    batch = [threading.Thread(target=one, args=(urls[(sent + i) % len(urls)],)) for i in range(min(200, n - sent))]
    for t in batch:
        t.start()
    for t in batch:
        t.join()
    sent += len(batch)
print("%.3f %d" % (time.monotonic() - start, len(errors)))

"""Decodes entity rows for the tests: reads lines "<id> <deleted> <hex of
serializedObj>" (the sqlite3 command-line tool's output) from standard input
and prints "<id> <deleted> <record as JSON>" with the map keys in sorted
order, times in RFC 3339, sealed values as "sealed(<type>)" and byte lists
as "bytes(<n>)". Fails when a map's keys are not in canonical order.
"""

import json
import sys

import msgpack


def check_order(pairs):
    keys = [k for k, _ in pairs]
    encoded = [msgpack.packb(k) for k in keys]
    if encoded != sorted(encoded):
        raise SystemExit("map keys not in canonical order: %r" % keys)
    return dict(pairs)


def plain(v):
    if isinstance(v, dict):
        return {k: plain(x) for k, x in v.items()}
    if isinstance(v, list):
        return [plain(x) for x in v]
    if isinstance(v, msgpack.Timestamp):
        return v.to_datetime().strftime("%Y-%m-%dT%H:%M:%S") + ("" if v.nanoseconds == 0 else ".%09d" % v.nanoseconds).rstrip("0") + "Z"
    if isinstance(v, msgpack.ExtType):
        return "sealed(%d)" % v.code
    if isinstance(v, bytes):
        return "bytes(%d)" % len(v)
    return v


for line in sys.stdin:
    ident, deleted, blob = line.split()
    rec = msgpack.unpackb(bytes.fromhex(blob), object_pairs_hook=check_order, raw=False)
    print(ident, deleted, json.dumps(plain(rec), sort_keys=True, separators=(",", ":")))

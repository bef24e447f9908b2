"""The least work a sweep of the policy queue needs, as an independent
reader does it: read and decode each policy row and each device row once
(Python's sqlite3 and msgpack). Prints the median time of 15 rounds in
microseconds; the interpreter's start is not counted."""

import sqlite3
import sys
import time

import msgpack


def one_round(db):
    for (blob,) in db.execute('SELECT serializedObj FROM "Policy" WHERE deleted = 0'):
        msgpack.unpackb(blob, raw=False)
    for (blob,) in db.execute('SELECT serializedObj FROM "Device" WHERE deleted = 0'):
        msgpack.unpackb(blob, raw=False)


def main():
    db = sqlite3.connect(sys.argv[1])
    times = []
    for _ in range(15):
        t0 = time.perf_counter()
        one_round(db)
        times.append((time.perf_counter() - t0) * 1e6)
    times.sort()
    print("%.1f" % times[len(times) // 2])


main()

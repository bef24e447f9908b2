"""The resident memory of a process by owner, from its /proc/PID/smaps.

    memory.py SMAPS [THREADS]   prints "owner KiB" lines, largest first

Owners: the allocator's main heap, its other arenas (64 MiB reservations
of which the front part is in use), thread stacks (an anonymous mapping
right above a guard page), other anonymous mappings (large blocks the
allocator maps one by one, the database's cache), and the files mapped
(code and read-only data, the database's shared memory) by file.
"""
import collections
import os
import re
import sys

ARENA_KB = 64 * 1024

maps = []  # (start, end, perms, path, rss_kb)
head = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \d+\s*(.*)$")
with open(sys.argv[1]) as f:
    for line in f:
        m = head.match(line)
        if m:
            maps.append([int(m.group(1), 16), int(m.group(2), 16), m.group(3), m.group(4).strip(), 0])
        elif line.startswith("Rss:") and maps:
            maps[-1][4] = int(line.split()[1])

owners = collections.Counter()
for i, (start, end, perms, path, rss) in enumerate(maps):
    kb = (end - start) // 1024
    if path == "[heap]":
        owner = "allocator main heap"
    elif path == "[stack]":
        owner = "main thread stack"
    elif path.startswith("["):
        owner = path
    elif path:
        owner = "file " + os.path.basename(path.replace(" (deleted)", ""))
    elif perms.startswith("rw"):
        prev = maps[i - 1] if i > 0 else None
        nxt = maps[i + 1] if i + 1 < len(maps) else None
        if nxt and nxt[2] == "---p" and not nxt[3] and nxt[0] == end and kb + (nxt[1] - nxt[0]) // 1024 == ARENA_KB:
            owner = "allocator arenas"
        elif kb == ARENA_KB:
            owner = "allocator arenas"
        elif prev and prev[2] == "---p" and not prev[3] and prev[1] == start and (prev[1] - prev[0]) <= 64 * 1024:
            owner = "thread stacks"
        else:
            owner = "other anonymous"
    else:
        owner = "guard and reserved"
    owners[owner] += rss

for owner, kb in owners.most_common():
    if kb:
        print(f"{owner.replace(' ', '_')} {kb}")

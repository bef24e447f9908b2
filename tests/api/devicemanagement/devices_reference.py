"""The reference answers of the devices query: reads the decoded device rows
("<id> <deleted> <record as JSON>", the output of tests/storage/types/rows.py) from
standard input and, for each case of the JSON list given as the first
argument, prints {"totalCount": n, "ids": [...]} computed from the rows
alone, one JSON list for all cases.

A case: {"partOfSite": bool, "restrict": [ids] or null, "filter": null or
{"props": [[property, operator, comparand], ...], "logic": "AND"|"OR"},
"skip": n, "take": n}. Pages are sorted by serial, as sortBy serial_ASC asks.
Properties: "name" (the user-given name), "serial", "status" (a DeviceStatus
name), "hostname".
"""

import json
import sys

STATUS = {"OK": 4, "UNKNOWN": 1, "DISCONNECTED": 0, "NO_CREDENTIALS": 3, "NO_ROOT_CREDENTIALS": 2}


def status(d):
    ns = d.get("NetworkStatus")
    if ns == 0:
        if d.get("IsRootPasswordNotSet"):
            return 2
        if d.get("CredentialsStatus"):
            return 4 if d.get("HasNwSpecificCredentials") else 5
        return 3
    if ns == 1:
        return 0
    return 1


def holds(d, prop, op, comparand):
    if prop == "status":
        value, want = status(d), STATUS[comparand]
        return value == want if op == "Equal" else value != want
    field = {"name": "Name", "serial": "DeviceID", "hostname": "Hostname"}[prop]
    value = d.get(field) or ""
    if op in (None, "Contains"):
        return comparand.lower() in value.lower()
    if op == "NotContains":
        return comparand.lower() not in value.lower()
    if op == "Equal":
        return value == comparand
    raise SystemExit("operator not modelled: %s" % op)


def answer(devices, case):
    part = [d for d in devices if bool(d.get("IsPartOfSite")) == case["partOfSite"]]
    if not case["partOfSite"]:
        part = [d for d in part if d.get("NetworkStatus") == 0]
    if case.get("restrict"):
        # Every named device of the selection, whatever its network status.
        chosen = [d for d in devices if d["DeviceID"] in case["restrict"] and bool(d.get("IsPartOfSite")) == case["partOfSite"]]
        return {"totalCount": len(chosen), "ids": sorted(d["DeviceID"] for d in chosen)}
    f = case.get("filter")
    if f:
        tests = [lambda d, p=p: holds(d, *p) for p in f["props"]]
        combine = all if f.get("logic") == "AND" else any
        part = [d for d in part if combine(t(d) for t in tests)]
    part.sort(key=lambda d: d["DeviceID"])
    skip, take = case.get("skip", 0), case.get("take", 0)
    page = part[skip:] if take == 0 else part[skip:skip + take]
    return {"totalCount": len(part), "ids": [d["DeviceID"] for d in page]}


def main():
    cases = json.loads(sys.argv[1])
    devices = []
    for line in sys.stdin:
        ident, deleted, rec = line.split(" ", 2)
        if deleted == "0":
            devices.append(json.loads(rec))
    print(json.dumps([answer(devices, c) for c in cases]))


main()

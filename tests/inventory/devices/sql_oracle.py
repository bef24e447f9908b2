#!/usr/bin/python3
"""Independent answers for the device pages: runs the statements the device
table is read with through Python's sqlite3 module on the test's database.

The first argument is the database file. Standard input holds one JSON
request per line:
  {"key": "...", "partOfSite": true, "limit": 5, "offset": 10}
  {"ids": ["A", "B"], "partOfSite": false}
  {"iterator": true}
and for each one line {"ids": [...], "total": n} goes to standard output:
the serials of the page in row order and the number of all matching rows.

The sort keys, their ORDER BY texts and extra columns are written here from
the description of the device pages, not read from the code under test; so
is ip2int (a dotted IPv4 text, each part 0..255 with an optional sign, as
a*2^24 + b*2^16 + c*2^8 + d; NULL for anything else).
"""
import json
import re
import sqlite3
import sys

STATUS = ("CASE WHEN NetworkStatus IS NULL THEN 1 "
          "WHEN NetworkStatus = 0 AND IsRootPasswordNotSet THEN 2 "
          "WHEN NetworkStatus = 0 AND CredentialsStatus THEN 4 "
          "WHEN NetworkStatus = 0 AND NOT CredentialsStatus THEN 3 "
          "WHEN NetworkStatus = 1 THEN 0 "
          "ELSE 1 END AS status")

TABLE = {
    "serial_ASC": ("id ASC", None), "serial_DESC": ("id DESC", None),
    "name_ASC": ("Name ASC", None), "name_DESC": ("Name DESC", None),
    "modelName_ASC": ("ModelName ASC", None), "modelName_DESC": ("ModelName DESC", None),
    "manufacturer_ASC": ("Manufacturer ASC", None), "manufacturer_DESC": ("Manufacturer DESC", None),
    "deviceType_ASC": ("Manufacturer ASC", None), "deviceType_DESC": ("Manufacturer DESC", None),
    "ip_ASC": ("ipnum ASC", "ip2int(IP) as ipnum"), "ip_DESC": ("ipnum DESC", "ip2int(IP) as ipnum"),
    "hostname_ASC": ("Hostname ASC", None), "hostname_DESC": ("Hostname DESC", None),
    "credentialsStatus_ASC": ("CredentialsStatus ASC", None),
    "credentialsStatus_DESC": ("CredentialsStatus DESC", None),
    "firmwareVersion_ASC": ("FirmwareVersion ASC", None), "firmwareVersion_DESC": ("FirmwareVersion DESC", None),
    "status_ASC": ("status ASC", STATUS), "status_DESC": ("status DESC", STATUS),
    "warrantyDate_ASC": ("Warranty_WarrantyDate ASC", None),
    "warrantyDate_DESC": ("Warranty_WarrantyDate DESC", None),
    "uvroCount_ASC": ("InstalledApplications_count", None),
    "uvroCount_DESC": ("InstalledApplications_count DESC", None),
}

PART = re.compile(r"^[+-]?[0-9]+$")


def ip2int(text):
    if not isinstance(text, (str, bytes)):
        return None
    if isinstance(text, bytes):
        text = text.decode("latin-1")
    parts = text.split(".")
    if len(parts) != 4 or not all(PART.match(p) for p in parts):
        return None
    nums = [int(p) for p in parts]
    if any(n < 0 or n > 255 for n in nums):
        return None
    return (nums[0] << 24) + (nums[1] << 16) + (nums[2] << 8) + nums[3]


def clauses(where, order, limit, offset):
    q = " WHERE (deleted = 0) AND (" + where + ")"
    if order:
        q += " ORDER BY " + order
    if limit >= 0:
        q += " LIMIT %d" % limit
    if offset > 0:
        q += " OFFSET %d" % offset
    return q


def answer(db, req):
    member = "ifnull(IsPartOfSite, false)"
    args = []
    order, extra, limit, offset = None, None, -1, 0
    if req.get("iterator"):
        where, args = "IsPartOfSite = ?", [1]
    elif "ids" in req:
        where = ("" if req["partOfSite"] else "NOT ") + member + " AND id IN (" + ",".join("?" * len(req["ids"])) + ")"
        args = req["ids"]
    else:
        where = member if req["partOfSite"] else "NetworkStatus = 0 AND NOT " + member
        order, extra = TABLE.get(req["key"].strip(), (None, None))
        limit, offset = req["limit"], req["offset"]
    select = "SELECT id, serializedObj" + ("," + extra if extra else "") + ' FROM "Device"'
    rows = db.execute(select + clauses(where, order, limit, offset), args).fetchall()
    total = db.execute('SELECT count(*) FROM "Device" WHERE (deleted = 0) AND (' + where + ")", args).fetchone()[0]
    return {"ids": [r[0] for r in rows], "total": total}


def main():
    db = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True)
    db.create_function("ip2int", 1, ip2int, deterministic=True)
    for line in sys.stdin:
        if line.strip():
            print(json.dumps(answer(db, json.loads(line))))


main()

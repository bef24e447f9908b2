#!/usr/bin/python3
# The reference writer of the provisioning API's answers: protobuf's own
# json_format over the same .proto. argv[1]: the folder that holds the
# generated provision/otp_provision_pb2.py. Reads a JSON list of cases
# ({"message"} or {"code", "details", "policy"}) on standard input, writes a
# JSON list of MessageToJson texts.
import json
import sys

sys.path.insert(0, sys.argv[1])
from google.protobuf import json_format  # noqa: E402
from provision import otp_provision_pb2 as pb  # noqa: E402

out = []
for case in json.load(sys.stdin):
    m = pb.ProvisionHostResponse()
    if "message" in case:
        m.message = case["message"]
    else:
        m.error.code = case["code"]
        m.error.details = case["details"]
        m.error.retry_policy = case["policy"]
    out.append(json_format.MessageToJson(m, indent=None))
print(json.dumps(out))

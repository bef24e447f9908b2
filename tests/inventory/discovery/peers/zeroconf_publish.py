#!/usr/bin/python3
"""Publishes a device's DNS-SD services with python3-zeroconf, as an
independent responder, until standard input closes:

  zeroconf_publish.py ADDRESS SERIAL

"_quira-http._tcp.local." (port 80) and "_quira-https._tcp.local." (port
443), instance "VEXO P7101 - SERIAL", TXT sn=SERIAL, A record ADDRESS,
answering on the interface that carries ADDRESS. Prints "ready" once both
are registered.
"""
import socket
import sys

from zeroconf import IPVersion, ServiceInfo, Zeroconf


def main():
    address, serial = sys.argv[1], sys.argv[2]
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    infos = []
    for service, port in (("_quira-http._tcp.local.", 80), ("_quira-https._tcp.local.", 443)):
        info = ServiceInfo(service, "VEXO P7101 - %s.%s" % (serial, service), addresses=[socket.inet_aton(address)],
                           port=port, properties={"sn": serial}, server="vexo-%s.local." % serial.lower())
        zc.register_service(info, allow_name_change=False)
        infos.append(info)
    print("ready", flush=True)
    sys.stdin.read()
    for info in infos:
        zc.unregister_service(info)
    zc.close()


if __name__ == "__main__":
    main()

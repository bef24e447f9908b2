"""A stand-in for the local HTTPS API: TLS on a TCP port, HTTP/1.1 GET.

GET /size/N answers 200 with N bytes; any other path 404. Each connection's
raw bytes are counted both ways and reported when it ends.
Argument 1: port, 2: certificate file, 3: key file.
Out: {"listening": port} {"conn": n} {"answered": n, "path": p, "out": bytes} {"closed": n, "in": bytes, "out": bytes, "paths": [...]}
"""
import json
import socket
import ssl
import sys
import threading

lock = threading.Lock()


def out(obj):
    with lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def serve(conn, n, ctx):
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_side=True)
    counts = {"in": 0, "out": 0}
    paths = []

    def flush():
        data = outgoing.read()
        if data:
            conn.sendall(data)
            counts["out"] += len(data)

    def feed():
        data = conn.recv(65536)
        if not data:
            return False
        counts["in"] += len(data)
        incoming.write(data)
        return True

    try:
        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                flush()
                if not feed():
                    return
        flush()
        buf = b""
        while True:
            while b"\r\n\r\n" not in buf:
                try:
                    chunk = tls.read(65536)
                    if not chunk:
                        return
                    buf += chunk
                except ssl.SSLWantReadError:
                    flush()
                    if not feed():
                        return
            head, buf = buf.split(b"\r\n\r\n", 1)
            line = head.split(b"\r\n")[0].decode()
            path = line.split(" ")[1] if len(line.split(" ")) > 1 else ""
            paths.append(path)
            if path.startswith("/size/"):
                size = int(path[len("/size/"):])
                tls.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Type: application/octet-stream\r\n\r\n" % size)
                block = b"x" * 65536
                left = size
                while left > 0:
                    k = min(left, len(block))
                    tls.write(block[:k])
                    left -= k
                    flush()
            else:
                tls.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            flush()
            out({"answered": n, "path": path, "out": counts["out"]})
    except (OSError, ssl.SSLError):
        pass
    finally:
        out({"closed": n, "in": counts["in"], "out": counts["out"], "paths": paths})
        conn.close()


def main():
    port, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(64)
    out({"listening": s.getsockname()[1]})
    n = 0
    while True:
        conn, _ = s.accept()
        n += 1
        out({"conn": n})
        threading.Thread(target=serve, args=(conn, n, ctx), daemon=True).start()


main()

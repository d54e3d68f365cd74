"""Opens N keep-alive connections to HOST:PORT, makes one GET /api/stats on each, reads each
reply whole, then touches READY_FILE and keeps the connections open until killed. Fails when a
reply is not 200 (a connection the server turned away is not held)."""
import resource
import socket
import sys
import time

host, port, count, ready = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
# One descriptor a connection: the usual soft limit of 1024 is too few for the server's cap.
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
wanted = count + 64
if soft != resource.RLIM_INFINITY and soft < wanted:
    resource.setrlimit(resource.RLIMIT_NOFILE,
                       (wanted if hard == resource.RLIM_INFINITY else min(wanted, hard), hard))
request = f"GET /api/stats HTTP/1.1\r\nHost: {host}:{port}\r\nConnection: keep-alive\r\n\r\n".encode()
connections = []
for _ in range(count):
    s = socket.create_connection((host, port))
    s.sendall(request)
    reply = b""
    while b"\r\n\r\n" not in reply:
        chunk = s.recv(65536)
        if not chunk:
            sys.exit(f"connection {len(connections) + 1} closed before its reply")
        reply += chunk
    head, _, body = reply.partition(b"\r\n\r\n")
    status = head.split(b"\r\n")[0]
    if b" 200 " not in status + b" ":
        sys.exit(f"connection {len(connections) + 1}: {status.decode(errors='replace')}")
    length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                  if line.lower().startswith(b"content-length:"))
    while len(body) < length:
        body += s.recv(65536)
    connections.append(s)
open(ready, "w").close()
while True:
    time.sleep(60)

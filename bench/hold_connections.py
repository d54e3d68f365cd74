"""Opens N keep-alive connections to HOST:PORT, makes one GET /api/stats on each, reads each
reply whole, then touches READY_FILE and keeps the connections open until killed."""
import socket
import sys
import time

host, port, count, ready = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
request = f"GET /api/stats HTTP/1.1\r\nHost: {host}:{port}\r\nConnection: keep-alive\r\n\r\n".encode()
connections = []
for _ in range(count):
    s = socket.create_connection((host, port))
    s.sendall(request)
    reply = b""
    while b"\r\n\r\n" not in reply:
        reply += s.recv(65536)
    head, _, body = reply.partition(b"\r\n\r\n")
    length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                  if line.lower().startswith(b"content-length:"))
    while len(body) < length:
        body += s.recv(65536)
    connections.append(s)
open(ready, "w").close()
while True:
    time.sleep(60)

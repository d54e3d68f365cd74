"""Stands in for COUNT applications behind their public ports: listens on 127.0.0.1 on COUNT
consecutive ports from the first free block at or above BASE, answers every request after DELAY
seconds with "HTTP/1.1 200 OK", writes the first port to READY_FILE, and runs until killed."""
import asyncio
import socket
import sys

base, count, delay, ready = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]


async def answer(reader, writer):
    try:
        await reader.readuntil(b"\r\n\r\n")
        await asyncio.sleep(delay)
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


def bind_block(first):
    sockets = []
    try:
        for port in range(first, first + count):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", port))
            sockets.append(s)
        return sockets
    except OSError:
        for s in sockets:
            s.close()
        return None


async def main():
    first = base
    while (sockets := bind_block(first)) is None:
        first += count
    servers = [await asyncio.start_server(answer, sock=s, backlog=64) for s in sockets]
    with open(ready, "w") as f:
        f.write(str(first))
    await asyncio.gather(*(s.serve_forever() for s in servers))


asyncio.run(main())

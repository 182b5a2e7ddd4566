#!/usr/bin/env python3
"""A TCP relay on loopback that delays every chunk, to stand in for a
distant server where the kernel offers no netem.

usage: delay_relay.py TARGET_PORT ONE_WAY_MS STATUS_FILE

Listens on an ephemeral port of 127.0.0.1 (printed as the first line of
standard output) and forwards each connection to 127.0.0.1:TARGET_PORT.
Every chunk read from either side is written to the other ONE_WAY_MS later,
so a round trip costs twice that, while chunks in flight overlap as on a
real link (the delay is latency, not a bandwidth limit). A half close is
passed on after the same delay.

STATUS_FILE is rewritten after every change as one line
"accepted closed turns": connections accepted and finished so far, and the
request/answer turns over all of them. A turn is a client-to-server burst
followed by a server-to-client burst on the same connection, counted where
the answer's first chunk reaches the relay. A caller reads the counters once
accepted equals closed, and takes differences between runs.
"""
import asyncio
import os
import sys

CHUNK = 64 * 1024


class Counters:
    def __init__(self, path):
        self.path = path
        self.accepted = 0
        self.closed = 0
        self.turns = 0
        self.write()

    def write(self):
        # Renamed into place so that a reader never sees half a line.
        tmp = self.path + ".tmp"
        with open(tmp, "w", encoding="ascii") as f:
            f.write(f"{self.accepted} {self.closed} {self.turns}\n")
        os.replace(tmp, self.path)


async def pump(reader, writer, delay, on_chunk):
    """Copies reader to writer, each chunk `delay` seconds after it arrived."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def deliver():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    sender = asyncio.ensure_future(deliver())
    try:
        while True:
            data = await reader.read(CHUNK)
            if data:
                on_chunk()
            queue.put_nowait((loop.time() + delay, data))
            if not data:
                break
        await sender
    finally:
        sender.cancel()


async def relay(client_reader, client_writer, target_port, delay, counters):
    counters.accepted += 1
    counters.write()
    last = [None]  # the direction of the last chunk seen

    def chunk_from(side):
        def seen():
            if side == "server" and last[0] == "client":
                counters.turns += 1
                counters.write()
            last[0] = side
        return seen

    server_writer = None
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
        await asyncio.gather(
            pump(client_reader, server_writer, delay, chunk_from("client")),
            pump(server_reader, client_writer, delay, chunk_from("server")))
    except (ConnectionError, OSError):
        pass  # a reset on either side ends the connection on both
    finally:
        for w in (client_writer, server_writer):
            if w is not None:
                w.close()
        counters.closed += 1
        counters.write()


async def main():
    target_port = int(sys.argv[1])
    delay = float(sys.argv[2]) / 1000.0
    counters = Counters(sys.argv[3])
    server = await asyncio.start_server(
        lambda r, w: relay(r, w, target_port, delay, counters), "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass

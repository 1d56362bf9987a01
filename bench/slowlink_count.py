#!/usr/bin/env python3
"""Counts a VNC viewer's update requests on their way to the server.

Listens on 127.0.0.1:PORT, takes one viewer, joins it to HOST:SERVER_PORT and passes the bytes
on unchanged both ways; it reads the viewer's messages after the handshake and counts the
FramebufferUpdateRequests. A viewer that asks for each update after the last one has come
(TigerVNC's vncviewer does this with servers without continuous updates, x11vnc among them)
asks once per update, so the count is its updates. SIGUSR1 prints the count so far.

Usage: slowlink_count.py PORT HOST SERVER_PORT
"""
import signal
import socket
import struct
import sys
import threading

requests = 0


def read_exact(sock, n, copy_to):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        copy_to.sendall(chunk)
        data += chunk
    return data


def viewer_to_server(viewer, server, version):
    global requests
    # The viewer's part of the handshake: its version, its choice of security type (3.7 and
    # later; none of the servers here asks for a password), ClientInit.
    read_exact(viewer, 12 + (1 if version >= 7 else 0) + 1, server)
    while True:
        kind = read_exact(viewer, 1, server)[0]
        if kind == 0:  # SetPixelFormat
            read_exact(viewer, 19, server)
        elif kind == 2:  # SetEncodings
            n = struct.unpack(">xH", read_exact(viewer, 3, server))[0]
            read_exact(viewer, 4 * n, server)
        elif kind == 3:  # FramebufferUpdateRequest
            read_exact(viewer, 9, server)
            requests += 1
        elif kind == 4:  # KeyEvent
            read_exact(viewer, 7, server)
        elif kind == 5:  # PointerEvent
            read_exact(viewer, 5, server)
        elif kind == 6:  # ClientCutText
            n = struct.unpack(">3xI", read_exact(viewer, 7, server))[0]
            read_exact(viewer, n & 0x7FFFFFFF, server)
        elif kind == 150:  # EnableContinuousUpdates
            read_exact(viewer, 9, server)
        elif kind == 248:  # Fence
            n = read_exact(viewer, 8, server)[7]
            read_exact(viewer, n, server)
        elif kind == 251:  # SetDesktopSize
            n = read_exact(viewer, 7, server)[5]
            read_exact(viewer, 16 * n, server)
        else:
            print(f"unknown message {kind} from the viewer; counting stops", flush=True)
            while True:
                read_exact(viewer, 1, server)


def server_to_viewer(server, viewer):
    while True:
        data = server.recv(65536)
        if not data:
            break
        viewer.sendall(data)


def main():
    port, host, server_port = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1)
    signal.signal(signal.SIGUSR1, lambda *_: print(f"requests {requests}", flush=True))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("ready", flush=True)
    viewer, _ = listener.accept()
    server = socket.create_connection((host, server_port))
    for s in (viewer, server):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    hello = server.recv(12, socket.MSG_WAITALL)
    viewer.sendall(hello)
    version = int(hello[8:11])

    def guarded(fn, *args):
        try:
            fn(*args)
        except (EOFError, OSError):
            pass
        for s in (viewer, server):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    threads = [threading.Thread(target=guarded, args=(viewer_to_server, viewer, server, version),
                                daemon=True),
               threading.Thread(target=guarded, args=(server_to_viewer, server, viewer),
                                daemon=True)]
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):
        for t in threads:
            t.join(0.2)


if __name__ == "__main__":
    main()

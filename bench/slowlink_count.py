#!/usr/bin/env python3
"""Counts the FramebufferUpdates a VNC viewer gets from its server.

Listens on 127.0.0.1:PORT, takes one viewer, joins it to HOST:SERVER_PORT and passes the bytes
on unchanged both ways as they come. It follows the server's messages (Raw, CopyRect, RRE,
Hextile, Zlib, Tight, ZRLE and the usual pseudo-encodings; no security) to count the updates,
whether the viewer asks for each or takes continuous updates (TigerVNC's vncviewer does with
servers that offer them). SIGUSR1 prints the count so far.

Usage: slowlink_count.py PORT HOST SERVER_PORT
"""
import signal
import socket
import struct
import sys
import threading

updates = 0
pixel_bytes = [4]  # the viewer's SetPixelFormat changes it


def read_exact(sock, n, copy_to):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        copy_to.sendall(chunk)
        data += chunk
    return data


class Reader:
    """Reads the server's stream, passing every byte on to the viewer as soon as it comes."""

    def __init__(self, server, viewer):
        self.server, self.viewer = server, viewer
        self.buf, self.pos = bytearray(), 0

    def take(self, n):
        while len(self.buf) - self.pos < n:
            data = self.server.recv(1 << 16)
            if not data:
                raise EOFError
            self.viewer.sendall(data)
            if self.pos > (1 << 20):
                del self.buf[:self.pos]
                self.pos = 0
            self.buf += data
        out = bytes(self.buf[self.pos:self.pos + n])
        self.pos += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack(">H", self.take(2))[0]

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def compact(self):
        n = 0
        for i in range(3):
            b = self.u8()
            n |= (b & (0x7F if i < 2 else 0xFF)) << (7 * i)
            if i < 2 and not b & 0x80:
                break
        return n


def skip_tight(r, w, h):
    bpp = pixel_bytes[0]
    tpixel = 3 if bpp == 4 else bpp
    comp = r.u8() >> 4
    if comp == 8:  # fill
        r.take(tpixel)
        return
    if comp == 9:  # JPEG
        r.take(r.compact())
        return
    row = w * tpixel
    if comp & 4:
        filt = r.u8()
        if filt == 1:  # palette
            n = r.u8() + 1
            r.take(n * tpixel)
            row = (w + 7) // 8 if n <= 2 else w
    size = row * h
    r.take(size if size < 12 else r.compact())


def skip_hextile(r, w, h):
    bpp = pixel_bytes[0]
    for ty in range(0, h, 16):
        for tx in range(0, w, 16):
            tw, th = min(16, w - tx), min(16, h - ty)
            sub = r.u8()
            if sub & 1:
                r.take(tw * th * bpp)
                continue
            if sub & 2:
                r.take(bpp)
            if sub & 4:
                r.take(bpp)
            if sub & 8:
                n = r.u8()
                r.take(n * ((bpp if sub & 16 else 0) + 2))


def skip_rect(r, enc, w, h):
    """False for LastRect, which ends the update."""
    bpp = pixel_bytes[0]
    if enc == 0:
        r.take(w * h * bpp)
    elif enc == 1:
        r.take(4)
    elif enc == 2:
        n = r.u32()
        r.take(bpp + n * (bpp + 8))
    elif enc == 5:
        skip_hextile(r, w, h)
    elif enc in (6, 16):
        r.take(r.u32())
    elif enc == 7:
        skip_tight(r, w, h)
    elif enc == -239:  # RichCursor
        r.take(w * h * bpp + (w + 7) // 8 * h)
    elif enc == -240:  # XCursor
        if w * h:
            r.take(6 + 2 * ((w + 7) // 8) * h)
    elif enc == -308:  # ExtendedDesktopSize
        n = r.u8()
        r.take(3 + 16 * n)
    elif enc == -307:  # DesktopName
        r.take(r.u32())
    elif enc == -224:
        return False
    elif enc in (-223, -232, -312, -313, -305, -309):
        pass
    else:
        raise ValueError(f"rectangle of encoding {enc}")
    return True


def server_to_viewer(r, version):
    global updates
    # Security: a list (3.7 and later) or one type (3.3), None only, then the result (3.8).
    if version >= 7:
        r.take(r.u8())
        if version >= 8:
            r.take(4)
    else:
        r.take(4)
    r.take(4)  # ServerInit: size
    pixel_bytes[0] = r.u8() // 8
    r.take(15)
    r.take(r.u32())
    while True:
        kind = r.u8()
        if kind == 0:
            r.take(1)
            n = r.u16()
            for i in range(n):
                r.take(8)
                w, h = struct.unpack(">HH", r.buf[r.pos - 4:r.pos])
                enc = struct.unpack(">i", r.take(4))[0]
                if not skip_rect(r, enc, w, h):
                    break
            updates += 1
        elif kind == 1:
            r.take(3)
            r.take(6 * r.u16())
        elif kind == 2:
            pass
        elif kind == 3:
            r.take(3)
            r.take(abs(struct.unpack(">i", r.take(4))[0]))
        elif kind == 150:
            pass
        elif kind == 248:
            r.take(7)
            r.take(r.u8())
        else:
            raise ValueError(f"server message {kind}")


def viewer_to_server(viewer, server, version):
    # The viewer's part of the handshake: its version, its choice of security type (3.7 and
    # later; none of the servers here asks for a password), ClientInit.
    read_exact(viewer, 12 + (1 if version >= 7 else 0) + 1, server)
    while True:
        kind = read_exact(viewer, 1, server)[0]
        if kind == 0:  # SetPixelFormat
            pixel_bytes[0] = read_exact(viewer, 19, server)[3] // 8
        elif kind == 2:  # SetEncodings
            n = struct.unpack(">xH", read_exact(viewer, 3, server))[0]
            read_exact(viewer, 4 * n, server)
        elif kind == 3:  # FramebufferUpdateRequest
            read_exact(viewer, 9, server)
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
            # Nothing further to learn from it: pass the rest on as it is.
            while True:
                data = viewer.recv(65536)
                if not data:
                    return
                server.sendall(data)


def main():
    port, host, server_port = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1)
    signal.signal(signal.SIGUSR1, lambda *_: print(f"updates {updates}", flush=True))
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
        except ValueError as e:
            print(f"cannot follow the stream: {e}", flush=True)
        for s in (viewer, server):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    threads = [threading.Thread(target=guarded, args=(viewer_to_server, viewer, server, version),
                                daemon=True),
               threading.Thread(target=guarded,
                                args=(server_to_viewer, Reader(server, viewer), version),
                                daemon=True)]
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):
        for t in threads:
            t.join(0.2)


if __name__ == "__main__":
    main()

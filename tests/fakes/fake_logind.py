#!/usr/bin/env python3
"""A stand-in for the login manager announcing sleep and resume on a D-Bus bus.

    fake_logind.py ADDRESS [--impostor]

Connects to the bus at ADDRESS ("unix:path=/..."), takes the name org.freedesktop.login1
(unless --impostor), sends the signal org.freedesktop.login1.Manager.PrepareForSleep from
/org/freedesktop/login1 with true and then false (going to sleep, then waking), and exits 0
once the bus has answered its calls. An impostor sends the same signals under its own unique
name, as any client of a bus may.
"""

import os
import socket
import struct
import sys

METHOD_CALL, METHOD_RETURN, ERROR, SIGNAL = 1, 2, 3, 4


class Writer:
    """D-Bus marshalling, little-endian, alignment counted from the message's start."""

    def __init__(self):
        self.data = bytearray()

    def align(self, n):
        self.data += b"\0" * (-len(self.data) % n)

    def byte(self, value):
        self.data.append(value)

    def u32(self, value):
        self.align(4)
        self.data += struct.pack("<I", value)

    def string(self, value):
        encoded = value.encode()
        self.u32(len(encoded))
        self.data += encoded + b"\0"

    def signature(self, value):
        self.byte(len(value))
        self.data += value.encode() + b"\0"


def message(kind, serial, fields, body_signature="", body=b""):
    """fields: [(code, type, value)] with type "s", "o" or "g"."""
    if body_signature:
        fields = fields + [(8, "g", body_signature)]
    w = Writer()
    w.data += b"l" + bytes([kind, 0, 1])
    w.u32(len(body))
    w.u32(serial)
    w.u32(0)  # the header fields' length, filled in below
    length_at = len(w.data) - 4
    w.align(8)
    start = len(w.data)
    for code, kind_of, value in fields:
        w.align(8)
        w.byte(code)
        w.signature(kind_of)
        if kind_of == "g":
            w.signature(value)
        else:
            w.string(value)
    struct.pack_into("<I", w.data, length_at, len(w.data) - start)
    w.align(8)
    return bytes(w.data) + body


def call(serial, member, body_signature="", body=b""):
    return message(METHOD_CALL, serial,
                   [(1, "o", "/org/freedesktop/DBus"), (2, "s", "org.freedesktop.DBus"),
                    (3, "s", member), (6, "s", "org.freedesktop.DBus")],
                   body_signature, body)


def read_replies(sock, serials):
    """Reads messages until each serial in `serials` has its reply (bounded by the timeout)."""
    buffer = b""
    waiting = set(serials)
    while waiting:
        chunk = sock.recv(65536)
        if not chunk:
            sys.exit("fake_logind: the bus closed the connection")
        buffer += chunk
        while len(buffer) >= 16:
            body_length, _, fields_length = struct.unpack_from("<III", buffer, 4)
            header = 16 + fields_length + (-(16 + fields_length) % 8)
            if len(buffer) < header + body_length:
                break
            kind = buffer[1]
            if kind in (METHOD_RETURN, ERROR):
                # The reply serial is header field 5, a uint32; find it among the fields.
                at = 16
                while at < 16 + fields_length:
                    at += -at % 8
                    code, sig_length = buffer[at], buffer[at + 1]
                    sig = buffer[at + 2:at + 2 + sig_length].decode()
                    at += 3 + sig_length
                    if sig in ("s", "o"):
                        at += -at % 4
                        (n,) = struct.unpack_from("<I", buffer, at)
                        at += 4 + n + 1
                    elif sig == "g":
                        at += 1 + buffer[at] + 1
                    elif sig == "u":
                        at += -at % 4
                        (value,) = struct.unpack_from("<I", buffer, at)
                        at += 4
                        if code == 5:
                            if kind == ERROR:
                                sys.exit("fake_logind: the bus refused call %d" % value)
                            waiting.discard(value)
                    else:
                        sys.exit("fake_logind: unexpected header field type " + sig)
            buffer = buffer[header + body_length:]


def main():
    if len(sys.argv) < 2 or not sys.argv[1].startswith("unix:path="):
        sys.exit("usage: fake_logind.py unix:path=SOCKET [--impostor]")
    impostor = "--impostor" in sys.argv[2:]
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(10)
    sock.connect(sys.argv[1][len("unix:path="):])
    uid = str(os.getuid()).encode().hex()
    sock.sendall(b"\0AUTH EXTERNAL " + uid.encode() + b"\r\n")
    if not sock.recv(4096).startswith(b"OK "):
        sys.exit("fake_logind: the bus refused the authentication")
    sock.sendall(b"BEGIN\r\n")

    serials = [1]
    sock.sendall(call(1, "Hello"))
    if not impostor:
        name = Writer()
        name.string("org.freedesktop.login1")
        name.u32(0)
        sock.sendall(call(2, "RequestName", "su", bytes(name.data)))
        serials.append(2)
    read_replies(sock, serials)

    for serial, sleeping in ((3, 1), (4, 0)):
        body = Writer()
        body.u32(sleeping)
        sock.sendall(message(SIGNAL, serial,
                             [(1, "o", "/org/freedesktop/login1"),
                              (2, "s", "org.freedesktop.login1.Manager"),
                              (3, "s", "PrepareForSleep")],
                             "b", bytes(body.data)))
    # A call after the signals: its reply means the bus has routed them.
    sock.sendall(call(5, "GetId"))
    read_replies(sock, [5])


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Independent reference for the directory message cipher: prints (key, plain, cipher) rows
for the C++ test table. Written from the protocol description, sharing no code with the client."""
import json

OFFSET, ADDEND, DEFAULT_KEY = 11, 65, "724"


def checksum(data: bytes) -> int:
    s = sum(b - ADDEND for b in data) & 0xFFFFFFFF
    return s - (1 << 32) if s >= 1 << 31 else s


def encipher(key: str, text: str) -> str:
    payload = text.encode("cp1250", errors="replace")
    data = bytearray(payload + b"#" + str(checksum(payload)).encode())
    k = (key or DEFAULT_KEY).encode("cp1250")
    data = bytearray(b ^ k[i % len(k)] for i, b in enumerate(data))
    data.reverse()
    return "".join("," + str((b + OFFSET) % 256) for b in data)


CASES = [
    ("", ""),
    ("", "abc"),
    ("", "SESSION_KEY;QUJD"),
    ("Zq81mXk2Lw0PpA9sTt5yHc3vNb7eRj4G", "PELORIN_USER_CONNECT_REQ;2.2;L0612;office-pc"),
    ("Zq81mXk2Lw0PpA9sTt5yHc3vNb7eRj4G", "2026.12.17 10:00:00\u00a4PELORIN_ID_DEL;123456789"),
    ("k", "a#b#c"),
    ("k", "Árvíztűrő tükörfúrógép ŐŰ"),
]

if __name__ == "__main__":
    for key, text in CASES:
        print(json.dumps([key, text, encipher(key, text)], ensure_ascii=False) + ",")


def encipher_bytes(key: str, payload: bytes) -> str:
    """For payloads that are not text in the code page (its undefined bytes)."""
    data = bytearray(payload + b"#" + str(checksum(payload)).encode())
    k = (key or DEFAULT_KEY).encode("cp1250")
    data = bytearray(b ^ k[i % len(k)] for i, b in enumerate(data))
    data.reverse()
    return "".join("," + str((b + OFFSET) % 256) for b in data)
    # encipher_bytes("", b"ID\x81OK") == ",22,25,34,132,131,192,129,137"

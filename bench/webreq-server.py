#!/usr/bin/python3
# SPDX-License-Identifier: ISC
"""The peer server of the webreq benchmark: serves one file to every GET on 127.0.0.1 with
sendfile (over TLS: from a mapping of the file, in large writes), so the server is never what
limits the transfer more than it must. Prints its port once listening.

    webreq-server.py FILE [CERT KEY]    (with CERT and KEY: HTTPS)
    webreq-server.py --chunks N         (HTTP: a chunked body of N chunks of one byte each)"""
import mmap
import os
import socket
import ssl
import sys
import threading


def read_head(conn):
    head = b""
    while b"\r\n\r\n" not in head:
        data = conn.recv(4096)
        if not data:
            return False
        head += data
    return True


def serve_chunks(conn, body):
    with conn:
        if read_head(conn):
            conn.sendall(body)


def serve(conn, path, size):
    with conn:
        if not read_head(conn):
            return
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                     b"Content-Length: %d\r\n\r\n" % size)
        if isinstance(conn, ssl.SSLSocket):
            with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
                view = memoryview(m)
                for offset in range(0, size, 1 << 22):
                    conn.sendall(view[offset:offset + (1 << 22)])
                view.release()
            return
        with open(path, "rb") as f:
            offset = 0
            while offset < size:
                sent = os.sendfile(conn.fileno(), f.fileno(), offset, size - offset)
                if sent == 0:
                    break
                offset += sent


def accept_tls(conn, context, path, size):
    try:
        conn = context.wrap_socket(conn, server_side=True)
    except (ssl.SSLError, OSError):
        conn.close()
        return
    try:
        serve(conn, path, size)
    except (ssl.SSLError, OSError):
        pass


def listen():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    return listener


def main():
    if sys.argv[1] == "--chunks":
        body = (b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                + b"1\r\nx\r\n" * int(sys.argv[2]) + b"0\r\n\r\n")
        listener = listen()
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=serve_chunks, args=(conn, body), daemon=True).start()
    path = sys.argv[1]
    context = None
    if len(sys.argv) == 4:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
    size = os.path.getsize(path)
    listener = listen()
    while True:
        conn, _ = listener.accept()
        if context:
            threading.Thread(target=accept_tls, args=(conn, context, path, size), daemon=True).start()
        else:
            threading.Thread(target=serve, args=(conn, path, size), daemon=True).start()


if __name__ == "__main__":
    main()

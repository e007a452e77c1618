#!/usr/bin/python3
"""Captures real connections of this machine's own TCP/IP stack, for the TCP
engine's oracle test:

    unshare --net real_tcp_capture.py OUT.pcap WORKDIR

Run in a network namespace of its own (nothing but its loopback, MTU 1500
so that frames stay Ethernet-sized): tcpdump captures the loopback while
curl fetches files of several sizes from a Python HTTP server, a request is
refused (connection to a closed port: RST), and a few UDP datagrams go back
and forth; a last datagram marks the end.  Exits non-zero when a step fails.
"""
import http.server
import os
import socket
import subprocess
import sys
import threading


def main():
    out, work = sys.argv[1], sys.argv[2]
    # Ethernet-sized frames: segments are cut at 1500 bytes before tcpdump
    # sees them (the loopback would otherwise pass 64 KiB segments).
    subprocess.run(["ip", "link", "set", "lo", "mtu", "1500", "gso_max_size", "1500", "up"], check=True)
    for name, size in (("small", 300), ("medium", 20000), ("large", 400000)):
        with open(os.path.join(work, name), "wb") as f:
            f.write(os.urandom(size))

    dump = subprocess.Popen(["tcpdump", "-i", "lo", "-n", "-U", "-w", out, "tcp or udp"],
                            stderr=subprocess.PIPE, text=True)
    # tcpdump says so on standard error once it captures.
    for line in dump.stderr:
        if "listening on" in line:
            break
    else:
        sys.exit("tcpdump did not start")

    handler = lambda *a, **k: http.server.SimpleHTTPRequestHandler(*a, directory=work, **k)
    http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    port = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()

    for name in ("small", "medium", "large", "small"):
        subprocess.run(["curl", "-s", "-o", "/dev/null", "http://127.0.0.1:%d/%s" % (port, name)], check=True)
    subprocess.run(["curl", "-s", "-I", "-o", "/dev/null", "http://127.0.0.1:%d/medium" % port], check=True)
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    refused = subprocess.run(["curl", "-s", "-o", "/dev/null",
                              "http://127.0.0.1:%d/" % closed.getsockname()[1]])
    if refused.returncode == 0:
        sys.exit("the closed port answered")
    closed.close()

    a, b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM), socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    a.bind(("127.0.0.1", 0))
    b.bind(("127.0.0.1", 0))
    for i in range(3):
        a.sendto(b"question %d" % i, b.getsockname())
        msg, peer = b.recvfrom(100)
        b.sendto(msg * 4, peer)
        a.recvfrom(1000)

    server.shutdown()
    # A last datagram marks the end: once tcpdump has written it, it has
    # written everything before it.
    marker = b"end of the capture %d" % os.getpid()
    a.sendto(marker, b.getsockname())
    while True:
        with open(out, "rb") as f:
            if marker in f.read():
                break
    dump.send_signal(2)  # SIGINT: tcpdump ends
    dump.wait(timeout=30)
    if dump.returncode != 0:
        sys.exit("tcpdump failed")


if __name__ == "__main__":
    main()

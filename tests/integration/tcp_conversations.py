#!/usr/bin/python3
"""TCP and UDP conversations for the TCP engine's oracle test, crafted with
scapy and written as one pcap file:

    tcp_conversations.py OUT.pcap

Each conversation has endpoints of its own.  Sequence and acknowledgement
numbers follow the bytes sent, as a real stack's would:

  handshake, data both ways, FIN from the client first
  handshake, data, FIN from the server first
  handshake, data, RST from the server
  SYN answered by RST (no data)
  picked up mid-stream: data both ways, then FIN
  picked up at the SYN-ACK
  a data segment sent twice (retransmission)
  segments out of order (a hole, then filled)
  a handshake and nothing more (stays open)
  UDP exchanges, and a one-way UDP flow
  thirty short connections interleaved
"""
import random
import sys

from scapy.all import IP, TCP, UDP, Ether, Raw, wrpcap

MAC_C, MAC_S = "02:00:00:00:00:01", "02:00:00:00:00:02"


class Conn:
    """One TCP connection between client c and server s."""

    def __init__(self, c, cport, s, sport):
        self.ep = [(c, cport), (s, sport)]
        self.seq = [random.randrange(1 << 32), random.randrange(1 << 32)]
        self.pkts = []

    def send(self, side, flags, payload=b"", seq=None, ack=True):
        (src, sp), (dst, dp) = self.ep[side], self.ep[1 - side]
        s = self.seq[side] if seq is None else seq
        tcp = TCP(sport=sp, dport=dp, flags=flags, seq=s % (1 << 32),
                  ack=self.seq[1 - side] % (1 << 32) if ack else 0, window=65535)
        macs = (MAC_C, MAC_S) if side == 0 else (MAC_S, MAC_C)
        p = Ether(src=macs[0], dst=macs[1]) / IP(src=src, dst=dst) / tcp
        if payload:
            p = p / Raw(payload)
        if seq is None:
            self.seq[side] += len(payload) + (1 if "S" in flags else 0) + (1 if "F" in flags else 0)
        self.pkts.append(p)
        return p

    def handshake(self):
        self.send(0, "S", ack=False)
        self.send(1, "SA")
        self.send(0, "A")

    def data(self, side, n):
        return self.send(side, "PA", bytes(random.randrange(256) for _ in range(n)))

    def close(self, first):
        self.send(first, "FA")
        self.send(1 - first, "FA")
        self.send(first, "A")


def conversations():
    out = []

    c = Conn("10.1.0.1", 40001, "10.2.0.1", 80)
    c.handshake()
    c.data(0, 120)
    c.send(1, "A")
    c.data(1, 900)
    c.data(1, 400)
    c.send(0, "A")
    c.close(0)
    out.append(c.pkts)

    c = Conn("10.1.0.2", 40002, "10.2.0.1", 80)
    c.handshake()
    c.data(0, 60)
    c.data(1, 1200)
    c.close(1)
    out.append(c.pkts)

    c = Conn("10.1.0.3", 40003, "10.2.0.1", 443)
    c.handshake()
    c.data(0, 300)
    c.data(1, 30)
    c.send(1, "RA")
    out.append(c.pkts)

    c = Conn("10.1.0.4", 40004, "10.2.0.1", 8080)
    c.send(0, "S", ack=False)
    c.send(1, "RA")
    out.append(c.pkts)

    # Picked up mid-stream: the first packets seen carry data.
    c = Conn("10.1.0.5", 40005, "10.2.0.2", 22)
    c.data(1, 48)
    c.data(0, 64)
    c.data(1, 200)
    c.data(0, 64)
    c.close(0)
    out.append(c.pkts)

    c = Conn("10.1.0.6", 40006, "10.2.0.2", 25)
    c.send(0, "S", ack=False)
    first = c.pkts.pop()  # the SYN was missed: the capture starts at the SYN-ACK
    c.send(1, "SA")
    c.send(0, "A")
    c.data(1, 40)
    c.data(0, 20)
    c.close(1)
    del first
    out.append(c.pkts)

    # A data segment sent twice.
    c = Conn("10.1.0.7", 40007, "10.2.0.3", 80)
    c.handshake()
    seq = c.seq[0]
    c.data(0, 500)
    c.send(0, "PA", bytes(c.pkts[-1][Raw].load), seq=seq)
    c.data(1, 700)
    c.close(0)
    out.append(c.pkts)

    # Out of order: the second and third segments come before the first.
    c = Conn("10.1.0.8", 40008, "10.2.0.3", 80)
    c.handshake()
    segs = [c.data(1, 300) for _ in range(4)]
    c.pkts[-4:] = [segs[1], segs[2], segs[0], segs[3]]
    c.send(0, "A")
    c.close(0)
    out.append(c.pkts)

    c = Conn("10.1.0.9", 40009, "10.2.0.4", 80)
    c.handshake()
    out.append(c.pkts)

    udp = []
    for i in range(3):
        cli, srv = ("10.1.1.%d" % (i + 1), 50000 + i), ("10.2.1.1", 53)
        for _ in range(2 + i):
            udp.append(Ether(src=MAC_C, dst=MAC_S) / IP(src=cli[0], dst=srv[0]) /
                       UDP(sport=cli[1], dport=srv[1]) / Raw(b"q" * (20 + i)))
            udp.append(Ether(src=MAC_S, dst=MAC_C) / IP(src=srv[0], dst=cli[0]) /
                       UDP(sport=srv[1], dport=cli[1]) / Raw(b"a" * (80 + i)))
    udp.append(Ether() / IP(src="10.1.1.9", dst="10.2.1.9") / UDP(sport=5004, dport=5004) / Raw(b"m" * 172))
    out.append(udp)

    # Thirty short connections whose packets interleave.
    many = []
    for i in range(30):
        c = Conn("10.1.2.%d" % (i + 1), 41000 + i, "10.2.2.%d" % (i % 5 + 1), 80)
        c.handshake()
        for k in range(i % 4 + 1):
            c.data(k % 2, 50 + 10 * i)
        c.close(i % 2)
        many.append(c.pkts)
    mixed = []
    while any(many):
        pick = random.choice([m for m in many if m])
        mixed.append(pick.pop(0))
    out.append(mixed)
    return out


def main():
    random.seed(1334)
    pkts = [p for conv in conversations() for p in conv]
    t = 1700000000.0
    for p in pkts:
        p.time = t
        t += 0.0005
    wrpcap(sys.argv[1], pkts)


if __name__ == "__main__":
    main()

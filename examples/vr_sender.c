/* vr_sender: an example application that sends frames through a transmit
 * slot: generated UDP frames, or the frames of a pcap file.
 *
 *   vr_sender -i <dev> [-j <sid>] [-p <port>] [-n <count>] [-l <len>] [-f <flows>]
 *   vr_sender -i <dev> [-j <sid>] [-p <port>] -r <file.pcap>
 */
#include <arpa/inet.h>
#include <errno.h>
#include <pcap/pcap.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tx_utils.h"

/* Transmits generated UDP frames, or the frames of a capture file, through one slot of a transmit
   stream. main checks the options, opens the capture before it touches the card, attaches to the
   stream and passes frames to send_one, which retries while the ring is full. The signal handler
   just clears this flag; the retry and send loops test it, so an interrupted run still prints its
   count, detaches and closes the card. Bad options exit with 2, a failed setup or send with 1. */
static volatile sig_atomic_t running = 1;

static void stop(int sig)
{
	(void)sig;
	running = 0;
}

static void usage(const char *prog)
{
	fprintf(stderr,
		"Usage: %s -i <dev> [-j <sid>] [-p <port>] [-n <count>] [-l <len>] [-f <flows>]\n"
		"       %s -i <dev> [-j <sid>] [-p <port>] -r <file.pcap>\n"
		"  generated frames: UDP from 10.0.0.1 to 10.0.0.2, <flows> source ports\n"
		"  (defaults: 1000 frames of 60 bytes, 16 flows, port 0, stream 0)\n",
		prog, prog);
}

/* An Ethernet + IPv4 + UDP frame of len bytes, source port 1024 + flow. */
static void make_frame(unsigned char *f, int len, int flow)
{
	static const unsigned char head[] = {
		0x76, 0x72, 0x00, 0x00, 0x00, 0x02, 0x76, 0x72, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00,
		0x45, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00,
		0x0a, 0x00, 0x00, 0x01, 0x0a, 0x00, 0x00, 0x02};
	memset(f, 0, (size_t)len);
	memcpy(f, head, sizeof(head));
	/* Both lengths include their own header: a 60-byte frame gives an IP length of 46 and a UDP
	   length of 26. The least len, 42, leaves a UDP length of 8, the bare header. */
	const unsigned ip_len = (unsigned)len - 14, udp_len = ip_len - 20;
	f[16] = (unsigned char)(ip_len >> 8);
	f[17] = (unsigned char)ip_len;
	/* The checksum bytes f[24] and f[25] are still zero here, as the sum requires, and the IP
	   length must already be in place. For len 60 the words add up to 0xD942, whose complement
	   0x26BD is stored. */
	unsigned sum = 0;
	for (int i = 14; i < 34; i += 2)
		sum += (unsigned)(f[i] << 8 | f[i + 1]);
	while (sum >> 16)
		sum = (sum & 0xFFFF) + (sum >> 16);
	f[24] = (unsigned char)(~sum >> 8);
	f[25] = (unsigned char)~sum;
	const unsigned sport = 1024u + (unsigned)flow;
	f[34] = (unsigned char)(sport >> 8);
	f[35] = (unsigned char)sport;
	f[36] = 0x13;
	f[37] = 0x88; /* 5000 */
	f[38] = (unsigned char)(udp_len >> 8);
	/* Bytes 40 and 41 stay zero from the memset, which in UDP over IPv4 means that no checksum was
	   computed. */
	f[39] = (unsigned char)udp_len;
}

/* Sends one frame, waiting while the ring is full: 1, or 0 when stopped
 * first, or -1. */
static int send_one(tx_app_entry *app, const void *f, int len, int port)
{
	int rc;
	while ((rc = tx_send_pkt(app, f, len, port)) == 0 && running)
		usleep(20);
	return rc;
}

/* A whole decimal number within lo..hi. */
static int parse_number(const char *text, unsigned long long lo, unsigned long long hi, unsigned long long *out)
{
	char *end;
	errno = 0;
	/* strtoull itself would accept leading blanks and a sign, turning "-1" into a huge value, so
	   the first character must be a digit. */
	if (text[0] < '0' || text[0] > '9')
		return 0;
	*out = strtoull(text, &end, 10);
	return errno == 0 && *end == '\0' && *out >= lo && *out <= hi;
}

int main(int argc, char **argv)
{
	static dev_handler dh;
	const char *dev = NULL, *file = NULL;
	int sid = 0, port = 0, len = 60, flows = 16, opt;
	unsigned long long count = 1000, sent = 0;

	while ((opt = getopt(argc, argv, "i:j:p:n:l:f:r:")) != -1) {
		unsigned long long v = 0;
		int ok = 1;
		switch (opt) {
		case 'i': dev = optarg; break;
		case 'j': ok = parse_number(optarg, 0, VR_MAX_STREAMS - 1, &v); sid = (int)v; break;
		case 'p': ok = parse_number(optarg, 0, 3, &v); port = (int)v; break;
		case 'n': ok = parse_number(optarg, 0, ~0ull, &v); count = v; break;
		/* 42 is the Ethernet, IPv4 and UDP headers together (14 + 20 + 8); the upper bound keeps
		   make_frame within the frame buffer in main. */
		case 'l': ok = parse_number(optarg, 42, TX_MAX_FRAME_LEN, &v); len = (int)v; break;
		case 'f': ok = parse_number(optarg, 1, 65535, &v); flows = (int)v; break;
		case 'r': file = optarg; break;
		default: usage(argv[0]); return 2;
		}
		if (!ok) {
			fprintf(stderr, "vr_sender: -%c %s is out of range\n", opt, optarg);
			usage(argv[0]);
			return 2;
		}
	}
	if (dev == NULL || optind != argc) {
		usage(argv[0]);
		return 2;
	}
	pcap_t *pcap = NULL;
	if (file != NULL) {
		char err[PCAP_ERRBUF_SIZE];
		pcap = pcap_open_offline(file, err);
		if (pcap == NULL) {
			fprintf(stderr, "vr_sender: %s\n", err);
			return 1;
		}
	}
	if (device_open((char *)dev, &dh) != 1) {
		if (pcap)
			pcap_close(pcap);
		return 1;
	}
	const int slot = tx_attach_stream(&dh, sid);
	if (slot < 0) {
		/* A failed attach can leave the stream set up in dh.tx, so it is released before the
		   device is closed. */
		if (dh.tx[sid] != NULL)
			tx_detach_stream(&dh, sid);
		device_close(&dh);
		if (pcap)
			pcap_close(pcap);
		return 1;
	}
	tx_app_entry *app = &dh.tx[sid]->app_entries[slot];
	/* Ctrl-C stops the sending; the summary follows. */
	signal(SIGINT, stop);
	signal(SIGTERM, stop);

	int rc = 0;
	if (pcap != NULL) {
		struct pcap_pkthdr *h;
		const u_char *data;
		while (running && pcap_next_ex(pcap, &h, &data) == 1) {
			const int r = send_one(app, data, (int)h->caplen, port);
			if (r < 0)
				rc = 1;
			if (r != 1)
				break;
			sent++;
		}
		pcap_close(pcap);
	} else {
		unsigned char frame[TX_MAX_FRAME_LEN];
		for (unsigned long long i = 0; running && i < count; i++) {
			/* Flows take turns: with 16 of them, frame 17 has flow 1 and source port 1025. */
			make_frame(frame, len, (int)(i % (unsigned)flows));
			const int r = send_one(app, frame, len, port);
			if (r < 0)
				rc = 1;
			if (r != 1)
				break;
			sent++;
		}
	}
	printf("sent %llu packets on port %d through tx stream %d slot %d\n", sent, port, sid, slot);
	tx_detach_stream(&dh, sid);
	device_close(&dh);
	return rc;
}

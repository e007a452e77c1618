/* vr_reader: an example application that reads receive streams in place
 * and counts what it gets.
 *
 *   vr_reader -i <dev> [-s <sid>[,<sid>...]] [-S] [-t <seconds>] [-c <packets>] [-b] [-v]
 *
 * It attaches to each stream (all the card has, by default), takes part in
 * the election of the stream's privileged application (or runs as a slave
 * with -S), and reads until Ctrl-C, until -t seconds have passed or until
 * -c packets have arrived, sleeping while nothing comes (rx_wait_pkt), or
 * polling without a pause with -b.  It then prints one line per stream.  A card
 * that goes away (its virtual machine stopped or died) ends the run with
 * status 1. */
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "card_regs.h"
#include "rx_utils.h"

static volatile sig_atomic_t running = 1;

static void stop(int sig)
{
	(void)sig;
	running = 0;
}

static void usage(const char *prog)
{
	fprintf(stderr,
		"Usage: %s -i <dev> [-s <sid>[,<sid>...]] [-S] [-t <seconds>] [-c <packets>] [-b] [-v]\n"
		"  -s  streams to read, each once (default: every receive stream of the card)\n"
		"  -S  read as a slave, never as the stream's privileged application\n"
		"  -t  stop after this many seconds; -c  stop after this many packets\n"
		"  -b  poll the streams without sleeping while nothing comes\n"
		"  -v  one line per packet\n",
		prog);
}

static void show(int sid, const pkt_header *h)
{
	printf("stream %d: %u bytes port %u hash %08x\n", sid, h->data_len - VR_PKT_HEADER_LEN, h->port_no,
	       h->hw_hash_value);
}

static double now(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec + t.tv_nsec * 1e-9;
}

/* A whole decimal number, 0 or more. */
static int parse_count(const char *text, unsigned long long *out)
{
	char *end;
	errno = 0;
	if (text[0] < '0' || text[0] > '9')
		return 0;
	*out = strtoull(text, &end, 10);
	return errno == 0 && *end == '\0';
}

/* A number of seconds, 0 or more. */
static int parse_seconds(const char *text, double *out)
{
	char *end;
	errno = 0;
	*out = strtod(text, &end);
	return errno == 0 && end != text && *end == '\0' && *out >= 0 && *out < 1e9;
}

/* The card's count of packets it dropped from stream sid. */
static unsigned long long card_drops(const dev_handler *dh, int sid)
{
	return *(volatile __u64 *)((char *)dh->hw_vaddr + VR_REG_RX_DROP_PKTS(sid));
}

struct election {
	dev_handler *dh;
	int sid, slot;
	pthread_t thread;
	int started;
};

static void *elect(void *arg)
{
	struct election *e = arg;
	rx_config_privapp_sgllmp(e->dh, e->sid, e->slot, 1);
	return NULL;
}

int main(int argc, char **argv)
{
	static dev_handler dh;
	const char *dev = NULL, *list = NULL;
	int slave = 0, verbose = 0, spin = 0, turn = 0, opt;
	double seconds = 0;
	unsigned long long limit = 0, total = 0;
	int sids[VR_MAX_STREAMS], slots[VR_MAX_STREAMS], n = 0;
	unsigned long long card_drops_at_start[VR_MAX_STREAMS];

	while ((opt = getopt(argc, argv, "i:s:St:c:bv")) != -1) {
		switch (opt) {
		case 'i': dev = optarg; break;
		case 's': list = optarg; break;
		case 'S': slave = 1; break;
		case 'b': spin = 1; break;
		case 't':
			if (!parse_seconds(optarg, &seconds)) {
				fprintf(stderr, "vr_reader: -t %s is not a number of seconds\n", optarg);
				return 2;
			}
			break;
		case 'c':
			if (!parse_count(optarg, &limit)) {
				fprintf(stderr, "vr_reader: -c %s is not a packet count\n", optarg);
				return 2;
			}
			break;
		case 'v': verbose = 1; break;
		default: usage(argv[0]); return 2;
		}
	}
	if (dev == NULL || optind != argc) {
		usage(argv[0]);
		return 2;
	}
	if (device_open((char *)dev, &dh) != 1)
		return 1;

	const int streams = rx_get_stream_num(&dh);
	if (list == NULL) {
		for (n = 0; n < streams && n < VR_MAX_STREAMS; n++)
			sids[n] = n;
	} else {
		char *copy = strdup(list), *save = NULL;
		int given[VR_MAX_STREAMS] = {0};
		const char *bad = NULL;
		for (char *tok = strtok_r(copy, ",", &save); tok && bad == NULL; tok = strtok_r(NULL, ",", &save)) {
			char *end;
			long sid = strtol(tok, &end, 10);
			if (end == tok || *end != '\0' || sid < 0 || sid >= streams || sid >= VR_MAX_STREAMS) {
				fprintf(stderr, "vr_reader: %s has no receive stream %s (0..%d)\n", dev, tok,
					streams - 1);
				bad = tok;
			} else if (given[sid]++) {
				/* One slot per process and stream: a stream read twice
				 * would be detached twice. */
				fprintf(stderr, "vr_reader: stream %ld is given twice\n", sid);
				bad = tok;
			} else {
				sids[n++] = (int)sid;
			}
		}
		free(copy);
		if (bad != NULL || n == 0) {
			if (bad == NULL)
				usage(argv[0]);
			device_close(&dh);
			return 2;
		}
	}

	/* Ctrl-C from here on ends the run with its summary. */
	signal(SIGINT, stop);
	signal(SIGTERM, stop);
	for (int i = 0; i < n; i++) {
		slots[i] = rx_attach_stream(&dh, sids[i]);
		if (slots[i] < 0) {
			for (int k = 0; k <= i; k++)
				if (dh.rx[sids[k]] != NULL)
					rx_detach_stream(&dh, sids[k]);
			device_close(&dh);
			return 1;
		}
		rx_app_entry *app = &dh.rx[sids[i]]->app_entries[slots[i]];
		rx_config_app_valid_buf_size(app, 1);
		if (slave)
			rx_config_app_prior(app, 1);
		card_drops_at_start[i] = card_drops(&dh, sids[i]);
	}
	/* Each election waits a second for the module to count the stream's
	 * readers: run them all at once. */
	struct election elections[VR_MAX_STREAMS];
	for (int i = 0; i < n; i++) {
		elections[i] = (struct election){&dh, sids[i], slots[i], 0, 0};
		elections[i].started = pthread_create(&elections[i].thread, NULL, elect, &elections[i]) == 0;
		if (!elections[i].started)
			elect(&elections[i]);
	}
	for (int i = 0; i < n; i++)
		if (elections[i].started)
			pthread_join(elections[i].thread, NULL);

	printf("reading %d stream%s of %s as %s\n", n, n == 1 ? "" : "s", dev,
	       slave ? "a slave" : "privileged candidate");
	fflush(stdout);

	const double end = seconds > 0 ? now() + seconds : 0;
	double next_look = now() + 1;
	int status = 0;
	while (running && (limit == 0 || total < limit) && (end == 0 || now() < end)) {
		int got = 0;
		for (int i = 0; i < n; i++) {
			rx_stream *rx = dh.rx[sids[i]];
			pkt_header *h;
			while ((h = rx_get_pkt(rx, slots[i])) != NULL) {
				got++;
				total++;
				if (verbose)
					show(sids[i], h);
				if (limit != 0 && total >= limit)
					break;
			}
		}
		if (got == 0) {
			/* Nothing coming: once a second, make sure the card is
			 * still there to send anything. */
			if (now() >= next_look) {
				next_look = now() + 1;
				if (device_alive(&dh) != 1) {
					status = 1;
					break;
				}
			}
			if (!spin) {
				/* Sleep on one stream at a time, in turn, for a
				 * moment: the others' records wait in their rings. */
				pkt_header *h = rx_wait_pkt(dh.rx[sids[turn]], slots[turn], n == 1 ? 100 : 10);
				if (h != NULL) {
					total++;
					if (verbose)
						show(sids[turn], h);
				}
				turn = (turn + 1) % n;
			}
		}
	}

	/* Dropped: what the card dropped from the stream while this ran (the
	 * privileged reader's ring was full) and what this reader lost itself
	 * (lapped as a slave). */
	for (int i = 0; i < n; i++) {
		const rx_app_entry *app = &dh.rx[sids[i]]->app_entries[slots[i]];
		const unsigned long long by_card = card_drops(&dh, sids[i]) - card_drops_at_start[i];
		const unsigned long long by_reader = (unsigned long long)app->drop_pkts;
		printf("stream %d: %llu packets, %llu bytes, %llu dropped (%llu by the card, %llu by the reader)\n",
		       sids[i], (unsigned long long)app->rx_pkts, (unsigned long long)app->rx_bytes,
		       by_card + by_reader, by_card, by_reader);
		rx_config_privapp_sgllmp(&dh, sids[i], slots[i], 0);
		rx_detach_stream(&dh, sids[i]);
	}
	device_close(&dh);
	return status;
}

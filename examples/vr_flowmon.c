/* vr_flowmon: the smallest useful flow monitor on the card.  It reads one
 * receive stream, renders every packet into its TCP/UDP stream table and
 * prints one line per stream: the endpoints, packets and bytes each way,
 * and how the stream ended.
 *
 *   vr_flowmon -i <dev> [-s <sid>] [-n <tcp streams>] [-u <udp streams>]
 *              [-t <seconds>] [-c <packets>]
 *
 * A line is printed when the card ends a stream (fin, rst, idle, nodata),
 * when the table drops one for room (dropped), and at the end for every
 * stream still open (open).  The two directions of a UDP exchange are two
 * streams in the table; at the end they are printed as one line.
 *
 *   tcp 10.0.0.1:40000 > 10.0.0.2:80 sent 6/702 back 4/1262 fin
 *
 * "sent" counts packets/bytes from the first endpoint (the client of a TCP
 * connection) to the second, "back" the other way; bytes are frame bytes
 * as captured.  It stops on Ctrl-C or SIGTERM, after -t seconds or after
 * -c packets. */
#include <arpa/inet.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "rx_utils.h"
#include "tcp_utils.h"

/* What the monitor keeps in each node's user area. */
struct flow {
	unsigned long long pkts[2];  /* [0] first endpoint to second, [1] back */
	unsigned long long bytes[2];
};

_Static_assert(sizeof(struct flow) <= sizeof(((tcp_stream_node *)0)->user_defined_tcp_struct),
	       "a flow fits the node's user area");

static volatile sig_atomic_t running = 1;

static void stop(int sig)
{
	(void)sig;
	running = 0;
}

static void usage(const char *prog)
{
	fprintf(stderr,
		"Usage: %s -i <dev> [-s <sid>] [-n <tcp streams>] [-u <udp streams>] [-t <seconds>] [-c <packets>]\n"
		"  -s  receive stream to read (default 0)\n"
		"  -n, -u  streams the table holds (default 4096 each)\n"
		"  -t  stop after this many seconds; -c  stop after this many packets\n",
		prog);
}

static double now(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec + t.tv_nsec * 1e-9;
}

static struct flow *flow_of(tcp_stream_node *n)
{
	return (struct flow *)n->user_defined_tcp_struct;
}

static void print_flow(const tcp_stream_node *n, const struct flow *f, const struct flow *back,
		       const char *end)
{
	char a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN];
	inet_ntop(AF_INET, &n->t4.sip, a, sizeof(a));
	inet_ntop(AF_INET, &n->t4.dip, b, sizeof(b));
	printf("%s %s:%u > %s:%u sent %llu/%llu back %llu/%llu %s\n", n->ip_proto == 6 ? "tcp" : "udp", a,
	       ntohs(n->t4.sport), b, ntohs(n->t4.dport), f->pkts[0], f->bytes[0],
	       back ? back->pkts[0] : f->pkts[1], back ? back->bytes[0] : f->bytes[1], end);
}

static const char *end_of(const tcp_stream_node *n)
{
	switch (n->tcp_state) {
	case VR_TCP_FIN_CLOSE: return "fin";
	case VR_TCP_RST_CLOSE: return "rst";
	case VR_TCP_IDLE_CLOSE: return n->pkt_hdr ? "idle" : "dropped";
	case VR_TCP_CLOSE_NO_DATA: return "nodata";
	case VR_UDP_DROPPED: return "dropped";
	default: return "open";
	}
}

/* The canonical order of UDP streams: by the unordered pair of endpoints,
 * so that the two directions of an exchange sort side by side. */
static tcp_stream_node *sort_nodes;

static void endpoints(const tcp_stream_node *n, unsigned long long out[2])
{
	unsigned long long a = (unsigned long long)ntohl(n->t4.sip) << 16 | ntohs(n->t4.sport);
	unsigned long long b = (unsigned long long)ntohl(n->t4.dip) << 16 | ntohs(n->t4.dport);
	out[0] = a < b ? a : b;
	out[1] = a < b ? b : a;
}

static int by_endpoints(const void *x, const void *y)
{
	unsigned long long a[2], b[2];
	endpoints(&sort_nodes[*(const int *)x], a);
	endpoints(&sort_nodes[*(const int *)y], b);
	if (a[0] != b[0])
		return a[0] < b[0] ? -1 : 1;
	if (a[1] != b[1])
		return a[1] < b[1] ? -1 : 1;
	return 0;
}

/* Prints every stream still in the table: TCP streams one by one, UDP
 * streams with their reverse direction on one line. */
static void print_open(tcp_app_entry *app)
{
	tcp_stream_node *nodes = app->tht_nodes;
	const int heads[2] = {app->tcp_syn_nodes_head, app->tcp_data_nodes_head};
	for (int l = 0; l < 2; l++) {
		for (int i = heads[l]; i != -1; i = nodes[i].busy_next)
			print_flow(&nodes[i], flow_of(&nodes[i]), NULL, "open");
	}
	int *udp = malloc(sizeof(int) * (app->udp_nodes_count > 0 ? app->udp_nodes_count : 1));
	int n = 0;
	if (udp == NULL)
		return;
	for (int i = app->udp_nodes_head; i != -1 && n < app->udp_nodes_count; i = nodes[i].busy_next)
		udp[n++] = i;
	sort_nodes = nodes;
	qsort(udp, n, sizeof(int), by_endpoints);
	for (int k = 0; k < n; k++) {
		tcp_stream_node *x = &nodes[udp[k]];
		if (k + 1 < n && by_endpoints(&udp[k], &udp[k + 1]) == 0) {
			print_flow(x, flow_of(x), flow_of(&nodes[udp[k + 1]]), "open");
			k++;
		} else {
			print_flow(x, flow_of(x), NULL, "open");
		}
	}
	free(udp);
}

int main(int argc, char **argv)
{
	static dev_handler dh;
	const char *dev = NULL;
	int sid = 0, tcp_num = 4096, udp_num = 4096, opt;
	double seconds = 0;
	unsigned long long limit = 0, total = 0, alone = 0;

	while ((opt = getopt(argc, argv, "i:s:n:u:t:c:")) != -1) {
		switch (opt) {
		case 'i': dev = optarg; break;
		case 's': sid = atoi(optarg); break;
		case 'n': tcp_num = atoi(optarg); break;
		case 'u': udp_num = atoi(optarg); break;
		case 't': seconds = atof(optarg); break;
		case 'c': limit = strtoull(optarg, NULL, 10); break;
		default: usage(argv[0]); return 2;
		}
	}
	if (dev == NULL || optind != argc) {
		usage(argv[0]);
		return 2;
	}
	if (device_open((char *)dev, &dh) != 1)
		return 1;
	const int rx_slot = rx_attach_stream(&dh, sid);
	if (rx_slot < 0) {
		device_close(&dh);
		return 1;
	}
	const int slot = tcp_attach_handler(&dh, sid, tcp_num, udp_num);
	if (slot < 0) {
		rx_detach_stream(&dh, sid);
		device_close(&dh);
		return 1;
	}
	rx_stream *rx = dh.rx[sid];
	tcp_handler *th = dh.tcp_hdlr[sid];
	tcp_app_entry *app = &th->app_entries[slot];
	rx_config_app_valid_buf_size(&rx->app_entries[rx_slot], 1);

	signal(SIGINT, stop);
	signal(SIGTERM, stop);
	printf("watching stream %d of %s\n", sid, dev);
	fflush(stdout);

	const double end = seconds > 0 ? now() + seconds : 0;
	while (running && (limit == 0 || total < limit) && (end == 0 || now() < end)) {
		pkt_header *h = rx_get_pkt(rx, rx_slot);
		if (h == NULL) {
			usleep(100);
			continue;
		}
		total++;
		/* The packet's stream before rendering: a stream the card ends
		 * without data is freed and not returned. */
		tcp_stream_node *before = tcp_get_node(th, h, slot);
		tcp_stream_node *n = tcp_render_pkt2stream(th, h, slot);
		if (n != NULL && n->pkt_hdr == NULL) {
			/* Dropped for room; this packet's own stream is looked up. */
			print_flow(n, flow_of(n), NULL, end_of(n));
			n = NULL;
		}
		if (n == NULL)
			n = tcp_get_node(th, h, slot);
		if (n == NULL && before != NULL && before->tcp_state == VR_TCP_CLOSE_NO_DATA &&
		    before->pkt_hdr == h)
			n = before;
		if (n == NULL) {
			alone++;
			continue;
		}
		const int back = n->ip_proto == 6 && h->dir != 0;
		flow_of(n)->pkts[back]++;
		flow_of(n)->bytes[back] += h->data_len - VR_PKT_HEADER_LEN;
		if (n->pkt_hdr == h && (n->tcp_state == VR_TCP_FIN_CLOSE || n->tcp_state == VR_TCP_RST_CLOSE ||
					 n->tcp_state == VR_TCP_IDLE_CLOSE || n->tcp_state == VR_TCP_CLOSE_NO_DATA))
			print_flow(n, flow_of(n), NULL, end_of(n));
	}

	print_open(app);
	printf("packets %llu, in no stream %llu, requests not posted %u, streams without room %u\n", total,
	       alone, app->tir_unposted, app->no_room_count);
	tcp_detach_handler(&dh, sid);
	rx_detach_stream(&dh, sid);
	device_close(&dh);
	return 0;
}

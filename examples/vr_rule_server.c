/* vr_rule_server: an example serving application of the rule filter.
 *
 *   vr_rule_server -i <dev> [-m <count>:<mask file>] [-p <ttl and prior file>]
 *                  [-s <settings file>] [-r <rule file>] [-n <max rules>]
 *                  [-l <log level>] [-e]
 *
 * It attaches to the card's rule handler (the first live process empties
 * the table), loads the hash masks, lifetimes and priorities, the log and
 * reset settings and a rule file, switches the rule filter on with -e, and
 * then serves until Ctrl-C: the requests tools post (load, dump, clear), the
 * expiry of rules, and the card's invalidation requests.  It detaches at
 * the end; the table stays as it is for the next process. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "rule_utils.h"

static volatile sig_atomic_t running = 1;

static void stop(int sig)
{
	(void)sig;
	running = 0;
}

static void usage(const char *prog)
{
	fprintf(stderr,
		"Usage: %s -i <dev> [-m <count>:<mask file>] [-p <ttl and prior file>]\n"
		"          [-s <settings file>] [-r <rule file>] [-n <max rules>] [-l <log level>] [-e]\n"
		"  -m  number of masks and the hash mask file (binary strings, one a line)\n"
		"  -p  type;prior;ttl; lines\n"
		"  -s  log, reset and forward settings (key=value lines)\n"
		"  -r  rules to load (type;rid;filt;send;log;proto;sip;dip;sport;dport;)\n"
		"  -e  switch the rule filter on\n",
		prog);
}

int main(int argc, char **argv)
{
	static dev_handler dh;
	const char *dev = NULL, *masks = NULL, *ttlprior = NULL, *settings = NULL, *rules = NULL;
	int max_rules = -1, log_level = -1, enable = 0, opt;

	while ((opt = getopt(argc, argv, "i:m:p:s:r:n:l:e")) != -1) {
		switch (opt) {
		case 'i': dev = optarg; break;
		case 'm': masks = optarg; break;
		case 'p': ttlprior = optarg; break;
		case 's': settings = optarg; break;
		case 'r': rules = optarg; break;
		case 'n': max_rules = atoi(optarg); break;
		case 'l': log_level = atoi(optarg); break;
		case 'e': enable = 1; break;
		default: usage(argv[0]); return 2;
		}
	}
	if (dev == NULL || optind != argc) {
		usage(argv[0]);
		return 2;
	}
	if (device_open((char *)dev, &dh) != 1)
		return 1;

	int rc = 1;
	if (masks != NULL) {
		char *colon = strchr(masks, ':');
		if (colon == NULL) {
			usage(argv[0]);
			goto close;
		}
		rule_config_hash_calcnt(&dh, atoi(masks));
		if (rule_config_hash_masktbl(&dh, colon + 1) != 0)
			goto close;
	}
	const int slot = rule_attach_handler(&dh);  /* takes a second */
	if (slot < 0)
		goto close;
	rule_handler *rh = dh.rule_hdlr;
	if (max_rules >= 0)
		rule_config_maxnum(rh, max_rules);
	if (log_level >= 0)
		rule_config_log_level(rh, log_level);
	if (ttlprior != NULL && rule_config_ttlprior(rh, (char *)ttlprior) != 1)
		goto detach;
	if (settings != NULL && rule_config_sendlog(&dh, (char *)settings) != 1)
		goto detach;
	if (rules != NULL) {
		const int n = rule_load(rh, (char *)rules, slot);
		printf("%s: %d rules loaded, %d in the table\n", rules, n, rh->total_rule_count);
	}
	if (enable)
		config_rule_enable(&dh, 1);

	signal(SIGINT, stop);
	signal(SIGTERM, stop);
	printf("serving the rule handler of %s in slot %d; Ctrl-C to stop\n", dev, slot);
	fflush(stdout);
	while (running) {
		rule_mng(rh, slot);   /* requests from vr_rule, ruleview, ruledel */
		rule_ttl(rh, slot);   /* rules whose lifetime ran out */
		rule_rir(&dh, slot);  /* connections the card saw end */
		const struct timespec pause = {0, 10 * 1000 * 1000};
		nanosleep(&pause, NULL);
	}
	printf("%d rules in the table\n", rh->total_rule_count);
	rc = 0;
detach:
	rule_dettach_handler(&dh);
close:
	device_close(&dh);
	return rc;
}

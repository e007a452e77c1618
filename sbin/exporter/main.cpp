// virelan-exporter: the cards' counters for Prometheus, over HTTP.
//
// Each request for /metrics reads every card this machine reaches (or the
// cards named with -i) the way the monitors do: it maps the register window
// and the stream regions, never claims a slot and writes nothing.  It
// listens on the loopback address unless told otherwise.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "card_metrics.h"
#include "http_server.h"
#include "tool_support.h"

namespace {

constexpr const char *kDefaultAddress = "127.0.0.1:9862";

void usage(const char *prog)
{
	std::printf("Usage:\n"
		    "    %s [-l <address:port>] [-i <dev_name>] ...\n\n"
		    "    -- serves the cards' counters for Prometheus at http://<address:port>/metrics\n"
		    "    -- address:port: where to listen (default %s; [v6 address]:port for IPv6;\n"
		    "       port 0 takes a free port)\n"
		    "    -- dev_name: a card to show (repeatable; default every card found at each request)\n\n",
		    prog, kDefaultAddress);
}

}  // namespace

int main(int argc, char **argv)
{
	std::string address = kDefaultAddress;
	std::vector<std::string> cards;
	for (;;) {
		optopt = 0;
		const int opt = getopt(argc, argv, "l:i:?");
		if (opt == -1)
			break;
		switch (opt) {
		case 'l': address = optarg; break;
		case 'i':
			if (!vr::tool::dev_name_fits(optarg))
				return 1;
			cards.emplace_back(optarg);
			break;
		default:
			usage(argv[0]);
			return opt == '?' && optopt == 0 ? 0 : 1;
		}
	}
	if (optind != argc) {
		usage(argv[0]);
		return 1;
	}

	vr::exporter::HttpServer server;
	std::string error;
	if (!server.listen(address, &error)) {
		std::fprintf(stderr, "virelan-exporter: %s\n", error.c_str());
		return 1;
	}
	vr::tool::catch_stop_signals();
	std::printf("virelan-exporter: listening on %s\n", server.bound().c_str());
	std::fflush(stdout);
	server.serve(glob_loop_flag, [&] { return vr::exporter::scrape(cards); });
	return 0;
}

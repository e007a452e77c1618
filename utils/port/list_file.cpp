// Port list files in, dumps out.
#include <cstdio>

#include "bitmaps.h"
#include "port_list.h"

namespace {

using namespace vr::port;

// One dump section: the header with the bitmap's counter, then its ports
// in ascending order.
void dump_bitmap(FILE *out, const char *title, const __u64 *words, int count)
{
	// The count is of set calls, so it can exceed the number of ports listed below when a port was
	// set twice. The leading '#' makes port_load skip this line as a comment.
	std::fprintf(out, "#%s ports num: %d\n", title, count);
	for (int w = 0; w < VR_PORT_BITMAP_WORDS; w++) {
		// Each step prints the lowest set bit and clears it: bits 0x11 in word 1 give ports 64 and
		// 68.
		for (__u64 bits = words[w]; bits != 0; bits &= bits - 1)
			std::fprintf(out, "%d\n", w * 64 + __builtin_ctzll(bits));
	}
}

}  // namespace

extern "C" {

int port_load(port_handler *ph, int type, int dir, char *file, int app_offset)
{
	FILE *in = std::fopen(file, "re");
	if (in == nullptr) {
		std::printf("Can't open configfile %s", file);
		return -1;
	}
	if (!type_ok(type)) {
		std::fclose(in);
		return -1;
	}
	// Ports are set as they are read, on top of those already set. Refused lines are only
	// reported; the result is still 1.
	read_port_list(in, file, [&](int port) {
		if (has_tcp(type))
			port_set_tcp(ph, dir, port, app_offset);
		if (has_udp(type))
			port_set_udp(ph, dir, port, app_offset);
	});
	std::fclose(in);
	return 1;
}

// Prints the software bitmaps; the card's copies are not read.
int port_dump_stream(port_handler *ph, int type, FILE *out)
{
	if (!type_ok(type))
		return -1;
	if (has_tcp(type)) {
		dump_bitmap(out, "tcp src", ph->tcp_sport_bitmap, ph->tcp_sports_count);
		dump_bitmap(out, "tcp dst", ph->tcp_dport_bitmap, ph->tcp_dports_count);
	}
	if (has_udp(type)) {
		dump_bitmap(out, "udp src", ph->udp_sport_bitmap, ph->udp_sports_count);
		dump_bitmap(out, "udp dst", ph->udp_dport_bitmap, ph->udp_dports_count);
	}
	return 1;
}

int port_dump(port_handler *ph, int type, char *file)
{
	FILE *out = std::fopen(file, "we");
	if (out == nullptr) {
		std::printf("Can't open configfile %s\n", file);
		return -1;
	}
	const int rc = port_dump_stream(ph, type, out);
	std::fclose(out);
	return rc;
}

}  // extern "C"

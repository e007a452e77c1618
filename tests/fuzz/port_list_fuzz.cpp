// The port list reader on arbitrary bytes: every port it sets is one a
// plain reading of the same lines names (split at LF, a CR before it
// dropped, the comment cut, blanks and tabs dropped, then a whole decimal
// number 0..65535 with an optional sign), in the same order, and the
// software and card copies of the bitmap stay equal.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "port_list.h"
#include "port_utils.h"

namespace {

std::vector<int> plain_reading(const std::string &text)
{
	std::vector<int> ports;
	size_t start = 0;
	while (start < text.size()) {
		size_t end = text.find('\n', start);
		if (end == std::string::npos)
			end = text.size();
		std::string line = text.substr(start, end - start);
		start = end + 1;
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		line = line.substr(0, line.find('#'));
		std::string kept;
		for (char c : line)
			if (c != ' ' && c != '\t')
				kept += c;
		if (kept.empty() || kept.find('\0') != std::string::npos)
			continue;
		bool negative = false;
		size_t at = 0;
		if (kept[0] == '+' || kept[0] == '-') {
			negative = kept[0] == '-';
			at = 1;
		}
		if (at == kept.size() || kept[at] < '0' || kept[at] > '9')
			continue;
		unsigned long long v = 0;
		const char *b = kept.data() + at, *e = kept.data() + kept.size();
		auto [p, ec] = std::from_chars(b, e, v);
		if (p != e || ec != std::errc() || v > PORT_MAX || (negative && v != 0))
			continue;  // not all digits, or out of range
		ports.push_back(static_cast<int>(v));
	}
	return ports;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	// The region and the card's four bitmaps, slot 0 pointing at them.
	static auto *ph = new port_handler {};
	static auto *card = new __u64[4][VR_PORT_BITMAP_WORDS];
	ph->hw_tcp_dport_bitmap[0] = card[0];
	ph->hw_udp_dport_bitmap[0] = card[1];
	ph->hw_tcp_sport_bitmap[0] = card[2];
	ph->hw_udp_sport_bitmap[0] = card[3];
	port_clear(ph, PORT_TYPE_ALL, 0);

	std::string text(reinterpret_cast<const char *>(data), size);
	FILE *in = ::fmemopen(text.data(), text.size(), "r");
	if (in == nullptr)
		return 0;
	std::vector<int> set;
	vr::port::read_port_list(in, "fuzz", [&](int port) {
		if (port < 0 || port > PORT_MAX)
			__builtin_trap();
		set.push_back(port);
		port_set_tcp(ph, 1, port, 0);
	});
	std::fclose(in);

	if (set != plain_reading(text))
		__builtin_trap();
	if (ph->tcp_dports_count != static_cast<int>(set.size()))
		__builtin_trap();
	for (int w = 0; w < VR_PORT_BITMAP_WORDS; w++)
		if (ph->tcp_dport_bitmap[w] != card[0][w])
			__builtin_trap();
	return 0;
}

// Setting single ports and clearing bitmaps, in the software copy and,
// word for word, in the card.
#include "bitmaps.h"

#include <cstdio>

namespace vr::port {

// Returns pointers into the region, not copies. Only hw depends on app_offset, which must be a
// slot that port_attach_handler has filled in; the software bitmap and counter are common to all
// slots. A proto other than TCP selects UDP, so callers split PORT_TYPE_ALL first.
Bitmap bitmap(port_handler *ph, int proto, int dir, int app_offset)
{
	const bool src = dir == 0;
	if (proto == PORT_TYPE_TCP)
		return src ? Bitmap {ph->tcp_sport_bitmap, ph->hw_tcp_sport_bitmap[app_offset], &ph->tcp_sports_count}
			   : Bitmap {ph->tcp_dport_bitmap, ph->hw_tcp_dport_bitmap[app_offset], &ph->tcp_dports_count};
	return src ? Bitmap {ph->udp_sport_bitmap, ph->hw_udp_sport_bitmap[app_offset], &ph->udp_sports_count}
		   : Bitmap {ph->udp_dport_bitmap, ph->hw_udp_dport_bitmap[app_offset], &ph->udp_dports_count};
}

bool type_ok(int type)
{
	if (type == PORT_TYPE_ALL || type == PORT_TYPE_TCP || type == PORT_TYPE_UDP)
		return true;
	std::puts("Error : port type error!");
	return false;
}

namespace {

void set_port(port_handler *ph, int proto, int dir, int port, int app_offset)
{
	if (port < 0 || port > PORT_MAX) {
		std::puts("\nError: port invalid");
		return;
	}
	const Bitmap b = bitmap(ph, proto, dir, app_offset);
	// Port 8080 is word 126, bit 16 (126 * 64 + 16). The OR keeps the other 63 ports of the word,
	// and the card's word is overwritten from the software copy without being read.
	const int w = port_word(port);
	const __u64 v = b.sw[w] | port_bit(port);
	// The software word first; the card sees the whole word in one store.
	b.sw[w] = v;
	*static_cast<volatile __u64 *>(b.hw + w) = v;
	*b.count += 1;
}

// Zeroes all 1024 words one by one, so ports in later words stay set in the card until the loop
// reaches them.
void clear_bitmap(const Bitmap &b)
{
	*b.count = 0;
	for (int w = 0; w < VR_PORT_BITMAP_WORDS; w++) {
		b.sw[w] = 0;
		*static_cast<volatile __u64 *>(b.hw + w) = 0;
	}
}

}  // namespace
}  // namespace vr::port

extern "C" {

void port_set_tcp(port_handler *ph, int dir, int port, int app_offset)
{
	vr::port::set_port(ph, PORT_TYPE_TCP, dir, port, app_offset);
}

void port_set_udp(port_handler *ph, int dir, int port, int app_offset)
{
	vr::port::set_port(ph, PORT_TYPE_UDP, dir, port, app_offset);
}

int port_clear(port_handler *ph, int type, int app_offset)
{
	using namespace vr::port;
	// A refused type returns before any bitmap is touched.
	if (!type_ok(type))
		return -1;
	if (has_tcp(type)) {
		clear_bitmap(bitmap(ph, PORT_TYPE_TCP, 1, app_offset));
		clear_bitmap(bitmap(ph, PORT_TYPE_TCP, 0, app_offset));
	}
	if (has_udp(type)) {
		clear_bitmap(bitmap(ph, PORT_TYPE_UDP, 1, app_offset));
		clear_bitmap(bitmap(ph, PORT_TYPE_UDP, 0, app_offset));
	}
	return 1;
}

}  // extern "C"

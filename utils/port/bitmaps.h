// Inside port_utils: which software bitmap, card bitmap and counter a
// protocol and direction name, and the protocol type check every entry
// point shares.
#ifndef VR_PORT_BITMAPS_H
#define VR_PORT_BITMAPS_H

#include "port_utils.h"

namespace vr::port {

// One of the four bitmaps: the software copy in the region, the card's copy
// through a slot's mapping, and its counter of set operations.
struct Bitmap {
	__u64 *sw;
	__u64 *hw;
	int *count;
};

// proto is PORT_TYPE_TCP or PORT_TYPE_UDP; dir 0 names the source ports,
// anything else the destination ports.  hw is the card's bitmap as the slot
// app_offset maps it.
Bitmap bitmap(port_handler *ph, int proto, int dir, int app_offset);

// Whether type is 0, 6 or 17; prints the refusal when it is not.
bool type_ok(int type);
inline bool has_tcp(int type) { return type == PORT_TYPE_ALL || type == PORT_TYPE_TCP; }
inline bool has_udp(int type) { return type == PORT_TYPE_ALL || type == PORT_TYPE_UDP; }

// Word and bit of a port in a bitmap.
inline int port_word(int port) { return port / 64; }
inline __u64 port_bit(int port) { return 1ull << (port % 64); }

}  // namespace vr::port

#endif  // VR_PORT_BITMAPS_H

// The port region: mapping it, and the application slots.
#include <unistd.h>

#include <cstdio>

#include "app_slot.h"
#include "lib_checks.h"
#include "port_utils.h"
#include "range_request.h"

namespace {

// The port region is one per card: the texts take no stream id.
const vr::SlotTexts kSlotTexts {"\nError: map port handler failed!\n",
				"\nError: too many applications attached to port handler!\n"};

}  // namespace

extern "C" {

void *port_map_mem(char *dev_name)
{
	static const vr::RangeRequestTexts texts {
		"Error:port_map_mem(), cannot create raw socket for ioctl!",
		"Error: port_map_mem(), ioctl failed! ",
		"Error: port_map_mem(), ioctl return physical addr NULL"};
	return vr::request_and_map(dev_name, VR_CMD_PORT, 0, 2, 0, texts);
}

int port_attach_handler(dev_handler *dh)
{
	if (!vr::handle_ok(dh))
		return -1;
	const vr::SlotClaim c = vr::attach_slot(dh, dh->port_hdlr, &port_handler::app_pids,
						[&] { return port_map_mem(dh->dev_name); }, 0, kSlotTexts);
	if (!c.fresh)
		return c.slot;  // none free (-1), or already ours: not set up again
	const int slot = c.slot;
	port_handler *ph = dh->port_hdlr;

	char *hw = static_cast<char *>(dh->hw_vaddr);
	ph->hw_tcp_dport_bitmap[slot] = reinterpret_cast<__u64 *>(hw + VR_WIN_TCP_DPORT_BITMAP);
	ph->hw_udp_dport_bitmap[slot] = reinterpret_cast<__u64 *>(hw + VR_WIN_UDP_DPORT_BITMAP);
	ph->hw_tcp_sport_bitmap[slot] = reinterpret_cast<__u64 *>(hw + VR_WIN_TCP_SPORT_BITMAP);
	ph->hw_udp_sport_bitmap[slot] = reinterpret_cast<__u64 *>(hw + VR_WIN_UDP_SPORT_BITMAP);

	// The module's watchdog recounts the live applications once a second.
	// Alone after that: whatever earlier applications set is dropped.
	::sleep(1);
	if (__atomic_load_n(&ph->app_num, __ATOMIC_ACQUIRE) == 1)
		port_clear(ph, PORT_TYPE_ALL, slot);
	return slot;
}

int port_dettach_handler(dev_handler *dh)
{
	if (!vr::handle_ok(dh))
		return -1;
	port_handler *ph = dh->port_hdlr;
	if (ph == nullptr) {
		std::puts("### Error: detach NULL port handler pointer! ###");
		return -1;
	}
	// The slot's card addresses stay; the next owner sets its own.
	return vr::detach_slot(dh, dh->port_hdlr, &port_handler::app_pids, &driver_info::port_mem_size,
			       [&](int i) { __atomic_store_n(&ph->app_pids[i], 0, __ATOMIC_RELEASE); });
}

}  // extern "C"

// The port region: mapping it, and the application slots.
#include <unistd.h>

#include <cstdio>

#include "lib_checks.h"
#include "port_utils.h"
#include "range_request.h"

namespace {

// Takes slot i for pid if it is still free; two processes attaching at
// once cannot both get it.
bool claim_slot(int *slot_pid, int pid)
{
	int expected = 0;
	return __atomic_compare_exchange_n(slot_pid, &expected, pid, false, __ATOMIC_ACQ_REL,
					   __ATOMIC_ACQUIRE);
}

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
	if (dh->port_hdlr == nullptr) {
		dh->port_hdlr = static_cast<port_handler *>(port_map_mem(dh->dev_name));
		if (dh->port_hdlr == nullptr) {
			std::puts("\nError: map port handler failed!");
			return -1;
		}
	}
	port_handler *ph = dh->port_hdlr;
	const int me = ::getpid();
	int slot = -1;
	for (int i = 0; i < VR_PORT_APP_SLOTS; i++) {
		const int owner = __atomic_load_n(&ph->app_pids[i], __ATOMIC_ACQUIRE);
		if (owner == me)
			return i;  // already ours: nothing is set up again
		if (owner == 0 && claim_slot(&ph->app_pids[i], me)) {
			slot = i;
			break;
		}
	}
	if (slot < 0) {
		std::puts("\nError: too many applications attached to port handler!");
		return -1;
	}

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
	const int me = ::getpid();
	for (int i = 0; i < VR_PORT_APP_SLOTS; i++) {
		if (ph->app_pids[i] == me) {
			// The slot's card addresses stay; the next owner sets its own.
			__atomic_store_n(&ph->app_pids[i], 0, __ATOMIC_RELEASE);
			break;
		}
	}
	if (dh->drv_info != nullptr)
		unmap_vaddr(ph, dh->drv_info->port_mem_size);
	dh->port_hdlr = nullptr;
	return 1;
}

}  // extern "C"

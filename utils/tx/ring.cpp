// The transmit ring: mapping a stream and claiming a sender slot.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "app_slot.h"
#include "lib_checks.h"
#include "range_request.h"
#include "reg_access.h"
#include "tx_utils.h"
#include "vr_ring.h"

namespace {

const vr::SlotTexts kSlotTexts {"\nError: failed to map tx stream %d in device %s!\n",
				"\nError: too many applications attached to tx stream %d\n"};

}  // namespace

extern "C" {

void *tx_map_mem(char *dev_name, int sid)
{
	static const vr::RangeRequestTexts texts {
		"Error: tx_map_mem(), cannot create raw socket for ioctl!",
		"Error: tx_map_mem(), ioctl failed! ",
		"Error: tx_map_mem(), ioctl return physical addr NULL"};
	return vr::request_and_map(dev_name, VR_CMD_TX_STREAM, sid, 2, 0, texts);
}

int tx_attach_stream(dev_handler *dh, int sid)
{
	if (!vr::handle_ok(dh))
		return -1;
	if (!vr::stream_id_ok(sid)) {
		std::puts("### Error: can not attach, tx stream id invalid! ###");
		return -1;
	}
	const vr::SlotClaim c = vr::attach_slot(dh, dh->tx[sid], &tx_stream::app_entries,
						[&] { return tx_map_mem(dh->dev_name, sid); }, sid, kSlotTexts);
	if (!c.fresh)
		return c.slot;  // none free (-1), or already ours: not set up again
	const int slot = c.slot;
	tx_stream *tx = dh->tx[sid];

	// The new owner goes on from where the card and the previous owner
	// left the positions; no register is written.
	tx_app_entry *app = &tx->app_entries[slot];
	void *hw = dh->hw_vaddr;
	app->offset = slot;
	app->tx_buf_size = vr::reg32(hw, VR_REG_TX_BUF_SIZE);
	app->tx_buf = reinterpret_cast<__u8 *>(tx) + VR_TX_HEAD_SIZE +
		      static_cast<size_t>(slot) * app->tx_buf_size;
	app->hw_read_ptr = const_cast<__u32 *>(vr::reg32_ptr(hw, VR_REG_TX_READ_PTR(sid, slot)));
	app->hw_write_ptr = const_cast<__u32 *>(vr::reg32_ptr(hw, VR_REG_TX_WRITE_PTR(sid, slot)));
	app->read_ptr = static_cast<int>(vr::reg32(hw, VR_REG_TX_READ_PTR(sid, slot)));
	app->write_ptr = static_cast<int>(vr::reg32(hw, VR_REG_TX_WRITE_PTR(sid, slot)));
	app->stride = vr_ring_default_stride(app->tx_buf_size);
	app->processed_size = 0;
	app->tx_pkts = app->tx_bytes = 0;
	return slot;
}

int tx_detach_stream(dev_handler *dh, int sid)
{
	if (!vr::handle_ok(dh))
		return -1;
	if (!vr::stream_id_ok(sid)) {
		std::puts("### Error: can not dettach, tx stream id invalid! ###");
		return -1;
	}
	if (dh->tx[sid] == nullptr) {
		std::puts("### Error: detach NULL\xE3\x80\x80stream pointer! ###");
		return -1;
	}
	tx_stream *tx = dh->tx[sid];
	// No card register is written: the positions stay for the next owner.
	return vr::detach_slot(dh, dh->tx[sid], &tx_stream::app_entries, &driver_info::tx_mem_size,
			       [&](int i) { std::memset(&tx->app_entries[i], 0, sizeof(tx->app_entries[i])); });
}

int tx_get_stream_num(dev_handler *dh)
{
	return static_cast<int>(vr::reg32(dh->hw_vaddr, VR_REG_TX_STREAM_NUM));
}

}  // extern "C"

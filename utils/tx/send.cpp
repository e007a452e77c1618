// Sending through a transmit slot: the send-buffer protocol the card
// drains.  One writer per slot (its owner); the card is the one reader.
#include <cstdio>
#include <cstring>

#include "platform.h"
#include "tx_utils.h"
#include "vr_ring.h"

namespace {

// Room for one more record: refresh the card's read position only when the
// last one known says the buffer is full.
bool has_room(tx_app_entry *app)
{
	const __u32 size = app->tx_buf_size;
	auto room = [&] {
		return vr_tx_has_room(static_cast<__u32>(app->write_ptr), static_cast<__u32>(app->read_ptr), size);
	};
	if (room())
		return true;
	app->read_ptr = static_cast<int>(*static_cast<volatile __u32 *>(app->hw_read_ptr));
	return room();
}

}  // namespace

extern "C" {

int tx_put_pkt(tx_app_entry *app, const void *frame, int len, int port_no)
{
	if (app == nullptr || frame == nullptr || len < 0 || len > TX_MAX_FRAME_LEN || port_no < 0 ||
	    port_no > 3) {
		std::printf("### Error: tx_put_pkt(), frame length %d (0..%d) or port %d (0..3) invalid! ###\n",
			    len, TX_MAX_FRAME_LEN, port_no);
		return -1;
	}
	if (!has_room(app))
		return 0;

	const __u32 size = app->tx_buf_size;
	__u32 w = static_cast<__u32>(app->write_ptr);
	if (!vr_tx_fits_before_end(w, size)) {
		// Fill the tail; the card skips it when it gets there.
		vr_tx_put_fill(app->tx_buf, w, size);
		w = 0;
	}
	const int frame_len = len < TX_MIN_FRAME_LEN ? TX_MIN_FRAME_LEN : len;
	const __u32 total = vr_send_record_len(static_cast<unsigned>(frame_len));
	// The header is put together here and stored whole: setting its fields
	// in the buffer would first load the line, which the card has read and
	// so is rarely ours.
	pkt_header_send h;
	std::memset(&h, 0, sizeof(h));
	h.total_len = total & 0xFFF;
	h.no_ipv4 = 1;
	h.pkt_len = static_cast<__u16>(frame_len);
	h.port_no = static_cast<__u16>(port_no);
	__u8 *rec = app->tx_buf + w;
	std::memcpy(rec, &h, sizeof(h));
	// The length goes through an empty asm so that the compiler forgets its
	// bound: knowing it, it copies with an inline string instruction, slow
	// to start for short frames, where the library's copy is not.
	size_t n = static_cast<size_t>(len);
	asm("" : "+r"(n));
	std::memcpy(rec + VR_SEND_HEADER_LEN, frame, n);
	if (frame_len > len)
		std::memset(rec + VR_SEND_HEADER_LEN + len, 0, static_cast<size_t>(frame_len - len));

	app->write_ptr = static_cast<int>(vr_ring_next(w, total, size));
	app->tx_pkts += 1;
	app->tx_bytes += static_cast<__u64>(frame_len);
	return 1;
}

void tx_flush(tx_app_entry *app)
{
	// The records (and any fill record) before write_ptr are whole.
	vr_ring_publish_barrier();
	*static_cast<volatile __u32 *>(app->hw_write_ptr) = static_cast<__u32>(app->write_ptr);
	vr::platform::wake_card(app->hw_write_ptr);
}

int tx_send_pkt(tx_app_entry *app, const void *frame, int len, int port_no)
{
	const int rc = tx_put_pkt(app, frame, len, port_no);
	if (rc == 1)
		tx_flush(app);
	return rc;
}

}  // extern "C"

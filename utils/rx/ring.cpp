// The receive ring: mapping a stream, claiming a reader slot, reading
// records in place, and the privileged-application election.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app_slot.h"
#include "lib_checks.h"
#include "range_request.h"
#include "reg_access.h"
#include "rx_utils.h"
#include "stream_sem.h"
#include "vr_ring.h"

namespace {

using vr::handle_ok;

const vr::SlotTexts kSlotTexts {"\nError: failed to map rx stream %d in device %s!\n",
				"\nError: too many applications attached to rx stream %d\n"};

// Bytes pending between the slot's positions as it last knew them.
__u32 pending(const rx_app_entry *app, __u32 size)
{
	return vr_ring_pending(static_cast<__u32>(app->write_ptr), static_cast<__u32>(app->read_ptr), size);
}

// The stream's record count (register 0x10040 + 0x80*sid), through the
// owner's mapping of the register window: it sits in the stream's block,
// beside the write position the slot points at.
__u64 card_records(const rx_app_entry *app)
{
	const auto *w = reinterpret_cast<const volatile __u8 *>(app->hw_write_ptr);
	return *reinterpret_cast<const volatile __u64 *>(w + (VR_REG_RX_PKTS(0) - VR_REG_RX_WRITE_PTR(0)));
}

// What the library keeps in the slot's reserved words (the owner's alone,
// like the rest of the slot), for a slave to judge whether what it reads
// is still the card's records.
struct SlaveMark {
	__u64 count;   // the stream's record count, read just before write_ptr
	__u32 lapped;  // 1: the card may have come round to read_ptr since an
		       // exchange; what lies from there on is not known to be
		       // records until the slot starts again at the card
	__u32 refused_at;  // 1 + the offset of the last record found not
			   // intact since the slot last started at the card
			   // (0: none), so that a record is refused once
	__u64 attach_count;  // the record count when the slot was attached
	__u64 refused;       // records handed out and then found not intact
};
static_assert(sizeof(SlaveMark) <= sizeof(rx_app_entry::padding));

SlaveMark mark_of(const rx_app_entry *app)
{
	SlaveMark m;
	std::memcpy(&m, app->padding, sizeof(m));
	return m;
}

void set_mark(rx_app_entry *app, const SlaveMark &m)
{
	std::memcpy(app->padding, &m, sizeof(m));
}

// Learns the card's write position into app->write_ptr, and the record
// count before it (the count a position is published with comes after the
// position, so one read first is never ahead of it).
void learn_card_position(rx_app_entry *app)
{
	SlaveMark m = mark_of(app);
	m.count = card_records(app);
	set_mark(app, m);
	vr_ring_consume_barrier();
	app->write_ptr = static_cast<int>(*static_cast<volatile __u32 *>(app->hw_write_ptr));
	// The records up to the card's write position are whole.
	vr_ring_consume_barrier();
}

// The slot starts (again) at the card's write position: nothing pending,
// in step with the card.
void start_at_card(rx_app_entry *app)
{
	learn_card_position(app);
	app->read_ptr = app->write_ptr;
	SlaveMark m = mark_of(app);
	m.lapped = 0;
	m.refused_at = 0;
	set_mark(app, m);
}

// A slave starting again at the card has lost every record the card wrote
// since the slot was attached that it was not handed intact: the records
// it skips now, those it was handed and found not intact, and those an
// earlier skip counted (by estimate, for an invalid length).  drop_pkts
// becomes at least that many.  The count is the one read just before the
// write position; the card publishes it with the position, so it may fall
// short by one publication (VR_RX_PUBLISH_MAX records), never run ahead.
void count_skipped(rx_app_entry *app)
{
	const SlaveMark m = mark_of(app);
	const auto written = static_cast<long long>(m.count - m.attach_count);
	const auto taken = static_cast<long long>(app->rx_pkts - m.refused);
	if (m.count >= m.attach_count && written - taken > static_cast<long long>(app->drop_pkts))
		app->drop_pkts = static_cast<__u64>(written - taken);
}

// An exchange's look at the card: its new write position, and whether it
// may have come round to the slot's read position since the last look (a
// slave it lapped: the bytes there now belong to some later record, or
// lie inside one; the mark stays until the slot starts again at the
// card).  The count read after the new position bounds what the card
// wrote up to it.
void exchange_positions(rx_app_entry *app, __u32 size)
{
	const __u32 w_then = static_cast<__u32>(app->write_ptr);
	const __u64 count_then = mark_of(app).count;
	learn_card_position(app);
	const __u64 count_now = card_records(app);
	const __u32 r = static_cast<__u32>(app->read_ptr);
	// With nothing left pending the card's next record was the reader's
	// next one; it comes round to it after a whole ring.
	const __u32 ahead = r == w_then ? size : vr_ring_pending(r, w_then, size);
	if (vr_rx_card_may_have_written(ahead, count_then, count_now, VR_RX_RECORD_MAX)) {
		SlaveMark m = mark_of(app);
		m.lapped = 1;
		set_mark(app, m);
	}
}

// Whether the record at off that the slot was handed is still what the
// card wrote there (rx_pkt_intact).
bool record_intact(const rx_app_entry *app, const void *pkt, __u32 off)
{
	const auto *h = static_cast<const pkt_header *>(pkt);
	const __u32 size = static_cast<__u32>(app->pkt_buf_size);
	const SlaveMark mark = mark_of(app);
	// Lapped before it got here: the reader's position is no record's.
	if (mark.lapped != 0)
		return false;
	// A record as the card writes it: a valid length, a frame inside it,
	// one of the card's ports, and a length that leads to where the
	// reader went on.  Anything else was never a record (the reader was
	// lapped and read a frame's bytes as a header) or is being rewritten.
	const __u32 len = h->buf_total_len;
	if (!vr_rx_record_len_ok(len, VR_RX_RECORD_MAX) || h->data_len <= VR_PKT_HEADER_LEN ||
	    h->data_len > len || h->port_no >= VR_PORTS ||
	    vr_ring_next(off, len, size) != static_cast<__u32>(app->read_ptr))
		return false;
	// What the caller read of the record comes before this look at the
	// card's count: if the card cannot have come round to the record
	// since the reader learnt its position, what was read is what the
	// card wrote.
	vr_ring_consume_barrier();
	return !vr_rx_card_may_have_reached(static_cast<__u32>(app->write_ptr), mark.count, card_records(app), off,
					    size, VR_RX_RECORD_MAX);
}

// How long a candidate waits for the election's lock, which its holder
// keeps only while it looks at and sets the stream's privileged flag.
constexpr int kElectionWait = 3;

bool process_exists(int pid)
{
	return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

// Under the election's lock, for the candidate in slot `self`: a
// privileged flag whose owner has gone (the slot the privileged-slot
// register names is free, its process has exited, a slave or this very
// candidate holds the slot now) is dropped, so the candidate can take the
// privilege.  The module's watchdog drops it too once it frees the dead
// owner's slot; this covers the second before it does.
void drop_privilege_of_the_gone(dev_handler *dh, int sid, int self)
{
	rx_stream *rx = dh->rx[sid];
	if (rx->is_privapp_on == 0)
		return;
	const __u64 slot = vr::reg64(dh->hw_vaddr, VR_REG_RX_PRIV_SLOT(sid));
	if (slot < VR_RX_APP_SLOTS && slot != static_cast<__u64>(self)) {
		const rx_app_entry &owner = rx->app_entries[slot];
		if (owner.prior == 0 && process_exists(owner.pid))
			return;
	}
	rx_config_privapp_stat(rx, 0);
}

}  // namespace

extern "C" {

void *rx_map_mem(char *dev_name, int sid)
{
	static const vr::RangeRequestTexts texts {
		"Error: rx_map_mem(), cannot create raw socket for ioctl!",
		"Error: rx_map_mem(), ioctl failed! ",
		"Error: rx_map_mem(), ioctl return physical addr NULL"};
	return vr::request_and_map(dev_name, VR_CMD_RX_STREAM, sid, 2, 0, texts);
}

int rx_attach_stream(dev_handler *dh, int sid)
{
	if (!handle_ok(dh))
		return -1;
	if (!vr::stream_id_ok(sid)) {
		std::puts("### Error: can not attach, rx stream id invalid! ###");
		return -1;
	}
	const vr::SlotClaim c = vr::attach_slot(dh, dh->rx[sid], &rx_stream::app_entries,
						[&] { return rx_map_mem(dh->dev_name, sid); }, sid, kSlotTexts);
	if (!c.fresh)
		return c.slot;  // none free (-1), or already ours: not set up again
	const int slot = c.slot;
	rx_stream *rx = dh->rx[sid];

	rx_app_entry *app = &rx->app_entries[slot];
	void *hw = dh->hw_vaddr;
	app->offset = slot;
	app->pkt_buf = reinterpret_cast<__u8 *>(rx) + VR_RX_HEAD_SIZE;
	app->pkt_buf_size = static_cast<int>(vr::reg32(hw, VR_REG_RX_BUF_SIZE));
	app->hw_read_ptr = const_cast<__u32 *>(vr::reg32_ptr(hw, VR_REG_RX_READ_PTR(sid, slot)));
	app->hw_write_ptr = const_cast<__u32 *>(vr::reg32_ptr(hw, VR_REG_RX_WRITE_PTR(sid)));
	start_at_card(app);
	SlaveMark m = mark_of(app);
	m.attach_count = m.count;
	m.refused = 0;
	set_mark(app, m);
	app->rx_pkts = app->rx_bytes = app->drop_pkts = app->drop_bytes = 0;
	app->prior = 0;
	app->stride = vr_ring_default_stride(static_cast<__u32>(app->pkt_buf_size));
	app->processed_size = 0;
	app->valid_buf_size = VR_RX_DEFAULT_VALID_BUF;
	app->safe_cpu_usage = 100;
	app->safe_buff_usage = 100;
	// From this store on the card sees the slot in use.
	vr_ring_publish_barrier();
	*vr::reg32_ptr(hw, VR_REG_RX_READ_PTR(sid, slot)) = static_cast<__u32>(app->read_ptr);
	return slot;
}

int rx_detach_stream(dev_handler *dh, int sid)
{
	if (!handle_ok(dh))
		return -1;
	if (!vr::stream_id_ok(sid)) {
		std::puts("### Error: can not dettach, rx stream id invalid! ###");
		return -1;
	}
	if (dh->rx[sid] == nullptr) {
		std::puts("### Error: detach NULL\xE3\x80\x80stream pointer! ###");
		return -1;
	}
	rx_stream *rx = dh->rx[sid];
	return vr::detach_slot(dh, dh->rx[sid], &rx_stream::app_entries, &driver_info::rx_mem_size, [&](int i) {
		*vr::reg32_ptr(dh->hw_vaddr, VR_REG_RX_READ_PTR(sid, i)) = VR_RX_SLOT_UNUSED;
		std::memset(&rx->app_entries[i], 0, sizeof(rx->app_entries[i]));
	});
}

void *rx_get_pkt(rx_stream *rx, int app_offset)
{
	if (rx == nullptr || rx->app_entries[app_offset].pid == 0) {
		std::puts("### Error: get pkt from NULL\xE3\x80\x80stream pointer! ###");
		return nullptr;
	}
	rx_app_entry *app = &rx->app_entries[app_offset];
	if (app->tmp_pkt != nullptr) {
		void *p = app->tmp_pkt;
		app->tmp_pkt = nullptr;
		return p;
	}
	const __u32 size = static_cast<__u32>(app->pkt_buf_size);
	if (app->write_ptr == app->read_ptr || app->processed_size >= app->stride) {
		exchange_positions(app, size);
		app->processed_size = 0;
		// Everything before read_ptr is done with; the card may reuse it.
		vr_ring_publish_barrier();
		*static_cast<volatile __u32 *>(app->hw_read_ptr) = static_cast<__u32>(app->read_ptr);
		if (pending(app, size) < static_cast<__u32>(app->valid_buf_size))
			return nullptr;
	}
	auto *h = reinterpret_cast<pkt_header *>(app->pkt_buf + app->read_ptr);
	const __u32 len = h->buf_total_len;
	if (!vr_rx_record_len_ok(len, VR_RX_RECORD_MAX)) {
		// Out of step with the card: drop what is known to be pending
		// (about one packet per KiB) and start again at its position.
		const __u32 skipped = pending(app, size);
		app->drop_bytes += skipped;
		app->drop_pkts += skipped >> 10;
		app->read_ptr = app->write_ptr;
		SlaveMark m = mark_of(app);
		m.lapped = 0;  // the card's position is a record's start
		set_mark(app, m);
		// A slave lands here when the card lapped it onto the inside of
		// a frame: the estimate falls short of the records it skipped,
		// which the card's count tells.
		if (app->prior != 0)
			count_skipped(app);
		return nullptr;
	}
	app->read_ptr = static_cast<int>(vr_ring_next(static_cast<__u32>(app->read_ptr), len, size));
	app->processed_size += static_cast<int>(len);
	app->rx_bytes += static_cast<__u64>(h->data_len - VR_PKT_HEADER_LEN);
	app->rx_pkts += 1;
	return h;
}

int rx_pkt_intact(rx_stream *rx, const void *pkt, int app_offset)
{
	if (rx == nullptr || pkt == nullptr || rx->app_entries[app_offset].pid == 0)
		return -1;
	rx_app_entry *app = &rx->app_entries[app_offset];
	const __u32 off = static_cast<__u32>(static_cast<const __u8 *>(pkt) - app->pkt_buf);
	if (record_intact(app, pkt, off))
		return 1;
	// Lost to the reader: counted once, and as a drop when the slot
	// starts again.
	SlaveMark m = mark_of(app);
	if (m.refused_at != off + 1) {
		m.refused_at = off + 1;
		m.refused++;
		set_mark(app, m);
	}
	return 0;
}

int rx_resync(rx_stream *rx, int app_offset)
{
	if (rx == nullptr || rx->app_entries[app_offset].pid == 0)
		return -1;
	rx_app_entry *app = &rx->app_entries[app_offset];
	start_at_card(app);
	count_skipped(app);
	return 1;
}

void rx_putback_pkt(rx_stream *rx, void *pkt, int app_offset)
{
	rx->app_entries[app_offset].tmp_pkt = pkt;
}

int rx_config_app_prior(rx_app_entry *app, int prior)
{
	if (app == nullptr) {
		std::puts("### Error: NULL app pointer! ###");
		return -1;
	}
	app->prior = prior;
	return 1;
}

int rx_config_app_stride(rx_app_entry *app, int stride)
{
	if (app == nullptr) {
		std::puts("### Error: NULL app pointer! ###");
		return -1;
	}
	app->stride = stride;
	return 1;
}

int rx_config_app_valid_buf_size(rx_app_entry *app, int valid_buf_size)
{
	if (app == nullptr) {
		std::puts("### Error: NULL app pointer! ###");
		return -1;
	}
	app->valid_buf_size = valid_buf_size;
	return 1;
}

int rx_config_app_safe_cpu_usage(rx_app_entry *app, int safe_cpu_usage)
{
	if (app == nullptr) {
		std::puts("### Error: NULL app pointer! ###");
		return -1;
	}
	app->safe_cpu_usage = safe_cpu_usage;
	return 1;
}

int rx_config_privapp_stat(rx_stream *rx, int state)
{
	if (rx == nullptr) {
		std::puts("### Error: config privapp state form NULL stream pointer! ###");
		return -1;
	}
	rx->is_privapp_on = state;
	return 1;
}

int rx_config_privapp_readp(dev_handler *dh, int sid, int app_offset)
{
	if (!handle_ok(dh))
		return -1;
	vr::set_reg64(dh->hw_vaddr, VR_REG_RX_PRIV_SLOT(sid),
		      static_cast<__u64>(static_cast<__s64>(app_offset)));
	return 1;
}

int rx_config_privapp_sgllmp(dev_handler *dh, int sid, int app_offset, int flag)
{
	if (!handle_ok(dh))
		return -1;
	rx_stream *rx = dh->rx[sid];
	rx_app_entry *app = &rx->app_entries[app_offset];
	const int key = vr::stream_sem_key(dh->dev_name, sid);
	if (flag != 0) {
		::sleep(1);  // the module recounts the stream's readers
		// Alone on the stream: whatever a dead reader left behind (its
		// semaphore, its privileged flag) is dropped.
		const bool alone = rx->app_num == 1;
		const int sem = vr::stream_sem_get(key, alone);
		if (sem < 0 || vr::stream_sem_p(sem, key, kElectionWait) != 0) {
			// Without the stream's lock this reader never takes the
			// privilege, nor drops another's when it stops.
			rx_config_app_prior(app, 1);
			return -1;
		}
		if (alone)
			rx_config_privapp_stat(rx, 0);
		else
			drop_privilege_of_the_gone(dh, sid, app_offset);
		if (app->prior == 0) {
			if (rx->is_privapp_on != 0) {
				std::puts("### WARNING: priv app is running, you only running as a slave app.");
				rx_config_app_prior(app, 1);
			} else {
				rx_config_privapp_stat(rx, 1);
				rx_config_privapp_readp(dh, sid, app_offset);
			}
		}
		vr::stream_sem_v(sem);
		return 1;
	}
	// Stopping: the flag is dropped even if the lock cannot be had.
	const int sem = vr::stream_sem_get(key, false);
	const bool locked = sem >= 0 && vr::stream_sem_p(sem, key, kElectionWait) == 0;
	if (app->prior == 0)
		rx_config_privapp_stat(rx, 0);
	if (locked)
		vr::stream_sem_v(sem);
	return 1;
}

}  // extern "C"

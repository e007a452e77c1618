// Rendering records whose every field is random into a small stream table:
// the fuzzer's bytes become a run of records (the engine's verdict,
// direction and hash, the header's offsets and lengths, the frame), each
// rendered and, when a node comes back, cached and its out-of-order data
// freed.  Nothing may read or write outside the records and the table, and
// the table must stay consistent.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tcp_records.h"

namespace {

struct Reader {
	const uint8_t *p;
	size_t left;
	uint8_t byte()
	{
		if (left == 0)
			return 0;
		left--;
		return *p++;
	}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	vr::test::MemTable t(2, 2);
	Reader in {data, size};
	std::vector<std::vector<uint8_t>> records;
	while (in.left > 0 && records.size() < 64) {
		// Record: frame length, then the header's fields, then the frame.
		const size_t frame = in.byte() % 120;
		const size_t data_len = VR_PKT_HEADER_LEN + frame;
		auto &rec = records.emplace_back((data_len + 7) & ~size_t(7), 0);
		auto *h = reinterpret_cast<pkt_header *>(rec.data());
		h->buf_total_len = static_cast<uint16_t>(rec.size());
		h->data_len = static_cast<uint16_t>(data_len);
		if (in.byte() & 1)  // now and then a length the record does not hold
			h->data_len = static_cast<uint16_t>(in.byte() << 8 | in.byte());
		h->tcp_state = in.byte() % 12;
		h->dir = in.byte() % 3;
		h->hw_hash_value = in.byte();
		h->nl_offset = in.byte() % 2 ? in.byte() : (VR_PKT_HEADER_LEN + 14) / 4;
		for (size_t i = VR_PKT_HEADER_LEN; i < data_len; i++)
			rec[i] = in.byte();
		if (frame >= 14 + 20 && in.byte() % 2) {  // often a plausible IPv4 header
			rec[VR_PKT_HEADER_LEN + 14] = 0x45;
			rec[VR_PKT_HEADER_LEN + 14 + 6] = rec[VR_PKT_HEADER_LEN + 14 + 7] = 0;
			rec[VR_PKT_HEADER_LEN + 14 + 9] = in.byte() % 2 ? 6 : 17;
		}
		tcp_stream_node *n = t.render(h);
		if (n != nullptr) {
			if (n->pkt_hdr != nullptr)
				tcp_cache_data(n, in.byte());
			n->ooo_count = in.byte() % 2;
			tcp_free_ooo_buf(t.th(), n, t.slot());
		}
		if (in.byte() % 4 == 0)
			t.card_takes_all();
		if (!t.check().empty())
			__builtin_trap();
	}
	if (!t.guards_intact())
		__builtin_trap();
	return 0;
}

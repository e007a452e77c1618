// The receive reader over a ring with arbitrary contents: records of any
// length, positions the card publishes anywhere in the ring (inside a
// record too), record counts that jump or go back, the reader's own
// stride, threshold, put-backs and restarts.  The region (the stream's
// head page, the buffer and the slack a record may run into past its end)
// ends where an inaccessible page begins and follows another, so any read
// outside it faults.  Each record the reader hands out lies in the region,
// and a record it calls intact is one the card could have written.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "card_regs.h"
#include "rx_utils.h"
#include "vr_ring.h"

// A broken promise of the reader: say which, then stop.
#define EXPECT_THAT(cond)                                                      \
	do {                                                                   \
		if (!(cond)) {                                                 \
			std::fprintf(stderr, "rx_ring_fuzz: %s\n", #cond);     \
			__builtin_trap();                                      \
		}                                                              \
	} while (0)

namespace {

constexpr size_t kPage = 4096;
constexpr uint32_t kMaxBuf = 64 * 1024;
constexpr uint32_t kSlack = VR_RX_RECORD_MAX;

struct Mapping {
	char *base = nullptr;   // guard page, then the area, then a guard page
	size_t area = 0;
};

// An area of `bytes` (rounded up to pages) between two inaccessible pages.
Mapping guarded(size_t bytes)
{
	Mapping m;
	m.area = (bytes + kPage - 1) & ~(kPage - 1);
	m.base = static_cast<char *>(::mmap(nullptr, m.area + 2 * kPage, PROT_NONE,
					    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
	if (m.base == MAP_FAILED || ::mprotect(m.base + kPage, m.area, PROT_READ | PROT_WRITE) != 0)
		__builtin_trap();
	return m;
}

// The largest region, and the stream's register block (write position,
// the slots' read positions, the record count), each between guards.
char *region_area()
{
	static const Mapping m = guarded(VR_RX_HEAD_SIZE + kMaxBuf + kSlack);
	return m.base + kPage;
}

char *register_block()
{
	static const Mapping m = guarded(VR_REG_RX_PKTS(0) - VR_REG_RX_BASE(0) + 8);
	return m.base + kPage;
}

struct Card {
	char *regs;
	uint64_t records = 0;

	volatile uint32_t &write_ptr() { return *reinterpret_cast<volatile uint32_t *>(regs + VR_REG_RX_WRITE_PTR(0) - VR_REG_RX_BASE(0)); }
	volatile uint32_t &read_ptr() { return *reinterpret_cast<volatile uint32_t *>(regs + VR_REG_RX_READ_PTR(0, 0) - VR_REG_RX_BASE(0)); }
	volatile uint64_t &count() { return *reinterpret_cast<volatile uint64_t *>(regs + VR_REG_RX_PKTS(0) - VR_REG_RX_BASE(0)); }
};

void touch(const void *p, size_t n)
{
	volatile uint8_t sum = 0;
	const auto *b = static_cast<const uint8_t *>(p);
	for (size_t i = 0; i < n; i++)
		sum = static_cast<uint8_t>(sum + b[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	FuzzedDataProvider in(data, size);
	// A buffer of 8-byte multiples, at least two of the largest records.
	const uint32_t buf = 8 * in.ConsumeIntegralInRange<uint32_t>(2 * VR_RX_RECORD_MAX / 8, kMaxBuf / 8);
	const size_t used = VR_RX_HEAD_SIZE + buf + kSlack;
	const size_t whole = (VR_RX_HEAD_SIZE + kMaxBuf + kSlack + kPage - 1) & ~(kPage - 1);
	// The region ends where the guard page after the area begins.
	char *region = region_area() + (whole - used);
	std::memset(region, 0, used);
	auto *rx = reinterpret_cast<rx_stream *>(region);
	uint8_t *ring = reinterpret_cast<uint8_t *>(region) + VR_RX_HEAD_SIZE;
	const std::vector<uint8_t> fill = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, buf + kSlack));
	for (size_t i = 0; !fill.empty() && i < buf + kSlack; i += fill.size())
		std::memcpy(ring + i, fill.data(), std::min(fill.size(), buf + kSlack - i));

	Card card {register_block()};
	card.write_ptr() = 0;
	card.read_ptr() = VR_RX_SLOT_UNUSED;
	card.count() = 0;

	// The slot as rx_attach_stream sets it up.
	rx_app_entry *app = &rx->app_entries[0];
	app->pid = static_cast<int>(::getpid());
	app->pkt_buf = ring;
	app->pkt_buf_size = static_cast<int>(buf);
	app->hw_read_ptr = const_cast<uint32_t *>(&card.read_ptr());
	app->hw_write_ptr = const_cast<uint32_t *>(&card.write_ptr());
	app->stride = vr_ring_default_stride(buf);
	app->valid_buf_size = 1;
	rx->app_num = 1;
	rx_resync(rx, 0);
	card.read_ptr() = static_cast<uint32_t>(app->read_ptr);

	const uint8_t *put_back = nullptr;
	while (in.remaining_bytes() > 0) {
		switch (in.ConsumeIntegralInRange<int>(0, 5)) {
		case 0:  // the card publishes a position and a count
			card.records = in.ConsumeBool() ? card.records + in.ConsumeIntegralInRange<uint64_t>(0, 64)
							: in.ConsumeIntegral<uint64_t>();
			card.write_ptr() = in.ConsumeIntegralInRange<uint32_t>(0, buf - 1);
			card.count() = card.records;
			break;
		case 1: {  // the card writes over part of the ring
			const uint32_t at = in.ConsumeIntegralInRange<uint32_t>(0, buf + kSlack - 1);
			const std::vector<uint8_t> bytes =
				in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 256));
			if (!bytes.empty())
				std::memcpy(ring + at, bytes.data(), std::min<size_t>(bytes.size(), buf + kSlack - at));
			break;
		}
		case 2: {  // the reader reads
			for (int n = in.ConsumeIntegralInRange<int>(1, 64); n > 0; n--) {
				auto *h = static_cast<const pkt_header *>(rx_get_pkt(rx, 0));
				EXPECT_THAT(app->read_ptr >= 0 && static_cast<uint32_t>(app->read_ptr) < buf);
				if (h == nullptr)
					continue;
				const auto *p = reinterpret_cast<const uint8_t *>(h);
				EXPECT_THAT(p >= ring && p < ring + buf);
				// A record handed back comes out again as it is now
				// (the card may have written over it here); a new one
				// has a length the reader accepts.
				if (p == put_back) {
					put_back = nullptr;
					continue;
				}
				EXPECT_THAT(vr_rx_record_len_ok(h->buf_total_len, VR_RX_RECORD_MAX));
				touch(h, h->buf_total_len);
				if (rx_pkt_intact(rx, h, 0) == 1)
					EXPECT_THAT(h->data_len > VR_PKT_HEADER_LEN && h->data_len <= h->buf_total_len &&
						    h->port_no < VR_PORTS);
				if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
					rx_putback_pkt(rx, const_cast<pkt_header *>(h), 0);
					put_back = p;
				}
			}
			break;
		}
		case 3:
			rx_resync(rx, 0);
			break;
		case 4:
			rx_config_app_stride(app, in.ConsumeIntegralInRange<int>(1, static_cast<int>(buf)));
			break;
		case 5:
			rx_config_app_valid_buf_size(app, in.ConsumeIntegralInRange<int>(0, static_cast<int>(buf)));
			break;
		}
	}
	EXPECT_THAT(static_cast<uint32_t>(card.read_ptr()) < buf);
	return 0;
}

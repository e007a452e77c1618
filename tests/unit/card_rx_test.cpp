// The card's receive path, checked from the reader's side of the rings:
// byte-exact records, the stream each flow lands in (the expectation is
// computed here from the hash rule and the table), the slack and wrap
// rules, snap length and the largest record, batched publication, reader
// protection and drops, the kernel-stack copy, counters and the engine
// extension point.
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "card_model_rig.h"

namespace {

using vr::sim::card::build_frame;
using vr::sim::card::CardConfig;
using vr::sim::card::Engine;
using vr::sim::card::EngineFrame;
using vr::sim::card::EngineSlot;
using vr::sim::card::ipv4;
using vr::sim::card::PacketSpec;
using vr::sim::card::Verdict;
using vr::test::CardModelRig;
using vr::test::wait_for;
using Frame = std::vector<uint8_t>;

constexpr uint32_t kSmallRing = 64 * 1024;

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// The stream hash, computed as the system describes it for IPv4: the
// selected bytes of the 32-bit addresses and 16-bit ports, XORed together,
// then the four bytes of the result XORed.  An IPv6 address enters as the
// XOR of its four 32-bit words.
uint32_t expected_hash(const PacketSpec &s, uint64_t bitmap)
{
	auto addr = [&](const vr::sim::card::IpAddr &a) {
		if (!s.v6)
			return be32(a.data());
		return be32(a.data()) ^ be32(a.data() + 4) ^ be32(a.data() + 8) ^ be32(a.data() + 12);
	};
	uint32_t m = (bitmap & 0xF) | ((bitmap >> 16) & 0xF) << 4 | ((bitmap >> 32) & 0xF) << 8;
	uint32_t sip = addr(s.src_ip), dip = addr(s.dst_ip);
	bool ports = s.proto == 6 || s.proto == 17;
	uint32_t sport = ports ? s.sport : 0, dport = ports ? s.dport : 0;
	uint32_t keep_sip = 0, keep_dip = 0;
	for (int k = 0; k < 4; k++) {
		if (m & (1u << k))
			keep_sip |= 0xFFu << (24 - 8 * k);
		if (m & (1u << (4 + k)))
			keep_dip |= 0xFFu << (24 - 8 * k);
	}
	uint32_t keep_sport = (m & 0x100 ? 0xFF00 : 0) | (m & 0x200 ? 0xFF : 0);
	uint32_t keep_dport = (m & 0x400 ? 0xFF00 : 0) | (m & 0x800 ? 0xFF : 0);
	uint32_t x = (sip & keep_sip) ^ (dip & keep_dip) ^ (sport & keep_sport) ^ (dport & keep_dport);
	return (x ^ x >> 8 ^ x >> 16 ^ x >> 24) & 0xFF;
}

struct Record {
	pkt_header hdr;
	uint32_t at;
	Frame frame;
};

// A reader of one slot: takes every published record, then publishes its
// read position (as rx_get_pkt's exchange does).
class Reader {
public:
	Reader(CardModelRig &rig, int sid, int slot) : rig_(rig), sid_(sid), slot_(slot)
	{
		r_ = rig.reg32(VR_REG_RX_WRITE_PTR(sid));
		rig.set_reg32(VR_REG_RX_READ_PTR(sid, slot), r_);
	}
	std::vector<Record> take()
	{
		std::vector<Record> out;
		uint32_t w = rig_.reg32(VR_REG_RX_WRITE_PTR(sid_));
		uint32_t size = size_ ? size_ : rig_.rx_buf_size();
		while (r_ != w) {
			Record rec;
			rec.at = r_;
			std::memcpy(&rec.hdr, rig_.rx_buf(sid_) + r_, sizeof(rec.hdr));
			const uint8_t *f = rig_.rx_buf(sid_) + r_ + VR_PKT_HEADER_LEN;
			rec.frame.assign(f, f + rec.hdr.data_len - VR_PKT_HEADER_LEN);
			EXPECT_GE(rec.hdr.buf_total_len, VR_RX_RECORD_MIN);
			EXPECT_LE(rec.hdr.buf_total_len, VR_RX_RECORD_MAX);
			if (rec.hdr.buf_total_len < VR_RX_RECORD_MIN)
				break;
			r_ += rec.hdr.buf_total_len;
			if (r_ >= size)
				r_ = 0;
			out.push_back(std::move(rec));
		}
		rig_.set_reg32(VR_REG_RX_READ_PTR(sid_, slot_), r_);
		return out;
	}
	void set_size(uint32_t size) { size_ = size; }

private:
	CardModelRig &rig_;
	int sid_, slot_;
	uint32_t r_;
	uint32_t size_ = 0;
};

class CardRx : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(rig.ok()) << rig.error();
		rig.enable_ports(0xF);
	}
	CardModelRig rig;
};

Frame udp(uint16_t sport, uint32_t payload = 100)
{
	PacketSpec s;
	s.sport = sport;
	s.payload_len = payload;
	return build_frame(s);
}

// ---- record layout ----------------------------------------------------------

struct LayoutCase {
	const char *label;
	friend void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.label; }
	std::function<Frame(PacketSpec &)> make;
	uint8_t nl_proto, nl_offset, tl_proto, tl_offset;
	uint16_t app_data_offset;
	bool hashed_ports;
};

class CardRxLayout : public CardRx, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(CardRxLayout, RecordIsHeaderFrameAndZeroFill)
{
	const LayoutCase &c = GetParam();
	rig.setup_rx(1, kSmallRing);
	Reader reader(rig, 0, 0);
	PacketSpec spec;
	spec.src_ip = ipv4(192, 168, 7, 9);
	spec.dst_ip = ipv4(10, 20, 30, 40);
	spec.sport = 0x1234;
	spec.dport = 0x5678;
	Frame f = c.make(spec);
	std::memset(rig.rx_buf(0), 0xAA, 8192);
	rig.inject(2, {f});

	auto recs = reader.take();
	ASSERT_EQ(recs.size(), 1u);
	const uint8_t *raw = rig.rx_buf(0);
	uint32_t total = std::max(72u, (50 + static_cast<uint32_t>(f.size()) + 7) & ~7u);
	pkt_header want;
	std::memset(&want, 0, sizeof(want));
	want.buf_total_len = static_cast<__u16>(total);
	want.data_len = static_cast<__u16>(50 + f.size());
	if (!c.hashed_ports)
		spec.proto = 0;
	want.hw_hash_value = c.nl_proto == 0 ? 0 : expected_hash(spec, vr::sim::card::kDefaultHashBitmap);
	want.app_data_offset = c.app_data_offset;
	want.nl_proto = c.nl_proto;
	want.nl_offset = c.nl_offset;
	want.tl_proto = c.tl_proto;
	want.tl_offset = c.tl_offset;
	want.port_no = 2;
	want.time = recs[0].hdr.time;   // checked in the register tests
	EXPECT_EQ(std::memcmp(raw, &want, sizeof(want)), 0) << "header differs";
	EXPECT_EQ(std::memcmp(raw + 50, f.data(), f.size()), 0) << "frame differs";
	for (uint32_t i = 50 + static_cast<uint32_t>(f.size()); i < total; i++)
		ASSERT_EQ(raw[i], 0) << "fill byte " << i;
	EXPECT_EQ(raw[total], 0xAA) << "written past the record";
	EXPECT_EQ(rig.reg32(VR_REG_RX_WRITE_PTR(0)), total);
}

Frame with_ethertype(Frame f, uint16_t type)
{
	f[12] = static_cast<uint8_t>(type >> 8);
	f[13] = static_cast<uint8_t>(type);
	return f;
}

INSTANTIATE_TEST_SUITE_P(
	Frames, CardRxLayout,
	::testing::Values(
		LayoutCase {"udp4", [](PacketSpec &s) { s.payload_len = 100; return build_frame(s); },
			    4, 16, 17, 21, 50 + 14 + 20 + 8, true},
		LayoutCase {"tcp4_vlan",
			    [](PacketSpec &s) {
				    s.proto = 6;
				    s.vlans = {0x0123};
				    s.payload_len = 7;
				    return build_frame(s);
			    },
			    4, 17, 6, 22, 50 + 18 + 20 + 20, true},
		LayoutCase {"tcp4_qinq",
			    [](PacketSpec &s) {
				    s.proto = 6;
				    s.vlans = {0x0123, 0x0456};
				    return build_frame(s);
			    },
			    4, 18, 6, 23, 50 + 22 + 20 + 20, true},
		LayoutCase {"tcp6",
			    [](PacketSpec &s) {
				    s.proto = 6;
				    s.v6 = true;
				    s.src_ip = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34};
				    s.dst_ip = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0, 0, 0x01};
				    s.payload_len = 1000;
				    return build_frame(s);
			    },
			    6, 16, 6, 26, 50 + 14 + 40 + 20, true},
		LayoutCase {"icmp4", [](PacketSpec &s) { s.proto = 1; s.payload_len = 40; return build_frame(s); },
			    4, 16, 1, 21, 0, false},
		LayoutCase {"arp", [](PacketSpec &s) { return with_ethertype(build_frame(s), 0x0806); },
			    0, 16, 0, 0, 0, false},
		LayoutCase {"ipv4_later_fragment",
			    [](PacketSpec &s) {
				    s.payload_len = 100;
				    Frame f = build_frame(s);
				    f[14 + 6] = 0x00;   // fragment offset 8 bytes * 10
				    f[14 + 7] = 0x0A;
				    return f;
			    },
			    4, 16, 17, 0, 0, false},
		LayoutCase {"ipv4_first_fragment",
			    [](PacketSpec &s) {
				    s.payload_len = 100;
				    Frame f = build_frame(s);
				    f[14 + 6] = 0x20;   // more fragments, offset 0
				    f[14 + 7] = 0x00;
				    return f;
			    },
			    4, 16, 17, 21, 0, false},
		LayoutCase {"jumbo_udp4", [](PacketSpec &s) { s.payload_len = 3000; return build_frame(s); },
			    4, 16, 17, 21, 50 + 14 + 20 + 8, true}),
	[](const auto &info) { return std::string(info.param.label); });

// ---- snap length and the largest record -----------------------------------

struct SnapCase {
	uint32_t frame_len, snaplen, data_len, total;
};

class CardRxSnap : public CardRx, public ::testing::WithParamInterface<SnapCase> {};

TEST_P(CardRxSnap, CapturedLengthAndRecordSize)
{
	const SnapCase &c = GetParam();
	rig.setup_rx(1, kSmallRing);
	rig.write32(VR_REG_SNAPLEN, c.snaplen);
	Reader reader(rig, 0, 0);
	Frame f(c.frame_len);
	for (uint32_t i = 0; i < c.frame_len; i++)
		f[i] = static_cast<uint8_t>(i * 7 + 1);
	f[12] = 0x88;   // an ethertype nobody parses
	f[13] = 0xB5;
	std::memset(rig.rx_buf(0), 0xAA, 16384);
	rig.inject(0, {f});
	auto recs = reader.take();
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].hdr.data_len, c.data_len);
	EXPECT_EQ(recs[0].hdr.buf_total_len, c.total);
	EXPECT_EQ(recs[0].frame, Frame(f.begin(), f.begin() + (c.data_len - 50)));
	EXPECT_EQ(rig.rx_buf(0)[c.total], 0xAA) << "written past the record";
	// The stream counts the frame's own length.
	EXPECT_EQ(rig.reg64(VR_REG_RX_BYTES(0)), c.frame_len);
}

INSTANTIATE_TEST_SUITE_P(Lengths, CardRxSnap,
			 ::testing::Values(SnapCase {60, 0, 110, 112}, SnapCase {14, 0, 64, 72},
					   SnapCase {20, 0, 70, 72}, SnapCase {1514, 0, 1564, 1568},
					   SnapCase {4110, 0, 4160, 4160}, SnapCase {4111, 0, 4160, 4160},
					   SnapCase {9000, 0, 4160, 4160}, SnapCase {1514, 100, 150, 152},
					   SnapCase {64, 100, 114, 120}, SnapCase {9000, 5000, 4160, 4160}));

// ---- distribution ------------------------------------------------------------

struct DistributionCase {
	const char *label;
	friend void PrintTo(const DistributionCase &c, std::ostream *os) { *os << c.label; }
	uint64_t bitmap4, bitmap6;
	int streams;
	std::function<uint32_t(int)> v4_entry, v6_entry;
};

class CardRxDistribution : public CardRx, public ::testing::WithParamInterface<DistributionCase> {};

TEST_P(CardRxDistribution, EachFlowLandsInTheStreamItsHashAndTableName)
{
	const DistributionCase &c = GetParam();
	rig.setup_rx(c.streams, 1 << 20);
	rig.write64(VR_REG_IPV4_HASH_BITMAP, c.bitmap4);
	rig.write64(VR_REG_IPV6_HASH_BITMAP, c.bitmap6);
	for (int h = 0; h < 256; h++) {
		rig.write32(VR_REG_STREAM_TBL_V4 + 8 * h, c.v4_entry(h));
		rig.write32(VR_REG_STREAM_TBL_V6 + 8 * h, c.v6_entry(h));
	}
	std::vector<Reader> readers;
	for (int sid = 0; sid < c.streams; sid++)
		readers.emplace_back(rig, sid, 1);

	// Where each flow must go, computed from the hash rule and the table.
	auto stream_of = [&](uint32_t entry, uint32_t hash) {
		return entry < static_cast<uint32_t>(c.streams) ? entry : hash % c.streams;
	};
	std::mt19937 rng(7);
	std::map<uint16_t, std::pair<uint32_t, int>> want;   // by source port: hash, stream
	std::vector<int> per_stream(c.streams);
	for (uint16_t flow = 0; flow < 400; flow++) {
		PacketSpec s;
		s.v6 = flow % 5 == 0;
		s.proto = flow % 3 == 0 ? 6 : 17;
		for (auto *a : {&s.src_ip, &s.dst_ip})
			for (int i = 0; i < (s.v6 ? 16 : 4); i++)
				(*a)[i] = static_cast<uint8_t>(rng());
		s.sport = flow;   // identifies the flow
		s.dport = static_cast<uint16_t>(rng());
		uint32_t hash = expected_hash(s, s.v6 ? c.bitmap6 : c.bitmap4);
		int sid = static_cast<int>(stream_of((s.v6 ? c.v6_entry : c.v4_entry)(static_cast<int>(hash)), hash));
		want[flow] = {hash, sid};
		per_stream[sid]++;
		rig.inject(flow % 4, {build_frame(s)}, false);
	}
	rig.card->receive_idle();

	for (int sid = 0; sid < c.streams; sid++) {
		auto recs = readers[sid].take();
		EXPECT_EQ(static_cast<int>(recs.size()), per_stream[sid]) << "stream " << sid;
		EXPECT_EQ(rig.reg64(VR_REG_RX_PKTS(sid)), static_cast<uint64_t>(per_stream[sid]));
		for (const Record &r : recs) {
			bool v6 = r.frame[12] == 0x86;
			uint16_t sport = static_cast<uint16_t>(r.frame[(v6 ? 54 : 34)] << 8 | r.frame[(v6 ? 55 : 35)]);
			EXPECT_EQ(want[sport].second, sid) << "flow " << sport;
			EXPECT_EQ(r.hdr.hw_hash_value, want[sport].first) << "flow " << sport;
			EXPECT_EQ(r.hdr.port_no, sport % 4);
		}
	}
}

INSTANTIATE_TEST_SUITE_P(
	Tables, CardRxDistribution,
	::testing::Values(
		DistributionCase {"all_fields_mixed_table", 0xF000F000Full, 0xF000F000Full, 4,
				  [](int h) { return static_cast<uint32_t>((h * 37 + 11) % 4); },
				  [](int h) { return static_cast<uint32_t>((h + 1) % 4); }},
		DistributionCase {"source_address_only", 0xF, 0xF0000, 3,
				  [](int h) { return static_cast<uint32_t>(h % 3); },
				  [](int h) { return static_cast<uint32_t>(2 - h % 3); }},
		DistributionCase {"ports_only", 0xF00000000ull, 0x500000000ull, 4,
				  [](int h) { return static_cast<uint32_t>(h / 64); },
				  [](int h) { return static_cast<uint32_t>(h / 64); }},
		DistributionCase {"nothing_selected", 0, 0, 2, [](int) { return 1u; }, [](int) { return 0u; }},
		// The module's fallback fill, and entries past the last stream,
		// spread by hash mod stream count.
		DistributionCase {"fallback_entries", 0xF000F000Full, 0xF000F000Full, 3,
				  [](int) { return 0xC0C0C0C0u; },
				  [](int h) { return h % 2 ? 7u : 0u; }}),
	[](const auto &info) { return std::string(info.param.label); });

// ---- ring rules ----------------------------------------------------------------

TEST_F(CardRx, RecordRunsIntoTheSlackAndTheNextStartsAtZero)
{
	rig.setup_rx(1, kSmallRing);
	Reader reader(rig, 0, 0);
	// 1000-byte frames take 1056-byte records: the 63rd starts 64 bytes
	// before the end of the ring.
	std::vector<Record> all;
	for (uint16_t i = 0; i < 70; i++) {
		rig.inject(0, {udp(i, 1000 - 42)});
		for (Record &r : reader.take())
			all.push_back(std::move(r));
	}
	ASSERT_EQ(all.size(), 70u);
	EXPECT_EQ(all[62].at, kSmallRing - 64);
	EXPECT_EQ(all[63].at, 0u);
	// The record past the end is whole: its frame continues into the slack.
	const uint8_t *tail = rig.rx_buf(0) + kSmallRing - 64;
	EXPECT_EQ(std::memcmp(tail + 50, udp(62, 1000 - 42).data(), 1000), 0);
	for (size_t i = 0; i < all.size(); i++)
		EXPECT_EQ(all[i].frame, udp(static_cast<uint16_t>(i), 1000 - 42)) << i;
}

TEST_F(CardRx, RecordEndingExactlyAtTheEndIsFollowedByOneAtZero)
{
	rig.setup_rx(1, kSmallRing);
	Reader reader(rig, 0, 0);
	std::vector<Record> all;
	for (uint16_t i = 0; i < 66; i++) {
		rig.inject(0, {udp(i, 1024 - 50 - 42)});   // 1024-byte records
		for (Record &r : reader.take())
			all.push_back(std::move(r));
	}
	ASSERT_EQ(all.size(), 66u);
	EXPECT_EQ(all[63].at, kSmallRing - 1024);
	EXPECT_EQ(all[64].at, 0u);
	EXPECT_EQ(all[65].at, 1024u);
}

TEST_F(CardRx, WritePositionIsPublishedInBatchesAndWhenTheInputGoesIdle)
{
	rig.setup_rx(1, 1 << 20);
	Reader reader(rig, 0, 0);
	std::vector<Frame> ten(10, udp(1));   // 192-byte records
	rig.inject(0, ten, false);
	EXPECT_EQ(rig.reg32(VR_REG_RX_WRITE_PTR(0)), 0u) << "published before a batch was full";
	EXPECT_EQ(rig.reg64(VR_REG_RX_PKTS(0)), 0u);
	rig.card->receive_idle();
	EXPECT_EQ(rig.reg32(VR_REG_RX_WRITE_PTR(0)), 10u * 192);
	EXPECT_EQ(rig.reg64(VR_REG_RX_PKTS(0)), 10u);

	std::vector<Frame> forty(40, udp(1));
	rig.inject(0, forty, false);
	EXPECT_EQ(rig.reg32(VR_REG_RX_WRITE_PTR(0)), (10u + 32) * 192) << "one batch of 32";
	// A running card publishes what a quiet input left behind.
	rig.card->start();
	EXPECT_TRUE(wait_for([&] { return rig.reg32(VR_REG_RX_WRITE_PTR(0)) == 50u * 192; }));
	EXPECT_EQ(reader.take().size(), 50u);
}

// ---- room, protection, drops ----------------------------------------------------

struct ProtectCase {
	const char *label;
	friend void PrintTo(const ProtectCase &c, std::ostream *os) { *os << c.label; }
	std::array<uint32_t, 4> slots;   // read registers (unused, 0 = stuck at the start, kFollow)
	uint64_t priv;                   // privileged slot register
	size_t written;                  // of 200 frames of 1056-byte records
};

constexpr uint32_t kUnused = VR_RX_SLOT_UNUSED;
constexpr uint32_t kFollow = 0xFFFFFFF0;   // a reader that keeps up with the card

class CardRxProtection : public CardRx, public ::testing::WithParamInterface<ProtectCase> {};

TEST_P(CardRxProtection, NeverOverwritesWhatAProtectedReaderHasNotRead)
{
	const ProtectCase &c = GetParam();
	rig.setup_rx(1, kSmallRing);
	std::unique_ptr<Reader> follower;
	for (int j = 0; j < 4; j++) {
		if (c.slots[j] == kFollow)
			follower = std::make_unique<Reader>(rig, 0, j);
		else
			rig.write32(VR_REG_RX_READ_PTR(0, j), c.slots[j]);
	}
	rig.write64(VR_REG_RX_PRIV_SLOT(0), c.priv);
	std::vector<Frame> sent;
	for (uint16_t i = 0; i < 200; i++) {
		sent.push_back(udp(i, 1000 - 42));
		rig.inject(0, {sent.back()});
		if (follower)
			follower->take();
	}
	EXPECT_EQ(rig.reg64(VR_REG_RX_PKTS(0)), c.written);
	EXPECT_EQ(rig.reg64(VR_REG_RX_DROP_PKTS(0)), 200 - c.written);
	EXPECT_EQ(rig.reg64(VR_REG_RX_DROP_BYTES(0)), (200 - c.written) * 1000);
	EXPECT_EQ(rig.reg64(VR_REG_PORT_RX_PKTS(0)), 200u) << "the port received them all";
	if (c.written == 62) {
		// The stuck reader still finds the first 62 frames intact.
		const uint8_t *buf = rig.rx_buf(0);
		for (size_t i = 0; i < 62; i++)
			ASSERT_EQ(std::memcmp(buf + i * 1056 + 50, sent[i].data(), 1000), 0) << i;
	}
}

INSTANTIATE_TEST_SUITE_P(
	Readers, CardRxProtection,
	::testing::Values(
		ProtectCase {"no_reader", {kUnused, kUnused, kUnused, kUnused}, ~0ull, 0},
		ProtectCase {"one_stuck_reader", {0, kUnused, kUnused, kUnused}, ~0ull, 62},
		ProtectCase {"slowest_of_two", {kFollow, kUnused, kUnused, 0}, ~0ull, 62},
		// The privileged reader keeps up; its stuck slave is not protected.
		ProtectCase {"privileged_follower", {0, kFollow, kUnused, kUnused}, 1, 200},
		// A stuck privileged reader holds the stream even when a slave keeps up.
		ProtectCase {"privileged_stuck", {0, kFollow, kUnused, kUnused}, 0, 62},
		// The register names a slot not in use: the slowest reader rules.
		ProtectCase {"privileged_slot_unused", {0, kFollow, kUnused, kUnused}, 2, 62},
		ProtectCase {"position_outside_the_ring", {kSmallRing + 8, kUnused, kUnused, kUnused}, ~0ull, 0}),
	[](const auto &info) { return std::string(info.param.label); });

// The protected reader changes while frames flow (the card keeps what it
// learnt of the readers' positions between bursts): a slave named in the
// privileged slot register, or left alone when the privileged reader
// detaches, is protected from then on.  Slot 0 keeps up and is privileged;
// slot 1, a slave, joins after 40 records and never reads.  By then the
// card has come round the ring and last measured its room against slot 0,
// which stands far ahead of the slave.
struct HandOverCase {
	const char *label;
	friend void PrintTo(const HandOverCase &c, std::ostream *os) { *os << c.label; }
	bool by_register;   // true: the register names slot 1; false: slot 0 detaches
	bool process_store; // the register stored by a process, not the module
};

class CardRxHandOver : public CardRx, public ::testing::WithParamInterface<HandOverCase> {};

TEST_P(CardRxHandOver, TheNewProtectedReaderIsNotOverwritten)
{
	const HandOverCase &c = GetParam();
	constexpr uint32_t kRec = 1056;
	rig.setup_rx(1, kSmallRing);
	Reader follower(rig, 0, 0);
	rig.write64(VR_REG_RX_PRIV_SLOT(0), 0);
	uint32_t slave = 0;
	for (uint16_t i = 0; i < 70; i++) {
		rig.inject(0, {udp(i, 1000 - 42)}, i % 4 == 3 || i == 69);
		follower.take();
		if (i == 39) {
			slave = rig.reg32(VR_REG_RX_WRITE_PTR(0));
			rig.set_reg32(VR_REG_RX_READ_PTR(0, 1), slave);
		}
	}
	ASSERT_EQ(rig.reg64(VR_REG_RX_PKTS(0)), 70u) << "the slave is not protected while slot 0 is privileged";
	const uint32_t w = rig.reg32(VR_REG_RX_WRITE_PTR(0));
	ASSERT_LT(w, slave) << "the card came round the ring";
	// What the slave has not read: from its position to the end, then up to w.
	const uint8_t *buf = rig.rx_buf(0);
	const std::vector<uint8_t> unread_tail(buf + slave, buf + kSmallRing), unread_head(buf, buf + w);

	if (!c.by_register)
		rig.set_reg32(VR_REG_RX_READ_PTR(0, 0), VR_RX_SLOT_UNUSED);
	else if (c.process_store)
		rig.set_reg64(VR_REG_RX_PRIV_SLOT(0), 1);
	else
		rig.write64(VR_REG_RX_PRIV_SLOT(0), 1);
	for (uint16_t i = 70; i < 170; i++)
		rig.inject(0, {udp(i, 1000 - 42)}, i % 4 == 3);
	rig.card->receive_idle();
	// Records fit up to one byte before the slave.
	const uint64_t fit = (slave - w - 1) / kRec;
	EXPECT_EQ(rig.reg64(VR_REG_RX_PKTS(0)), 70u + fit);
	EXPECT_EQ(rig.reg64(VR_REG_RX_DROP_PKTS(0)), 100u - fit);
	EXPECT_EQ(std::memcmp(buf + slave, unread_tail.data(), unread_tail.size()), 0);
	EXPECT_EQ(std::memcmp(buf, unread_head.data(), unread_head.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(Changes, CardRxHandOver,
			 ::testing::Values(HandOverCase {"register_by_module", true, false},
					   HandOverCase {"register_by_process", true, true},
					   HandOverCase {"privileged_reader_detaches", false, false}),
			 [](const auto &info) { return std::string(info.param.label); });

// The card keeps the ring it found until a PFN changes: a ring the module
// moves, or one a process's own store moves (seen by the card thread),
// takes the next records.
class CardRxRingMoves : public CardRx, public ::testing::WithParamInterface<bool> {};

TEST_P(CardRxRingMoves, RecordsFollowTheRing)
{
	const bool by_module = GetParam();
	rig.setup_rx(1, kSmallRing);
	Reader reader(rig, 0, 0);
	rig.inject(0, {udp(1)});
	ASSERT_EQ(reader.take().size(), 1u);
	const uint64_t region = rig.alloc(kSmallRing + VR_PAGE_SIZE) + VR_PAGE_SIZE;
	uint8_t *moved = static_cast<uint8_t *>(rig.mem.ptr(region));
	if (by_module) {
		rig.write32(VR_REG_RX_PFN(0), static_cast<uint32_t>(region >> 12));
	} else {
		rig.set_reg32(VR_REG_RX_PFN(0), static_cast<uint32_t>(region >> 12));
		rig.card->start();
		// The card thread's polls notice the store; frames sent until then
		// may still go to the old ring.
		ASSERT_TRUE(wait_for([&] {
			rig.inject(0, {udp(2)});
			const uint32_t last = rig.reg32(VR_REG_RX_WRITE_PTR(0)) - 192;
			return reinterpret_cast<const pkt_header *>(moved + last)->buf_total_len == 192;
		}));
	}
	const uint32_t w = rig.reg32(VR_REG_RX_WRITE_PTR(0));
	Frame f = udp(3);
	rig.inject(0, {f});
	ASSERT_EQ(rig.reg32(VR_REG_RX_WRITE_PTR(0)), w + 192);
	EXPECT_EQ(std::memcmp(moved + w + VR_PKT_HEADER_LEN, f.data(), f.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(Stores, CardRxRingMoves, ::testing::Values(true, false),
			 [](const auto &info) { return std::string(info.param ? "by_module" : "by_process"); });

TEST_F(CardRx, AFullRingTakesFramesAgainOnceTheReaderMovesOn)
{
	rig.setup_rx(1, kSmallRing);
	rig.write32(VR_REG_RX_READ_PTR(0, 0), 0);
	for (uint16_t i = 0; i < 100; i++)
		rig.inject(0, {udp(i, 1000 - 42)});
	ASSERT_EQ(rig.reg64(VR_REG_RX_PKTS(0)), 62u);
	rig.write32(VR_REG_RX_READ_PTR(0, 0), rig.reg32(VR_REG_RX_WRITE_PTR(0)));
	rig.inject(0, {udp(500, 1000 - 42)});
	EXPECT_EQ(rig.reg64(VR_REG_RX_PKTS(0)), 63u);
}

// ---- the kernel-stack stream ------------------------------------------------------

TEST_F(CardRx, KernelStackGetsCopiesOfFramesForTheCardBroadcastAndMulticast)
{
	rig.setup_rx(2, kSmallRing);
	rig.setup_protostk_rx();
	Reader normal0(rig, 0, 0), normal1(rig, 1, 0);
	Reader stack(rig, 2, 0);
	stack.set_size(vr::sim::card::kProtostkRxBufSize);
	auto to = [](std::array<uint8_t, 6> mac, uint16_t sport, uint32_t payload = 100) {
		PacketSpec s;
		s.dst_mac = mac;
		s.sport = sport;
		s.payload_len = payload;
		return build_frame(s);
	};
	std::array<uint8_t, 6> card_mac = rig.card->mac();
	std::vector<Frame> frames = {
		to(card_mac, 1), to({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 2), to({0x01, 0x00, 0x5e, 0, 0, 1}, 3),
		to({0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 4),
		to({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 5, 5000),   // too big for the stack's records
	};
	rig.inject(0, frames);
	auto got = stack.take();
	ASSERT_EQ(got.size(), 3u);
	for (size_t i = 0; i < 3; i++)
		EXPECT_EQ(got[i].frame, frames[i]);
	EXPECT_EQ(rig.reg64(VR_REG_RX_DROP_PKTS(2)), 1u);
	// Every frame still went to an ordinary stream too.
	EXPECT_EQ(normal0.take().size() + normal1.take().size(), frames.size());
}

// ---- counters ---------------------------------------------------------------------

TEST_F(CardRx, BadFramesAreCountedAsErrorsAndNotDelivered)
{
	rig.setup_rx(1, kSmallRing);
	Reader reader(rig, 0, 0);
	Frame runt(10, 0x11);
	Frame bad_ip = udp(1);
	bad_ip[14] = 0x43;   // IPv4 with a 12-byte header
	Frame short_v6 = with_ethertype(Frame(30, 0), 0x86DD);
	rig.inject(1, {runt, bad_ip, short_v6, udp(2)});
	EXPECT_EQ(reader.take().size(), 1u);
	EXPECT_EQ(rig.reg64(VR_REG_PORT_RX_PKTS(1)), 1u);
	EXPECT_EQ(rig.reg64(VR_REG_PORT_RX_ERRORS(1)), 3u);
	EXPECT_EQ(rig.reg64(VR_REG_PORT_RX_ERROR_BYTES(1)), 10u + bad_ip.size() + 30);
	EXPECT_EQ(rig.reg64(VR_REG_RX_ERROR_PKTS0), 1u);
	EXPECT_EQ(rig.reg64(VR_REG_RX_ERROR_PKTS1), 2u);
	EXPECT_EQ(rig.reg64(VR_REG_RX_ERROR_BYTES), 10u + bad_ip.size() + 30);
	EXPECT_EQ(rig.reg64(VR_REG_PORT_RX_BYTES(1)), udp(2).size());
}

TEST_F(CardRx, IpCategoryCounters)
{
	rig.setup_rx(1, kSmallRing);
	rig.write32(VR_REG_RX_READ_PTR(0, 0), 0);
	struct {
		uint8_t proto;
		bool v6;
		bool fragment;
		int category;
	} cases[] = {{6, false, false, 0}, {17, true, false, 1}, {1, false, false, 2}, {58, true, false, 2},
		     {41, false, false, 3}, {4, true, false, 3}, {17, false, true, 4}, {47, false, false, 5},
		     {50, true, false, 6}, {132, false, false, 7}};
	uint64_t v4[8] = {}, v6[8] = {}, v4b[8] = {}, v6b[8] = {};
	for (auto &c : cases) {
		PacketSpec s;
		s.proto = c.proto;
		s.v6 = c.v6;
		s.payload_len = 64;
		Frame f = build_frame(s);
		if (c.fragment)
			f[14 + 6] = 0x20;
		rig.inject(0, {f});
		(c.v6 ? v6 : v4)[c.category]++;
		(c.v6 ? v6b : v4b)[c.category] += f.size();
	}
	Frame arp = with_ethertype(udp(1), 0x0806);
	rig.inject(0, {arp});
	for (int k = 0; k < 8; k++) {
		EXPECT_EQ(rig.reg64(VR_REG_IP_V4_PKTS(k)), v4[k]) << k;
		EXPECT_EQ(rig.reg64(VR_REG_IP_V6_PKTS(k)), v6[k]) << k;
		EXPECT_EQ(rig.reg64(VR_REG_IP_V4_BYTES(k)), v4b[k]) << k;
		EXPECT_EQ(rig.reg64(VR_REG_IP_V6_BYTES(k)), v6b[k]) << k;
	}
	EXPECT_EQ(rig.reg64(VR_REG_IP_UNKNOWN_PKTS), 1u);
	EXPECT_EQ(rig.reg64(VR_REG_IP_UNKNOWN_BYTES), arp.size());
}

TEST_F(CardRx, PortThatIsOffTakesNothingIn)
{
	rig.setup_rx(1, kSmallRing);
	rig.write32(VR_REG_RX_READ_PTR(0, 0), 0);
	rig.enable_ports(0xD);   // port 1 off
	rig.inject(1, {udp(1)});
	rig.inject(0, {udp(2)});
	EXPECT_EQ(rig.reg64(VR_REG_PORT_RX_PKTS(1)), 0u);
	EXPECT_EQ(rig.reg64(VR_REG_PORT_RX_PKTS(0)), 1u);
	EXPECT_EQ(rig.reg64(VR_REG_RX_PKTS(0)), 1u);
}

// ---- the engines' extension point --------------------------------------------------

// Drops UDP to port 9; marks the rest with a rule id; claims the hash.
class MarkingEngine : public Engine {
public:
	Verdict process(EngineFrame &f) override
	{
		seen.push_back(f.port);
		if (f.parsed.has_ports && f.parsed.dport == 9)
			return Verdict::drop;
		f.hdr.rule_id = 77;
		f.hdr.hw_hash_value = 0xABCDEF01;
		f.hash_filled = true;
		return Verdict::pass;
	}
	void reset(uint32_t flags) override
	{
		if (flags & VR_RESET_ENGINES)
			resets++;
	}
	std::vector<int> seen;
	int resets = 0;
};

TEST_F(CardRx, EnginesSeeEveryFrameFillHeaderFieldsAndCanDrop)
{
	rig.setup_rx(1, kSmallRing);
	Reader reader(rig, 0, 0);
	auto engine = std::make_shared<MarkingEngine>();
	rig.card->set_engine(EngineSlot::rule_filter, engine);
	PacketSpec discard;
	discard.dport = 9;
	rig.inject(3, {udp(1), build_frame(discard), udp(2)});
	auto recs = reader.take();
	ASSERT_EQ(recs.size(), 2u);
	for (const Record &r : recs) {
		EXPECT_EQ(r.hdr.rule_id, 77u);
		EXPECT_EQ(r.hdr.hw_hash_value, 0xABCDEF01u);
	}
	EXPECT_EQ(engine->seen, (std::vector<int> {3, 3, 3}));
	EXPECT_EQ(rig.reg64(VR_REG_PORT_RX_DROPPED(3)), 1u);
	EXPECT_EQ(rig.reg64(VR_REG_PORT_RX_PKTS(3)), 2u);
	rig.write32(VR_REG_RESET, VR_RESET_ENGINES);
	EXPECT_EQ(engine->resets, 1);
}

}  // namespace

// Byte placement of the packed and bit-field records, and the two views of
// the rule region.  Sizes and offsets are checked at compile time by the
// headers themselves.
#include <gtest/gtest.h>

#include <cstring>

#include "common_utils.h"

extern "C" {
// Both sets of functions come from one C source compiled twice, because a single translation unit
// can see only one definition of rule_handler.
size_t vr_rule_handler_size_tools_view(void);
size_t vr_rule_handler_mutex_offset_tools_view(void);
size_t vr_rule_handler_hash_rules_offset_tools_view(void);
size_t vr_rule_handler_size_module_view(void);
size_t vr_rule_handler_mutex_offset_module_view(void);
size_t vr_rule_handler_hash_rules_offset_module_view(void);
}

namespace {

template <typename T>
std::vector<uint8_t> bytes_of(const T &v)
{
	std::vector<uint8_t> out(sizeof(T));
	std::memcpy(out.data(), &v, sizeof(T));
	return out;
}

TEST(Records, RuleRegionViewsDifferOnlyInTheMutex)
{
	// From the mutex at 33686568 to the end there are 40 bytes in the tools' view and 80 in the
	// module's, so hash_rules, in front of it, keeps its offset.
	EXPECT_EQ(vr_rule_handler_size_tools_view(), 33686608u);
	EXPECT_EQ(vr_rule_handler_size_module_view(), 33686648u);
	EXPECT_EQ(vr_rule_handler_mutex_offset_tools_view(), 33686568u);
	EXPECT_EQ(vr_rule_handler_mutex_offset_module_view(), 33686568u);
	EXPECT_EQ(vr_rule_handler_hash_rules_offset_tools_view(), 132072u);
	EXPECT_EQ(vr_rule_handler_hash_rules_offset_module_view(), 132072u);
	// Either view fits the region the module allocates.
	EXPECT_LE(vr_rule_handler_size_module_view(), VR_RULE_REGION_PAGES * 4096u);
}

TEST(Records, SendHeaderBitPlacement)
{
	pkt_header_send h;
	std::memset(&h, 0, sizeof(h));
	// Byte 0 takes 0x23 and the leftover 1 lands in bit 0 of byte 1, where the two flags add 0x50.
	h.total_len = 0x123;
	h.pad_flag = 1;
	h.no_ipv4 = 1;
	h.pkt_len = 60;
	// The value 2 shows up as bit 7 of byte 17, so port_no starts at bit 6 there.
	h.port_no = 2;
	auto b = bytes_of(h);
	EXPECT_EQ(b[0], 0x23);
	EXPECT_EQ(b[1], 0x51);
	EXPECT_EQ(b[16], 0x3C);
	EXPECT_EQ(b[17], 0x80);
	for (int i = 2; i < 16; i++)
		EXPECT_EQ(b[i], 0) << "byte " << i;

	// The timestamp is bits 16-63 of the first little-endian word.
	std::memset(&h, 0, sizeof(h));
	h.timestamp = 0xA1B2C3D4E5F6ull;
	b = bytes_of(h);
	const uint8_t ts[] = {0, 0, 0xF6, 0xE5, 0xD4, 0xC3, 0xB2, 0xA1};
	EXPECT_EQ(0, std::memcmp(b.data(), ts, sizeof(ts)));
}

TEST(Records, SendRecordLength)
{
	// The lengths are multiples of 8 with room beyond the packet: 20 bytes more for 60, 22 for
	// 1514, 18 for 14.
	EXPECT_EQ(vr_send_record_len(60), 80u);
	EXPECT_EQ(vr_send_record_len(1514), 1536u);
	EXPECT_EQ(vr_send_record_len(14), 32u);
}

TEST(Records, ReceiveHeaderIsPacked)
{
	// Writing through the struct and reading the raw bytes exposes any padding, which would move
	// the later fields.
	uint8_t raw[VR_PKT_HEADER_LEN] = {};
	auto *h = reinterpret_cast<pkt_header *>(raw);
	h->rule_id = 0x11223344;
	h->time.sec = 0x55667788;
	h->port_no = 3;
	EXPECT_EQ(raw[20], 0x44);
	EXPECT_EQ(raw[23], 0x11);
	EXPECT_EQ(raw[44], 0x88);
	EXPECT_EQ(raw[48], 3);
}

TEST(Records, ProductNameFromIdentity)
{
	char name[9];
	// The non-zero fill proves that the call itself writes the terminator in name[8].
	std::memset(name, 0x7F, sizeof(name));
	vr_product_name_from_id(name, 0x4142434445464748ull);
	const uint8_t want[9] = {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0};
	EXPECT_EQ(0, std::memcmp(name, want, sizeof(want)));
}

TEST(Records, RuleRecordByteView)
{
	rule_ext r;
	std::memset(&r, 0, sizeof(r));
	// Bits are counted from byte 8 of the record, so bit 29 is bit 5 of byte 8 + 3 = 11.
	r.sport = 0xFFFF;  // bits 29-44
	auto b = bytes_of(r);
	EXPECT_EQ(b[11], 0xE0);  // byte 11 bits 5-7
	EXPECT_EQ(b[12], 0xFF);
	EXPECT_EQ(b[13], 0x1F);  // byte 13 bits 0-4

	std::memset(&r, 0, sizeof(r));
	r.type = 0xF;  // bits 63-66: byte 15 bit 7, byte 16 bits 0-2
	r.prior = 0x1F;
	r.log = 2;
	b = bytes_of(r);
	EXPECT_EQ(b[15], 0x80);
	EXPECT_EQ(b[16], 0xFF);
	EXPECT_EQ(b[17], 0x80);

	std::memset(&r, 0, sizeof(r));
	r.proto = 3;
	r.dport = 1;
	r.filt = 3;
	// The 8 appears as bit 5 of byte 17, so send starts at bit 2.
	r.send = 8;
	b = bytes_of(r);
	EXPECT_EQ(b[13], 0x20);  // dport bit 0 is bit 45
	EXPECT_EQ(b[15], 0x60);
	EXPECT_EQ(b[17], 0x23);
}

}  // namespace

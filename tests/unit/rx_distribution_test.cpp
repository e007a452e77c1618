// Distribution over the receive streams: weights to hash-to-stream tables,
// and the software twin of the card's stream hash.
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "fake_card.h"
#include "rx_utils.h"

namespace {

using vr::test::capture_stdout;
using vr::test::FakeCard;

// str2ratio is run on text with empty, non-numeric and trailing pieces. An empty string still
// counts as one weight of 0, "x" reads as 0, and "5:" yields a second weight of 0.
TEST(Str2Ratio, SplitsAtColonsInPlace)
{
	struct Case {
		const char *text;
		std::vector<int> weights;
	};
	for (const Case &c : {Case {"3", {3}}, Case {"1:1:1:1", {1, 1, 1, 1}}, Case {"1:2:1", {1, 2, 1}},
			      Case {"", {0}}, Case {"10:x:7", {10, 0, 7}}, Case {"5:", {5, 0}}}) {
		// The text is copied because str2ratio writes into what it parses, and a string literal
		// must not be modified. A new case has to fit these 32 bytes, and its weights the 8 slots
		// below.
		char buf[32];
		std::strcpy(buf, c.text);
		int ratio[8] = {};
		ASSERT_EQ(str2ratio(buf, ratio), static_cast<int>(c.weights.size())) << c.text;
		for (size_t i = 0; i < c.weights.size(); i++)
			EXPECT_EQ(ratio[i], c.weights[i]) << c.text << " piece " << i;
	}
	// The colon at index 1 becomes a terminator, so after the call the buffer reads as "1" and
	// can't be parsed again as the full list.
	char buf[] = "1:2";
	int ratio[2];
	str2ratio(buf, ratio);
	EXPECT_EQ(buf[1], '\0');
}

// Opens the fake card and fills both hash tables with a marker, so that a test can tell written
// entries from untouched ones. Table slots are 8 bytes apart.
class StreamTable : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(card.ok()) << card.error();
		ASSERT_EQ(device_open(const_cast<char *>("tovfake0"), &dh), 1);
		for (int h = 0; h < 256; h++) {
			// The low half, 0xDEAD, is no valid stream number, so an entry left unwritten fails
			// the range check in shares(). The high half shows whether a write was wider than 32
			// bits.
			card.set_reg64(VR_REG_STREAM_TBL_V4 + 8 * h, 0xDEADBEEF0000DEADull);
			card.set_reg64(VR_REG_STREAM_TBL_V6 + 8 * h, 0xDEADBEEF0000DEADull);
		}
	}
	void TearDown() override { device_close(&dh); }
	uint32_t v4(int h) { return card.reg32(VR_REG_STREAM_TBL_V4 + 8 * h); }
	uint32_t v6(int h) { return card.reg32(VR_REG_STREAM_TBL_V6 + 8 * h); }
	// Hash values per stream, read back from the IPv4 table, which must
	// be one contiguous range per stream, lowest stream lowest.
	std::vector<int> shares(int sn)
	{
		std::vector<int> n(static_cast<size_t>(sn), 0);
		uint32_t last = 0;
		for (int h = 0; h < 256; h++) {
			const uint32_t s = v4(h);
			EXPECT_LT(s, static_cast<uint32_t>(sn)) << "entry " << h;
			EXPECT_GE(s, last) << "entry " << h;
			last = s;
			// EXPECT_LT does not stop the function, so this guard keeps a bad entry from indexing
			// past the end of n.
			if (s < static_cast<uint32_t>(sn))
				n[s]++;
		}
		return n;
	}

	FakeCard card;
	dev_handler dh {};
};

struct WeightCase {
	const char *weights;
	std::vector<int> shares;
	// GoogleTest finds this by argument-dependent lookup and prints the weights instead of the raw
	// bytes of the struct.
	friend void PrintTo(const WeightCase &c, std::ostream *os) { *os << c.weights; }
};

class Weights : public StreamTable, public ::testing::WithParamInterface<WeightCase> {};

TEST_P(Weights, ShareTheTableInProportion)
{
	char buf[512];
	std::strcpy(buf, GetParam().weights);
	int ratio[64];
	const int sn = str2ratio(buf, ratio);
	std::string out = capture_stdout([&] { rx_config_stream_tbl(&dh, ratio, sn); });
	EXPECT_EQ(out, "");
	EXPECT_EQ(shares(sn), GetParam().shares);
	for (int h = 0; h < 256; h++) {
		EXPECT_EQ(v6(h), v4(h)) << "entry " << h;
		// Only the low 32 bits of a slot are written.
		EXPECT_EQ(card.reg64(VR_REG_STREAM_TBL_V4 + 8 * h) >> 32, 0xDEADBEEFu);
	}
}

// Gives "1:1:1" for 3; an n below 1 still gives "1".
std::string equal_weights(int n)
{
	std::string s = "1";
	for (int i = 1; i < n; i++)
		s += ":1";
	return s;
}

// Each row adds up to 256. For 100:1 the exact shares are about 253.47 and 2.53, expected as 253
// and 3. For 1000:1000:1 the last stream's exact share is only about 0.13, yet it is expected to
// get one entry, while a weight of 0 gets none. Cases are named by index because test names can't
// contain colons.
INSTANTIATE_TEST_SUITE_P(
	Examples, Weights,
	::testing::Values(WeightCase {"1:2:1", {64, 128, 64}}, WeightCase {"1:1:1", {86, 85, 85}},
			  WeightCase {"2:1", {171, 85}}, WeightCase {"100:1", {253, 3}},
			  WeightCase {"300:1", {255, 1}}, WeightCase {"7", {256}},
			  WeightCase {"200:200", {128, 128}}, WeightCase {"0:3:1", {0, 192, 64}},
			  WeightCase {"1000:1000:1", {128, 127, 1}}),
	[](const auto &info) { return "case" + std::to_string(info.index); });

// 64 is the largest stream count accepted, and 256 / 64 leaves four entries each.
TEST_F(StreamTable, SixtyFourEqualWeightsGetFourEach)
{
	std::string w = equal_weights(64);
	int ratio[64];
	ASSERT_EQ(str2ratio(w.data(), ratio), 64);
	rx_config_stream_tbl(&dh, ratio, 64);
	EXPECT_EQ(shares(64), std::vector<int>(64, 4));
}

// A refusal must come before the first register write: after each message both tables must still
// hold the full 64-bit marker.
TEST_F(StreamTable, RefusesWhatCannotMakeATable)
{
	struct Case {
		std::vector<int> ratio;
		int sn;
		const char *message;
	};
	std::vector<int> many(65, 1);
	for (const Case &c :
	     {Case {{0, 0}, 2, "Error: rx_config_stream_tbl(), weights sum to 0, need a positive sum!\n"},
	      Case {{2, -1}, 2, "Error: rx_config_stream_tbl(), weight -1 of stream 1 is negative!\n"},
	      Case {many, 65, "Error: rx_config_stream_tbl(), stream number 65 is out of range 1..64!\n"},
	      Case {{1}, 0, "Error: rx_config_stream_tbl(), stream number 0 is out of range 1..64!\n"}}) {
		std::vector<int> r = c.ratio;
		std::string out = capture_stdout([&] { rx_config_stream_tbl(&dh, r.data(), c.sn); });
		EXPECT_EQ(out, c.message);
		for (int h = 0; h < 256; h++) {
			ASSERT_EQ(card.reg64(VR_REG_STREAM_TBL_V4 + 8 * h), 0xDEADBEEF0000DEADull);
			ASSERT_EQ(card.reg64(VR_REG_STREAM_TBL_V6 + 8 * h), 0xDEADBEEF0000DEADull);
		}
	}
}

TEST(StreamHash, Examples)
{
	// The bitmap selects all twelve bytes. The source address gives 0A^01 = 0B, the destination
	// 0A^02 = 08, port 1234 (04D2) gives D6 and port 80 gives 50; together they make 0x85, which
	// is 133. With 0xF only the source address counts, hence 11.
	EXPECT_EQ(compute_stream_hash_value_tuple4(0x0A000001, 0x0A000002, 1234, 80, 0xF000F000Full), 133u);
	EXPECT_EQ(compute_stream_hash_value_tuple4(0x0A000001, 0x0A000002, 1234, 80, 0xF), 11u);
	EXPECT_EQ(compute_stream_hash_value_tuple4(0x0A000001, 0x0A000002, 1234, 80, 0), 0u);
	EXPECT_EQ(compute_stream_hash_value_tuple4(0xFFFFFFFF, 0x12345678, 65535, 1, 0), 0u);
}

// The hash is the XOR of the selected bytes of the twelve 4-tuple bytes;
// checked against that reading on random tuples and bitmaps.
TEST(StreamHash, IsTheXorOfTheSelectedTupleBytes)
{
	// The fixed seed repeats the same tuples on each run, so a failure can be reproduced.
	std::mt19937_64 rng(7);
	for (int n = 0; n < 20000; n++) {
		const uint32_t sip = static_cast<uint32_t>(rng()), dip = static_cast<uint32_t>(rng());
		const uint16_t sport = static_cast<uint16_t>(rng()), dport = static_cast<uint16_t>(rng());
		const uint64_t bitmap = rng();
		// (bitmap bit, byte) pairs.
		const std::pair<int, uint8_t> sel[] = {
			{0, sip >> 24}, {1, sip >> 16}, {2, sip >> 8}, {3, sip},
			{16, dip >> 24}, {17, dip >> 16}, {18, dip >> 8}, {19, dip},
			{32, sport >> 8}, {33, sport}, {34, dport >> 8}, {35, dport}};
		uint8_t want = 0;
		for (auto [bit, byte] : sel) {
			if ((bitmap >> bit) & 1)
				want ^= byte;
		}
		ASSERT_EQ(compute_stream_hash_value_tuple4(sip, dip, sport, dport, bitmap), want)
			<< std::hex << sip << " " << dip << " " << sport << " " << dport << " " << bitmap;
	}
}

// The getters are checked against values planted in the card, the setters by reading the card's
// registers back.
TEST_F(StreamTable, RegistersReadAndWritten)
{
	card.set_reg32(VR_REG_RX_STREAM_NUM, 8);
	card.set_reg64(VR_REG_IPV4_HASH_BITMAP, 0xF000F000Full);
	EXPECT_EQ(rx_get_stream_num(&dh), 8);
	EXPECT_EQ(rx_get_hash_t4_bitmap(&dh), 0xF000F000Full);
	rx_config_dma_ctrl(&dh, 0x55);
	rx_config_snaplen(&dh, 96);
	EXPECT_EQ(card.reg32(VR_REG_DMA_CTRL), 0x55u);
	EXPECT_EQ(card.reg32(VR_REG_SNAPLEN), 96u);
}

}  // namespace

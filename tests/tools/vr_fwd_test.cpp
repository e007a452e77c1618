// vr_fwd: its arithmetic (the hash boundaries and the hash field mask), and
// the program against the test double of a card: checks that pass, refused
// arguments, refused command lines.
#include <gtest/gtest.h>

#include "fake_card.h"
#include "fwd_calc.h"
#include "tool_test.h"

namespace {

using namespace vr::test;

// Each boundary is the last hash value of its port, so a port's share is the step from the
// boundary before it. At sample 20 the sampled part ends at 255 * 20 / 100 = 51, which leaves 204.
// Weights 1, 2, 1 add up to 4 and make the grain 51, so the boundaries are 51 + 51 = 102, 102 +
// 102 = 204 and 204 + 51 = 255. The last boundary is 255 in every case, whatever the rounding.
TEST(GetMaxHashArray, SplitsWhatIsNotSampledAmongThePorts)
{
	struct Case {
		int sample;
		std::vector<int> weights;
		std::vector<int> boundaries;
	};
	// Weights 100 and 1 give a grain of 204 / 101 = 2 with 2 left over, one more for each port: 51
	// + 201 = 252, then 3 up to 255. Weights 300 and 1 give a grain of 0, and the expected shares
	// are 203 and 1, so the small weight still gets a value.
	const Case cases[] = {
		{20, {1, 1, 1, 1}, {102, 153, 204, 255}},  // the defaults: 0-51 sampled
		{0, {1, 1, 1, 1}, {64, 128, 192, 255}},    // remainder 3, one pass
		{20, {1, 2, 1}, {102, 204, 255}},
		{50, {3}, {255}},
		{20, {100, 1}, {252, 255}},
		{20, {300, 1}, {254, 255}},  // grain 0: the remainder passes give it all
	};
	for (const Case &c : cases) {
		std::vector<int> w = c.weights;
		uint8_t out[4] = {};
		get_max_hash_array(w.data(), static_cast<int>(w.size()), c.sample, out);
		// Only the first w.size() entries are compared, as a row may name fewer than four ports.
		std::vector<int> got(out, out + w.size());
		EXPECT_EQ(got, c.boundaries) << c.sample << " " << testing::PrintToString(c.weights);
	}
}

// The text is read as hexadecimal and cut to 0xfff, so 123456 keeps 0x456. Text that does not
// start with a hex digit gives 0 and not an error.
TEST(HashMaskValue, KeepsTheLowTwelveBits)
{
	EXPECT_EQ(hash_mask_value("fff"), 0xfffu);
	EXPECT_EQ(hash_mask_value("1fff"), 0xfffu);
	EXPECT_EQ(hash_mask_value("a5"), 0xa5u);
	EXPECT_EQ(hash_mask_value("123456"), 0x456u);
	EXPECT_EQ(hash_mask_value("zz"), 0u);
}

std::string usage()
{
	return "Usage:\n    " + kTool + " <cmd> ...\n\n    -- cmd --: \n"
	       "       <ratio> <dev_name> [sample_ratio] [macTX_ratio]\n"
	       "       <hashmask> <dev_name> [mask_value]\n"
	       "ratio -configure stream ratio\n"
	       "      -sample_ratio : 0 - 100, default = 20\n"
	       "      -macTX_ratio: mac0_ratio:mac1_ratio:mac2_ratio:mac3_ratio, default = 1:1:1:1\n"
	       "hashmask -hashvalue data mask.low 12 bits are valid\n"
	       "      -mask_value: 000 - fff, default = fff\n"
	       "      -[0-3] bits represent src_ip, [4-7] bits represent dst_ip\n"
	       "      -[8-9] bits represent src_port, [10-11] bits represent dst_port\n\n";
}

class VrFwdTest : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_TRUE(card.ok()) << card.error(); }
	FakeCard card;
};

// A check that passes prints nothing, opens the register window (one
// request to the card) and writes nothing to the card.
TEST_F(VrFwdTest, ChecksThatPassOpenTheWindowAndWriteNothing)
{
	const std::vector<std::vector<std::string>> cases = {
		{"ratio", kDev},
		{"ratio", kDev, "0"},
		{"ratio", kDev, "100", "1:2:3:4"},
		{"ratio", kDev, "30", "5"},
		{"hashmask", kDev},
		{"hashmask", kDev, "1fff"},
	};
	// Both registers start with values other than zero, so that a write of zeros or of defaults by
	// one of the runs would show in the checks after the loop.
	card.set_reg64(VR_REG_IPV4_HASH_BITMAP, 0xF000F000Full);
	card.set_reg32(VR_REG_STREAM_TBL_V4, 3);
	for (const auto &args : cases) {
		// The request count runs on through the whole test, so each run is judged by the
		// difference.
		const unsigned before = card.requests();
		ProgramResult r = run_tool(args);
		EXPECT_EQ(r.status, 0) << testing::PrintToString(args);
		EXPECT_EQ(r.out + r.err, "") << testing::PrintToString(args);
		EXPECT_EQ(card.requests() - before, 1u) << testing::PrintToString(args);
	}
	EXPECT_EQ(card.reg64(VR_REG_IPV4_HASH_BITMAP), 0xF000F000Full);
	EXPECT_EQ(card.reg32(VR_REG_STREAM_TBL_V4), 3u);
}

// Rejected arguments: the messages on standard error, the card untouched,
// and exit status 0 as after any command.
TEST_F(VrFwdTest, RejectedArgumentsGoToStandardError)
{
	const std::string sample = "Error: sample ratio setting invalid.\nsample_ratio's value : 0 - 100\n";
	const std::string weights = "Error: mac ratio weights must not be negative and must not all be 0.\n";
	// Five weights are one more than the four ports. An empty list gets the same message as one
	// that is all zeros.
	const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
		{{"ratio", kDev, "101"}, sample},
		{{"ratio", kDev, "-1"}, sample},
		{{"ratio", kDev, "20", "1:1:1:1:1"}, "Error: mac ratio setting invalid.\n"},
		{{"ratio", kDev, "20", "0:0:0:0"}, weights},
		{{"ratio", kDev, "20", "2:-1"}, weights},
		{{"ratio", kDev, "20", ""}, weights},
	};
	for (const auto &[args, err] : cases) {
		ProgramResult r = run_tool(args);
		EXPECT_EQ(r.status, 0) << testing::PrintToString(args);
		EXPECT_EQ(r.err, err) << testing::PrintToString(args);
		EXPECT_EQ(r.out, "") << testing::PrintToString(args);
	}
	// The count is still 0 after all the runs, so the arguments are judged before the register
	// window is opened.
	EXPECT_EQ(card.requests(), 0u);
}

TEST_F(VrFwdTest, ACardThatCannotBeOpenedGivesTheWarning)
{
	// The refusal stays on for both commands. Unlike the programs checked with
	// expect_open_failure, this one prints its own warning line and still ends with status 0.
	card.fail_requests(EOPNOTSUPP);
	for (const auto &args : std::vector<std::vector<std::string>> {{"ratio", kDev}, {"hashmask", kDev, "f0f"}}) {
		ProgramResult r = run_tool(args);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, "Error: map_dev_mem(), ioctl failed! \n"
				 "<Please make sure device tovfake0 is the right device>\n"
				 "==== WARNING:please check your device name is right!!! ===\n"
				 "Cause: tovfake0 refused the request (Operation not supported): it is not a Virelan "
				 "card, or not one with what was asked\n");
	}
}

TEST_F(VrFwdTest, BadCommandLinesGiveTheUsage)
{
	expect_refusals({{},
			 {"ratio"},
			 {"show", kDev},
			 {"hashmask", kDev, "fff", "x"},
			 {"ratio", kDev, "20", "1:1:1:1", "x"}},
			usage(), {"ratio", kLongName}, false);
	EXPECT_EQ(card.requests(), 0u);
}

}  // namespace

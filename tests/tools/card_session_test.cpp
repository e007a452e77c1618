// The programs' card and stream holders against the test double of a card:
// what they report where, and that they give back everything they took.
#include <unistd.h>

#include <gtest/gtest.h>

#include "card_session.h"
#include "fake_card.h"
#include "ring_card.h"

namespace {

using vr::test::capture_stderr;
using vr::test::capture_stdout;
using vr::test::FakeCard;

// No mapping is left in the handle (a failed open leaves the name).
bool nothing_held(const dev_handler &dh)
{
	bool none = dh.hw_vaddr == nullptr && dh.flash_info == nullptr && dh.drv_info == nullptr;
	for (int sid = 0; sid < VR_MAX_STREAMS; sid++)
		none = none && dh.rx[sid] == nullptr && dh.tx[sid] == nullptr;
	return none;
}

class CardSessionTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(card.ok()) << card.error();
		rx = vr::test::add_rx_stream(card, 1, 1u << 20);
		card.set_reg32(VR_REG_RX_STREAM_NUM, 2);
	}

	FakeCard card;
	rx_stream *rx = nullptr;  // the card's view of stream 1
	dev_handler dh {};
};

TEST_F(CardSessionTest, AHeldStreamDetachesAndClosesWhenItGoes)
{
	{
		vr::tool::HeldStream<vr::tool::RxKind> s(dh, vr::tool::data_report("prog"));
		ASSERT_TRUE(s.open(const_cast<char *>("tovfake0"), 1));
		ASSERT_TRUE(s.attach());
		EXPECT_EQ(s.slot(), 0);
		EXPECT_EQ(s.region(), dh.rx[1]);
		EXPECT_EQ(s.app(), &dh.rx[1]->app_entries[0]);
		EXPECT_EQ(rx->app_entries[0].pid, ::getpid());
		EXPECT_NE(card.reg32(VR_REG_RX_READ_PTR(1, 0)), VR_RX_SLOT_UNUSED);
	}
	EXPECT_EQ(rx->app_entries[0].pid, 0);
	EXPECT_EQ(card.reg32(VR_REG_RX_READ_PTR(1, 0)), VR_RX_SLOT_UNUSED);
	EXPECT_TRUE(nothing_held(dh));
}

// Each failure reports on the holder's stream and leaves nothing open; a
// card that cannot be opened gets a last line naming the cause.
TEST_F(CardSessionTest, FailuresReportAndReleaseEverything)
{
	const auto no_machine = [&](const std::string &prefix) {
		return prefix + "Cause: no interface tovnosuch9 on this host and no virtual machine with it (" +
		       card.run_dir() + "/tovnosuch9.ctl does not exist)\n";
	};
	struct Case {
		const char *name;
		int sid;
		bool data;  // a data program's report (standard error, its name)
		std::string out, err;
	};
	for (const Case &c : {Case {"tovnosuch9", 1, true,
				    "Error: map_dev_mem(), ioctl failed! \n"
				    "<Please make sure device tovnosuch9 is the right device>\n"
				    "\nError: can not map device mem!\n",
				    "prog: can not open device tovnosuch9\n" + no_machine("prog: ")},
			      Case {"tovfake0", 2, true, "", "prog: tovfake0 has 2 receive streams (0..1); no stream 2\n"}}) {
		std::string err;
		const std::string out = capture_stdout([&] {
			err = capture_stderr([&] {
				vr::tool::HeldStream<vr::tool::RxKind> s(dh, vr::tool::data_report("prog"));
				EXPECT_FALSE(s.open(const_cast<char *>(c.name), c.sid));
				EXPECT_EQ(s.report().fail_status, 1);
			});
		});
		EXPECT_EQ(out, c.out) << c.name;
		EXPECT_EQ(err, c.err) << c.name;
		EXPECT_TRUE(nothing_held(dh)) << c.name;
	}

	// The system's tools print their own text on standard output.
	const std::string out = capture_stdout([&] {
		vr::tool::Card k(dh, vr::tool::kSystemReport);
		EXPECT_FALSE(k.open(const_cast<char *>("tovnosuch9"), "\nError: can not open device %s\n"));
		EXPECT_EQ(k.report().fail_status, -1);
	});
	EXPECT_EQ(out, "Error: map_dev_mem(), ioctl failed! \n"
		       "<Please make sure device tovnosuch9 is the right device>\n"
		       "\nError: can not map device mem!\n"
		       "\nError: can not open device tovnosuch9\n" +
			       no_machine(""));

	// A slot that cannot be had: the library says why, the card is closed
	// when the holder goes, and nobody else's slot is touched.
	for (int i = 0; i < VR_RX_APP_SLOTS; i++)
		rx->app_entries[i].pid = 100000 + i;
	capture_stdout([&] {
		vr::tool::HeldStream<vr::tool::RxKind> s(dh, vr::tool::data_report("prog"));
		ASSERT_TRUE(s.open(const_cast<char *>("tovfake0"), 1));
		EXPECT_FALSE(s.attach());
	});
	EXPECT_TRUE(nothing_held(dh));
	EXPECT_EQ(rx->app_entries[0].pid, 100000);
}

}  // namespace

// vr_port against the test double of a card: each command's effect on the
// card's bitmaps and the port region, its texts and exit statuses, the
// status loop that Ctrl-C ends, and the dump that leaves nothing behind.
#include <sys/stat.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "fake_card.h"
#include "port_card.h"
#include "tool_test.h"

namespace {

using namespace vr::test;
using Ports = std::set<int>;

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
	// The old value is copied into old_ because the pointer from getenv may no longer hold it once
	// setenv has run. The name is kept only as a pointer, so it must outlive the object; the
	// callers pass string literals.
	ScopedEnv(const char *name, const std::string &value) : name_(name)
	{
		if (const char *old = std::getenv(name)) {
			had_ = true;
			old_ = old;
		}
		::setenv(name, value.c_str(), 1);
	}
	// A variable that was not set before is removed again, not left empty; had_ tells the two
	// cases apart. Objects for the same variable may be nested, since they are destroyed in
	// reverse order and each one puts back what it found.
	~ScopedEnv()
	{
		if (had_)
			::setenv(name_, old_.c_str(), 1);
		else
			::unsetenv(name_);
	}

private:
	const char *name_;
	bool had_ = false;
	std::string old_;
};

std::string usage()
{
	return "Usage:\n    " + kTool +
	       " <cmd> ...\n\n"
	       "    -- cmd --: \n"
	       "       <load> <device> <proto> <dir> <port_file> \n"
	       "       <dump> <device> <proto> \n"
	       "       <clear> <device> <proto> \n"
	       "       <stat> <device> [interval]\n"
	       "       <enable> <device> \n"
	       "       <disable> <device> \n"
	       "load  -load a ports list file into device\n"
	       "dump  -dump the current ports list from device to a file\n"
	       "clear  -clear all ports\n"
	       "stat  -show the current status in an optional interval\n"
	       "enable  -enable ports bitmap\n"
	       "disable  -disable ports bitmap\n"
	       "---proto may be [6|17|0], means [tcp|udp|all]\n"
	       "---dir may be [0|1], means [src|dst]\n"
	       "\n";
}

// Printed with status 255 when disable, stat or load finds the port filter off. Only enable is
// expected to work in that state.
const std::string kFilterOff = "port filter enable can not configed.\n";

class VrPortTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(card.ok()) << card.error();
		// Needs a working card, so it comes after the assertion, which ends SetUp on failure and
		// keeps the test body from running.
		region = add_port_region(card);
		filter(true);
		// With a count of 1 the program would take itself to be alone and start from empty
		// bitmaps, as RunAloneACommandStartsFromEmptyBitmaps shows. The tests that build on an
		// earlier load need the 2.
		region->app_num = 2;  // another application holds a slot
	}
	// Writes the whole register, with bit 0x2 set in both states, so a test can see whether the
	// program changes more than the port filter's own bit.
	void filter(bool on) { card.set_reg32(VR_REG_FILTER_CTRL, on ? 0x2u | VR_FILTER_PORT_ON : 0x2u); }
	bool filter_on() const { return (card.reg32(VR_REG_FILTER_CTRL) & VR_FILTER_PORT_ON) != 0; }
	std::string write_file(const std::string &name, const std::string &content) const
	{
		const std::string path = card.run_dir() + "/" + name;
		// The stream is a temporary that is closed at the end of this statement, so the content is
		// in the file before a program is given the path.
		std::ofstream(path) << content;
		return path;
	}
	// The slots the program left taken.
	int taken_slots() const
	{
		int n = 0;
		// A slot is free when its pid is 0. The program must give its slot back on every way out,
		// so the tests expect a count of 0 after a run.
		for (int pid : region->app_pids)
			n += pid != 0;
		return n;
	}

	FakeCard card;
	port_handler *region = nullptr;
};

TEST_F(VrPortTest, CommandLinesFilterSwitchAndExitStatuses)
{
	struct Case {
		std::vector<std::string> args;
		bool filter_before;
		std::string out;
		int status;
		bool filter_after;
	};
	const std::string dev = kDev;
	// The same short load line stands here twice: with the filter off it gets the filter message
	// and 255, with the filter on the usage text and 0. So the filter is looked at before the
	// arguments are counted. Command names are case-sensitive, enable ignores extra arguments, and
	// six arguments are too many for any command.
	const std::vector<Case> cases = {
		{{}, true, usage(), 255, true},
		{{"load"}, true, usage(), 255, true},
		{{"show", dev}, true, usage(), 255, true},
		{{"Stat", dev}, true, usage(), 255, true},
		{{"stat", dev, "1", "2", "3", "4"}, true, usage(), 255, true},
		{{"enable", dev}, false, "", 0, true},
		{{"enable", dev, "x", "y"}, true, "", 0, true},
		{{"disable", dev}, true, "", 0, false},
		{{"disable", dev}, false, kFilterOff, 255, false},
		{{"stat", dev}, false, kFilterOff, 255, false},
		{{"load", dev, "6", "1"}, false, kFilterOff, 255, false},
		// A wrong count for load, dump or clear: the usage text, status 0.
		{{"load", dev, "6", "1"}, true, usage(), 0, true},
		{{"dump", dev}, true, usage(), 0, true},
		{{"clear", dev, "6", "1"}, true, usage(), 0, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.args));
		// Set anew for each case, because the case before may have switched the filter.
		filter(c.filter_before);
		const ProgramResult r = run_tool(c.args);
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(filter_on(), c.filter_after);
		EXPECT_EQ(card.reg32(VR_REG_FILTER_CTRL) & 0x2u, 0x2u);  // the rule filter bit stays
		EXPECT_EQ(taken_slots(), 0);
	}
	const ProgramResult r = run_tool({"stat", kLongName});
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(r.out, kLongNameRefused);
	expect_open_failure(card, {"enable", kDev}, "\nError: can not open device tovfake0\n", 255);
}

TEST_F(VrPortTest, LoadWritesTheListIntoTheCard)
{
	// One plain port, one with a comment behind it, and one above 65535. The bad line is reported
	// by its number, and the other two are still loaded.
	const std::string list = write_file("ports", "22\n443 # https\n70000\n");
	ProgramResult r = run_tool({"load", kDev, "6", "1", list});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "\nError: port invalid in line 3 of " + list + ": 70000\n");
	EXPECT_EQ(card_ports(card, VR_WIN_TCP_DPORT_BITMAP), (Ports {22, 443}));
	// The list must stand both in the card's bitmap and in the shared region, and the region's
	// count must match: 2, without the refused port.
	EXPECT_EQ(ports_in(region->tcp_dport_bitmap), (Ports {22, 443}));
	EXPECT_EQ(region->tcp_dports_count, 2);
	EXPECT_EQ(taken_slots(), 0);

	// Loading adds; source ports of both protocols.
	r = run_tool({"load", kDev, "0", "0", list});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(card_ports(card, VR_WIN_TCP_SPORT_BITMAP), (Ports {22, 443}));
	EXPECT_EQ(card_ports(card, VR_WIN_UDP_SPORT_BITMAP), (Ports {22, 443}));
	// The destination ports of the first load are still there, as this load was for source ports
	// only; the UDP destination bitmap has never been written.
	EXPECT_EQ(card_ports(card, VR_WIN_TCP_DPORT_BITMAP), (Ports {22, 443}));
	EXPECT_EQ(card_ports(card, VR_WIN_UDP_DPORT_BITMAP), Ports {});

	// Library refusals are printed; the program still exits 0.
	r = run_tool({"load", kDev, "6", "1", card.run_dir() + "/missing"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "Can't open configfile " + card.run_dir() + "/missing");
	r = run_tool({"load", kDev, "5", "1", list});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "Error : port type error!\n");
}

TEST_F(VrPortTest, RunAloneACommandStartsFromEmptyBitmaps)
{
	const std::string list = write_file("ports", "8080\n");
	// Every card bitmap gets four stray bits in word 5. The region's UDP destination bitmap gets
	// the same four below, with a count of 4 to match.
	for (const CardBitmap &b : kCardBitmaps)
		const_cast<volatile uint64_t *>(card_words(card, b.offset))[5] = 0xF0;
	region->udp_dport_bitmap[5] = 0xF0;
	region->udp_dports_count = 4;
	region->app_num = 1;  // the watchdog counts the program alone
	const ProgramResult r = run_tool({"load", kDev, "17", "1", list});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	// Protocol 17 with direction 1 fills only the UDP destination bitmap. The other bitmaps must
	// come out empty, which shows that the stray bits were cleared on the card too.
	for (const CardBitmap &b : kCardBitmaps)
		EXPECT_EQ(card_ports(card, b.offset), std::string(b.name) == "udp dst" ? Ports {8080} : Ports {}) << b.name;
	EXPECT_EQ(ports_in(region->udp_dport_bitmap), Ports {8080});
	// The count is 1 and not 4 + 1 = 5, so the old count was dropped along with the old bits.
	EXPECT_EQ(region->udp_dports_count, 1);
}

TEST_F(VrPortTest, ClearEmptiesTheProtocolsBitmaps)
{
	// The lowest port in use here and the highest possible one, so that both ends of the bitmap
	// are covered.
	const std::string list = write_file("ports", "1\n65535\n");
	ASSERT_EQ(run_tool({"load", kDev, "0", "1", list}).status, 0);
	const ProgramResult r = run_tool({"clear", kDev, "6"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(card_ports(card, VR_WIN_TCP_DPORT_BITMAP), Ports {});
	// Clearing protocol 6 must leave the UDP ports, which the same load wrote, and their count
	// alone.
	EXPECT_EQ(card_ports(card, VR_WIN_UDP_DPORT_BITMAP), (Ports {1, 65535}));
	EXPECT_EQ(region->tcp_dports_count, 0);
	EXPECT_EQ(region->udp_dports_count, 2);
}

// The dump is printed from a private temporary file that no name reaches
// and nothing is left of; no shell or other program is run for it.
TEST_F(VrPortTest, DumpPrintsWithoutAShellAndLeavesNoFile)
{
	const std::string list = write_file("ports", "80\n443\n");
	ASSERT_EQ(run_tool({"load", kDev, "17", "0", list}).status, 0);

	const std::string tmp = card.run_dir() + "/tmp";
	const std::string trap = card.run_dir() + "/trap";
	ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
	ASSERT_EQ(::mkdir(trap.c_str(), 0700), 0);
	// Each decoy adds a line to a file named called in the trap directory. Running any of them
	// would make that file a sixth entry, which is why the count further down must stay at 5. The
	// decoys name their shell by its full path, so they work even though PATH holds only the trap.
	for (const char *prog : {"cat", "rm", "echo", "sh", "touch"}) {
		const std::string p = trap + "/" + prog;
		std::ofstream(p) << "#!/bin/sh\necho " << prog << " >> " << trap << "/called\n";
		::chmod(p.c_str(), 0755);
	}
	// Set only after the load above, so the changed environment applies to the dumps alone.
	ScopedEnv tmpdir("TMPDIR", tmp);
	ScopedEnv path("PATH", trap);

	ProgramResult r = run_tool({"dump", kDev, "17"});
	EXPECT_EQ(r.status, 0);
	// A header with the count comes before each list, even an empty one. Source ports come before
	// destination ports and, for protocol 0, TCP before UDP.
	EXPECT_EQ(r.out, "#udp src ports num: 2\n80\n443\n#udp dst ports num: 0\n");
	r = run_tool({"dump", kDev, "0"});
	EXPECT_EQ(r.out, "#tcp src ports num: 0\n#tcp dst ports num: 0\n"
			 "#udp src ports num: 2\n80\n443\n#udp dst ports num: 0\n");
	r = run_tool({"dump", kDev, "5"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "Error : port type error!\n");
	// Checked after all three dumps, including the refused one: the temporary directory must be
	// empty again.
	EXPECT_EQ(vr::test::dir_entries(tmp), std::vector<std::string> {});
	EXPECT_EQ(vr::test::dir_entries(trap).size(), 5u) << "a program was run for the dump";
	EXPECT_EQ(taken_slots(), 0);

	// No place for the temporary file: said so, nothing else done.
	ScopedEnv gone("TMPDIR", card.run_dir() + "/no-such-dir");
	r = run_tool({"dump", kDev, "0"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "\nError: can not create a temporary file for the dump: No such file or directory\n");
	EXPECT_EQ(taken_slots(), 0);
}

// The counts come from the region, but the hit numbers are fixed: they are the values that
// StatShowsCountsAndTheCardsHitCounters puts in the registers, so the block fits only after those
// are set.
std::string status_block(int apps, const port_handler &ph)
{
	return strf("\n--port filter status--\napp num:%d\n"
		    "tcp src ports num:%d\ntcp dst ports num:%d\nudp src ports num:%d\nudp dst ports num:%d\n"
		    "tcp src ports hitted:%llu\ntcp dst ports hitted:%llu\n"
		    "udp src ports hitted:%llu\nudp dst ports hitted:%llu\n",
		    apps, ph.tcp_sports_count, ph.tcp_dports_count, ph.udp_sports_count, ph.udp_dports_count,
		    18446744073709551615ull, 1ull, 4294967296ull, 12345ull);
}

TEST_F(VrPortTest, StatShowsCountsAndTheCardsHitCounters)
{
	// Four different counts, so that two swapped lines would show. They are set directly while the
	// bitmaps stay empty, as stat prints the stored counts and does not count bits.
	region->tcp_sports_count = 3;
	region->tcp_dports_count = 40;
	region->udp_sports_count = 500;
	region->udp_dports_count = 6000;
	// The largest 64-bit value would print as -1 if taken as signed, and 1 << 32 would print as 0
	// if cut to 32 bits.
	card.set_reg64(VR_REG_PORT_HITS_TCP_SRC, ~0ull);
	card.set_reg64(VR_REG_PORT_HITS_TCP_DST, 1);
	card.set_reg64(VR_REG_PORT_HITS_UDP_SRC, 1ull << 32);
	card.set_reg64(VR_REG_PORT_HITS_UDP_DST, 12345);
	ProgramResult r = run_tool({"stat", kDev});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, status_block(2, *region));
	EXPECT_EQ(taken_slots(), 0);

	// An interval only as the third argument; otherwise one block.
	r = run_tool({"stat", kDev, "", ""});
	EXPECT_EQ(r.out, status_block(2, *region));
	expect_whole_reports(ctrl_c_while_waiting({"stat", kDev, "3"}), "", status_block(2, *region));
	// The slot must also be given back when Ctrl-C ends the loop.
	EXPECT_EQ(taken_slots(), 0);
}

TEST_F(VrPortTest, ACardWithoutThePortRegion)
{
	// The zero answer reaches the program as a NULL physical address. The messages then run from
	// the mapping outwards, and the status is 0, unlike the 255 for a device that cannot be
	// opened.
	card.set_answer(VR_CMD_PORT, 0, 0, 0);
	const ProgramResult r = run_tool({"clear", kDev, "0"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "Error: port_map_mem(), ioctl return physical addr NULL\n"
			 "\nError: map port handler failed!\n"
			 "\nError: can not attach port handler\n");
}

TEST_F(VrPortTest, NoFreeSlot)
{
	// Every slot gets a pid other than 0, so none is free for the program.
	for (int i = 0; i < VR_PORT_APP_SLOTS; i++)
		region->app_pids[i] = 200000 + i;
	// A bit that clearing both protocols would erase. It must still be set at the end, which shows
	// that the program gives up before it touches the bitmaps.
	region->tcp_dport_bitmap[0] = 1;
	const ProgramResult r = run_tool({"clear", kDev, "0"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "\nError: too many applications attached to port handler!\n"
			 "\nError: can not attach port handler\n");
	EXPECT_EQ(region->tcp_dport_bitmap[0], 1u);
}

}  // namespace

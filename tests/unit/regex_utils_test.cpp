// regex_utils through the real mapping path, with the test double of a card
// playing the card: slots, DFA files staged in the region and written into
// the card with the values the card takes (descriptors, masks, QDR words
// and their third lane, block-RAM pair windows), files refused before
// anything is written, the lookup of match words, dumps, and regex_load
// running the compiler.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dfa_file.h"
#include "dfa_samples.h"
#include "fake_card.h"
#include "regex_utils.h"
#include "scratch_dir.h"

namespace {

using vr::regexc::DfaFile;
using vr::regexc::DfaFileGroup;
using vr::regexc::DfaFileRegex;
using vr::test::capture_stdout;
using vr::test::FakeCard;
using vr::test::GroupShape;

constexpr uint32_t kRegionBytes = VR_REGEX_REGION_PAGES * VR_PAGE_SIZE;

// A group of n states: byte b of state s leads to (s + b + 1) mod n, the
// last `accepting` states accept, reporting ids 1000, 1001, ...
DfaFileGroup group(int n, int accepting)
{
	// The accepting states are the highest-numbered ones, and accept[i] belongs to state
	// min_accept_state + i. For group(5, 2) these are states 3 and 4, with ids 1000 and 1001.
	DfaFileGroup g;
	g.dfa_size = n;
	g.min_accept_state = n - accepting;
	for (int s = 0; s < n; s++)
		for (int b = 0; b < 256; b++)
			g.next.push_back(static_cast<uint16_t>((s + b + 1) % n));
	for (int i = 0; i < accepting; i++)
		g.accept.push_back(static_cast<uint16_t>(1000 + i));
	return g;
}

// Wraps groups into a loadable file with one regex per group: regex k has id k + 1, group k and
// text "r<k>". The first `split` groups go to the QDR and the rest to block RAM.
DfaFile file_of(std::vector<DfaFileGroup> groups, int split, int type = 1)
{
	DfaFile f;
	f.type = type;
	f.group_num = static_cast<int>(groups.size());
	f.group_split = split;
	for (size_t k = 0; k < groups.size(); k++) {
		std::string text = std::to_string(k);
		text.insert(text.begin(), 'r');
		f.regexes.push_back(DfaFileRegex {static_cast<int>(k) + 1, static_cast<int>(k), 0, text});
	}
	f.regex_size = static_cast<int>(f.regexes.size());
	// The move comes last because the group count and the loop above still read the vector.
	f.groups = std::move(groups);
	return f;
}

class RegexUtils : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(card.ok()) << card.error();
		ASSERT_TRUE(dir.ok());
		// This pointer reaches the region from the card's side, while rh reaches the same memory
		// through the mapping that attach makes. A test can therefore write through one and check
		// through the other.
		region = static_cast<regex_handler *>(card.phys(card.add_region(VR_CMD_REGEX, 0, kRegionBytes)));
		card.drv_info()->regex_mem_size = static_cast<int>(kRegionBytes);
		ASSERT_EQ(device_open(const_cast<char *>("tovfake0"), &dh), 1);
	}
	void TearDown() override
	{
		// Some tests never attach, and detaching a null handler prints an error and returns -1, so
		// the call is made only when a mapping exists.
		if (dh.regex_hdlr != nullptr)
			regex_dettach_handler(&dh);
		device_close(&dh);
	}
	int attach()
	{
		// Keeps the slot and the mapping for load() and the checks. The slot is -1 when the attach
		// is refused.
		slot = regex_attach_handler(&dh);
		rh = dh.regex_hdlr;
		return slot;
	}
	std::string write(const std::string &name, const std::string &bytes)
	{
		EXPECT_TRUE(dir.write(name, bytes));
		return dir.file(name);
	}
	// Each call overwrites the same f.dfa, so a second load in a test replaces the file of the
	// first. The return value is that of regex_load_dfa, 1 on success and -1 when refused.
	int load(const std::string &bytes, int type = 1)
	{
		std::string path = write("f.dfa", bytes);
		return regex_load_dfa(rh, type, path.data(), slot);
	}
	// What a refused load must leave alone: the region's header, list
	// and areas, and the card's regex registers and memories.
	std::string snapshot() const
	{
		// The copies are raw bytes compared as a whole, so only a changed value shows up;
		// rewriting the same value goes unnoticed. The slots and the header are part of the copy,
		// so a test that alters them must put them back before comparing.
		std::string s(reinterpret_cast<const char *>(region), kRegionBytes);
		s.append(static_cast<const char *>(card.phys(FakeCard::kBarPhys + 0x5000)), 0x800);
		s.append(static_cast<const char *>(card.phys(FakeCard::kBarPhys + VR_WIN_REGEX_QDR)),
			 VR_REGEX_QDR_WORDS * VR_REGEX_QDR_WORD_BYTES);
		s.append(static_cast<const char *>(card.phys(FakeCard::kBarPhys + VR_WIN_REGEX_BRAM)),
			 4 * VR_REGEX_BRAM_PAIR_BYTES);
		return s;
	}
	// Reads back transition t, which is state * 256 + byte. The first 4194304 (16384 states) sit
	// eight to a 32-byte word, in its first 16 bytes: t = 10 is entry 2 of word 1, at byte 36.
	// Later ones are read from the start of the third lane, at byte 16 of word t - 4194304.
	uint16_t qdr_transition(uint64_t t) const
	{
		const auto *w = static_cast<const uint8_t *>(card.phys(FakeCard::kBarPhys + VR_WIN_REGEX_QDR));
		const uint64_t at = t < 4194304 ? 32 * (t / 8) + 2 * (t % 8) : 32 * (t - 4194304) + 16;
		return static_cast<uint16_t>(w[at] | w[at + 1] << 8);
	}
	// A pair window is 0x10000 bytes, 256 states of 256 one-byte transitions. The state is counted
	// from the start of the window, so the second group of a pair needs the size of the first
	// added.
	uint8_t bram(int pair, int state, int byte) const
	{
		return *static_cast<const uint8_t *>(
			card.phys(FakeCard::kBarPhys + VR_WIN_REGEX_BRAM + 0x10000 * pair + 256 * state + byte));
	}

	FakeCard card;
	vr::test::ScratchDir dir;
	regex_handler *region = nullptr;  // the card's side of the region
	dev_handler dh {};
	// The table addresses in this process's slot refer to this mapping, so offsets are taken from
	// rh and not from region.
	regex_handler *rh = nullptr;
	int slot = -1;
};

TEST_F(RegexUtils, AttachClaimsASlotAndReadsTheBlockRams)
{
	// The upper half of the register is filled with ones to show that it does not reach
	// blockram_num. The size likewise comes from the low half of its register, 0x1000, and not
	// from the 0x2000 above it.
	card.set_reg64(VR_REG_REGEX_BRAM_NUM, 0xFFFFFFFF00000003ull);
	card.set_reg64(VR_REG_REGEX_BRAM_SIZES, 0x0000200000001000ull);
	ASSERT_EQ(attach(), 0);
	const regex_app_entry &a = region->app_entries[0];
	EXPECT_EQ(a.pid, ::getpid());
	EXPECT_EQ(a.hw_vaddr, dh.hw_vaddr);
	EXPECT_EQ(region->blockram_num, 1);
	EXPECT_EQ(region->blockram_size[0], 0x1000u);
	EXPECT_EQ(a.regexes, nullptr);  // nothing loaded: no addresses
	EXPECT_EQ(regex_attach_handler(&dh), 0);  // ours already

	// No block RAM: the size stays as it was.
	ASSERT_EQ(regex_dettach_handler(&dh), 1);
	EXPECT_EQ(dh.regex_hdlr, nullptr);
	EXPECT_EQ(region->app_entries[0].pid, 0);
	EXPECT_EQ(region->app_entries[0].hw_vaddr, nullptr);
	card.set_reg64(VR_REG_REGEX_BRAM_NUM, 0);
	ASSERT_EQ(attach(), 0);
	EXPECT_EQ(region->blockram_num, 0);
	EXPECT_EQ(region->blockram_size[0], 0x1000u);

	// Every slot taken by others.
	for (int i = 1; i < VR_REGEX_APP_SLOTS; i++)
		region->app_entries[i].pid = 1;
	dev_handler other {};
	ASSERT_EQ(device_open(const_cast<char *>("tovfake0"), &other), 1);
	// Slot 0 must change hands too, since a process that already owns a slot gets that slot back
	// instead of an error.
	region->app_entries[0].pid = 1;
	EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(regex_attach_handler(&other), -1); }),
		  "\nError: too many applications attached to regex handler!\n");
	// The refused attach still left the region mapped in `other`, so it has to be detached even
	// though no slot was claimed.
	EXPECT_EQ(regex_dettach_handler(&other), 1);
	device_close(&other);
	// Gives the slot back to this process before TearDown detaches dh.
	region->app_entries[0].pid = ::getpid();

	EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(regex_attach_handler(nullptr), -1); }),
		  "### Error: dev handler invalid! ###\n");
	// This handler has a name and a card address but no regex mapping, which is the state that
	// detach must refuse.
	dev_handler closed {};
	std::strcpy(closed.dev_name, "tovfake0");
	closed.hw_vaddr = dh.hw_vaddr;
	EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(regex_dettach_handler(&closed), -1); }),
		  "### Error: detach NULL regex handler pointer! ###\n");
	// With the mapping request failing, attach reports twice: once from the ioctl and once for the
	// mapping step as a whole.
	card.fail_requests(19);
	EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(regex_attach_handler(&closed), -1); }),
		  "Error: regex_map_mem(), ioctl failed! \n<Please make sure device tovfake0 is the right device>\n"
		  "\nError: map regex handler failed!\n");
}

// The values the card takes, per layout.
TEST_F(RegexUtils, OneQdrGroup)
{
	ASSERT_EQ(attach(), 0);
	// Setting this bit beforehand shows that a load adds VR_REGEX_ON to the control register and
	// does not overwrite the rest.
	card.set_reg32(VR_REG_REGEX_CTRL, VR_REGEX_NO_KEEP_ORDER);  // off, keep-order off
	ASSERT_EQ(load(dfa_file_bytes(file_of({group(300, 20)}, 1))), 1);
	// A descriptor holds the first accepting state in its upper half, here 300 - 20 = 280, and the
	// group's start state in its lower half, here 0.
	EXPECT_EQ(card.reg64(VR_REG_REGEX_QDR_DESC(0)), 280ull << 32);
	// QDR groups take mask bits from bit 31 downwards, so one group sets bit 31 and a second adds
	// bit 30. The upper 32 bits are ones in both cases.
	EXPECT_EQ(card.reg64(VR_REG_REGEX_QDR_MASK), 0xFFFFFFFF80000000ull);
	EXPECT_EQ(card.reg64(VR_REG_REGEX_BRAM_MASK), 0u);
	EXPECT_EQ(card.reg32(VR_REG_REGEX_CTRL), VR_REGEX_ON | VR_REGEX_NO_KEEP_ORDER);
	// The sequence register goes up by one with each load that is taken, so it also tells whether
	// a load reached the card.
	EXPECT_EQ(card.reg64(VR_REG_REGEX_LOAD_SEQ), 1u);
	// Transitions 7 and 8 lie on either side of a word boundary, and the last one is byte 255 of
	// state 299, which leads to 555 mod 300 = 255.
	for (uint64_t t : {0ull, 7ull, 8ull, 300ull * 256 - 1})
		EXPECT_EQ(qdr_transition(t), (t / 256 + t % 256 + 1) % 300) << t;
	// The header, the list and the slot's addresses.
	EXPECT_EQ(region->type, 1);
	EXPECT_EQ(region->regex_size, 1);
	EXPECT_EQ(region->group_num, 1);
	EXPECT_EQ(region->group_split, 1);
	EXPECT_EQ(region->dfa_size[0], 300);
	EXPECT_EQ(region->min_accept_state[0], 280);
	EXPECT_EQ(region->accept_size[0], 20);
	const char *base = reinterpret_cast<const char *>(rh);
	const regex_app_entry &a = rh->app_entries[slot];
	// The slot holds real pointers into this process's mapping: the regex list at 432, the QDR
	// tables from 0x31E90 and the accept ids from 0x1041E90.
	EXPECT_EQ(reinterpret_cast<const char *>(a.regexes), base + 432);
	EXPECT_EQ(static_cast<const char *>(a.dfa[0]), base + 0x31E90);
	EXPECT_EQ(static_cast<const char *>(a.accept[0]), base + 0x1041E90);
	EXPECT_EQ(a.regexes[0].id, 1);
	EXPECT_STREQ(a.regexes[0].regex, "r0");
	// Bit 31 marks a match, the byte's other bits name group 0, and the low bits hold the state.
	// State 281 is one past the first accepting state 280, so it yields the second id, 1001.
	EXPECT_EQ(regex_find_id(rh, static_cast<int>(0x80000000u | 281), slot), 1001);
}

TEST_F(RegexUtils, QdrPairSharesOneStateSpaceAndTheThirdLane)
{
	ASSERT_EQ(attach(), 0);
	// Together the groups have 18000 states, which fits the 18432 of the QDR and runs past the
	// 16384 that the first 16 bytes of the words can hold.
	ASSERT_EQ(load(dfa_file_bytes(file_of({group(9000, 100), group(9000, 30)}, 2))), 1);
	// Group 1 follows group 0: its states are shifted by 9000, its
	// descriptor starts at 9000 and carries both first accepting states.
	EXPECT_EQ(card.reg64(VR_REG_REGEX_QDR_DESC(0)), 8900ull << 32);
	// The upper half is 8900 + 8970 = 17870 and the lower half the start state 9000.
	EXPECT_EQ(card.reg64(VR_REG_REGEX_QDR_DESC(1)), (8900ull + 8970) << 32 | 9000);
	EXPECT_EQ(card.reg64(VR_REG_REGEX_QDR_MASK), 0xFFFFFFFFC0000000ull);
	for (uint64_t s : {0ull, 1ull, 8999ull})
		for (uint64_t b : {0ull, 77ull, 255ull}) {
			// Of the states tried, only 8999 of group 1 reaches the third lane, as state 17999.
			// States 9000 and 9001 still lie in the first 16 bytes of their words.
			EXPECT_EQ(qdr_transition(s * 256 + b), (s + b + 1) % 9000);
			// beyond state 16384 the transitions are in the third lane
			EXPECT_EQ(qdr_transition((9000 + s) * 256 + b), 9000 + (s + b + 1) % 9000);
		}
	// The staged table of group 1 was shifted in place.
	uint16_t first;
	// A staged QDR state takes 512 bytes, 256 transitions of two bytes, so group 1 starts 9000 *
	// 512 bytes in. Its first transition was 1 and becomes 9001.
	std::memcpy(&first, reinterpret_cast<const char *>(region) + 0x31E90 + 9000 * 512, 2);
	EXPECT_EQ(first, 9001);
	// Word 1000's third lane: image bytes 0x800000 + 2000 ... + 7.
	uint64_t lane;
	// The lane holds four transitions, from 4194304 + 1000 on. The lane of the next word starts
	// only one transition later, so neighbouring lanes overlap.
	std::memcpy(&lane, static_cast<const char *>(card.phys(FakeCard::kBarPhys + VR_WIN_REGEX_QDR)) + 32 * 1000 + 16, 8);
	uint64_t image;
	std::memcpy(&image, reinterpret_cast<const char *>(region) + 0x31E90 + 0x800000 + 2000, 8);
	EXPECT_EQ(lane, image);
}

TEST_F(RegexUtils, BlockRamPairSharesOneWindow)
{
	ASSERT_EQ(attach(), 0);
	ASSERT_EQ(load(dfa_file_bytes(file_of({group(100, 7), group(50, 3)}, 0))), 1);
	EXPECT_EQ(bram(0, 0, 0), 1);
	EXPECT_EQ(bram(0, 99, 255), (99 + 255 + 1) % 100);
	// Group 1 from state 100 of pair window 0, every transition raised by
	// 100 (mod 256).
	for (int s : {0, 49})
		for (int b : {0, 200, 255})
			EXPECT_EQ(bram(0, 100 + s, b), (100 + (s + b + 1) % 50) % 256);
	EXPECT_EQ(card.reg64(VR_REG_REGEX_BRAM_DESC(0)), 93ull << 32);
	// The upper half is the first accepting state within the group, 50 - 3 = 47, while the lower
	// half gives the start in the shared window, after the 100 states of group 0.
	EXPECT_EQ(card.reg64(VR_REG_REGEX_BRAM_DESC(1)), 47ull << 32 | 100);
	// Block-RAM groups take mask bits from bit 0 upwards, so two groups give 3.
	EXPECT_EQ(card.reg64(VR_REG_REGEX_BRAM_MASK), 3u);
	EXPECT_EQ(card.reg64(VR_REG_REGEX_QDR_MASK), 0u);
	// Group numbers 32 and 33 of the match word name the two groups.
	EXPECT_EQ(regex_find_id(rh, static_cast<int>(0xA0000000u | 95), slot), 1002);
	// The state in a match word counts from the start of its own group, without the shift of 100:
	// 48 - 47 = 1 picks the second id, 1001.
	EXPECT_EQ(regex_find_id(rh, static_cast<int>(0xA1000000u | 48), slot), 1001);
}

TEST_F(RegexUtils, FourGroupsAndTheirTwoPairsOfEachKind)
{
	ASSERT_EQ(attach(), 0);
	// Groups 1 and 2 need 30 + 120 = 150 of the 256 states in window 0. The first accepting states
	// are 38, 28, 116 and 130.
	ASSERT_EQ(load(dfa_file_bytes(file_of({group(40, 2), group(30, 2), group(120, 4), group(136, 6)}, 1))), 1);
	// Split 1: QDR group 0 counts as a second group with no first; block
	// RAM groups 1 and 2 pair in window 0, group 3 alone in window 1.
	EXPECT_EQ(card.reg64(VR_REG_REGEX_QDR_DESC(0)), 38ull << 32);
	EXPECT_EQ(card.reg64(VR_REG_REGEX_QDR_MASK), 0xFFFFFFFF80000000ull);
	EXPECT_EQ(card.reg64(VR_REG_REGEX_BRAM_DESC(0)), 28ull << 32);
	EXPECT_EQ(card.reg64(VR_REG_REGEX_BRAM_DESC(1)), 116ull << 32 | 30);
	EXPECT_EQ(card.reg64(VR_REG_REGEX_BRAM_DESC(2)), 130ull << 32);
	EXPECT_EQ(card.reg64(VR_REG_REGEX_BRAM_MASK), 7u);
	// State 5 of group 2 sits at state 35 of the window, and its transition 15 is stored as 45.
	EXPECT_EQ(bram(0, 30 + 5, 9), 30 + (5 + 9 + 1) % 120);
	EXPECT_EQ(bram(1, 135, 0), 0);
	const char *base = reinterpret_cast<const char *>(rh);
	const regex_app_entry &a = rh->app_entries[slot];
	// The staged block-RAM tables start 0x900000 bytes after the QDR tables, which is room for
	// 18432 states of 512 bytes, whatever the QDR groups really use.
	EXPECT_EQ(static_cast<const char *>(a.dfa[1]), base + 0x931E90);
	EXPECT_EQ(static_cast<const char *>(a.dfa[3]), base + 0x931E90 + 150 * 256);
	// The accept lists follow each other without gaps, two bytes per id, so group 3 starts after
	// the 8 ids of the groups before it.
	EXPECT_EQ(static_cast<const char *>(a.accept[3]), base + 0x1041E90 + 2 * (2 + 2 + 4));
}

TEST_F(RegexUtils, ModifyDfaStateWrapsByEntryWidth)
{
	uint16_t q[2 * 256];
	uint8_t c[256];
	for (int i = 0; i < 2 * 256; i++)
		q[i] = static_cast<uint16_t>(65530 + i);  // 65536 and on wrap to 0
	for (int i = 0; i < 256; i++)
		c[i] = static_cast<uint8_t>(i);
	// The arguments are the table, its number of states, the shift and the entry kind: 'q' for
	// 16-bit entries, 'c' for 8-bit ones. Sums wrap at that width, so 65530 + 10 becomes 4 and, in
	// the byte table, 156 + 100 becomes 0.
	modify_dfa_state(q, 2, 10, 'q');
	modify_dfa_state(c, 1, 100, 'c');
	EXPECT_EQ(q[0], 65540 - 65536);
	EXPECT_EQ(q[5], 65545 - 65536);
	EXPECT_EQ(q[511], 511 - 6 + 10);
	EXPECT_EQ(c[155], 255);
	EXPECT_EQ(c[156], 0);
	// An unknown kind leaves the table as it is.
	modify_dfa_state(c, 1, 100, 'x');
	EXPECT_EQ(c[156], 0);
}

TEST_F(RegexUtils, ALoadSwitchesTheEngineOnAndAReloadKeepsOnlyItsMasks)
{
	ASSERT_EQ(attach(), 0);
	ASSERT_EQ(load(dfa_file_bytes(file_of({group(40, 2), group(30, 2), group(20, 4), group(10, 6)}, 2))), 1);
	EXPECT_EQ(card.reg64(VR_REG_REGEX_BRAM_MASK), 3u);
	// The engine is switched off so that the next load has to turn it on again.
	config_regex_enable(&dh, 0);
	ASSERT_EQ(load(dfa_file_bytes(file_of({group(50, 2)}, 0))), 1);
	EXPECT_EQ(card.reg32(VR_REG_REGEX_CTRL) & VR_REGEX_ON, VR_REGEX_ON);
	// The masks are replaced and not merged: the bits of the two earlier QDR groups and of the
	// second block-RAM group are gone after a file with a single block-RAM group.
	EXPECT_EQ(card.reg64(VR_REG_REGEX_QDR_MASK), 0u);
	EXPECT_EQ(card.reg64(VR_REG_REGEX_BRAM_MASK), 1u);
	EXPECT_EQ(card.reg64(VR_REG_REGEX_LOAD_SEQ), 2u);
}

TEST_F(RegexUtils, RegexLinesKeepTheTextAfterTheLastSemicolon)
{
	ASSERT_EQ(attach(), 0);
	std::string bytes = dfa_file_bytes(file_of({group(4, 1)}, 1));
	const std::string text = "1 1 1 1\n1 0 0;r0\n";
	// The replacement below covers exactly these bytes, so this check makes sure that the
	// transitions behind them stay untouched.
	ASSERT_EQ(bytes.substr(0, text.size()), text);
	// The new text puts an empty line before the header, mixes "\n", "\r\n" and a lone "\r" as
	// line ends, and leaves an empty line between regexes. One line has two semicolons, and the
	// last one gives only an id. The header still announces four regexes, so the empty lines must
	// not be counted.
	bytes.replace(0, text.size(), "\n1 4 1 1\r\n3 0 1;abc\n\n7 -1 0;a;b\r9 0 0;x\n5;y\n");
	ASSERT_EQ(load(bytes), 1);
	const regex_rule *list = rh->app_entries[slot].regexes;
	EXPECT_EQ(list[0].id, 3);
	EXPECT_EQ(list[0].group_id, 0);
	EXPECT_EQ(list[0].is_end_flag, 1);
	EXPECT_STREQ(list[0].regex, "abc");
	EXPECT_STREQ(list[1].regex, "b");
	EXPECT_STREQ(list[2].regex, "x");
	EXPECT_EQ(list[3].id, 5);
	// Numbers missing before the semicolon read as 0.
	EXPECT_EQ(list[3].group_id, 0);
	EXPECT_STREQ(list[3].regex, "y");
	EXPECT_EQ(list[4].id, 0);  // the rest of the list is empty
}

// Files that break the format or the card's limits: refused with their
// message before anything is written.
struct Refused {
	const char *name;
	std::string bytes;
	std::string message;  // %s: the file's path
	// The type handed to regex_load_dfa, which may differ from the one written in the file.
	int type = 1;

	// gtest prints a case through this function, so a failure shows the name and not the bytes of
	// the struct.
	friend void PrintTo(const Refused &r, std::ostream *os) { *os << r.name; }
};

// Swaps the first line for `header`, which comes without its newline because the old one is kept.
// The body is unchanged, so the header can contradict it.
std::string with_header(const DfaFile &f, const std::string &header)
{
	std::string b = dfa_file_bytes(f);
	return header + b.substr(b.find('\n'));
}

std::vector<Refused> refused_files()
{
	const DfaFile one = file_of({group(5, 1)}, 1);
	const std::string one_bytes = dfa_file_bytes(one);
	DfaFile wild = one;
	// The group has states 0 to 4, so 5 is the first value that leads outside it.
	wild.groups[0].next[17] = 5;
	DfaFile many = file_of({group(3, 1)}, 1);
	many.regex_size = 201;
	many.regexes.assign(201, DfaFileRegex {1, 0, 0, "x"});
	DfaFile none = file_of({group(3, 1)}, 1);
	none.regex_size = 0;
	none.regexes.clear();
	std::string long_line = dfa_file_bytes(one);
	// The line "1 0 0;r0" has 8 characters, and inserting 999 - 8 + 1 = 992 makes it 1000, one
	// more than allowed.
	long_line.insert(long_line.find(";r0") + 1, std::string(999 - std::strlen("1 0 0;r0") + 1, 'a'));
	// Empty bytes in NoFile mean that the test must ask for a path that does not exist. The last
	// case is 16 MiB of newlines and one more character, 16777217 bytes in all.
	return {
		{"NoFile", "", "### Error : open file %s.none error! ###\n"},
		{"OtherType", dfa_file_bytes(file_of({group(5, 1)}, 1, 2)), "### ERROR: The file-%s is not given type\n"},
		{"TypeZeroAsked", one_bytes, "### ERROR: The file-%s is not given type\n", 0},
		{"Regexes201", dfa_file_bytes(many), "### Error: regex_load_dfa regex size more than REGEX_MAX_RULE! ###\n"},
		{"GroupOf18433", dfa_file_bytes(file_of({group(18433, 1)}, 1)),
		 "### ERROR: The file-%s cann't load in chip due to beyond size\n"},
		{"QdrStatesInAll", dfa_file_bytes(file_of({group(10000, 1), group(9000, 1)}, 2)),
		 "### Error: regex_load_dfa refused %s: QDR groups of 19000 states, more than 18432 ###\n"},
		{"BlockRamPairOf300", dfa_file_bytes(file_of({group(200, 1), group(100, 1)}, 0)),
		 "### Error: regex_load_dfa refused %s: block-RAM pair 0 of 300 states, more than 256 ###\n"},
		{"SplitPastGroups", with_header(one, "1 1 1 2"),
		 "### Error: regex_load_dfa refused %s: group_split 2 outside 0..1 ###\n"},
		{"NegativeSplit", with_header(one, "1 1 1 -1"),
		 "### Error: regex_load_dfa refused %s: group_split -1 outside 0..1 ###\n"},
		{"NoRegexes", dfa_file_bytes(none), "### Error: regex_load_dfa refused %s: regex_size 0 outside 1..200 ###\n"},
		{"LineOf1000", long_line, "### Error: regex_load_dfa refused %s: line longer than 999 characters ###\n"},
		{"EndsInsideAGroup", one_bytes.substr(0, one_bytes.size() - 3),
		 "### Error: regex_load_dfa refused %s: file ends inside group 0 ###\n"},
		{"TransitionOutOfItsGroup", dfa_file_bytes(wild),
		 "### Error: regex_load_dfa refused %s: group 0: transition to state 5 outside its 5 states ###\n"},
		{"NoHeader", "\n\nx y\n", "### Error: regex_load_dfa refused %s: no header line \"<type> <regex_size> "
					"<group_num> <group_split>\" ###\n"},
		{"LargerThanAnyDfaFile", std::string(16u << 20, '\n') + "x",
		 "### Error: regex_load_dfa refused %s: more than 16777216 bytes, larger than any DFA file ###\n"},
	};
}

class RegexUtilsRefused : public RegexUtils, public ::testing::WithParamInterface<Refused> {};

TEST_P(RegexUtilsRefused, NothingIsWrittenAndTheCardKeepsWhatItRuns)
{
	const Refused &c = GetParam();
	ASSERT_EQ(attach(), 0);
	std::mt19937 rng(1);
	const DfaFile before = vr::test::random_dfa_file({{300, 20}, {100, 4}}, 1, rng);
	// A good file is loaded first, so the snapshot holds a running configuration and not just
	// zeros that a refused load might leave equal by chance.
	ASSERT_EQ(load(dfa_file_bytes(before)), 1);
	const std::string was = snapshot();

	std::string path = write("refused.dfa", c.bytes);
	// The missing file is named by adding a suffix to one that exists. The expected message adds
	// the same suffix itself, which is why it is formatted with the plain path below.
	if (c.bytes.empty())
		path += ".none";
	char msg[512];
	std::snprintf(msg, sizeof(msg), c.message.c_str(), dir.file("refused.dfa").c_str());
	EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(regex_load_dfa(rh, c.type, path.data(), slot), -1); }), msg);
	// Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of snapshot.
	EXPECT_TRUE(snapshot() == was);
}

// The name becomes part of the test's name, so each case needs a unique one made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Files, RegexUtilsRefused, ::testing::ValuesIn(refused_files()),
			 [](const ::testing::TestParamInfo<Refused> &i) { return i.param.name; });

TEST_F(RegexUtils, TheLimitsThemselvesAreTaken)
{
	ASSERT_EQ(attach(), 0);
	DfaFile many = file_of({group(3, 1)}, 1);
	many.regex_size = 200;
	many.regexes.assign(200, DfaFileRegex {1, 0, 0, "x"});
	EXPECT_EQ(load(dfa_file_bytes(many)), 1);
	EXPECT_EQ(load(dfa_file_bytes(file_of({group(18432, 1)}, 1))), 1);
	// Both limits are met exactly: 9216 + 9216 = 18432 QDR states and 128 + 128 = 256 states in
	// one block-RAM window.
	EXPECT_EQ(load(dfa_file_bytes(file_of({group(9216, 1), group(9216, 1), group(128, 1), group(128, 1)}, 2))), 1);
	// A header with six groups is read as four.
	EXPECT_EQ(load(with_header(file_of({group(4, 1), group(4, 1), group(4, 1), group(4, 1)}, 2), "1 4 6 2")), 1);
	EXPECT_EQ(region->group_num, 4);
}

TEST_F(RegexUtils, CallsWithoutRegionOrSlotSayWhich)
{
	char name[] = "x.dfa";
	struct Call {
		std::function<void()> call;
		std::string message;
	};
	ASSERT_EQ(attach(), 0);
	// Only slot 0 is attached here, so a valid region pointer with another slot is refused with
	// the same message as a null pointer. The file x.dfa is never written, and the messages show
	// that the pointer and slot are checked before it is opened.
	const std::vector<Call> calls {
		{[&] { EXPECT_EQ(regex_load_dfa(nullptr, 1, name, 0), -1); },
		 "### Error: regex_load_dfa from NULL regex pointer! ###\n"},
		{[&] { EXPECT_EQ(regex_load_dfa(rh, 1, name, 1), -1); },
		 "### Error: regex_load_dfa from NULL regex pointer! ###\n"},
		{[&] { EXPECT_EQ(regex_load_dfa(rh, 1, name, 4), -1); },
		 "### Error: regex_load_dfa from NULL regex pointer! ###\n"},
		{[&] { regex_hw_write(nullptr, 0); }, "### Error: regex_hw_write from NULL regex pointer! ###\n"},
		{[&] { hw_qdr_write(rh, 2); }, "### Error: hw_qdr_write from NULL regex pointer! ###\n"},
		{[&] { hw_chip_write(nullptr, 0); }, "### Error: hw_qdr_write from NULL regex pointer! ###\n"},
		{[&] { hw_chip_write_one(rh, 0, -1, 0); }, "### Error: hw_qdr_write from NULL regex pointer! ###\n"},
		{[&] { EXPECT_EQ(regex_dump(nullptr, 1, name, 0), -1); },
		 "### Error: regex_dump from NULL regex pointer! ###\n"},
		{[&] { EXPECT_EQ(regex_find_id(rh, -1, 3), 0); },
		 "### Error: regex_find_id from NULL regex pointer! ###\n"},
		{[&] { EXPECT_EQ(regex_match_len(nullptr, 5, 0), 0); },
		 "### Error: regex_match_len from NULL regex pointer! ###\n"},
		// Nothing loaded: the header names no group the card could take.
		{[&] { regex_hw_write(rh, 0); }, "### Error: regex_hw_write: the staged groups do not fit the card! ###\n"},
	};
	for (const Call &c : calls)
		EXPECT_EQ(capture_stdout(c.call), c.message);
	// None of the refused calls may have switched the engine on.
	EXPECT_EQ(card.reg32(VR_REG_REGEX_CTRL), 0u);
}

TEST_F(RegexUtils, DirectWritesStayInTheirWindows)
{
	ASSERT_EQ(attach(), 0);
	// The two groups fill window 0 exactly, 200 + 56 = 256, so a write from any later start state
	// would run past its end.
	ASSERT_EQ(load(dfa_file_bytes(file_of({group(200, 1), group(56, 1)}, 0))), 1);
	const std::string was = snapshot();
	// Group 0 has 200 states, and from state 100 it would end at 300, beyond the 256 of the
	// window.
	EXPECT_EQ(capture_stdout([&] { hw_chip_write_one(rh, 0, slot, 100); }),
		  "### Error: hw_chip_write_one: group 0 from state 100 does not fit its block-RAM window! ###\n");
	EXPECT_EQ(capture_stdout([&] { hw_chip_write_one(rh, 2, slot, 0); }),
		  "### Error: hw_chip_write_one: group 2 from state 0 does not fit its block-RAM window! ###\n");
	// A header some process spoiled.
	region->dfa_size[1] = 100000;
	// The header lies in memory shared between processes, so the sizes are checked again at each
	// write and not only when a file is loaded.
	EXPECT_EQ(capture_stdout([&] { hw_chip_write(rh, slot); }),
		  "### Error: hw_qdr_write: the staged groups do not fit the card! ###\n");
	// The snapshot includes the header, so the size has to be put back before the comparison.
	region->dfa_size[1] = 56;
	EXPECT_TRUE(snapshot() == was);
}

TEST_F(RegexUtils, FindIdTurnsMatchWordsIntoIds)
{
	ASSERT_EQ(attach(), 0);
	// Group 0 gets ids from 500 on, so an answer taken from the wrong group's list cannot pass for
	// the right one.
	DfaFileGroup g0 = group(120, 20);
	for (int i = 0; i < 20; i++)
		g0.accept[i] = static_cast<uint16_t>(500 + i);
	ASSERT_EQ(load(dfa_file_bytes(file_of({g0, group(30, 5)}, 1))), 1);
	struct Word {
		uint32_t word;
		int id;
	};
	// Bits 24 to 30 hold the group number. Numbers from 32 on mean block-RAM groups, counted from
	// the split: 0xA0 gives 32, which is group 1 here. In that group states 25 to 29 accept. Words
	// that lead to no accepting state yield 0.
	for (const Word &w : std::vector<Word> {
		     {0x00000064u, 0},                // bit 31 clear
		     {0x80000064u, 500},              // group 0, state 100: the first accepting state
		     {0x80000063u, 0},                // state 99 does not accept
		     {0x80000077u, 519},              // state 119, the last
		     {0x80000078u, 0},                // state 120 is past the group
		     {0xA0000019u, 1000},             // number 32: group 1 (split 1)
		     {0xA000001Du, 1004},
		     {0xA0000018u, 0},
		     {0x85000064u, 0},                // group number 5: no such group
		     {0xA1000019u, 0},                // number 33: group 2, not loaded
		     {0xFF000064u, 0},
	     })
		EXPECT_EQ(regex_find_id(rh, static_cast<int>(w.word), slot), w.id) << std::hex << w.word;
}

// An application that attached before the load (its slot has no table
// addresses) still looks ids up, and one that attaches afterwards in
// another process gets the addresses the loader has, relative to its own
// mapping.
TEST_F(RegexUtils, ApplicationsAttachedBeforeOrAfterTheLoadFindIds)
{
	dev_handler app {};
	// The device is opened before the forks, so both children inherit the open handler and only
	// have to attach.
	ASSERT_EQ(device_open(const_cast<char *>("tovfake0"), &app), 1);
	pid_t child = -1;
	int pipe_fd[2] = {-1, -1};
	ASSERT_EQ(::pipe(pipe_fd), 0);
	// The "application": a child process attached before the load, which
	// waits for the go and then reports what it finds.
	child = ::fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		const int s = regex_attach_handler(&app);
		char go;
		// The read blocks until the parent has finished loading. Exit code 2 tells a missing go
		// from a wrong lookup, which gives 1.
		if (::read(pipe_fd[0], &go, 1) != 1)
			::_exit(2);
		regex_handler *r = app.regex_hdlr;
		// Group 1 accepts from state 1, so its state 1 gives 1000. Group 0 accepts from state 3,
		// so its state 4 gives 1001.
		const bool ok = s >= 0 && regex_find_id(r, static_cast<int>(0xA0000001u), s) == 1000 &&
				regex_find_id(r, static_cast<int>(0x80000004u), s) == 1001;
		::_exit(ok ? 0 : 1);
	}
	// Waits up to about ten seconds for the child to claim slot 0. The atomic load is needed
	// because another process writes the field.
	for (int i = 0; i < 10000 && __atomic_load_n(&region->app_entries[0].pid, __ATOMIC_ACQUIRE) != child; i++)
		::usleep(1000);
	ASSERT_EQ(region->app_entries[0].pid, child);
	// The parent gets slot 1 because the child holds slot 0, and the load then runs from that
	// second slot.
	ASSERT_EQ(attach(), 1);
	ASSERT_EQ(load(dfa_file_bytes(file_of({group(5, 2), group(4, 3)}, 1))), 1);
	ASSERT_EQ(::write(pipe_fd[1], "g", 1), 1);
	int status = 0;
	ASSERT_EQ(::waitpid(child, &status, 0), child);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	::close(pipe_fd[0]);
	::close(pipe_fd[1]);
	// The child exited without detaching, so its pid is still in the slot. Clearing it lets the
	// next child claim slot 0.
	region->app_entries[0].pid = 0;

	// A second mapping attached after the load: the same layout in it.
	const pid_t later = ::fork();
	ASSERT_GE(later, 0);
	if (later == 0) {
		const int s = regex_attach_handler(&app);
		bool ok = s == 0;
		const char *base = reinterpret_cast<const char *>(app.regex_hdlr);
		const regex_app_entry &a = app.regex_hdlr->app_entries[s];
		// Slot 1 belongs to the loader. Its pointers are relative to the loader's mapping, so both
		// sides are compared as offsets from their own base and not as addresses.
		const regex_app_entry &mine = app.regex_hdlr->app_entries[1];
		const char *my_base = reinterpret_cast<const char *>(rh);
		for (int k = 0; k < 2 && ok; k++)
			ok = static_cast<const char *>(a.dfa[k]) - base == static_cast<const char *>(mine.dfa[k]) - my_base &&
			     static_cast<const char *>(a.accept[k]) - base ==
				     static_cast<const char *>(mine.accept[k]) - my_base;
		::_exit(ok ? 0 : 1);
	}
	ASSERT_EQ(::waitpid(later, &status, 0), later);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	device_close(&app);
}

TEST_F(RegexUtils, DumpWritesTheRegexesThatAreInAGroup)
{
	ASSERT_EQ(attach(), 0);
	DfaFile f = file_of({group(5, 1)}, 1);
	// The second regex has group -1, meaning that it is in no group, and the dump must leave it
	// out.
	f.regexes = {DfaFileRegex {3, 0, 0, "abc"}, DfaFileRegex {4, -1, 0, "left out"}, DfaFileRegex {9, 0, 0, "x\\x3by"}};
	f.regex_size = 3;
	ASSERT_EQ(load(dfa_file_bytes(f)), 1);
	std::string path = dir.file("dump.txt");
	std::string got;
	EXPECT_EQ(regex_dump(rh, 1, path.data(), slot), 1);
	ASSERT_TRUE(dir.read("dump.txt", got));
	EXPECT_EQ(got, "3;abc\n9;x\\x3by\n");
	// Type 0 succeeds and writes no lines, but it still empties the file left by the dump before.
	EXPECT_EQ(regex_dump(rh, 0, path.data(), slot), 1);
	ASSERT_TRUE(dir.read("dump.txt", got));
	EXPECT_EQ(got, "");
	ASSERT_TRUE(dir.write("dump.txt", "old"));
	EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(regex_dump(rh, 3, path.data(), slot), -1); }),
		  "### Error : regex type error! ###\n");
	ASSERT_TRUE(dir.read("dump.txt", got));
	EXPECT_EQ(got, "");  // created empty before the type is looked at
	// The directory in this path does not exist, so the file cannot be created.
	std::string bad = dir.file("no/such/dir");
	EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(regex_dump(rh, 1, bad.data(), slot), -1); }),
		  "### Error : open file " + bad + " error! ###\n");
}

TEST_F(RegexUtils, MatchLengthIsWrittenToTheCard)
{
	ASSERT_EQ(attach(), 0);
	EXPECT_EQ(regex_match_len(rh, 1500, slot), 1500);
	EXPECT_EQ(card.reg32(VR_REG_REGEX_MATCH_LEN), 1500u);
	// A length of 0 is valid, but 0 is also what the call returns for a null pointer, so the
	// register is what shows that it was written.
	EXPECT_EQ(regex_match_len(rh, 0, slot), 0);
	EXPECT_EQ(card.reg32(VR_REG_REGEX_MATCH_LEN), 0u);
}

// regex_load runs ./regex from the current directory (a stand-in here that
// notes its arguments and writes the DFA file) and loads "<file>.dfa".
class RegexLoad : public RegexUtils {
protected:
	void SetUp() override
	{
		RegexUtils::SetUp();
		ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
		ASSERT_EQ(::chdir(dir.path().c_str()), 0);
	}
	void TearDown() override
	{
		// The working directory belongs to the whole process, so it is restored for later tests,
		// and before the scratch directory goes away.
		ASSERT_EQ(::chdir(cwd), 0);
		RegexUtils::TearDown();
	}
	// Puts a shell script in place of the compiler. It writes its arguments to "args", one per
	// line, and copies the prepared file to "$2.dfa", where regex_load looks for the result.
	void stand_in(const std::string &dfa_bytes)
	{
		ASSERT_TRUE(dir.write("prepared.dfa", dfa_bytes));
		ASSERT_TRUE(dir.write("regex", "#!/bin/sh\nprintf '%s\\n' \"$@\" > args\ncp prepared.dfa \"$2.dfa\"\n"));
		ASSERT_EQ(::chmod(dir.file("regex").c_str(), 0755), 0);
	}
	char cwd[4096];
};

TEST_F(RegexLoad, RunsTheCompilerThenLoadsTheDfaFile)
{
	ASSERT_EQ(attach(), 0);
	stand_in(dfa_file_bytes(file_of({group(5, 1)}, 1)));
	char name[] = "rules.txt";
	// regex_load returns 0 where regex_load_dfa returns 1, and it returns 0 even when no DFA file
	// could be loaded, so the region and the sequence register have to be checked as well.
	EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(regex_load(rh, 1, name, slot), 0); }), "regex compiler: ./regex\n");
	std::string args;
	ASSERT_TRUE(dir.read("args", args));
	EXPECT_EQ(args, "compile\nrules.txt\n");
	EXPECT_EQ(region->regex_size, 1);
	EXPECT_EQ(card.reg64(VR_REG_REGEX_LOAD_SEQ), 1u);

	// Types 0 and 2 run nothing; 3 is refused.
	ASSERT_EQ(::unlink(dir.file("args").c_str()), 0);
	EXPECT_EQ(capture_stdout([&] {
			  EXPECT_EQ(regex_load(rh, 0, name, slot), 0);
			  EXPECT_EQ(regex_load(rh, 2, name, slot), 0);
		  }),
		  "");
	EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(regex_load(rh, 3, name, slot), -1); }),
		  "### Error : regex type error! ###\n");
	// A name that leaves no room for ".dfa" in 1000 bytes.
	std::string longest(995, 'n'), too_long(996, 'n');
	// With ".dfa" and the terminating zero, 995 characters take exactly 1000 bytes, and 996 would
	// need 1001.
	EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(regex_load(rh, 1, too_long.data(), slot), -1); }),
		  "### Error : regex file name longer than 995 characters! ###\n");
	EXPECT_FALSE(dir.read("args", args));
	capture_stdout([&] { EXPECT_EQ(regex_load(rh, 1, longest.data(), slot), 0); });
	EXPECT_TRUE(dir.read("args", args));  // 995 characters fit
	EXPECT_EQ(card.reg64(VR_REG_REGEX_LOAD_SEQ), 1u);  // ... but name no file that can be written
}

TEST_F(RegexLoad, WithoutALocalCompilerTheInstalledOneRuns)
{
	ASSERT_EQ(attach(), 0);
	// No ./regex is placed in the scratch directory here, so regex_load has to fall back to the
	// installed compiler, and the ids checked below come from a real compile.
	ASSERT_TRUE(dir.write("rules.txt", "4;abc\n5;x[0-9]+y\n"));
	char name[] = "rules.txt";
	const std::string out = capture_stdout([&] { EXPECT_EQ(regex_load(rh, 1, name, slot), 0); });
	// Finding the text at position 0 means that the output starts with it, so the path of the
	// compiler is absolute.
	EXPECT_EQ(out.rfind("regex compiler: /", 0), 0u) << out;
	EXPECT_NE(out.find("/regex\n"), std::string::npos) << out;
	EXPECT_EQ(region->regex_size, 2);
	EXPECT_EQ(rh->app_entries[slot].regexes[1].id, 5);
	// A failed compile leaves no file to load: the earlier DFAs stay.
	ASSERT_TRUE(dir.write("rules.txt", "4;abc(\n"));
	// The unclosed parenthesis makes the compile fail. The rules.txt.dfa of the first run must be
	// gone by then as well, or this call would quietly load it again.
	const std::string failed = capture_stdout([&] { EXPECT_EQ(regex_load(rh, 1, name, slot), 0); });
	EXPECT_NE(failed.find("### Error : open file rules.txt.dfa error! ###\n"), std::string::npos) << failed;
	EXPECT_EQ(region->regex_size, 2);
}

}  // namespace

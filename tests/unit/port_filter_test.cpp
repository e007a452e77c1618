// The port filter library through the real mapping path, with the test
// double of a card: slots, the bit layout in the card's bitmaps, clearing,
// list files and dumps.
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_card.h"
#include "port_card.h"
#include "port_utils.h"

namespace {

using vr::test::capture_stdout;
using vr::test::card_ports;
using vr::test::FakeCard;
using vr::test::kCardBitmaps;
using vr::test::ports_in;
using Ports = std::set<int>;

// Names a bitmap by protocol type and direction, as the library's calls do.
struct Which {
	int proto;  // 6 or 17
	int dir;    // 0 source, 1 destination
};

class PortFilterTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(card.ok()) << card.error();
		// The region must be on the card before a test attaches, because attaching asks the card
		// for its address.
		region = vr::test::add_port_region(card);
		ASSERT_EQ(device_open(const_cast<char *>("tovfake0"), &dh), 1);
	}
	void TearDown() override
	{
		// A test may have detached already, and a second detach would print an error and return
		// -1.
		if (dh.port_hdlr != nullptr)
			port_dettach_handler(&dh);
		device_close(&dh);
	}
	// Attaches while another application is live, so nothing is cleared.
	void attach()
	{
		region->app_num = 2;
		slot = port_attach_handler(&dh);
		// A failed ASSERT here leaves only this helper, not the test that called it, so ph would
		// stay null.
		ASSERT_GE(slot, 0);
		ph = dh.port_hdlr;
	}
	std::string path(const std::string &name) const { return card.run_dir() + "/" + name; }
	// Binary mode keeps CR and NUL bytes as given. The temporary stream is closed at the end of
	// its statement, so the content is on disk before the name is returned.
	std::string write_file(const std::string &name, const std::string &content) const
	{
		std::ofstream(path(name), std::ios::binary) << content;
		return path(name);
	}

	// The software copy and the card's copy of one bitmap, and its count.
	const __u64 *sw(Which w) const
	{
		if (w.proto == 6)
			return w.dir == 0 ? region->tcp_sport_bitmap : region->tcp_dport_bitmap;
		return w.dir == 0 ? region->udp_sport_bitmap : region->udp_dport_bitmap;
	}
	unsigned long hw_offset(Which w) const
	{
		if (w.proto == 6)
			return w.dir == 0 ? VR_WIN_TCP_SPORT_BITMAP : VR_WIN_TCP_DPORT_BITMAP;
		return w.dir == 0 ? VR_WIN_UDP_SPORT_BITMAP : VR_WIN_UDP_DPORT_BITMAP;
	}
	int count(Which w) const
	{
		if (w.proto == 6)
			return w.dir == 0 ? region->tcp_sports_count : region->tcp_dports_count;
		return w.dir == 0 ? region->udp_sports_count : region->udp_dports_count;
	}
	// The ports of a bitmap, after checking that both copies agree.
	Ports ports(Which w) const
	{
		// Checking both copies here means each test that asks for ports also tests that software
		// and card stay in step. It uses EXPECT because a fatal assertion cannot be used in a
		// function that returns a value.
		const Ports soft = ports_in(sw(w));
		EXPECT_EQ(soft, card_ports(card, hw_offset(w))) << w.proto << "/" << w.dir;
		return soft;
	}

	// Declared first and so destroyed last, after the members that point into it.
	FakeCard card;
	port_handler *region = nullptr;  // the card's view of the region
	dev_handler dh {};
	// The library's own mapping of the memory that region shows. It is valid only until detach, so
	// checks made after a detach go through region.
	port_handler *ph = nullptr;
	int slot = -1;
};

constexpr Which kAll[4] = {{6, 0}, {6, 1}, {17, 0}, {17, 1}};

// The count includes the descriptor opendir uses and the entries "." and "..", so it means
// something only when compared with another call.
int open_fds()
{
	int n = 0;
	DIR *d = ::opendir("/proc/self/fd");
	while (::readdir(d) != nullptr)
		n++;
	::closedir(d);
	return n;
}

TEST_F(PortFilterTest, AttachClaimsASlotPointingAtTheCardsBitmaps)
{
	region->app_pids[0] = 999999;  // someone else's slot
	// A mark that must survive the attach: bit 4 of word 3, which is port 196.
	region->tcp_dport_bitmap[3] = 0x10;
	attach();
	EXPECT_EQ(slot, 1);
	EXPECT_EQ(region->app_pids[1], ::getpid());
	char *win = static_cast<char *>(dh.hw_vaddr);
	// The bitmaps lie 0x2000 bytes apart, which is exactly 65536 bits, one for each port. The
	// order is TCP destination, UDP destination, TCP source, UDP source.
	EXPECT_EQ(reinterpret_cast<char *>(ph->hw_tcp_dport_bitmap[1]), win + 0x200000);
	EXPECT_EQ(reinterpret_cast<char *>(ph->hw_udp_dport_bitmap[1]), win + 0x202000);
	EXPECT_EQ(reinterpret_cast<char *>(ph->hw_tcp_sport_bitmap[1]), win + 0x204000);
	EXPECT_EQ(reinterpret_cast<char *>(ph->hw_udp_sport_bitmap[1]), win + 0x206000);
	// With another application live nothing was cleared.
	EXPECT_EQ(region->tcp_dport_bitmap[3], 0x10u);
	// Attaching again gives the same slot; detaching frees it, leaves the
	// card addresses and the bitmaps, and unmaps the region.
	EXPECT_EQ(port_attach_handler(&dh), 1);
	EXPECT_EQ(port_dettach_handler(&dh), 1);
	EXPECT_EQ(dh.port_hdlr, nullptr);
	EXPECT_EQ(region->app_pids[1], 0);
	EXPECT_EQ(region->app_pids[0], 999999);
	// Detaching gives up only the process id of the slot, so the addresses stored for it remain.
	EXPECT_NE(region->hw_tcp_dport_bitmap[1], nullptr);
	EXPECT_EQ(region->tcp_dport_bitmap[3], 0x10u);
}

TEST_F(PortFilterTest, AttachingAloneClearsAllFourBitmaps)
{
	for (Which w : kAll) {
		// The two copies are dirtied in different words, ports 448 to 511 in software and port
		// 65472 in the card, so clearing just one of them would be noticed.
		const_cast<__u64 *>(sw(w))[7] = ~0ull;
		const_cast<volatile uint64_t *>(vr::test::card_words(card, hw_offset(w)))[1023] = 1;
	}
	region->tcp_dports_count = region->udp_sports_count = 5;
	region->app_num = 1;  // the watchdog counted the caller alone
	ASSERT_EQ(port_attach_handler(&dh), 0);
	for (Which w : kAll) {
		EXPECT_EQ(ports(w), Ports {});
		EXPECT_EQ(count(w), 0);
	}
}

TEST_F(PortFilterTest, RefusalsOfAttachAndDetach)
{
	// Each slot gets a process id that is not the caller's, so there is neither a free slot nor
	// one to reuse.
	for (int i = 0; i < VR_PORT_APP_SLOTS; i++)
		region->app_pids[i] = 100000 + i;
	std::string out = capture_stdout([&] { EXPECT_EQ(port_attach_handler(&dh), -1); });
	EXPECT_EQ(out, "\nError: too many applications attached to port handler!\n");
	ASSERT_NE(dh.port_hdlr, nullptr);  // the mapping stays for detach
	// Detaching a process that holds no slot still succeeds and unmaps the region, without a
	// message.
	out = capture_stdout([&] { EXPECT_EQ(port_dettach_handler(&dh), 1); });
	EXPECT_EQ(out, "");
	for (int i = 0; i < VR_PORT_APP_SLOTS; i++)
		EXPECT_EQ(region->app_pids[i], 100000 + i);  // nobody else's slot freed

	out = capture_stdout([&] { EXPECT_EQ(port_dettach_handler(&dh), -1); });
	EXPECT_EQ(out, "### Error: detach NULL port handler pointer! ###\n");
	dev_handler closed {};
	out = capture_stdout([&] {
		EXPECT_EQ(port_attach_handler(&closed), -1);
		EXPECT_EQ(port_attach_handler(nullptr), -1);
		EXPECT_EQ(port_dettach_handler(&closed), -1);
	});
	EXPECT_EQ(out, "### Error: dev handler invalid! ###\n"
		       "### Error: dev handler invalid! ###\n"
		       "### Error: dev handler invalid! ###\n");

	// A card without the port region answers address 0.
	card.set_answer(VR_CMD_PORT, 0, 0, 0);
	// Two messages come out: port_map_mem reports the missing address and returns null, then the
	// attach reports that its mapping failed.
	out = capture_stdout([&] { EXPECT_EQ(port_attach_handler(&dh), -1); });
	EXPECT_EQ(out, "Error: port_map_mem(), ioctl return physical addr NULL\n"
		       "\nError: map port handler failed!\n");
	// Here the request itself fails, which has a message of its own, unlike an answer of address
	// 0. The failure is switched off again right after the call so that later requests work.
	card.fail_requests(EOPNOTSUPP);
	out = capture_stdout([&] { EXPECT_EQ(port_map_mem(const_cast<char *>("tovfake0")), nullptr); });
	card.fail_requests(0);
	EXPECT_EQ(out, "Error: port_map_mem(), ioctl failed! \n<Please make sure device tovfake0 is the right device>\n");
}

// Port p is bit p % 64 of word p / 64, in the software copy and in the
// card, for each of the four bitmaps; the other three stay empty.
TEST_F(PortFilterTest, BitLayoutAtTheEnds)
{
	attach();
	struct Case {
		int port, word;
		__u64 bit;
	};
	// The table covers both sides of a word boundary and both ends of the range. Port 80 is 64 +
	// 16, so word 1, bit 16; port 65535 is 1023 * 64 + 63, the top bit of the last word.
	const Case cases[] = {
		{0, 0, 1ull << 0},
		{63, 0, 1ull << 63},
		{64, 1, 1ull << 0},
		{80, 1, 1ull << 16},
		{65535, 1023, 1ull << 63},
	};
	for (Which w : kAll) {
		for (const Case &c : cases) {
			SCOPED_TRACE(testing::Message() << "proto " << w.proto << " dir " << w.dir << " port " << c.port);
			// Bits and counts add up from call to call, so the previous case must go before
			// exactly one bit and a count of 1 can be expected.
			port_clear(ph, 0, slot);
			(w.proto == 6 ? port_set_tcp : port_set_udp)(ph, w.dir, c.port, slot);
			const volatile uint64_t *hw = vr::test::card_words(card, hw_offset(w));
			// Going through all the words, not just the expected one, also catches a stray bit
			// elsewhere. ASSERT stops at the first mismatch instead of reporting up to 1024 of
			// them.
			for (int i = 0; i < VR_PORT_BITMAP_WORDS; i++) {
				const __u64 want = i == c.word ? c.bit : 0;
				ASSERT_EQ(hw[i], want) << "card word " << i;
				ASSERT_EQ(sw(w)[i], want) << "software word " << i;
			}
			EXPECT_EQ(count(w), 1);
			for (Which other : kAll) {
				if (other.proto != w.proto || other.dir != w.dir) {
					EXPECT_EQ(ports(other), Ports {});
				}
			}
		}
	}
	// Direction: anything but 0 is destination.
	port_clear(ph, 0, slot);
	port_set_tcp(ph, 7, 443, slot);
	EXPECT_EQ(ports({6, 1}), Ports {443});
}

TEST_F(PortFilterTest, SettingCountsEverySetAndRefusesPortsOutOfRange)
{
	attach();
	port_set_tcp(ph, 1, 80, slot);
	port_set_tcp(ph, 1, 80, slot);
	EXPECT_EQ(ports({6, 1}), Ports {80});
	// The count follows calls, not distinct ports: setting port 80 twice leaves one bit and a
	// count of 2.
	EXPECT_EQ(region->tcp_dports_count, 2);
	// 65536 is the first port past the range. Each value goes to both protocols, so the message is
	// expected twice, and neither bits nor counts may change.
	for (int bad : {65536, -1, 1 << 30}) {
		const std::string out = capture_stdout([&] {
			port_set_tcp(ph, 1, bad, slot);
			port_set_udp(ph, 0, bad, slot);
		});
		EXPECT_EQ(out, "\nError: port invalid\n\nError: port invalid\n") << bad;
	}
	EXPECT_EQ(ports({6, 1}), Ports {80});
	EXPECT_EQ(ports({17, 0}), Ports {});
	EXPECT_EQ(region->tcp_dports_count, 2);
	EXPECT_EQ(region->udp_sports_count, 0);
}

TEST_F(PortFilterTest, ClearEmptiesTheBitmapsOfItsType)
{
	attach();
	struct Case {
		int type;
		bool tcp_left, udp_left;
	};
	const Case cases[] = {{6, false, true}, {17, true, false}, {0, false, false}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.type);
		// Each bitmap gets its own port, 1006, 1007, 1017 and 1018, so a mix-up between bitmaps
		// shows in the comparison below.
		for (Which w : kAll)
			(w.proto == 6 ? port_set_tcp : port_set_udp)(ph, w.dir, 1000 + w.proto + w.dir, slot);
		EXPECT_EQ(port_clear(ph, c.type, slot), 1);
		for (Which w : kAll) {
			const bool left = w.proto == 6 ? c.tcp_left : c.udp_left;
			EXPECT_EQ(ports(w), left ? Ports {1000 + w.proto + w.dir} : Ports {});
			EXPECT_EQ(count(w) != 0, left);
		}
		port_clear(ph, 0, slot);
	}
	port_set_udp(ph, 0, 9, slot);
	// An unknown type is refused before anything is cleared, so port 9 must still be there.
	const std::string out = capture_stdout([&] { EXPECT_EQ(port_clear(ph, 5, slot), -1); });
	EXPECT_EQ(out, "Error : port type error!\n");
	EXPECT_EQ(ports({17, 0}), Ports {9});
}

// What a list file sets in the TCP destination bitmap, and what the load
// prints about the lines it refuses.
TEST_F(PortFilterTest, ListFiles)
{
	attach();
	// If a long line were read in pieces, the tail " 5555" could pass for a line of its own and
	// set port 5555.
	const std::string long_comment = "# " + std::string(130, 'x') + " 5555\n";
	struct Case {
		const char *what;
		std::string content;
		Ports set;
		std::string out;  // "%s" stands for the file's name
	};
	const Case cases[] = {
		{"comments, blanks, empty lines", "22\n# ssh above\n\n443 # https\n\t25\t\n", {22, 25, 443}, ""},
		{"blanks inside a number are dropped", "80 80\n", {8080}, ""},
		{"no line end at the end", "22\n443", {22, 443}, ""},
		{"signs", "+25\n-0\n", {0, 25}, ""},
		{"CRLF line ends; blank CRLF lines set nothing", "22\r\n\r\n  \r\n443 # x\r\n", {22, 443}, ""},
		{"a long comment is one line", long_comment + "7\n", {7}, ""},
		{"a number past 119 characters is read whole", std::string(117, ' ') + "8080\n", {8080}, ""},
		{"ports out of range",
		 "65536\n-1\n22\n4294967376\n",
		 {22},
		 "\nError: port invalid in line 1 of %s: 65536\n"
		 "\nError: port invalid in line 2 of %s: -1\n"
		 "\nError: port invalid in line 4 of %s: 4294967376\n"},
		{"lines that are not a number",
		 "abc\n80x\n\n25\n+\n8,9\n" + std::string("2\0" "5\n", 3),
		 {25},
		 "\nError: port invalid in line 1 of %s: abc\n"
		 "\nError: port invalid in line 2 of %s: 80x\n"
		 "\nError: port invalid in line 5 of %s: +\n"
		 "\nError: port invalid in line 6 of %s: 8,9\n"
		 "\nError: port invalid in line 7 of %s: 2\x7f" "5\n"},
		{"a long refused line is shown in part",
		 std::string(50, '9') + "\n",
		 {},
		 "\nError: port invalid in line 1 of %s: " + std::string(40, '9') + "...\n"},
	};
	int n = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		port_clear(ph, 0, slot);
		const std::string file = write_file("list" + std::to_string(n++), c.content);
		// Refused lines do not fail the load: it returns 1 and still sets the good ones, as the
		// out-of-range case does with port 22.
		const std::string out = capture_stdout(
			[&] { EXPECT_EQ(port_load(ph, 6, 1, const_cast<char *>(file.c_str()), slot), 1); });
		std::string want = c.out;
		// Replaces one mark at a time until none is left, so the file name must not contain "%s"
		// itself or the loop would never end.
		for (size_t at; (at = want.find("%s")) != std::string::npos;)
			want.replace(at, 2, file);
		EXPECT_EQ(out, want);
		EXPECT_EQ(ports({6, 1}), c.set);
		// Equal to the number of ports only because no list repeats one and the count was reset by
		// the clear above.
		EXPECT_EQ(region->tcp_dports_count, static_cast<int>(c.set.size()));
		for (Which w : {Which {6, 0}, Which {17, 0}, Which {17, 1}})
			EXPECT_EQ(ports(w), Ports {});
	}
}

TEST_F(PortFilterTest, LoadAddsToTheBitmapsOfItsTypeAndDirection)
{
	attach();
	const std::string file = write_file("ports", "53\n123\n");
	char *f = const_cast<char *>(file.c_str());
	// Already set before the load, to show that loading adds to a bitmap and does not replace it.
	// The UDP source count then reaches 1 + 2 = 3.
	port_set_udp(ph, 0, 7, slot);
	EXPECT_EQ(port_load(ph, 0, 0, f, slot), 1);  // both protocols, source ports
	EXPECT_EQ(ports({6, 0}), (Ports {53, 123}));
	EXPECT_EQ(ports({17, 0}), (Ports {7, 53, 123}));
	EXPECT_EQ(ports({6, 1}), Ports {});
	EXPECT_EQ(ports({17, 1}), Ports {});
	EXPECT_EQ(region->udp_sports_count, 3);
	EXPECT_EQ(port_load(ph, 17, 1, f, slot), 1);
	EXPECT_EQ(ports({17, 1}), (Ports {53, 123}));
	EXPECT_EQ(ports({6, 1}), Ports {});
}

TEST_F(PortFilterTest, LoadRefusalsChangeNothingAndLeaveNoFileOpen)
{
	attach();
	const std::string file = write_file("ports", "80\n");
	std::string out = capture_stdout([&] {
		EXPECT_EQ(port_load(ph, 6, 1, const_cast<char *>(path("missing").c_str()), slot), -1);
	});
	EXPECT_EQ(out, "Can't open configfile " + path("missing"));  // no line end

	// Taken before the refused call so that a descriptor left open by it shows as a higher count.
	const int fds = open_fds();
	out = capture_stdout([&] { EXPECT_EQ(port_load(ph, 5, 1, const_cast<char *>(file.c_str()), slot), -1); });
	EXPECT_EQ(out, "Error : port type error!\n");
	EXPECT_EQ(open_fds(), fds);
	for (Which w : kAll)
		EXPECT_EQ(ports(w), Ports {});
}

TEST_F(PortFilterTest, DumpWritesTheSectionsOfItsType)
{
	attach();
	// The ports are set out of order here and for UDP below, while the dump is expected in
	// ascending order.
	port_set_tcp(ph, 0, 65535, slot);
	port_set_tcp(ph, 0, 0, slot);
	port_set_tcp(ph, 1, 80, slot);
	port_set_tcp(ph, 1, 80, slot);
	port_set_udp(ph, 1, 53, slot);
	port_set_udp(ph, 1, 64, slot);
	port_set_udp(ph, 1, 63, slot);
	// Each dump goes to the same file, so the comparisons also need the earlier content to be
	// replaced.
	auto dump = [&](int type) {
		const std::string file = path("dump");
		EXPECT_EQ(port_dump(ph, type, const_cast<char *>(file.c_str())), 1);
		std::ifstream in(file);
		std::stringstream s;
		s << in.rdbuf();
		return s.str();
	};
	// The number in a heading is the stored count, not the number of lines below it: port 80 was
	// set twice, so it says 2 above a single port.
	const std::string tcp = "#tcp src ports num: 2\n0\n65535\n#tcp dst ports num: 2\n80\n";
	const std::string udp = "#udp src ports num: 0\n#udp dst ports num: 3\n53\n63\n64\n";
	EXPECT_EQ(dump(6), tcp);
	EXPECT_EQ(dump(17), udp);
	EXPECT_EQ(dump(0), tcp + udp);

	// A section of a dump loads again as a list file.
	const std::string list = write_file("udp", udp);
	port_clear(ph, 0, slot);
	// Headings start with '#' and are skipped as comments. Nothing in the ports names a protocol,
	// so UDP destination ports load into the TCP source bitmap.
	EXPECT_EQ(port_load(ph, 6, 0, const_cast<char *>(list.c_str()), slot), 1);
	EXPECT_EQ(ports({6, 0}), (Ports {53, 63, 64}));

	port_clear(ph, 0, slot);
	// The headings are written even for empty bitmaps.
	EXPECT_EQ(dump(0), "#tcp src ports num: 0\n#tcp dst ports num: 0\n"
			   "#udp src ports num: 0\n#udp dst ports num: 0\n");
}

TEST_F(PortFilterTest, DumpRefusals)
{
	attach();
	const std::string file = write_file("dump", "old content\n");
	const int fds = open_fds();
	std::string out = capture_stdout([&] { EXPECT_EQ(port_dump(ph, 5, const_cast<char *>(file.c_str())), -1); });
	EXPECT_EQ(out, "Error : port type error!\n");
	EXPECT_EQ(open_fds(), fds);
	std::ifstream in(file);
	// A refused type therefore still costs the caller the file's old content.
	EXPECT_EQ(in.peek(), std::char_traits<char>::eof());  // emptied before the type was checked

	// The file cannot be created because its directory does not exist. This message ends with a
	// newline, unlike the one from port_load.
	const std::string nowhere = path("no/such/dir");
	out = capture_stdout([&] { EXPECT_EQ(port_dump(ph, 0, const_cast<char *>(nowhere.c_str())), -1); });
	EXPECT_EQ(out, "Can't open configfile " + nowhere + "\n");
}

}  // namespace

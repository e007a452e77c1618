// Readers and watchers over the life of a card, through the real programs
// on a virtual machine: a privileged reader that crashes and the reader
// that takes its place, and programs that watch a card that goes away.
#include <signal.h>
#include <unistd.h>

#include "sim_e2e.h"

namespace {

using namespace vr::test::e2e;
using vr::test::ipv4_frame;
using vr::test::Program;
using vr::test::ProgramResult;

bool reading(const std::string &o)
{
	return has(o, "reading 1 stream of tov0");
}

// The slot of stream 0 that process pid owns, or -1.
int slot_of(const rx_stream *rx, pid_t pid)
{
	for (int i = 0; i < VR_RX_APP_SLOTS; i++) {
		if (rx->app_entries[i].pid == pid)
			return i;
	}
	return -1;
}

class ReaderLife : public SimCard {};

// A capture attaches first; a privileged reader joins (the stream has no
// election semaphore yet) and is killed; a second capture takes its slot;
// a new reader must become privileged, and the card must protect it, not
// the capture, which is stopped while a flood runs.
TEST_F(ReaderLife, ACrashedPrivilegedReadersPlaceGoesToTheNextCandidate)
{
	start({"rx_stream_num=1", "rx_stream_buf_size=1"});
	dh.rx[0] = static_cast<rx_stream *>(rx_map_mem(dh.dev_name, 0));
	ASSERT_NE(dh.rx[0], nullptr);
	rx_stream *rx = dh.rx[0];
	const auto rxdump = [&](const std::string &file) {
		return std::make_unique<Program>(
			std::vector<std::string> {vr::test::bin("sbin/rxdump"), "-i", "tov0", "-q", "-w", tmp(file)});
	};
	auto first_capture = rxdump("first.pcap");
	ASSERT_TRUE(wait_until([&] { return slot_of(rx, first_capture->pid()) >= 0; }));

	auto crashing = std::make_unique<Program>(
		std::vector<std::string> {vr::test::bin("examples/vr_reader"), "-i", "tov0", "-s", "0"});
	ASSERT_TRUE(crashing->wait_for_out(reading));
	const int crashed_slot = slot_of(rx, crashing->pid());
	ASSERT_GE(crashed_slot, 0);
	EXPECT_EQ(rx->is_privapp_on, 1);
	EXPECT_EQ(reg64(VR_REG_RX_PRIV_SLOT(0)), static_cast<uint64_t>(crashed_slot));
	crashing->send_signal(SIGKILL);
	const ProgramResult crashed = crashing->finish();
	EXPECT_EQ(crashed.signal, SIGKILL);
	// The election ran on a lock it made itself, silently.
	EXPECT_FALSE(has(crashed.err, "sem")) << crashed.err;

	// The watchdog frees the slot and drops the privilege with it.
	ASSERT_TRUE(wait_until([&] { return rx->app_entries[crashed_slot].pid == 0; }, 5s));
	EXPECT_EQ(rx->is_privapp_on, 0);
	EXPECT_EQ(reg64(VR_REG_RX_PRIV_SLOT(0)), VR_RX_NO_PRIV_SLOT);

	auto second_capture = rxdump("second.pcap");
	ASSERT_TRUE(wait_until([&] { return slot_of(rx, second_capture->pid()) == crashed_slot; }));
	Program reader({vr::test::bin("examples/vr_reader"), "-i", "tov0", "-s", "0"});
	ASSERT_TRUE(reader.wait_for_out(reading));
	EXPECT_TRUE(has(reader.out(), "as privileged candidate"));
	const int new_slot = slot_of(rx, reader.pid());
	ASSERT_GE(new_slot, 0);
	EXPECT_EQ(rx->is_privapp_on, 1);
	EXPECT_EQ(reg64(VR_REG_RX_PRIV_SLOT(0)), static_cast<uint64_t>(new_slot));

	// Four rings' worth while the capture in the old slot is stopped: the
	// reader gets every frame, the card drops none.  (A card protecting the
	// stopped capture would drop three rings' worth; the rate leaves the
	// reader a fifth of a second of ring, so a busy machine does not make
	// it fall behind.)
	second_capture->send_signal(SIGSTOP);
	std::vector<Frame> flood;
	for (uint32_t i = 0; i < 4000; i++)
		flood.push_back(ipv4_frame(0x0A000001, 0x0A000002, 1111, 2222, 17, 1000, i));
	ASSERT_TRUE(vr::test::write_pcap(tmp("flood.pcap"), flood));
	replay(0, tmp("flood.pcap"), flood.size(), ",rate=5000");
	EXPECT_TRUE(wait_until([&] {
		return reg64(VR_REG_RX_PKTS(0)) + reg64(VR_REG_RX_DROP_PKTS(0)) == flood.size() &&
		       static_cast<uint32_t>(rx->app_entries[new_slot].read_ptr) == reg32(VR_REG_RX_WRITE_PTR(0));
	}));
	EXPECT_EQ(reg64(VR_REG_RX_DROP_PKTS(0)), 0u);
	reader.send_signal(SIGINT);
	const ProgramResult r = reader.finish();
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(has(r.out, "stream 0: 4000 packets")) << r.out;
	EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
	EXPECT_FALSE(has(r.err, "sem")) << r.err;

	second_capture->send_signal(SIGCONT);
	second_capture->send_signal(SIGINT);
	first_capture->send_signal(SIGINT);
	EXPECT_EQ(second_capture->finish().status, 0);
	EXPECT_EQ(first_capture->finish().status, 0);
}

// Programs that watch a card for long end when its machine stops or dies:
// they say so and end with a non-zero status, instead of showing what the
// machine left in memory.  (A stop runs the module's removal, which kills
// the programs registered in a region, as on a real machine: the readers
// may end that way instead.)
struct Ending {
	const char *name;
	friend void PrintTo(const Ending &e, std::ostream *os) { *os << e.name; }
	bool kill;  // the machine is killed, rather than stopped
};

class CardGoesAway : public ::testing::TestWithParam<Ending> {};

TEST_P(CardGoesAway, ItsWatchersStopAndSaySo)
{
	vr::test::SimMachine m({"rx_stream_num=1", "--up"});
	ASSERT_TRUE(m.ok()) << m.start_result().err;
	const ProgramResult enable = vr::test::run_program({vr::test::bin("tools/vr_port"), "enable", "tov0"});
	ASSERT_EQ(enable.status, 0) << enable.out << enable.err;
	struct Watcher {
		std::vector<std::string> argv;
		std::string first_output;  // once it is there, the program watches
		bool registered;           // holds a slot: the module's removal kills it
		int status;                // its status when the card has gone
	};
	const std::vector<Watcher> watchers = {
		{{vr::test::bin("sbin/streamtop"), "-i", "tov0", "-t", "1"}, "SId AppId", false, 255},
		{{vr::test::bin("sbin/tovstat"), "-i", "tov0", "-t", "1"}, "NIC STATICS", false, 255},
		{{vr::test::bin("tools/vr_rx"), "stat", "tov0", "1"}, "--rx stream status--", false, 255},
		{{vr::test::bin("tools/vr_port"), "stat", "tov0", "1"}, "--port filter status--", true, 255},
		{{vr::test::bin("tools/vr_tcp"), "stat", "tov0", "1"}, "--host process--", false, 255},
		{{vr::test::bin("tools/vr_regex"), "stat", "tov0", "1"}, "--regex status--", true, 255},
		{{vr::test::bin("examples/vr_reader"), "-i", "tov0", "-s", "0", "-S"}, "reading", true, 1},
		{{vr::test::bin("sbin/rxdump"), "-i", "tov0", "-w", m.run_dir() + "/cap.pcap"}, "", true, 1},
	};
	std::vector<std::unique_ptr<Program>> running;
	for (const Watcher &w : watchers) {
		running.push_back(std::make_unique<Program>(w.argv));
		if (!w.first_output.empty()) {
			ASSERT_TRUE(running.back()->wait_for_out(
				[&](const std::string &o) { return has(o, w.first_output); }))
				<< w.argv[0];
		}
	}
	// rxdump says nothing while it captures: wait until it holds a slot.
	dev_handler dh {};
	ASSERT_EQ(device_open(const_cast<char *>("tov0"), &dh), 1);
	auto *rx = static_cast<rx_stream *>(rx_map_mem(dh.dev_name, 0));
	ASSERT_NE(rx, nullptr);
	ASSERT_TRUE(wait_until([&] { return slot_of(rx, running.back()->pid()) >= 0; }));
	unmap_vaddr(rx, dh.drv_info->rx_mem_size);
	device_close(&dh);

	if (GetParam().kill) {
		const pid_t pid = m.pid();
		ASSERT_EQ(::kill(pid, SIGKILL), 0);
		ASSERT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }));
	} else {
		const ProgramResult stop = m.stop();
		ASSERT_EQ(stop.status, 0) << stop.err;
	}
	for (size_t i = 0; i < watchers.size(); i++) {
		SCOPED_TRACE(watchers[i].argv[0]);
		const ProgramResult r = running[i]->finish(20s);
		// The removal may kill a reader before it has noticed.
		if (watchers[i].registered && !GetParam().kill && r.signal == SIGKILL)
			continue;
		EXPECT_EQ(r.status, watchers[i].status) << r.out << r.err;
		EXPECT_TRUE(has(r.out, "\nError: device tov0 has gone away: ")) << r.out;
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, CardGoesAway, ::testing::Values(Ending {"stopped", false}, Ending {"killed", true}),
			 [](const auto &info) { return std::string(info.param.name); });

}  // namespace

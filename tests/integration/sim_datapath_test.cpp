// Frames through the virtual machine and the real libraries: replay into a
// port and read on the streams the card's tables choose, loopback, the
// transmit sink, a full ring, and the watchdog clearing a dead reader.
#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "common_utils.h"
#include "reg_access.h"
#include "rx_utils.h"
#include "sim_e2e.h"
#include "sim_machine.h"
#include "tx_utils.h"

namespace {

using namespace std::chrono_literals;
using vr::test::ipv4_frame;
using vr::test::e2e::has;
using vr::test::e2e::tcpdump_frames;
using vr::test::e2e::wait_until;
using vr::test::Program;
using vr::test::SimMachine;

using vr::test::e2e::Frame;

uint32_t seq_of(const uint8_t *frame, size_t len)
{
	const size_t at = 14 + 20 + (frame[23] == 6 ? 20 : 8);
	if (len < at + 4)
		return UINT32_MAX;
	return static_cast<uint32_t>(frame[at] << 24 | frame[at + 1] << 16 | frame[at + 2] << 8 | frame[at + 3]);
}

// The card's stream hash as this test reads it: the XOR of the 4-tuple
// bytes the field-selection bitmap selects (address bytes most significant
// first; port bytes high then low).
uint8_t expected_hash(uint32_t sip, uint32_t dip, uint16_t sport, uint16_t dport, uint64_t bitmap)
{
	const uint8_t bytes[12] = {uint8_t(sip >> 24), uint8_t(sip >> 16), uint8_t(sip >> 8), uint8_t(sip),
				   uint8_t(dip >> 24), uint8_t(dip >> 16), uint8_t(dip >> 8), uint8_t(dip),
				   uint8_t(sport >> 8), uint8_t(sport), uint8_t(dport >> 8), uint8_t(dport)};
	const int bit[12] = {0, 1, 2, 3, 16, 17, 18, 19, 32, 33, 34, 35};
	uint8_t h = 0;
	for (int i = 0; i < 12; i++) {
		if ((bitmap >> bit[i]) & 1)
			h ^= bytes[i];
	}
	return h;
}

// A machine with the card's interface up, and the test process as a reader
// or sender on it.
class SimData : public vr::test::e2e::SimCard {
protected:
	// Attaches to every receive stream, taking every record at once.
	std::vector<int> attach_all()
	{
		std::vector<int> slots;
		for (int sid = 0; sid < rx_get_stream_num(&dh); sid++) {
			const int slot = rx_attach_stream(&dh, sid);
			EXPECT_GE(slot, 0);
			rx_config_app_valid_buf_size(&dh.rx[sid]->app_entries[slot], 1);
			slots.push_back(slot);
		}
		return slots;
	}
	// Reads every stream until n frames have come (or time runs out):
	// seq -> (stream, frame bytes), in arrival order per stream.
	std::map<uint32_t, std::pair<int, Frame>> read_frames(const std::vector<int> &slots, size_t n,
							    std::map<int, std::vector<uint32_t>> *order = nullptr)
	{
		std::map<uint32_t, std::pair<int, Frame>> got;
		wait_until([&] {
			for (size_t sid = 0; sid < slots.size(); sid++) {
				while (auto *h = static_cast<pkt_header *>(rx_get_pkt(dh.rx[sid], slots[sid]))) {
					const uint8_t *f = reinterpret_cast<uint8_t *>(h) + VR_PKT_HEADER_LEN;
					const size_t len = h->data_len - VR_PKT_HEADER_LEN;
					const uint32_t seq = seq_of(f, len);
					got[seq] = {static_cast<int>(sid), Frame(f, f + len)};
					if (order != nullptr)
						(*order)[static_cast<int>(sid)].push_back(seq);
				}
			}
			return got.size() >= n;
		});
		return got;
	}
};

TEST_F(SimData, ReplayedFramesArriveByteExactOnTheStreamsTheTablesChoose)
{
	start({"rx_stream_num=4"});
	int weights[4] = {1, 2, 3, 2};
	rx_config_stream_tbl(&dh, weights, 4);
	const uint64_t bitmap = rx_get_hash_t4_bitmap(&dh);
	uint32_t table[256];
	for (int h = 0; h < 256; h++)
		table[h] = vr::reg32(dh.hw_vaddr, VR_REG_STREAM_TBL_V4 + 8ul * h);
	const std::vector<int> slots = attach_all();

	std::vector<Frame> frames;
	std::map<uint32_t, int> want_stream;
	for (uint32_t i = 0; i < 400; i++) {
		const uint32_t sip = 0x0A000000 + i % 97, dip = 0xC0A80000 + (i * 7) % 251;
		const uint16_t sport = static_cast<uint16_t>(1024 + i % 61), dport = static_cast<uint16_t>(80 + i % 3);
		const uint8_t proto = i % 2 ? 17 : 6;
		frames.push_back(ipv4_frame(sip, dip, sport, dport, proto, 60 + (i * 37) % 1400, i));
		want_stream[i] = static_cast<int>(table[expected_hash(sip, dip, sport, dport, bitmap)]);
	}
	ASSERT_TRUE(vr::test::write_pcap(tmp("in.pcap"), frames));
	ASSERT_EQ(machine->sim({"port", "0:replay:" + tmp("in.pcap")}).status, 0);

	std::map<int, std::vector<uint32_t>> order;
	auto got = read_frames(slots, frames.size(), &order);
	ASSERT_EQ(got.size(), frames.size());
	std::map<int, int> per_stream;
	for (uint32_t i = 0; i < frames.size(); i++) {
		ASSERT_TRUE(got.count(i)) << "frame " << i;
		EXPECT_EQ(got[i].first, want_stream[i]) << "frame " << i;
		EXPECT_EQ(got[i].second, frames[i]) << "frame " << i;
		per_stream[got[i].first]++;
	}
	EXPECT_EQ(per_stream.size(), 4u);  // every stream got some
	for (auto &[sid, seqs] : order)
		EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end())) << "stream " << sid << " out of order";
}

TEST_F(SimData, LoopbackBringsSentFramesBackByteExact)
{
	start({"rx_stream_num=1", "--port", "1:loopback"});
	const std::vector<int> slots = attach_all();
	const int slot = tx_attach_stream(&dh, 0);
	ASSERT_GE(slot, 0);
	tx_app_entry *app = &dh.tx[0]->app_entries[slot];
	std::vector<Frame> frames;
	for (uint32_t i = 0; i < 100; i++) {
		frames.push_back(ipv4_frame(0x0A000001, 0x0A000002 + i, 5000, 6000, 17, 60 + i * 13, i));
		ASSERT_EQ(tx_send_pkt(app, frames.back().data(), static_cast<int>(frames.back().size()), 1), 1);
	}
	auto got = read_frames(slots, frames.size());
	ASSERT_EQ(got.size(), frames.size());
	for (uint32_t i = 0; i < frames.size(); i++)
		EXPECT_EQ(got[i].second, frames[i]) << "frame " << i;
	// The card took every record: its read position met the write position.
	EXPECT_TRUE(wait_until([&] { return *app->hw_read_ptr == static_cast<__u32>(app->write_ptr); }));
}

TEST_F(SimData, TheReplayProgramsFramesLeaveThePortSinkByteExact)
{
	const std::string sink = "/tmp/vr-sim-sink-" + std::to_string(::getpid()) + ".pcap";
	start({"--port", "2:capture:" + sink});
	std::vector<Frame> frames;
	for (uint32_t i = 0; i < 300; i++)
		frames.push_back(ipv4_frame(0x0A000001 + i, 0x0A0000FE, 4000, 53, i % 3 ? 17 : 6, 60 + (i * 29) % 1454, i));
	ASSERT_TRUE(vr::test::write_pcap(tmp("out.pcap"), frames));
	auto r = vr::test::run_program({vr::test::bin("sbin/txreplay"), "-i", "tov0", "-r", tmp("out.pcap"), "-p", "2", "-t", "-q"});
	ASSERT_EQ(r.status, 0) << r.err;
	void *hw = dh.hw_vaddr;
	EXPECT_TRUE(wait_until([&] { return vr::reg64(hw, VR_REG_PORT_TX_PKTS(2)) == frames.size(); }))
		<< vr::reg64(hw, VR_REG_PORT_TX_PKTS(2));
	device_close(&dh);
	ASSERT_EQ(machine->stop().status, 0);  // closes the sink
	EXPECT_EQ(tcpdump_frames(sink), tcpdump_frames(tmp("out.pcap")));
	::unlink(sink.c_str());
}

TEST_F(SimData, AFullRingDropsAndCountsButKeepsWhatThePrivilegedReaderHasNotRead)
{
	start({"rx_stream_num=1", "rx_stream_buf_size=1"});
	const std::vector<int> slots = attach_all();
	ASSERT_TRUE(wait_until([&] { return dh.rx[0]->app_num == 1; }, 5s));  // the watchdog counted us
	ASSERT_EQ(rx_config_privapp_sgllmp(&dh, 0, slots[0], 1), 1);
	ASSERT_EQ(dh.rx[0]->is_privapp_on, 1);

	// 20000 records of 256 bytes: five times what a 1 MiB ring holds.
	std::vector<Frame> frames;
	for (uint32_t i = 0; i < 20000; i++)
		frames.push_back(ipv4_frame(0x0A000001, 0x0A000002, 1111, 2222, 17, 206, i));
	ASSERT_TRUE(vr::test::write_pcap(tmp("flood.pcap"), frames));
	ASSERT_EQ(machine->sim({"port", "0:replay:" + tmp("flood.pcap")}).status, 0);
	void *hw = dh.hw_vaddr;
	ASSERT_TRUE(wait_until([&] { return vr::reg64(hw, VR_REG_PORT_RX_PKTS(0)) == frames.size(); }));
	const uint64_t dropped = vr::reg64(hw, VR_REG_RX_DROP_PKTS(0));
	const uint64_t taken = vr::reg64(hw, VR_REG_RX_PKTS(0));
	EXPECT_GT(dropped, 0u);
	EXPECT_EQ(taken + dropped, frames.size());

	// What the ring took is the first frames, whole and in order.
	std::map<int, std::vector<uint32_t>> order;
	auto got = read_frames(slots, taken, &order);
	ASSERT_EQ(got.size(), taken);
	for (uint32_t i = 0; i < taken; i++) {
		ASSERT_TRUE(got.count(i)) << "frame " << i << " was overwritten or lost";
		EXPECT_EQ(got[i].second, frames[i]) << "frame " << i;
	}
	EXPECT_TRUE(std::is_sorted(order[0].begin(), order[0].end()));
}

TEST_F(SimData, TheWatchdogFreesTheSlotOfAKilledReader)
{
	start({"rx_stream_num=1"});
	Program reader({vr::test::bin("examples/vr_reader"), "-i", "tov0", "-s", "0"});
	ASSERT_TRUE(reader.wait_for_out([](const std::string &o) { return o.find("reading") != std::string::npos; }));
	dh.rx[0] = static_cast<rx_stream *>(rx_map_mem(dh.dev_name, 0));
	ASSERT_NE(dh.rx[0], nullptr);
	int slot = -1;
	for (int i = 0; i < VR_RX_APP_SLOTS; i++) {
		if (dh.rx[0]->app_entries[i].pid == reader.pid())
			slot = i;
	}
	ASSERT_GE(slot, 0);
	void *hw = dh.hw_vaddr;
	EXPECT_NE(vr::reg32(hw, VR_REG_RX_READ_PTR(0, slot)), VR_RX_SLOT_UNUSED);
	ASSERT_TRUE(wait_until([&] { return dh.rx[0]->app_num == 1; }, 5s));

	reader.send_signal(SIGKILL);
	EXPECT_EQ(reader.finish().signal, SIGKILL);
	EXPECT_TRUE(wait_until([&] { return dh.rx[0]->app_entries[slot].pid == 0; }, 5s));
	EXPECT_EQ(vr::reg32(hw, VR_REG_RX_READ_PTR(0, slot)), VR_RX_SLOT_UNUSED);
	EXPECT_EQ(dh.rx[0]->app_num, 0);
	const rx_app_entry zero {};
	EXPECT_EQ(0, std::memcmp(&dh.rx[0]->app_entries[slot], &zero, sizeof(zero)));
}

// vr_reader refuses a stream list it cannot keep (a stream twice would be
// detached twice), and numbers that are not numbers, holding nothing after.
TEST_F(SimData, VrReaderRefusesBadInputAndHoldsNothing)
{
	start({"rx_stream_num=2"});
	struct Case {
		std::vector<std::string> args;
		std::string message;
	};
	const std::vector<Case> cases = {
		{{"-s", "1,1"}, "vr_reader: stream 1 is given twice\n"},
		{{"-s", "1,0,1"}, "vr_reader: stream 1 is given twice\n"},
		{{"-s", "0,2"}, "vr_reader: tov0 has no receive stream 2 (0..1)\n"},
		{{"-s", "0,x"}, "vr_reader: tov0 has no receive stream x (0..1)\n"},
		{{"-t", "abc"}, "vr_reader: -t abc is not a number of seconds\n"},
		{{"-t", "-1"}, "vr_reader: -t -1 is not a number of seconds\n"},
		{{"-c", "-1"}, "vr_reader: -c -1 is not a packet count\n"},
	};
	for (const Case &c : cases) {
		std::vector<std::string> argv = {vr::test::bin("examples/vr_reader"), "-i", "tov0"};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		const vr::test::ProgramResult r = vr::test::run_program(argv);
		EXPECT_EQ(r.signal, 0) << testing::PrintToString(c.args);
		EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args);
		EXPECT_EQ(r.err, c.message);
	}
	EXPECT_EQ(owned_rx_slots(0), 0);
	EXPECT_EQ(owned_rx_slots(1), 0);
}

// How many threads of a process are blocked in system call nr.
int threads_in_syscall(pid_t pid, long nr)
{
	int n = 0;
	const std::string dir = "/proc/" + std::to_string(pid) + "/task";
	DIR *d = ::opendir(dir.c_str());
	if (d == nullptr)
		return 0;
	while (dirent *e = ::readdir(d)) {
		std::ifstream f(dir + "/" + e->d_name + "/syscall");
		long current = -1;
		if (e->d_name[0] != '.' && f >> current && current == nr)
			n++;
	}
	::closedir(d);
	return n;
}

// Each stream's election waits for the module to count its readers: with
// two streams the two waits run at the same time, not one after the other.
TEST_F(SimData, VrReaderRunsTheElectionsOfItsStreamsTogether)
{
	start({"rx_stream_num=2"});
	Program reader({vr::test::bin("examples/vr_reader"), "-i", "tov0", "-s", "0,1", "-t", "0.2"});
	bool together = false;
	while (!together && !reader.wait_closed(1ms))
		together = threads_in_syscall(reader.pid(), SYS_clock_nanosleep) == 2;
	const vr::test::ProgramResult r = reader.finish();
	EXPECT_TRUE(together);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(has(r.out, "stream 0: ") && has(r.out, "stream 1: ")) << r.out;
	EXPECT_EQ(owned_rx_slots(0), 0);
	EXPECT_EQ(owned_rx_slots(1), 0);
}

// A privileged vr_reader that stalls: the card drops what the full ring
// cannot take, and the reader's "dropped" says so.  What it read and what
// it says was dropped make up every frame of the stream.
TEST_F(SimData, VrReaderCountsWhatTheCardDroppedForIt)
{
	start({"rx_stream_num=1", "rx_stream_buf_size=1"});
	Program reader({vr::test::bin("examples/vr_reader"), "-i", "tov0", "-s", "0"});
	ASSERT_TRUE(reader.wait_for_out([](const std::string &o) { return o.find("reading") != std::string::npos; }));
	reader.send_signal(SIGSTOP);
	// 20000 records of 256 bytes: five times what the 1 MiB ring holds.
	std::vector<Frame> frames;
	for (uint32_t i = 0; i < 20000; i++)
		frames.push_back(ipv4_frame(0x0A000001, 0x0A000002, 1111, 2222, 17, 206, i));
	ASSERT_TRUE(vr::test::write_pcap(tmp("flood.pcap"), frames));
	replay(0, tmp("flood.pcap"), frames.size());
	const uint64_t dropped = reg64(VR_REG_RX_DROP_PKTS(0));
	ASSERT_GT(dropped, 0u);
	reader.send_signal(SIGCONT);
	dh.rx[0] = static_cast<rx_stream *>(rx_map_mem(dh.dev_name, 0));
	ASSERT_NE(dh.rx[0], nullptr);
	ASSERT_TRUE(wait_until([&] { return dh.rx[0]->app_entries[0].rx_pkts == reg64(VR_REG_RX_PKTS(0)); }));
	reader.send_signal(SIGINT);
	const vr::test::ProgramResult r = reader.finish();
	EXPECT_EQ(r.status, 0);
	unsigned long long pkts = 0, bytes = 0, all = 0, by_card = 0, by_reader = 0;
	const size_t at = r.out.find("stream 0: ");
	ASSERT_NE(at, std::string::npos) << r.out;
	ASSERT_EQ(std::sscanf(r.out.c_str() + at,
			      "stream 0: %llu packets, %llu bytes, %llu dropped (%llu by the card, %llu by the reader)",
			      &pkts, &bytes, &all, &by_card, &by_reader),
		  5)
		<< r.out;
	EXPECT_EQ(by_card, dropped);
	EXPECT_EQ(by_reader, 0u);
	EXPECT_EQ(all, dropped);
	EXPECT_EQ(pkts + all, frames.size());
}

TEST_F(SimData, StoppingTheMachineKillsAnAttachedReader)
{
	start({"rx_stream_num=1"});
	Program reader({vr::test::bin("examples/vr_reader"), "-i", "tov0", "-s", "0"});
	ASSERT_TRUE(reader.wait_for_out([](const std::string &o) { return o.find("reading") != std::string::npos; }));
	device_close(&dh);
	auto stop = machine->stop();
	EXPECT_EQ(stop.status, 0) << stop.err;
	EXPECT_EQ(reader.finish().signal, SIGKILL);
	EXPECT_NE(machine->log().find("removing rx ....\n"), std::string::npos);
}

}  // namespace

// The receive side through the real programs on a virtual machine: rxdump
// against the frames played into the card (read back with tcpdump and
// tshark), its refusals, the library's twin of the card's stream hash, and
// vr_rx's figures against what the card counted.
#include <pcap/pcap.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "sim_e2e.h"

namespace {

using namespace vr::test::e2e;
using vr::test::ipv4_frame;
using vr::test::Program;
using vr::test::ProgramResult;

uint32_t seq_of(const uint8_t *frame, size_t len)
{
	const size_t at = 14 + 20 + (frame[23] == 6 ? 20 : 8);
	if (len < at + 4)
		return UINT32_MAX;
	return static_cast<uint32_t>(frame[at] << 24 | frame[at + 1] << 16 | frame[at + 2] << 8 | frame[at + 3]);
}

// What the privileged reader got: frames and card times by sequence
// number, and the order they came in.
struct Received {
	std::map<uint32_t, Frame> frames;
	std::map<uint32_t, pkt_timer> times;
	std::vector<uint32_t> order;
};

// Reads slot `slot` of stream sid until n frames have come.
void read_n(rx_stream *rx, int slot, size_t n, Received *got)
{
	wait_until([&] {
		while (auto *h = static_cast<pkt_header *>(rx_get_pkt(rx, slot))) {
			const uint8_t *f = reinterpret_cast<uint8_t *>(h) + VR_PKT_HEADER_LEN;
			const size_t len = h->data_len - VR_PKT_HEADER_LEN;
			const uint32_t seq = seq_of(f, len);
			got->frames[seq] = Frame(f, f + len);
			got->times[seq] = h->time;
			got->order.push_back(seq);
		}
		return got->order.size() >= n;
	}, 30s);
}

// "S.FFFFFFFFF" from tshark's frame.time_epoch as seconds and nanoseconds.
std::pair<uint64_t, uint64_t> epoch(const std::string &text)
{
	const size_t dot = text.find('.');
	std::string frac = text.substr(dot + 1);
	frac.resize(9, '0');
	return {std::stoull(text.substr(0, dot)), std::stoull(frac)};
}

class Capture : public vr::test::e2e::SimCard {
protected:
	// The slot of stream 0 that process pid owns, or -1.
	int slot_of(pid_t pid)
	{
		for (int i = 0; i < VR_RX_APP_SLOTS; i++) {
			if (dh.rx[0]->app_entries[i].pid == pid)
				return i;
		}
		return -1;
	}
	// Waits until the reader of process pid has read everything the card
	// wrote into stream 0.
	bool caught_up(pid_t pid)
	{
		return wait_until([&] {
			const int s = slot_of(pid);
			return s >= 0 && static_cast<uint32_t>(dh.rx[0]->app_entries[s].read_ptr) ==
						 reg32(VR_REG_RX_WRITE_PTR(0));
		});
	}
	// rxdump's command line on the machine's card.
	static std::vector<std::string> rxdump(std::vector<std::string> args)
	{
		args.insert(args.begin(), {vr::test::bin("sbin/rxdump"), "-i", "tov0"});
		return args;
	}
};

TEST_F(Capture, RxdumpWritesWhatTheCardReceivedAndNeverDisturbsThePrivilegedReader)
{
	start({"rx_stream_num=1"});
	const int slot = attach_privileged(0);
	ASSERT_GE(slot, 0);
	rx_stream *rx = dh.rx[0];

	std::vector<Frame> frames;
	for (uint32_t i = 0; i < 200; i++)
		frames.push_back(ipv4_frame(0x0A000001 + i % 5, 0x0A000064, static_cast<uint16_t>(1000 + i),
					    i % 4 == 0 ? 53 : 80, i % 3 ? 6 : 17, 60 + (i * 53) % 1455, i));
	ASSERT_TRUE(vr::test::write_pcap(tmp("in.pcap"), frames));
	const std::string filter = "udp and dst port 53";
	const std::vector<std::string> in_all = tcpdump_frames(tmp("in.pcap"));
	const std::vector<std::string> in_filtered = tcpdump_frames(tmp("in.pcap"), filter);
	ASSERT_EQ(in_all.size(), frames.size());
	ASSERT_FALSE(in_filtered.empty());

	// Three captures beside the privileged reader: everything until Ctrl-C,
	// the filtered frames with nanosecond times, and the first 50 frames
	// through a pipe into tcpdump.
	Program all(rxdump({"-w", tmp("all.pcap")}));
	Program filtered(rxdump({"-w", tmp("filtered.pcap"), "-n", "-f", filter}));
	Program piped({"/bin/sh", "-c", vr::test::bin("sbin/rxdump") + " -i tov0 -c 50 -w - | tcpdump -n -S -t -xx -r -"});
	ASSERT_TRUE(wait_until([&] { return owned_rx_slots(0) == 4; }));

	replay(0, tmp("in.pcap"), frames.size());
	Received got;
	read_n(rx, slot, frames.size(), &got);
	ASSERT_EQ(got.order.size(), frames.size());
	for (uint32_t i = 0; i < frames.size(); i++)
		ASSERT_EQ(got.frames[i], frames[i]) << "frame " << i;

	const ProgramResult pipe = piped.finish();  // -c 50 ends it
	EXPECT_EQ(pipe.status, 0) << pipe.err;
	EXPECT_EQ(split_frames(pipe.out), std::vector<std::string>(in_all.begin(), in_all.begin() + 50));

	ASSERT_TRUE(caught_up(all.pid()));
	ASSERT_TRUE(caught_up(filtered.pid()));
	const int all_slot = slot_of(all.pid());
	all.send_signal(SIGINT);
	filtered.send_signal(SIGINT);
	const ProgramResult a = all.finish(), f = filtered.finish();
	EXPECT_EQ(a.status, 0);
	EXPECT_EQ(a.err, "200 packets captured\n200 packets received by filter\n0 packets dropped by the reader\n");
	EXPECT_EQ(f.status, 0);
	EXPECT_EQ(f.err, std::to_string(in_filtered.size()) +
				 " packets captured\n200 packets received by filter\n0 packets dropped by the reader\n");
	// Both slots are free again, and the card no longer sees their readers.
	EXPECT_EQ(owned_rx_slots(0), 1);
	EXPECT_EQ(reg32(VR_REG_RX_READ_PTR(0, all_slot)), VR_RX_SLOT_UNUSED);

	EXPECT_EQ(tcpdump_frames(tmp("all.pcap")), in_all);
	EXPECT_EQ(tcpdump_frames(tmp("filtered.pcap")), in_filtered);
	const ProgramResult info = vr::test::run_program({"/usr/bin/capinfos", "-M", tmp("filtered.pcap")});
	EXPECT_TRUE(has(info.out, "nanoseconds")) << info.out;

	// The pcap times are the card's arrival times: to the microsecond in
	// the plain file, to the nanosecond with -n.
	const auto times = tshark_fields(tmp("all.pcap"), {"frame.time_epoch"});
	ASSERT_EQ(times.size(), frames.size());
	std::vector<uint32_t> filtered_seqs;
	for (uint32_t i = 0; i < frames.size(); i++) {
		const auto [sec, ns] = epoch(times[i]);
		EXPECT_EQ(sec, got.times[i].sec) << "frame " << i;
		EXPECT_EQ(ns / 1000, got.times[i].nsec5 * 5ull / 1000) << "frame " << i;
		if (frames[i][23] == 17 && frames[i][36] == 0 && frames[i][37] == 53)
			filtered_seqs.push_back(i);
	}
	const auto ntimes = tshark_fields(tmp("filtered.pcap"), {"frame.time_epoch"});
	ASSERT_EQ(ntimes.size(), filtered_seqs.size());
	for (size_t k = 0; k < ntimes.size(); k++) {
		const auto [sec, ns] = epoch(ntimes[k]);
		EXPECT_EQ(sec, got.times[filtered_seqs[k]].sec);
		EXPECT_EQ(ns, got.times[filtered_seqs[k]].nsec5 * 5ull);
	}

	// A flood of three rings' worth, once with no capture and once with a
	// capture that is stopped (SIGSTOP) and so falls a lap behind: the
	// privileged reader gets every frame, in order, both times.
	std::vector<Frame> flood;
	for (uint32_t i = 0; i < 16000; i++)
		flood.push_back(ipv4_frame(0x0A000001, 0x0A000002, 1111, 2222, 17, 60 + (i * 97) % 1455, 1000 + i));
	ASSERT_TRUE(vr::test::write_pcap(tmp("flood.pcap"), flood));
	const std::set<std::string> flood_frames = [&] {
		const auto v = tcpdump_frames(tmp("flood.pcap"));
		return std::set<std::string>(v.begin(), v.end());
	}();
	std::unique_ptr<Program> stalled;
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round == 0 ? "without a capture" : "with a stopped capture");
		if (round == 1) {
			stalled = std::make_unique<Program>(rxdump({"-w", tmp("stalled.pcap")}));
			ASSERT_TRUE(wait_until([&] { return owned_rx_slots(0) == 2; }));
			stalled->send_signal(SIGSTOP);
		}
		const uint64_t before = reg64(VR_REG_PORT_RX_PKTS(0));
		ASSERT_EQ(machine->sim({"port", "0:replay:" + tmp("flood.pcap") + ",rate=10000"}).status, 0);
		Received fl;
		read_n(rx, slot, flood.size(), &fl);
		ASSERT_EQ(fl.order.size(), flood.size());
		for (uint32_t i = 0; i < flood.size(); i++) {
			ASSERT_EQ(fl.order[i], 1000 + i);
			ASSERT_EQ(fl.frames[1000 + i], flood[i]);
		}
		EXPECT_EQ(reg64(VR_REG_PORT_RX_PKTS(0)) - before, flood.size());
		EXPECT_EQ(reg64(VR_REG_RX_DROP_PKTS(0)), 0u);
	}
	stalled->send_signal(SIGCONT);
	ASSERT_TRUE(caught_up(stalled->pid()));
	stalled->send_signal(SIGINT);
	const ProgramResult s = stalled->finish();
	EXPECT_EQ(s.status, 0) << s.out << s.err;
	unsigned long long captured = 0, seen = 0, dropped = 0;
	ASSERT_EQ(std::sscanf(s.err.c_str(), "%llu packets captured\n%llu packets received by filter\n%llu packets dropped",
			      &captured, &seen, &dropped), 3) << s.err;
	// Every frame of the flood is either in its file or counted as lost.
	EXPECT_EQ(seen + dropped, flood.size()) << s.err;
	EXPECT_GT(dropped, 0u) << s.err;
	// What it did write are frames of the flood, whole.
	const auto stalled_frames = tcpdump_frames(tmp("stalled.pcap"));
	EXPECT_EQ(stalled_frames.size(), captured);
	for (const std::string &fr : stalled_frames)
		EXPECT_TRUE(flood_frames.count(fr)) << "not a frame of the flood:\n" << fr;
	EXPECT_EQ(owned_rx_slots(0), 1);
}

// Bad input: a clear message, a non-zero exit and no slot left taken.
TEST_F(Capture, RxdumpRefusesBadInputAndLeavesNothingAttached)
{
	start({"rx_stream_num=2"});
	struct Case {
		std::vector<std::string> args;
		std::string message;
	};
	const std::vector<Case> cases = {
		{{"-i", "tov0", "-j", "2", "-w", tmp("x.pcap")}, "rxdump: tov0 has 2 receive streams (0..1); no stream 2\n"},
		{{"-i", "tov0", "-j", "64", "-w", tmp("x.pcap")}, "rxdump: stream id 64 is not a number in 0..63\n"},
		{{"-i", "tov0", "-f", "tcp port", "-w", tmp("x.pcap")}, "rxdump: bad filter \"tcp port\": "},
		{{"-i", "tov0", "-w", "/nonexistent/dir/x.pcap"}, "rxdump: cannot write /nonexistent/dir/x.pcap: "},
		{{"-i", "tov7", "-w", tmp("x.pcap")}, "rxdump: can not open device tov7\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.args[2] + " " + c.args[3]);
		const ProgramResult r = run("sbin/rxdump", c.args);
		EXPECT_NE(r.status, 0);
		EXPECT_TRUE(has(r.err, c.message)) << r.err;
		EXPECT_EQ(owned_rx_slots(0) + owned_rx_slots(1), 0);
		for (int slot = 0; slot < VR_RX_APP_SLOTS; slot++)
			EXPECT_EQ(reg32(VR_REG_RX_READ_PTR(0, slot)), VR_RX_SLOT_UNUSED);
	}
}

// A capture on standard output carries nothing but the capture: what the
// libraries print goes to standard error for that run.
TEST_F(Capture, ACaptureOnStandardOutputCarriesNothingElse)
{
	start({"rx_stream_num=1"});
	// Every slot of stream 0 taken: the test's own and three captures'.
	ASSERT_GE(attach_privileged(0), 0);
	std::vector<std::unique_ptr<Program>> others;
	for (int i = 0; i < 3; i++)
		others.push_back(std::make_unique<Program>(rxdump({"-q", "-w", "/dev/null"})));
	ASSERT_TRUE(wait_until([&] { return owned_rx_slots(0) == 4; }));
	struct Case {
		std::vector<std::string> args;
		std::string message;
	};
	for (const Case &c : {Case {{"-i", "tov0", "-w", "-"}, "\nError: too many applications attached to rx stream 0\n"},
			      Case {{"-i", "tov7", "-w", "-"},
				    "Error: map_dev_mem(), ioctl failed! \n<Please make sure device tov7 is the right device>\n"}}) {
		SCOPED_TRACE(c.args[1]);
		const ProgramResult r = run("sbin/rxdump", c.args);
		EXPECT_NE(r.status, 0);
		EXPECT_TRUE(has(r.err, c.message)) << r.err;
		// At most the capture's file header, which tcpdump reads as an
		// empty capture.
		EXPECT_TRUE(r.out.empty() || (r.out.size() == 24 && r.out.compare(0, 4, "\xd4\xc3\xb2\xa1") == 0))
			<< r.out;
	}
	for (auto &p : others)
		p->send_signal(SIGINT);
}

// The card laps a capture again and again (it is stopped and let go while
// traffic of mixed sizes runs, so that its position falls inside frames):
// the capture holds only whole frames of that traffic, and what it could
// not trust is counted as dropped.  The frames' payload reads as a sound
// record header wherever a lapped reader lands in it (00 06 00 06 ...: a
// record of 1536 bytes holding a frame, from port 0), as a generator's
// payload may: only the card's progress can tell.
TEST_F(Capture, ACaptureLappedAgainAndAgainWritesOnlyWholeFrames)
{
	start({"rx_stream_num=1", "rx_stream_buf_size=1"});
	const int slot = attach_privileged(0);
	ASSERT_GE(slot, 0);
	std::vector<Frame> frames;
	for (uint32_t i = 0; i < 3000; i++) {
		Frame f = ipv4_frame(0x0A000001 + i % 7, 0x0A000002, static_cast<uint16_t>(1000 + i % 50), 2222, 17,
				     60 + (i * 389) % 1455, i);
		// After the sequence number.  Records start 8-aligned and a
		// frame 50 bytes into its record, so an even byte of the frame
		// is where a header read out of step would start.
		for (size_t k = 14 + 20 + 8 + 4; k < f.size(); k++)
			f[k] = k % 2 == 0 ? 0x00 : 0x06;
		frames.push_back(std::move(f));
	}
	ASSERT_TRUE(vr::test::write_pcap(tmp("mix.pcap"), frames));

	// The privileged reader keeps up, so the card goes round the 1 MiB
	// ring every tenth of a second or so.
	std::atomic<bool> reading {true};
	std::thread reader([&] {
		while (reading) {
			if (rx_get_pkt(dh.rx[0], slot) == nullptr)
				::usleep(50);
		}
	});
	Program capture(rxdump({"-w", tmp("lapped.pcap")}));
	ASSERT_TRUE(wait_until([&] { return owned_rx_slots(0) == 2; }));
	ASSERT_EQ(machine->sim({"port", "0:replay:" + tmp("mix.pcap") + ",rate=10000,loops=0"}).status, 0);
	for (int lap = 0; lap < 25; lap++) {
		capture.send_signal(SIGSTOP);
		std::this_thread::sleep_for(300ms);
		capture.send_signal(SIGCONT);
		std::this_thread::sleep_for(100ms);
	}
	ASSERT_EQ(machine->sim({"port", "--detach", "0"}).status, 0);
	capture.send_signal(SIGINT);
	const ProgramResult r = capture.finish();
	reading = false;
	reader.join();
	EXPECT_EQ(r.status, 0) << r.err;
	unsigned long long captured = 0, seen = 0, dropped = 0;
	ASSERT_EQ(std::sscanf(r.err.c_str(), "%llu packets captured\n%llu packets received by filter\n%llu packets dropped",
			      &captured, &seen, &dropped), 3) << r.err;
	EXPECT_GT(captured, 0u);
	EXPECT_GT(dropped, 0u);  // it was lapped

	// Read back with libpcap: every frame one of the traffic's, whole.
	char errbuf[PCAP_ERRBUF_SIZE];
	pcap_t *in = ::pcap_open_offline(tmp("lapped.pcap").c_str(), errbuf);
	ASSERT_NE(in, nullptr) << errbuf;
	unsigned long long n = 0, bad = 0;
	pcap_pkthdr *ph;
	const u_char *data;
	while (::pcap_next_ex(in, &ph, &data) == 1) {
		n++;
		const uint32_t seq = ph->caplen >= 46 ? seq_of(data, ph->caplen) : UINT32_MAX;
		const bool whole = seq < frames.size() && ph->caplen == ph->len && ph->len == frames[seq].size() &&
				   std::equal(frames[seq].begin(), frames[seq].end(), data);
		if (!whole && bad++ < 5)
			ADD_FAILURE() << "frame " << n << " of " << ph->len << " bytes is not one of the traffic's";
	}
	::pcap_close(in);
	EXPECT_EQ(n, captured);
	EXPECT_EQ(bad, 0u);
}

// Frames of many flows land on the stream that the library's twin of the
// card's hash and the table rx_config_stream_tbl wrote predict, for the
// default field selection and for one that ignores some bytes; vr_rx then
// shows the card's per-stream counts of them.
TEST_F(Capture, FlowsLandWhereTheLibrarysHashPredictsAndVrRxShowsTheCardsCounts)
{
	start({"rx_stream_num=5"});
	int weights[5] = {3, 1, 2, 1, 1};
	rx_config_stream_tbl(&dh, weights, 5);
	uint32_t table[256];
	for (int h = 0; h < 256; h++)
		table[h] = reg32(VR_REG_STREAM_TBL_V4 + 8ul * h);
	// Streams 0..3 are read here; stream 4 has no reader, so its frames
	// are dropped and counted as its drops.
	int slots[4];
	for (int sid = 0; sid < 4; sid++) {
		slots[sid] = rx_attach_stream(&dh, sid);
		ASSERT_GE(slots[sid], 0);
		rx_config_app_valid_buf_size(&dh.rx[sid]->app_entries[slots[sid]], 1);
	}

	struct Expect {
		uint64_t pkts = 0, bytes = 0, drops = 0, drop_bytes = 0;
	};
	Expect want[5];
	uint32_t seq = 0;
	// Default: every address and port byte; then source address bytes 0
	// and 3, destination byte 1 and the destination port's low byte.
	for (const uint64_t bitmap : {0xF000F000Full, 0x800020009ull}) {
		SCOPED_TRACE(testing::Message() << "bitmap 0x" << std::hex << bitmap);
		config_ipv4_hash_t4_bitmap(&dh, bitmap);
		ASSERT_EQ(rx_get_hash_t4_bitmap(&dh), bitmap);
		std::vector<Frame> frames;
		std::map<uint32_t, int> stream_of;
		for (uint32_t i = 0; i < 500; i++, seq++) {
			const uint32_t sip = 0x0A000000 + seq * 7919 % 65521, dip = 0xC0A80000 + (seq * 31) % 4099;
			const uint16_t sport = static_cast<uint16_t>(1024 + seq * 13 % 50000);
			const uint16_t dport = static_cast<uint16_t>(seq % 7 == 0 ? 443 : 80 + seq % 300);
			const uint8_t proto = seq % 2 ? 17 : 6;
			frames.push_back(ipv4_frame(sip, dip, sport, dport, proto, 60 + (seq * 37) % 1400, seq));
			const int sid = static_cast<int>(table[compute_stream_hash_value_tuple4(sip, dip, sport, dport, bitmap)]);
			stream_of[seq] = sid;
			Expect &e = want[sid];
			(sid == 4 ? e.drops : e.pkts)++;
			(sid == 4 ? e.drop_bytes : e.bytes) += frames.back().size();
		}
		const std::string file = tmp("flows" + std::to_string(seq) + ".pcap");
		ASSERT_TRUE(vr::test::write_pcap(file, frames));
		const uint64_t base = seq - frames.size();
		size_t expected_here = 0;
		for (auto &[s, sid] : stream_of)
			expected_here += sid != 4;
		replay(0, file, seq);

		size_t n = 0;
		wait_until([&] {
			for (int sid = 0; sid < 4; sid++) {
				while (auto *h = static_cast<pkt_header *>(rx_get_pkt(dh.rx[sid], slots[sid]))) {
					const uint8_t *f = reinterpret_cast<uint8_t *>(h) + VR_PKT_HEADER_LEN;
					const uint32_t s = seq_of(f, h->data_len - VR_PKT_HEADER_LEN);
					EXPECT_EQ(stream_of.count(s), 1u) << "frame " << s;
					EXPECT_EQ(stream_of[s], sid) << "frame " << s;
					EXPECT_EQ(Frame(f, f + h->data_len - VR_PKT_HEADER_LEN), frames[s - base]);
					n++;
				}
			}
			return n >= expected_here;
		});
		EXPECT_EQ(n, expected_here);
	}
	for (int sid = 0; sid < 5; sid++)
		EXPECT_GT(want[sid].pkts + want[sid].drops, 0u) << "no flow went to stream " << sid;

	// The card's counters are published with the write positions; wait
	// until they show every frame.
	ASSERT_TRUE(wait_until([&] {
		uint64_t sum = 0;
		for (int sid = 0; sid < 5; sid++)
			sum += reg64(VR_REG_RX_PKTS(sid)) + reg64(VR_REG_RX_DROP_PKTS(sid));
		return sum == seq;
	}));
	const ProgramResult r = run("tools/vr_rx", {"stat", "tov0"});
	ASSERT_EQ(r.status, 0) << r.err;
	const size_t at = r.out.find("[pcie_statics]:");
	ASSERT_NE(at, std::string::npos) << r.out;
	std::istringstream in(r.out.substr(at));
	std::string line;
	std::getline(in, line);
	Expect sum;
	for (int sid = 0; sid < 5; sid++) {
		Expect got;
		ASSERT_TRUE(std::getline(in, line));
		ASSERT_EQ(std::sscanf(line.c_str(), "%lu %lu %lu %lu", &got.pkts, &got.bytes, &got.drops, &got.drop_bytes), 4)
			<< line;
		EXPECT_EQ(got.pkts, want[sid].pkts) << "stream " << sid;
		EXPECT_EQ(got.bytes, want[sid].bytes) << "stream " << sid;
		EXPECT_EQ(got.drops, want[sid].drops) << "stream " << sid;
		EXPECT_EQ(got.drop_bytes, want[sid].drop_bytes) << "stream " << sid;
		sum.pkts += want[sid].pkts;
		sum.bytes += want[sid].bytes;
		sum.drops += want[sid].drops;
		sum.drop_bytes += want[sid].drop_bytes;
	}
	std::getline(in, line);
	ASSERT_TRUE(std::getline(in, line));
	char expect_sum[128];
	std::snprintf(expect_sum, sizeof(expect_sum), "\t\t%19lu %16lu %16lu %16lu", sum.pkts, sum.bytes, sum.drops,
		      sum.drop_bytes);
	EXPECT_EQ(line, expect_sum);
	// The readers' own counters: the application section's sums.
	char apps[128];
	std::snprintf(apps, sizeof(apps), "\t\t%16lu %16lu %16lu %16lu\n", sum.pkts, sum.bytes, 0ul, 0ul);
	EXPECT_TRUE(has(r.out, std::string("sum_drop bytes\n") + apps)) << r.out;
}

}  // namespace

// The transmit side and the monitors through the real programs on a
// virtual machine: txreplay into a port's capture sink at every timing and
// its refusals, txsnoop watching a sender, and streamtop and tovstat
// against what the card counted for a known run.
#include <signal.h>
#include <pcap/pcap.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "sim_e2e.h"

namespace {

using namespace vr::test::e2e;
using vr::test::ipv4_frame;
using vr::test::Program;
using vr::test::ProgramResult;

// The packets and bytes of txreplay's closing line.
std::pair<uint64_t, uint64_t> sent_of(const std::string &err)
{
	unsigned long long pkts = 0, bytes = 0;
	const size_t at = err.rfind("sent ");
	if (at == std::string::npos || std::sscanf(err.c_str() + at, "sent %llu packets (%llu bytes)", &pkts, &bytes) != 2)
		ADD_FAILURE() << "no closing line: " << err;
	return {pkts, bytes};
}

// An Ethernet/IPv4 TCP SYN of 74 bytes: a 40-byte TCP header (MSS,
// SACK permitted, timestamps, window scale), no payload.
Frame tcp_syn()
{
	Frame f = ipv4_frame(0x0A000001, 0x0A000002, 1234, 80, 6, 74, 0);
	uint8_t *tcp = f.data() + 34;
	std::memset(tcp + 4, 0, 40 - 4);
	tcp[12] = 0xA0;  // header length 40
	tcp[13] = 0x02;  // SYN
	tcp[14] = 0xFA;
	const uint8_t opts[20] = {2, 4, 5, 0xB4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7};
	std::memcpy(tcp + 20, opts, sizeof(opts));
	return f;
}

// One record of a capture as written: its time, its stored bytes and the
// frame length it claims.
struct Record {
	uint32_t sec;
	Frame data;
	uint32_t len;  // 0: the data's size
};

void write_records(const std::string &path, const std::vector<Record> &records)
{
	pcap_t *dead = ::pcap_open_dead(DLT_EN10MB, 65535);
	pcap_dumper_t *d = ::pcap_dump_open(dead, path.c_str());
	ASSERT_NE(d, nullptr);
	for (const Record &r : records) {
		pcap_pkthdr h {};
		h.ts.tv_sec = r.sec;
		h.caplen = static_cast<bpf_u_int32>(r.data.size());
		h.len = r.len != 0 ? r.len : h.caplen;
		::pcap_dump(reinterpret_cast<u_char *>(d), &h, r.data.data());
	}
	::pcap_dump_close(d);
	::pcap_close(dead);
}

class Transmit : public SimCard {
protected:
	std::vector<std::string> txreplay(std::vector<std::string> args)
	{
		args.insert(args.begin(), {vr::test::bin("sbin/txreplay"), "-i", "tov0"});
		return args;
	}
	// Attaches a fresh capture sink to port 2.
	void capture_port2(const std::string &file)
	{
		const ProgramResult r = machine->sim({"port", "2:capture:" + file});
		ASSERT_EQ(r.status, 0) << r.err;
	}
	// Waits for the port to have sent `total` frames, then drops its sink
	// (which closes the file).
	void close_port2(uint64_t total)
	{
		EXPECT_TRUE(wait_until([&] { return reg64(VR_REG_PORT_TX_PKTS(2)) == total; }))
			<< reg64(VR_REG_PORT_TX_PKTS(2)) << " of " << total;
		const ProgramResult r = machine->sim({"port", "--detach", "2"});
		ASSERT_EQ(r.status, 0) << r.err;
	}
};

TEST_F(Transmit, TxreplayLeavesThePortByteExactAtEveryTimingAndStopsCleanly)
{
	start({"rx_stream_num=1"});
	std::vector<Frame> frames;
	for (uint32_t i = 0; i < 40; i++)
		frames.push_back(ipv4_frame(0x0A000001 + i, 0x0A0000FE, 4000, 53, i % 3 ? 17 : 6, 60 + (i * 211) % 1455, i));
	ASSERT_TRUE(vr::test::write_pcap(tmp("in.pcap"), frames));
	const std::vector<std::string> once = tcpdump_frames(tmp("in.pcap"));
	uint64_t bytes = 0;
	for (const Frame &f : frames)
		bytes += f.size();

	struct Case {
		const char *label;
		std::vector<std::string> args;
		int copies;
	};
	const Case cases[] = {
		{"the file's timing", {}, 1},
		{"a packet rate", {"-R", "4000"}, 1},
		{"a bit rate", {"-M", "200"}, 1},
		{"three loops as fast as the ring takes them", {"-t", "-l", "3"}, 3},
	};
	uint64_t total = 0;
	int n = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.label);
		const std::string sink = tmp("sink" + std::to_string(n++) + ".pcap");
		capture_port2(sink);
		std::vector<std::string> args = {"-r", tmp("in.pcap"), "-p", "2"};
		args.insert(args.end(), c.args.begin(), c.args.end());
		const ProgramResult r = vr::test::run_program(txreplay(args));
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(sent_of(r.err), std::make_pair(uint64_t {frames.size() * c.copies}, bytes * c.copies));
		total += frames.size() * c.copies;
		close_port2(total);
		std::vector<std::string> want;
		for (int k = 0; k < c.copies; k++)
			want.insert(want.end(), once.begin(), once.end());
		EXPECT_EQ(tcpdump_frames(sink), want);
		EXPECT_EQ(owned_tx_slots(0), 0);
	}

	// Looping until Ctrl-C: what it says it sent is what left the port,
	// the file over and over, and the slot is free afterwards.
	const std::string sink = tmp("sink-int.pcap");
	capture_port2(sink);
	Program looping(txreplay({"-r", tmp("in.pcap"), "-p", "2", "-l", "0", "-R", "5000"}));
	ASSERT_TRUE(wait_until([&] { return reg64(VR_REG_PORT_TX_PKTS(2)) > total + 100; }));
	looping.send_signal(SIGINT);
	const ProgramResult r = looping.finish();
	EXPECT_EQ(r.status, 0) << r.err;
	const auto [pkts, sent_bytes] = sent_of(r.err);
	EXPECT_GT(pkts, 100u);
	close_port2(total + pkts);
	const auto got = tcpdump_frames(sink);
	ASSERT_EQ(got.size(), pkts);
	uint64_t got_bytes = 0;
	for (size_t i = 0; i < got.size(); i++) {
		ASSERT_EQ(got[i], once[i % once.size()]) << "frame " << i;
		got_bytes += frames[i % frames.size()].size();
	}
	EXPECT_EQ(got_bytes, sent_bytes);
	EXPECT_EQ(owned_tx_slots(0), 0);
}

TEST_F(Transmit, TxreplayRefusesBadInputAndLeavesTheSlotFree)
{
	start({"rx_stream_num=1"});
	const Frame small = ipv4_frame(0x0A000001, 0x0A000002, 1000, 80, 17, 100, 0);
	ASSERT_TRUE(vr::test::write_pcap(tmp("good.pcap"), {small, small, small}));
	ASSERT_TRUE(vr::test::write_pcap(tmp("truncated.pcap"), {small, small, small}));
	ASSERT_EQ(::truncate(tmp("truncated.pcap").c_str(), 24 + 16 + 100 + 16 + 50), 0);
	ASSERT_TRUE(vr::test::write_pcap(tmp("long.pcap"), {small, ipv4_frame(0x0A000001, 0x0A000002, 1, 2, 17, 4063, 1)}));
	{
		pcap_t *dead = ::pcap_open_dead(DLT_RAW, 65535);
		pcap_dumper_t *d = ::pcap_dump_open(dead, tmp("raw.pcap").c_str());
		ASSERT_NE(d, nullptr);
		pcap_pkthdr h {};
		h.caplen = h.len = 86;
		::pcap_dump(reinterpret_cast<u_char *>(d), &h, small.data() + 14);
		::pcap_dump_close(d);
		::pcap_close(dead);
	}
	// Stream 1's two slots are taken: one by this process, one by a
	// running txreplay.
	ASSERT_GE(tx_attach_stream(&dh, 1), 0);
	Program holder(txreplay({"-j", "1", "-r", tmp("good.pcap"), "-l", "0", "-R", "10", "-q"}));
	ASSERT_TRUE(wait_until([&] { return owned_tx_slots(1) == 2; }));

	struct Case {
		std::vector<std::string> args;
		std::string message;
	};
	// A capture with no records, and one whose records hold no frame: with
	// -l 0 either would loop for ever sending nothing.
	write_records(tmp("empty.pcap"), {});
	write_records(tmp("hollow.pcap"), {{0, {}, 0}, {0, Frame(10, 0xAA), 0}, {0, Frame(40, 0xBB), 60}});
	const std::vector<Case> cases = {
		{{"-r", tmp("empty.pcap"), "-l", "0", "-t"}, "txreplay: " + tmp("empty.pcap") + " holds no frame to send (0 records)\n"},
		{{"-r", tmp("hollow.pcap"), "-l", "0", "-t"},
		 "txreplay: " + tmp("hollow.pcap") + " holds no frame to send (3 records: 2 without a whole Ethernet "
						     "header, 1 cut short by the capture's snap length)\n"},
		{{"-r", tmp("truncated.pcap")}, "truncated"},
		{{"-r", tmp("raw.pcap")}, "has link type RAW; only Ethernet can be sent\n"},
		{{"-r", tmp("long.pcap")}, "frame 2 is 4063 bytes; a send record holds at most 4062\n"},
		{{"-r", tmp("good.pcap"), "-j", "1"}, "too many applications attached to tx stream 1"},
		{{"-r", tmp("good.pcap"), "-R", "0"}, "txreplay: rate 0 must be a number above 0\n"},
		{{"-r", tmp("good.pcap"), "-M", "-5"}, "txreplay: rate -5 must be a number above 0\n"},
		{{"-r", tmp("good.pcap"), "-j", "2"}, "txreplay: tov0 has 2 transmit streams (0..1); no stream 2\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.args.back());
		const ProgramResult r = vr::test::run_program(txreplay(c.args));
		EXPECT_NE(r.status, 0);
		EXPECT_TRUE(has(r.err + r.out, c.message)) << r.err << r.out;
		EXPECT_EQ(owned_tx_slots(0), 0);
		EXPECT_EQ(owned_tx_slots(1), 2);
	}
	holder.send_signal(SIGINT);
	EXPECT_EQ(holder.finish().status, 0);
	EXPECT_EQ(owned_tx_slots(1), 1);
}

// Records that hold no whole frame are skipped, counted, and said so; what
// the summary says left the port is the port's own count.
TEST_F(Transmit, TxreplaySkipsRecordsWithoutAWholeFrame)
{
	start({"rx_stream_num=1"});
	const Frame a = ipv4_frame(0x0A000001, 0x0A000002, 1, 2, 17, 100, 1);
	const Frame b = ipv4_frame(0x0A000001, 0x0A000002, 1, 2, 17, 200, 2);
	const Frame c = ipv4_frame(0x0A000001, 0x0A000002, 1, 2, 17, 60, 3);
	const Frame cut(b.begin(), b.begin() + 64);
	write_records(tmp("holes.pcap"), {{0, a, 0}, {0, {}, 0}, {0, b, 0}, {0, cut, 200}, {0, c, 0}});
	ASSERT_TRUE(vr::test::write_pcap(tmp("whole.pcap"), {a, b, c}));

	capture_port2(tmp("sink.pcap"));
	const ProgramResult r = vr::test::run_program(txreplay({"-r", tmp("holes.pcap"), "-p", "2", "-t"}));
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(has(r.err, "txreplay: warning: " + tmp("holes.pcap") + ": 2 of its 5 records are skipped: 1 without "
				"a whole Ethernet header, 1 cut short by the capture's snap length\n")) << r.err;
	EXPECT_TRUE(has(r.err, "handed 3 packets (360 bytes) to the card in ")) << r.err;
	EXPECT_TRUE(has(r.err, "\nskipped 2 records: 1 without a whole Ethernet header, 1 cut short by the capture's "
				"snap length\nport 2 sent 3 packets (360 bytes)\n")) << r.err;
	close_port2(3);
	EXPECT_EQ(tcpdump_frames(tmp("sink.pcap")), tcpdump_frames(tmp("whole.pcap")));
}

// A port that is off sends nothing: txreplay says so when it starts and
// reports the port's count, not what it put into the ring.
TEST_F(Transmit, TxreplayIntoAPortThatIsOffSaysSo)
{
	start({"rx_stream_num=1"});
	std::vector<Frame> frames(50, ipv4_frame(0x0A000001, 0x0A000002, 1, 2, 17, 60, 0));
	ASSERT_TRUE(vr::test::write_pcap(tmp("in.pcap"), frames));
	const uint32_t on = reg32(VR_REG_MAC_CTRL);
	vr::set_reg32(hw(), VR_REG_MAC_CTRL, on & ~(1u << 2));
	const ProgramResult r = vr::test::run_program(txreplay({"-r", tmp("in.pcap"), "-p", "2", "-t", "-l", "4"}));
	vr::set_reg32(hw(), VR_REG_MAC_CTRL, on);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err.rfind("txreplay: warning: port 2 of tov0 is off: the card takes the frames but sends none "
			      "(ip link set tov0 up turns the ports on)\n", 0), 0u) << r.err;
	EXPECT_TRUE(has(r.err, "handed 200 packets (12000 bytes) to the card in ")) << r.err;
	EXPECT_TRUE(has(r.err, "txreplay: warning: port 2 of tov0 is off: the card sends nothing on it\n"
				"port 2 sent 0 packets (0 bytes)\n")) << r.err;
	EXPECT_EQ(reg64(VR_REG_PORT_TX_PKTS(2)), 0u);
	EXPECT_EQ(owned_tx_slots(0), 0);
}

// Ctrl-C while a frame waits for its time leaves it unsent; at a low rate
// the progress line still comes once a second.
TEST_F(Transmit, TxreplayStoppedWhileWaitingSendsNothingEarly)
{
	start({"rx_stream_num=1"});
	const Frame f = ipv4_frame(0x0A000001, 0x0A000002, 1, 2, 17, 60, 0);
	write_records(tmp("far.pcap"), {{1000, f, 0}, {100001000, f, 0}});
	capture_port2(tmp("sink.pcap"));
	Program waiting(txreplay({"-r", tmp("far.pcap"), "-p", "2"}));
	ASSERT_TRUE(wait_until([&] { return reg64(VR_REG_PORT_TX_PKTS(2)) == 1; }));
	ASSERT_TRUE(waiting.wait_in_syscall(SYS_clock_nanosleep));
	waiting.send_signal(SIGINT);
	const ProgramResult r = waiting.finish();
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(has(r.err, "port 2 sent 1 packets (60 bytes)\n")) << r.err;
	EXPECT_EQ(reg64(VR_REG_PORT_TX_PKTS(2)), 1u);
	close_port2(1);

	// Four packets a second: after more than two seconds of sending, a
	// progress line has come before the summary.
	ASSERT_TRUE(vr::test::write_pcap(tmp("slow.pcap"), {f}));
	Program slow(txreplay({"-r", tmp("slow.pcap"), "-p", "2", "-R", "4", "-l", "0"}));
	ASSERT_TRUE(wait_until([&] { return reg64(VR_REG_PORT_TX_PKTS(2)) >= 1 + 10; }));
	slow.send_signal(SIGINT);
	const ProgramResult s = slow.finish();
	EXPECT_EQ(s.status, 0) << s.err;
	EXPECT_EQ(s.err.rfind("\rhanded ", 0), 0u) << s.err;
}

// vr_sender refuses what it cannot send before it sends anything, and
// Ctrl-C ends a long run with its summary.
TEST_F(Transmit, VrSenderChecksItsOptionsAndStopsOnCtrlC)
{
	start({"rx_stream_num=1"});
	const std::vector<std::vector<std::string>> bad = {
		{"-n", "-5"}, {"-n", "many"}, {"-p", "9"}, {"-p", "-1"}, {"-j", "64"}, {"-l", "30"}, {"-l", "5000"}, {"-f", "0"},
	};
	for (const auto &args : bad) {
		std::vector<std::string> argv = {vr::test::bin("examples/vr_sender"), "-i", "tov0"};
		argv.insert(argv.end(), args.begin(), args.end());
		const ProgramResult r = vr::test::run_program(argv);
		EXPECT_EQ(r.status, 2) << testing::PrintToString(args) << r.err;
		EXPECT_TRUE(has(r.err, "vr_sender: -" + args[0].substr(1) + " " + args[1] + " is out of range\n")) << r.err;
		EXPECT_EQ(r.out, "");
	}
	EXPECT_EQ(owned_tx_slots(0), 0);
	for (int p = 0; p < 4; p++)
		EXPECT_EQ(reg64(VR_REG_PORT_TX_PKTS(p)), 0u);

	Program sender({vr::test::bin("examples/vr_sender"), "-i", "tov0", "-p", "1", "-n", "1000000000000"});
	ASSERT_TRUE(wait_until([&] { return reg64(VR_REG_PORT_TX_PKTS(1)) > 1000; }));
	sender.send_signal(SIGINT);
	const ProgramResult r = sender.finish();
	EXPECT_EQ(r.status, 0) << r.err;
	unsigned long long sent = 0;
	ASSERT_EQ(std::sscanf(r.out.c_str(), "sent %llu packets on port 1 through tx stream 0 slot 0\n", &sent), 1) << r.out;
	EXPECT_GT(sent, 1000u);
	EXPECT_TRUE(wait_until([&] { return reg64(VR_REG_PORT_TX_PKTS(1)) == sent; })) << reg64(VR_REG_PORT_TX_PKTS(1));
	EXPECT_EQ(owned_tx_slots(0), 0);
}

TEST_F(Transmit, TxsnoopShowsWhatASenderSends)
{
	start({"rx_stream_num=1"});
	ASSERT_TRUE(vr::test::write_pcap(tmp("syn.pcap"), {tcp_syn()}));
	ASSERT_TRUE(vr::test::write_pcap(tmp("mixed.pcap"), {ipv4_frame(0x0A000001, 0x0A000002, 5000, 53, 17, 60, 0),
							     ipv4_frame(0x0A000001, 0x0A000002, 5000, 80, 6, 1514, 1)}));
	ASSERT_GE(owned_tx_slots(0), 0);  // maps stream 0 here
	// A slow sender in slot 0; txsnoop needs the module to have counted it.
	auto watch = [&](const std::string &file, std::vector<std::string> snoop_args) {
		Program sender(txreplay({"-r", file, "-l", "0", "-R", "200", "-q"}));
		EXPECT_TRUE(wait_until([&] { return dh.tx[0]->app_num == 1 && dh.tx[0]->app_entries[0].pid == sender.pid(); }));
		snoop_args.insert(snoop_args.begin(), {"-i", "tov0"});
		const ProgramResult r = run("sbin/txsnoop", snoop_args);
		sender.send_signal(SIGINT);
		EXPECT_EQ(sender.finish().status, 0);
		EXPECT_EQ(owned_tx_slots(0), 0);
		return r;
	};

	const ProgramResult one = watch(tmp("syn.pcap"), {"-c", "1"});
	EXPECT_EQ(one.status, 0) << one.err;
	EXPECT_EQ(one.out, "IP 10.0.0.1.1234 > 10.0.0.2.80: TCP length 0\n");

	const ProgramResult dump = watch(tmp("mixed.pcap"), {"-c", "4", "-w", tmp("snoop.pcap")});
	EXPECT_EQ(dump.status, 0) << dump.err;
	EXPECT_EQ(dump.out, "");
	const auto lens = tshark_fields(tmp("snoop.pcap"), {"frame.cap_len", "frame.len"});
	ASSERT_EQ(lens.size(), 4u);
	int short_frames = 0, long_frames = 0;
	for (const std::string &l : lens) {
		short_frames += l == "60\t60";
		long_frames += l == "96\t1514";
	}
	EXPECT_EQ(short_frames + long_frames, 4) << lens[0] << " " << lens[1] << " " << lens[2] << " " << lens[3];
	EXPECT_GT(short_frames, 0);
	EXPECT_GT(long_frames, 0);
	EXPECT_EQ(tcpdump_frames(tmp("snoop.pcap")).size(), 4u);
}

// A known run: frames played into port 0 (IPv4, non-IP and bad ones), the
// test process reading part of them as stream 0's privileged reader and
// sending on port 1; streamtop's and tovstat's figures against it.
TEST_F(Transmit, StreamtopAndTovstatShowWhatTheCardCounted)
{
	start({"rx_stream_num=1"});

	// One run of each tool that has no other here, on the idle card.
	struct Smoke {
		const char *prog;
		std::vector<std::string> args;
		std::string out;
	};
	for (const Smoke &s : std::vector<Smoke> {
		     {"tools/vr_rx", {"stat", "tov0"}, "---------------stream_num = 1,stream_buf_size = 0x400000--------\n"},
		     {"tools/vr_tx", {"stat", "tov0"}, "-------------tx stream_num = 2\n"},
		     {"tools/vr_fwd", {"ratio", "tov0", "20", "1:1:1:1"}, ""},
		     {"sbin/txsnoop", {"-i", "tov0"}, "###Warning: no tx application running.\n"},
	     }) {
		SCOPED_TRACE(s.prog);
		const ProgramResult r = run(s.prog, s.args);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out.rfind(s.out, 0), 0u) << r.out;
	}

	const int rx_slot = attach_privileged(0);
	ASSERT_GE(rx_slot, 0);
	rx_app_entry *reader = &dh.rx[0]->app_entries[rx_slot];
	const int tx_slot = tx_attach_stream(&dh, 0);
	ASSERT_GE(tx_slot, 0);
	tx_app_entry *sender = &dh.tx[0]->app_entries[tx_slot];

	// 8 ARP frames (112-byte records), 2 with a broken IPv4 header (not
	// delivered), 3072 UDP frames of 974 bytes (1024-byte records).
	std::vector<Frame> frames;
	Frame arp(60, 0);
	std::memset(arp.data(), 0xFF, 6);
	arp[12] = 0x08;
	arp[13] = 0x06;
	for (int i = 0; i < 8; i++)
		frames.push_back(arp);
	for (int i = 0; i < 2; i++) {
		frames.push_back(ipv4_frame(0x0A000001, 0x0A000002, 1, 2, 17, 60, 0));
		frames.back()[14] = 0x55;  // version 5
	}
	for (uint32_t i = 0; i < 3072; i++)
		frames.push_back(ipv4_frame(0x0A000001 + i % 64, 0x0A000002, 1000, 2000, 17, 974, i));
	ASSERT_TRUE(vr::test::write_pcap(tmp("run.pcap"), frames));
	const uint64_t ip_bytes = 3072ull * 974;

	// The report covers 4 seconds from its first sample; the whole run
	// happens inside them.
	Program top({vr::test::bin("sbin/streamtop"), "-i", "tov0", "-t", "4"});
	ASSERT_TRUE(top.wait_in_syscall(SYS_ppoll));
	replay(0, tmp("run.pcap"), frames.size());
	// Read the ARP frames and 2048 UDP frames; 1 MiB of records stays
	// unread in the 4 MiB ring.
	int read = 0;
	ASSERT_TRUE(wait_until([&] {
		while (read < 8 + 2048 && rx_get_pkt(dh.rx[0], rx_slot) != nullptr)
			read++;
		return read == 8 + 2048 && reg64(VR_REG_RX_PKTS(0)) == 8 + 3072;
	}));
	const Frame out = ipv4_frame(0x0A000009, 0x0A000008, 7, 9, 17, 1514, 0);
	for (int i = 0; i < 1000; i++) {
		ASSERT_TRUE(wait_until([&] { return tx_send_pkt(sender, out.data(), 1514, 1) == 1; }));
	}
	ASSERT_TRUE(wait_until([&] { return reg64(VR_REG_PORT_TX_PKTS(1)) == 1000; }));
	ASSERT_TRUE(top.wait_for_out([](const std::string &o) { return has(o, "Tx(Mbps)\n"); }));
	top.send_signal(SIGINT);
	const ProgramResult t = top.finish();
	EXPECT_EQ(t.status, 0);

	ASSERT_EQ(reg32(VR_REG_RX_WRITE_PTR(0)), 8u * 112 + 3072u * 1024);
	ASSERT_EQ(static_cast<uint32_t>(reader->read_ptr), 8u * 112 + 2048u * 1024);
	const uint64_t rx_bytes = 8 * 60 + 2048ull * 974;
	char line[256];
	std::snprintf(line, sizeof(line), "%d %6d  %9.5f  %20lu  %20lu  %10lu  %9lu  %10lu  %9lu \n", 0, 0, 75.0,
		      2056ul, 0ul, 2056ul / 4, (rx_bytes >> 17) / 4, 0ul, 0ul);
	EXPECT_TRUE(has(t.out, line)) << line << t.out;
	const uint32_t tx_free = (static_cast<uint32_t>(sender->read_ptr) + sender->tx_buf_size -
				  static_cast<uint32_t>(sender->write_ptr)) % sender->tx_buf_size;
	std::snprintf(line, sizeof(line), "%d %6d  %9.5f  %20lu  %20lu  %10lu\n", 0, tx_slot,
		      100.0 * tx_free / sender->tx_buf_size, 1000ul, 1000ul / 4, ((1000ul * 1514) >> 17) / 4);
	EXPECT_TRUE(has(t.out, line)) << line << t.out;

	// tovstat's sums, then the same after it cleared the counters (the
	// sender's own totals stay).
	const uint64_t total = frames.size(), total_bytes = 8 * 60 + 2 * 60 + ip_bytes;
	auto nic = [&](uint64_t t_pkts, uint64_t t_bytes, uint64_t tx, uint64_t err, uint64_t ip, uint64_t ipb,
		       uint64_t unk, uint64_t unkb) {
		char a[1024];
		std::snprintf(a, sizeof(a),
			      "\n-------------- NIC STATICS  --------------\n"
			      "  rx_total_packets      rx_total_bytes       rx_packets            rx_bytes       tx_packets            tx_bytes\n"
			      "  %16lu  %18lu  %15lu  %18lu  %15lu  %18lu\n"
			      "      port_dropped          rx_dropped        rx_errors       match_packets  ring_tx_packets       ring_tx_bytes\n"
			      "      %12lu     %15lu        %9lu     %15lu  %15lu  %18lu\n"
			      "          ip_packets            ip_bytes  rx_unknown_packets    rx_unknown_bytes\n"
			      "%18lu  %18lu  %18lu  %18lu\n"
			      "------------------------------------------\n",
			      t_pkts, t_bytes, t_pkts, t_bytes, tx, tx * 1514, 0ul, 0ul, err, 0ul, 1000ul, 1514000ul, ip, ipb,
			      unk, unkb);
		return std::string(a);
	};
	ProgramResult s = run("sbin/tovstat", {"-i", "tov0", "-4"});
	EXPECT_EQ(s.status, 0);
	EXPECT_EQ(s.out, nic(total, total_bytes, 1000, 2, 3072, ip_bytes, 8, 480));
	s = run("sbin/tovstat", {"-i", "tov0", "-4", "-c"});
	EXPECT_EQ(s.status, 0);
	EXPECT_EQ(s.out, nic(0, 0, 0, 0, 0, 0, 0, 0));
}

// A slave that has taken 900 frames and lost 100 shows 90.00000.  The
// losses are real: after the slave has read a ring's worth, the card's
// datapath reset sends the card back to offset 0, so the slave's next look
// finds no record where it stands and skips the 100 KiB up to the end of
// its 1 MiB ring, counted by the library as 100 packets.
TEST_F(Transmit, StreamtopShowsASlavesShareOfFramesTaken)
{
	start({"rx_stream_num=1", "rx_stream_buf_size=1"});
	const int slot = rx_attach_stream(&dh, 0);
	ASSERT_GE(slot, 0);
	rx_app_entry *slave = &dh.rx[0]->app_entries[slot];
	rx_config_app_prior(slave, 1);
	rx_config_app_valid_buf_size(slave, 1);
	// Its drops count whatever the stream's CPU load.
	rx_config_app_safe_cpu_usage(slave, -1);

	// 896 records of 1056 bytes: 100 KiB short of the ring's end.
	std::vector<Frame> frames;
	for (uint32_t i = 0; i < 900; i++)
		frames.push_back(ipv4_frame(0x0A000001, 0x0A000002, 1000, 2000, 17, 1006, i));
	ASSERT_TRUE(vr::test::write_pcap(tmp("first.pcap"), std::vector<Frame>(frames.begin(), frames.begin() + 896)));
	ASSERT_TRUE(vr::test::write_pcap(tmp("then.pcap"), std::vector<Frame>(frames.begin() + 896, frames.end())));
	replay(0, tmp("first.pcap"), 896);
	ASSERT_TRUE(wait_until([&] {
		while (rx_get_pkt(dh.rx[0], slot) != nullptr) {
		}
		return slave->rx_pkts == 896;
	}));
	ASSERT_EQ(slave->read_ptr, 1048576 - 102400);

	vr::set_reg32(dh.hw_vaddr, VR_REG_RESET, VR_RESET_DATAPATH);
	ASSERT_TRUE(wait_until([&] { return reg32(VR_REG_RESET) == 0; }));
	ASSERT_EQ(reg32(VR_REG_RX_WRITE_PTR(0)), 0u);
	EXPECT_EQ(rx_get_pkt(dh.rx[0], slot), nullptr);
	EXPECT_EQ(slave->drop_pkts, 100u);

	replay(0, tmp("then.pcap"), 900);
	ASSERT_TRUE(wait_until([&] {
		while (rx_get_pkt(dh.rx[0], slot) != nullptr) {
		}
		return slave->rx_pkts == 900;
	}));
	const ProgramResult r = run("sbin/streamtop", {"-i", "tov0"});
	EXPECT_EQ(r.status, 0);
	char line[256];
	std::snprintf(line, sizeof(line), "%d %6d  %9.5f  %20lu  %20lu  %10lu  %9lu  %10lu  %9lu \n", 0, 0, 90.0, 900ul,
		      100ul, 0ul, 0ul, 0ul, 0ul);
	EXPECT_TRUE(has(r.out, line)) << line << r.out;
}

}  // namespace

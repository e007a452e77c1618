// What feeds the ports: pcap replay (timings, loops, bad files), the
// traffic generator (sessions frame by frame) and a live veth interface.
#include <pcap/pcap.h>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "card_model_rig.h"
#include "live_port.h"
#include "pcap_port.h"
#include "traffic_gen.h"

// Drives a card model with known frames and compares them with what it publishes. A source (a
// capture file, a generator or a live interface) is opened, its error checked, then moved into a
// port of the fixture's rig. Enabling the port and starting the card lets frames flow into stream
// 0, and once the source reports itself finished, ring_frames walks the records from offset 0 for
// a byte-by-byte comparison. The parser and generator tests need no card: they build frames, alter
// or cut them, and check the parsed fields. The live tests also send a record the other way, from
// a transmit slot to a packet socket.
extern char **environ;

namespace {

using vr::sim::card::build_frame;
using vr::sim::card::PacketSpec;
using vr::sim::card::parse_frame;
using vr::sim::card::parse_size_mix;
using vr::sim::card::PcapReplaySource;
using vr::sim::card::ReplayConfig;
using vr::sim::card::ReplayTiming;
using vr::sim::card::SizeWeight;
using vr::sim::card::TrafficConfig;
using vr::sim::card::TrafficGenerator;
using vr::test::CardModelRig;
using vr::test::wait_for;
using Frame = std::vector<uint8_t>;

// Writes frames to a pcap file, timestamps gap_us apart.
void write_pcap(const std::string &path, const std::vector<Frame> &frames, int gap_us = 100,
		int linktype = DLT_EN10MB)
{
	pcap_t *p = pcap_open_dead(linktype, 65535);
	pcap_dumper_t *d = pcap_dump_open(p, path.c_str());
	// A fatal assertion leaves only this helper, not the calling test, which then goes on and
	// fails when it opens the file.
	ASSERT_NE(d, nullptr) << pcap_geterr(p);
	for (size_t i = 0; i < frames.size(); i++) {
		pcap_pkthdr h {};
		// The offset is split into seconds and microseconds because tv_usec must stay below
		// 1000000: with gap_us 400000, frame 3 lies 1200000 us on and gets one second and 200000
		// us.
		h.ts.tv_sec = 1700000000 + static_cast<time_t>(i * gap_us / 1000000);
		h.ts.tv_usec = static_cast<suseconds_t>(i * gap_us % 1000000);
		h.caplen = h.len = static_cast<bpf_u_int32>(frames[i].size());
		// pcap_dump has the signature of a pcap_loop callback, so the dumper travels as its u_char
		// user pointer.
		pcap_dump(reinterpret_cast<u_char *>(d), &h, frames[i].data());
	}
	pcap_dump_close(d);
	pcap_close(p);
}

// Frames differ in source port and length, so a lost, repeated or swapped one shows up in a
// comparison. The result depends on n alone, and a shorter list is a prefix of a longer one, so
// tests call this again to get the expected frames.
std::vector<Frame> some_frames(int n)
{
	std::vector<Frame> out;
	for (int i = 0; i < n; i++) {
		PacketSpec s;
		s.sport = static_cast<uint16_t>(1000 + i);
		s.payload_len = static_cast<uint32_t>(20 + 37 * i);
		out.push_back(build_frame(s));
	}
	return out;
}

// Every record published in stream 0 so far, from offset 0 on.
std::vector<Frame> ring_frames(CardModelRig &rig)
{
	std::vector<Frame> out;
	uint32_t w = rig.reg32(VR_REG_RX_WRITE_PTR(0));
	// Records lie back to back, so the walk ends only by landing exactly on the write pointer. It
	// starts at 0 and has no wrap handling: what a test publishes must fit into the ring.
	for (uint32_t at = 0; at != w;) {
		pkt_header h;
		std::memcpy(&h, rig.rx_buf(0) + at, sizeof(h));
		const uint8_t *f = rig.rx_buf(0) + at + VR_PKT_HEADER_LEN;
		// data_len counts the record header too, so it is taken off to get the captured bytes. The
		// step to the next record uses buf_total_len, the room the record takes up in the ring.
		out.emplace_back(f, f + h.data_len - VR_PKT_HEADER_LEN);
		at += h.buf_total_len;
	}
	return out;
}

class CardPorts : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(rig.ok()) << rig.error();
		// 16 MiB for one stream, and no test moves the read pointer on from 0, so all records of a
		// test stay in place for ring_frames.
		rig.setup_rx(1, 16 << 20);
		rig.write32(VR_REG_RX_READ_PTR(0, 0), 0);
	}
	CardModelRig rig;
};

// ---- pcap replay --------------------------------------------------------------

struct ReplayCase {
	const char *label;
	// gtest finds this by argument-dependent lookup and prints the label instead of the raw bytes
	// of the struct. Being a friend and not a member, it leaves the positional initialisers of the
	// cases as they are.
	friend void PrintTo(const ReplayCase &c, std::ostream *os) { *os << c.label; }
	ReplayTiming timing;
	// Only the rate timing needs a value here; PcapReplaySource::open refuses that timing with a
	// rate of 0.
	double pps;
};

class CardReplay : public CardPorts, public ::testing::WithParamInterface<ReplayCase> {};

TEST_P(CardReplay, EveryFrameArrivesOncePerLoopInOrder)
{
	auto frames = some_frames(25);
	std::string path = rig.dir() + "/in.pcap";
	// With a gap of 200 us the original timing spreads 25 frames over 24 * 200 = 4800 us per loop;
	// at 20000 frames a second all 75 take about 3750 us.
	write_pcap(path, frames, 200);
	std::string err;
	auto src = PcapReplaySource::open(ReplayConfig {path, GetParam().timing, GetParam().pps, 3}, &err);
	ASSERT_NE(src, nullptr) << err;
	// frames() counts the frames of the file, not those of all loops. It has to be read before the
	// move below, which leaves src null.
	EXPECT_EQ(src->frames(), 25u);
	rig.card->attach_source(1, std::move(src));
	rig.card->start();
	// The port comes up after the source started: the replay waits for it.
	rig.set_reg32(VR_REG_MAC_CTRL, 0x2);
	ASSERT_TRUE(wait_for([&] { return rig.card->sources_finished(1); }));
	std::vector<Frame> want;
	for (int loop = 0; loop < 3; loop++)
		want.insert(want.end(), frames.begin(), frames.end());
	// Comparing whole lists catches loss, duplicates and reordering at once, also where one loop
	// meets the next.
	EXPECT_EQ(ring_frames(rig), want);
	EXPECT_EQ(rig.reg64(VR_REG_PORT_RX_PKTS(1)), 75u);
	EXPECT_TRUE(rig.card->source_errors(1).empty());
}

INSTANTIATE_TEST_SUITE_P(Timings, CardReplay,
			 ::testing::Values(ReplayCase {"fast", ReplayTiming::fast, 0},
					   ReplayCase {"rate", ReplayTiming::rate, 20000},
					   ReplayCase {"original", ReplayTiming::original, 0}),
			 [](const auto &info) { return std::string(info.param.label); });

TEST_F(CardPorts, ReplayUntilStoppedGoesOnUntilThePortIsDetached)
{
	std::string path = rig.dir() + "/in.pcap";
	write_pcap(path, some_frames(3));
	std::string err;
	// A loop count of 0 means no end, in contrast to the 3 loops of the test above.
	auto src = PcapReplaySource::open(ReplayConfig {path, ReplayTiming::rate, 5000, 0}, &err);
	ASSERT_NE(src, nullptr) << err;
	rig.card->attach_source(0, std::move(src));
	rig.enable_ports(1);
	rig.card->start();
	// The file holds three frames, so 30 packets take ten passes and show that the replay starts
	// over.
	ASSERT_TRUE(wait_for([&] { return rig.reg64(VR_REG_RX_PKTS(0)) >= 30; }));
	EXPECT_FALSE(rig.card->sources_finished(0));
	rig.card->detach_port(0);
	// There is no wait here: the port must count as finished as soon as detach_port returns.
	EXPECT_TRUE(rig.card->sources_finished(0));
}

struct BadFileCase {
	const char *label;
	friend void PrintTo(const BadFileCase &c, std::ostream *os) { *os << c.label; }
	std::function<void(const std::string &path)> make;
	ReplayConfig config;
	const char *message;
};

class CardReplayBadFile : public CardPorts, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(CardReplayBadFile, IsRefusedWithAClearMessage)
{
	std::string path = rig.dir() + "/bad.pcap";
	GetParam().make(path);
	// The cases are built before any rig and its directory exist, so their path is left empty and
	// filled into a copy here.
	ReplayConfig cfg = GetParam().config;
	cfg.path = path;
	std::string err;
	EXPECT_EQ(PcapReplaySource::open(cfg, &err), nullptr);
	// rfind with position 0 can match only at the start, which makes this a "begins with" test:
	// the message has to name the file first.
	EXPECT_EQ(err.rfind(path + ": ", 0), 0u) << err;
	EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
}

// cut is the number of bytes taken off the end, not the number kept, and must not exceed the file
// size, or the count passed to write turns negative. The content is read in full first because
// opening with trunc empties the file.
void truncate_file(const std::string &path, long cut)
{
	std::ifstream in(path, std::ios::binary);
	std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<long>(data.size()) - cut);
}

INSTANTIATE_TEST_SUITE_P(
	Files, CardReplayBadFile,
	::testing::Values(
		BadFileCase {"not_a_capture", [](const std::string &p) { std::ofstream(p) << "hello, this is text\n"; },
			     {}, "unknown file format"},
		BadFileCase {"record_cut_short",
			     [](const std::string &p) {
				     write_pcap(p, some_frames(4));
				     // The last 10 bytes belong to the fourth frame, whose record header still
				     // claims the full length. Three whole records come before it, so open must
				     // read to the end of the file to refuse it.
				     truncate_file(p, 10);
			     },
			     {}, "truncated"},
		BadFileCase {"file_header_cut_short",
			     [](const std::string &p) {
				     write_pcap(p, some_frames(1));
				     // A one-frame file is 24 bytes of file header, 16 of record header and the
				     // frame. Taking off 106 leaves the frame length less 66: a 74-byte frame
				     // would leave 8 bytes, not even a whole file header.
				     truncate_file(p, 80 + 16 + 10);
			     },
			     {}, "truncated"},
		BadFileCase {"not_ethernet", [](const std::string &p) { write_pcap(p, some_frames(2), 100, DLT_RAW); },
			     {}, "not an Ethernet capture (link type RAW)"},
		BadFileCase {"missing", [](const std::string &) {}, {}, "No such file"},
		BadFileCase {"rate_without_a_rate", [](const std::string &p) { write_pcap(p, some_frames(2)); },
			     {"", ReplayTiming::rate, 0, 1}, "rate above 0"}),
	[](const auto &info) { return std::string(info.param.label); });

TEST_F(CardPorts, ReplayedJumboFrameIsCapturedUpToTheLargestRecord)
{
	Frame jumbo(9000, 0x5A);
	jumbo[12] = 0x88;
	jumbo[13] = 0xB5;
	std::string path = rig.dir() + "/jumbo.pcap";
	// The small frame after the jumbo one shows that a shortened record does not upset the record
	// behind it.
	write_pcap(path, {jumbo, some_frames(1)[0]});
	std::string err;
	auto src = PcapReplaySource::open(ReplayConfig {path}, &err);
	ASSERT_NE(src, nullptr) << err;
	rig.card->attach_source(0, std::move(src));
	rig.enable_ports(1);
	rig.card->start();
	ASSERT_TRUE(wait_for([&] { return rig.card->sources_finished(0); }));
	auto got = ring_frames(rig);
	ASSERT_EQ(got.size(), 2u);
	// 4110 counts frame bytes only, since ring_frames has already taken off the record header.
	EXPECT_EQ(got[0], Frame(jumbo.begin(), jumbo.begin() + 4110));
	EXPECT_EQ(got[1], some_frames(1)[0]);
}

// ---- traffic generator -------------------------------------------------------------

struct Seen {
	bool from_client;
	uint8_t flags;
	uint32_t seq, ack, payload;
	uint16_t client_port;
	uint32_t len;
};

// Works for untagged IPv4 frames without options. Ports below 1024 are taken as the server's, so
// the sender's port tells the direction. The sequence fields mean something for TCP only.
Seen look(const Frame &f)
{
	auto p = parse_frame(f.data(), static_cast<uint32_t>(f.size()));
	EXPECT_TRUE(p.has_ports);
	Seen s {};
	s.from_client = p.sport >= 1024;
	s.client_port = s.from_client ? p.sport : p.dport;
	s.flags = p.tcp_flags;
	const uint8_t *t = f.data() + p.transport_offset;
	// The top byte is cast first because shifting an int-promoted byte of 0x80 or more by 24 would
	// not fit into a signed int.
	s.seq = uint32_t(t[4]) << 24 | t[5] << 16 | t[6] << 8 | t[7];
	s.ack = uint32_t(t[8]) << 24 | t[9] << 16 | t[10] << 8 | t[11];
	// The IP total length sits at 14 + 2 = 16. The payload comes from it and not from the frame
	// size, which includes padding: a bare SYN has a total length of 40 and so payload 0, though
	// its frame is 60 bytes long.
	uint32_t ip_total = uint32_t(f[16]) << 8 | f[17];
	s.payload = p.ip_proto == 6 ? ip_total - 20 - 20 : 0;
	s.len = static_cast<uint32_t>(f.size());
	return s;
}

// A frame whose TCP or UDP header claims more than the frame holds (a
// capture cut short, a forged data offset) has an empty payload at the
// frame's end: the card never points a record's payload offset past it.
TEST(CardFrameParse, PayloadNeverStartsPastTheFrame)
{
	struct Case {
		const char *what;
		uint8_t proto;
		uint32_t cut;      // bytes kept of the frame, 0 = all
		uint8_t tcp_doff;  // TCP data offset in words, 0 = as built
		uint32_t payload;  // expected payload offset
	};
	// The transport header starts at 14 + 20 = 34. A data offset of 8 words gives 34 + 32 = 66,
	// inside the 74-byte frame; 15 words give 94, which is held to the cut length 60. The TCP
	// flags are byte 47, so a cut to 50 keeps them and the payload is empty at 50, while a cut to
	// 46 loses them and the offset is 0. Ports, at 34 to 37, survive every cut.
	const Case cases[] = {
		{"whole TCP", 6, 0, 0, 54},
		{"TCP with options", 6, 0, 8, 66},
		{"TCP options past the end", 6, 60, 15, 60},
		{"TCP header cut after its flags", 6, 50, 0, 50},
		{"TCP header cut before its flags", 6, 46, 0, 0},
		{"whole UDP", 17, 0, 0, 42},
		{"UDP header cut after the ports", 17, 40, 0, 40},
	};
	for (const Case &c : cases) {
		PacketSpec spec;
		spec.proto = c.proto;
		spec.payload_len = 20;
		spec.pad_to_min = false;
		Frame f = build_frame(spec);
		// Byte 12 of the TCP header holds the data offset in its upper four bits.
		if (c.tcp_doff != 0)
			f[34 + 12] = static_cast<uint8_t>(c.tcp_doff << 4);
		if (c.cut != 0)
			f.resize(c.cut);
		const auto p = parse_frame(f.data(), static_cast<uint32_t>(f.size()));
		EXPECT_TRUE(p.has_ports) << c.what;
		EXPECT_EQ(p.payload_offset, c.payload) << c.what;
		EXPECT_LE(p.payload_offset, f.size()) << c.what;
	}
}

// Every frame cut short at every length is parsed without a byte read
// past its end (the ASan build checks: each copy is a buffer of its own
// length), and a frame cut inside its IP header is a bad IP frame.
TEST(CardFrameParse, FramesCutAnywhereAreNeverReadPastTheEnd)
{
	std::vector<Frame> whole;
	for (bool v6 : {false, true}) {
		// Protocol 4 stands for a payload that is neither TCP nor UDP.
		for (uint8_t proto : {6, 17, 4}) {
			PacketSpec spec;
			spec.v6 = v6;
			spec.proto = proto;
			spec.vlans = {5};
			spec.payload_len = 30;
			spec.pad_to_min = false;
			whole.push_back(build_frame(spec));
		}
	}
	for (const Frame &f : whole) {
		// The one VLAN tag moves the inner EtherType to byte 16 and the IP header to byte 18. IPv6
		// is 0x86DD and IPv4 0x0800, so the first byte tells them apart.
		const uint32_t ip_at = 18, ip_len = f[16] == 0x86 ? 40 : 20;
		for (uint32_t n = 0; n <= f.size(); n++) {
			std::unique_ptr<uint8_t[]> cut(new uint8_t[n == 0 ? 1 : n]);
			std::memcpy(cut.get(), f.data(), n);
			const auto p = parse_frame(cut.get(), n);
			// For IPv4 these are lengths 19 to 37, for IPv6 19 to 57. At exactly 18 no byte of the
			// IP header is there, and the test leaves the fault open.
			if (n > ip_at && n < ip_at + ip_len) {
				EXPECT_EQ(p.fault, vr::sim::card::FrameFault::bad_ip) << n;
			}
			EXPECT_LE(p.payload_offset, n) << n;
		}
	}
}

// The parser's inline common case (untagged IPv4 without options or IPv6
// without extension headers, then TCP or UDP) must find exactly what the
// full walk finds, for frames it takes and for the near misses it must
// leave to the full walk, whole and cut at every length.
TEST(CardFrameParse, CommonCaseFindsWhatTheFullWalkFinds)
{
	struct Case {
		const char *what;
		bool v6;
		uint8_t proto;
		std::vector<uint16_t> vlans;
		// byte offset and value written over the built frame (none: 0, 0)
		uint32_t at;
		uint8_t value;
	};
	// Offsets count from the start of an untagged frame. Byte 14 is the IP version, with the
	// header length for IPv4; 17 is the low byte of the IPv4 total length, whose high byte is 0
	// for these short frames; 20 and 21 hold the IPv4 flags and fragment offset. In IPv6, byte 20
	// is the next header field. Byte 46 is the TCP data offset behind a 20-byte IPv4 header.
	const Case cases[] = {
		{"IPv4 TCP", false, 6, {}, 0, 0},
		{"IPv4 UDP", false, 17, {}, 0, 0},
		{"IPv4 TCP, data offset 15", false, 6, {}, 46, 0xF0},
		{"IPv4 TCP, data offset 0", false, 6, {}, 46, 0x00},
		{"IPv4 UDP, don't fragment", false, 17, {}, 20, 0x40},
		{"IPv4 UDP, more fragments", false, 17, {}, 20, 0x20},
		{"IPv4 UDP, fragment offset", false, 17, {}, 21, 0x01},
		{"IPv4 with options", false, 17, {}, 14, 0x46},
		{"IPv4 header length 4", false, 17, {}, 14, 0x44},
		{"IPv4 version 6 in an IPv4 frame", false, 17, {}, 14, 0x65},
		{"IPv4 total length 19", false, 17, {}, 17, 19},
		{"IPv4 total length 0", false, 17, {}, 17, 0},
		{"IPv4 ICMP", false, 1, {}, 0, 0},
		{"IPv4 TCP, VLAN tagged", false, 6, {7}, 0, 0},
		{"IPv6 TCP", true, 6, {}, 0, 0},
		{"IPv6 UDP", true, 17, {}, 0, 0},
		{"IPv6 hop-by-hop first", true, 17, {}, 20, 0},
		{"IPv6 fragment header first", true, 17, {}, 20, 44},
		{"IPv6 version 4 in an IPv6 frame", true, 17, {}, 14, 0x40},
		{"IPv6 UDP, two VLAN tags", true, 17, {3, 4}, 0, 0},
		{"IPv6 ICMPv6", true, 58, {}, 0, 0},
	};
	for (const Case &c : cases) {
		PacketSpec spec;
		spec.v6 = c.v6;
		spec.proto = c.proto;
		spec.vlans = c.vlans;
		spec.payload_len = 24;
		spec.pad_to_min = false;
		Frame f = build_frame(spec);
		if (c.at != 0) {
			ASSERT_LT(c.at, f.size()) << c.what;
			f[c.at] = c.value;
		}
		for (uint32_t n = 0; n <= f.size(); n++) {
			std::unique_ptr<uint8_t[]> cut(new uint8_t[n == 0 ? 1 : n]);
			std::memcpy(cut.get(), f.data(), n);
			const auto fast = parse_frame(cut.get(), n);
			// Both parsers get the same bytes, so a field the short path fills in differently
			// shows at the exact length where they part.
			const auto full = vr::sim::card::parse_frame_full(cut.get(), n);
			EXPECT_TRUE(fast == full) << c.what << ", " << n << " bytes: ports " << fast.has_ports << "/"
						  << full.has_ports << ", payload " << fast.payload_offset << "/"
						  << full.payload_offset << ", fault " << int(fast.fault) << "/"
						  << int(full.fault);
		}
	}
}

TEST(CardTrafficGen, TcpSessionsHandshakeSendDataAndClose)
{
	using namespace vr::sim::card;
	for (bool rst : {false, true}) {
		TrafficConfig cfg;
		cfg.flows = 3;
		cfg.udp_share = 0;
		cfg.rst_share = rst ? 1 : 0;
		cfg.data_segments = 2;
		cfg.sizes = {{200, 1}, {1514, 1}};
		std::string err;
		auto gen = TrafficGenerator::create(cfg, &err);
		ASSERT_NE(gen, nullptr) << err;
		// Frames of flow 0 are every third one.
		std::vector<Seen> flow0;
		Frame f;
		// 60 frames give flow 0 twenty, enough for its longest session here, 8 frames, and the
		// start of the next.
		for (int i = 0; i < 3 * 20; i++) {
			gen->next_frame(f);
			if (i % 3 == 0)
				flow0.push_back(look(f));
		}
		const uint8_t syn = kTcpSyn, ack = kTcpAck, data = kTcpAck | kTcpPsh, fin = kTcpFin | kTcpAck,
			      rst_ack = kTcpRst | kTcpAck;
		// Handshake, then two data segments, the first from the client and the second from the
		// server. A reset ends the session in one client frame, a normal close takes three.
		std::vector<uint8_t> want_flags = {syn, syn | ack, ack, data, data};
		std::vector<bool> want_dir = {true, false, true, true, false};
		if (rst) {
			want_flags.push_back(rst_ack);
			want_dir.push_back(true);
		} else {
			want_flags.insert(want_flags.end(), {fin, fin, ack});
			want_dir.insert(want_dir.end(), {true, false, true});
		}
		size_t n = want_flags.size();
		ASSERT_GT(flow0.size(), n);
		// From here on c and s hold the next sequence number expected from each side. SYN and FIN
		// use up one number each and payload one per byte: after the SYN, c is one higher, and a
		// 200-byte data frame adds 200 - 54 = 146.
		uint32_t c = flow0[0].seq, s = flow0[1].seq;   // initial sequence numbers
		for (size_t i = 0; i < n; i++) {
			const Seen &x = flow0[i];
			EXPECT_EQ(x.flags, want_flags[i]) << "frame " << i << (rst ? " (rst)" : "");
			EXPECT_EQ(x.from_client, want_dir[i]) << "frame " << i;
			EXPECT_EQ(x.client_port, flow0[0].client_port);
			EXPECT_EQ(x.seq, x.from_client ? c : s) << "frame " << i;
			// The opening SYN acknowledges nothing, so its ack field is not checked.
			if (i > 0) {
				EXPECT_EQ(x.ack, x.from_client ? s : c) << "frame " << i;
			}
			EXPECT_TRUE(x.len == 60 || x.len == 200 || x.len == 1514) << x.len;
			(x.from_client ? c : s) += x.payload + ((x.flags & (kTcpSyn | kTcpFin)) ? 1 : 0);
		}
		EXPECT_NE(flow0[3].len, 60u) << "data frames come from the size mix";
		// The next session of the flow: a new SYN from the next client port.
		EXPECT_EQ(flow0[n].flags, syn);
		EXPECT_EQ(flow0[n].client_port, flow0[0].client_port + 3);
	}
}

TEST(CardTrafficGen, UdpFlowsAlternateDirectionsWithTheMixSizes)
{
	using namespace vr::sim::card;
	TrafficConfig cfg;
	cfg.flows = 2;
	cfg.udp_share = 1;
	cfg.ipv6_share = 1;
	cfg.sizes = {{100, 1}, {300, 3}};
	std::string err;
	auto gen = TrafficGenerator::create(cfg, &err);
	ASSERT_NE(gen, nullptr) << err;
	Frame f;
	std::set<uint32_t> lens;
	for (int i = 0; i < 40; i++) {
		gen->next_frame(f);
		auto p = parse_frame(f.data(), static_cast<uint32_t>(f.size()));
		EXPECT_EQ(p.net, NetLayer::ipv6);
		EXPECT_EQ(p.ip_proto, 17);
		// Flows take turns; each flow's datagrams alternate direction.
		bool to_server = p.dport < 1024;
		// With two flows, frames 0 and 1 go to the servers, 2 and 3 come back, 4 and 5 go out
		// again.
		EXPECT_EQ(to_server, (i / 2) % 2 == 0) << i;
		lens.insert(static_cast<uint32_t>(f.size()));
	}
	// Both sizes must turn up within the 40 frames and no other may; the 1:3 weighting itself is
	// not measured.
	EXPECT_EQ(lens, (std::set<uint32_t> {100, 300}));
}

// A size of the mix shorter than a flow's headers (60 bytes: UDP over IPv6
// needs 62, TCP over IPv6 74) gives frames of the headers alone.
TEST(CardTrafficGen, SizesShorterThanTheHeadersGiveFramesOfTheHeadersAlone)
{
	using namespace vr::sim::card;
	struct Case {
		double udp;
		uint32_t len;
	};
	for (const Case c : {Case {1, 62}, Case {0, 74}}) {
		TrafficConfig cfg;
		cfg.flows = 1;
		cfg.udp_share = c.udp;
		cfg.ipv6_share = 1;
		cfg.sizes = {{60, 1}};
		std::string err;
		auto gen = TrafficGenerator::create(cfg, &err);
		ASSERT_NE(gen, nullptr) << err;
		Frame f;
		for (int i = 0; i < 12; i++) {
			gen->next_frame(f);
			EXPECT_EQ(f.size(), c.len) << "udp " << c.udp << ", frame " << i;
		}
	}
}

TEST(CardTrafficGen, ConfigurationAndSizeMixErrors)
{
	using namespace vr::sim::card;
	std::vector<SizeWeight> mix;
	std::string err;
	// The last entry has no weight, which counts as 1.
	ASSERT_TRUE(parse_size_mix("60:7,590:4,1514", &mix, &err)) << err;
	ASSERT_EQ(mix.size(), 3u);
	EXPECT_EQ(mix[1].frame_len, 590u);
	EXPECT_EQ(mix[1].weight, 4u);
	EXPECT_EQ(mix[2].weight, 1u);
	for (const char *bad : {"", "abc", "60:", "60:x", "60,,90", "-5"}) {
		// Cleared before each call so that a message from the previous one cannot satisfy the
		// check.
		err.clear();
		EXPECT_FALSE(parse_size_mix(bad, &mix, &err)) << bad;
		EXPECT_NE(err.find("size mix"), std::string::npos) << bad;
	}
	struct {
		std::function<void(TrafficConfig &)> change;
		const char *message;
	} cases[] = {
		{[](TrafficConfig &c) { c.flows = 0; }, "flow count"},
		{[](TrafficConfig &c) { c.sizes = {{59, 1}}; }, "outside 60..9018"},
		{[](TrafficConfig &c) { c.sizes = {{100, 0}}; }, "no frame length with a weight"},
		{[](TrafficConfig &c) { c.udp_share = 1.5; }, "between 0 and 1"},
	};
	// Each case spoils one field of a default configuration, so the message must come from that
	// field.
	for (auto &c : cases) {
		TrafficConfig cfg;
		c.change(cfg);
		err.clear();
		EXPECT_EQ(TrafficGenerator::create(cfg, &err), nullptr) << c.message;
		EXPECT_NE(err.find(c.message), std::string::npos) << err;
	}
}

TEST_F(CardPorts, GeneratorFeedsItsPortUntilItsCountIsReached)
{
	TrafficConfig cfg;
	cfg.count = 500;
	// 500 frames at 50000 a second take about 10 ms.
	cfg.pps = 50000;
	std::string err;
	auto gen = TrafficGenerator::create(cfg, &err);
	ASSERT_NE(gen, nullptr) << err;
	// The same configuration, frame by frame, is what the port must see.
	auto twin = TrafficGenerator::create(cfg, &err);
	rig.card->attach_source(2, std::move(gen));
	rig.enable_ports(0x4);
	rig.card->start();
	ASSERT_TRUE(wait_for([&] { return rig.card->sources_finished(2); }));
	auto got = ring_frames(rig);
	ASSERT_EQ(got.size(), 500u);
	Frame f;
	for (size_t i = 0; i < got.size(); i++) {
		// This works only because the frames follow from the configuration alone; anything random
		// that differed between two generators would break the comparison.
		twin->next_frame(f);
		ASSERT_EQ(got[i], f) << i;
	}
	EXPECT_EQ(rig.reg64(VR_REG_PORT_RX_PKTS(2)), 500u);
}

// ---- a live veth interface -----------------------------------------------------------

int run(std::vector<std::string> args)
{
	// argv points into the strings of args, which is taken by value so that they are writable and
	// outlive the spawn. The list must end in a null pointer. The result is the exit code, or -1
	// if the program could not be started or did not exit normally.
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	pid_t pid;
	if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
		return -1;
	int status = 0;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class CardLivePort : public CardPorts {
protected:
	void SetUp() override
	{
		CardPorts::SetUp();
		// At most five digits keep the names at 8 characters, within the 15 Linux allows, while
		// the process id keeps parallel runs apart.
		std::string suffix = std::to_string(getpid() % 100000);
		host_ = "vrh" + suffix;
		wire_ = "vrw" + suffix;
		if (geteuid() != 0 || run({"ip", "link", "add", host_, "type", "veth", "peer", "name", wire_}) != 0)
			GTEST_SKIP() << "cannot create a veth pair here (needs root and iproute2)";
		// Set before the steps that can still fail: gtest runs TearDown after a failed or skipped
		// SetUp too, and this flag tells it whether there is a pair to delete.
		created_ = true;
		for (auto *name : {&host_, &wire_}) {
			// Done before the link comes up, so that the kernel does not send IPv6 packets of its
			// own over the wire.
			std::ofstream("/proc/sys/net/ipv6/conf/" + *name + "/disable_ipv6") << "1";
			ASSERT_EQ(run({"ip", "link", "set", *name, "up"}), 0);
		}
	}
	void TearDown() override
	{
		// Deleting one end of a veth pair removes the other with it.
		if (created_)
			run({"ip", "link", "del", host_});
	}
	// A packet socket on the host's end of the wire.
	int host_socket()
	{
		// The caller owns the descriptor and closes it. Until bind ties the socket to host_ it can
		// queue frames from other interfaces, so a reader has to compare contents.
		int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
		sockaddr_ll addr {};
		addr.sll_family = AF_PACKET;
		addr.sll_protocol = htons(ETH_P_ALL);
		addr.sll_ifindex = static_cast<int>(if_nametoindex(host_.c_str()));
		EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
		return fd;
	}
	std::string host_, wire_;
	bool created_ = false;
};

// Frames of different seeds differ in every byte except the three fixed ones, so the two
// directions cannot be mistaken for each other.
Frame marked(uint8_t seed)
{
	Frame f(120);
	for (size_t i = 0; i < f.size(); i++)
		f[i] = static_cast<uint8_t>(seed + i);
	f[0] = 0x02;       // unicast, locally administered
	f[12] = 0x88;      // local experimental ethertype
	f[13] = 0xB5;
	return f;
}

TEST_F(CardLivePort, FramesCrossTheWireBothWays)
{
	vr::sim::card::LiveAttachment live;
	std::string err;
	ASSERT_TRUE(vr::sim::card::open_live_port(wire_, &live, &err)) << err;
	rig.card->attach_source(0, std::move(live.source));
	rig.card->attach_sink(0, live.sink);
	rig.setup_tx(1, 1 << 20);
	rig.enable_ports(1);
	rig.card->start();
	// Opened before the transmit below, as a packet socket sees only frames that pass after it
	// exists.
	int fd = host_socket();

	// Host -> port 0 -> receive ring.
	Frame in = marked(1);
	ASSERT_EQ(::send(fd, in.data(), in.size(), 0), static_cast<ssize_t>(in.size()));
	ASSERT_TRUE(wait_for([&] {
		auto got = ring_frames(rig);
		return std::find(got.begin(), got.end(), in) != got.end();
	}));

	// Transmit slot -> port 0 -> host.
	Frame out = marked(2);
	pkt_header_send h {};
	h.total_len = vr_send_record_len(static_cast<unsigned>(out.size()));
	h.pkt_len = static_cast<__u16>(out.size());
	std::memcpy(rig.tx_buf(0, 0), &h, sizeof(h));
	std::memcpy(rig.tx_buf(0, 0) + VR_SEND_HEADER_LEN, out.data(), out.size());
	// The write pointer comes last: it hands the record to the card, so header and frame must
	// already be in the buffer.
	rig.set_reg32(VR_REG_TX_WRITE_PTR(0, 0), h.total_len);
	bool seen = false;
	// With nothing arriving, 200 polls of 50 ms give up after about 10 seconds.
	for (int i = 0; i < 200 && !seen; i++) {
		pollfd p {fd, POLLIN, 0};
		if (::poll(&p, 1, 50) <= 0)
			continue;
		Frame buf(2048);
		sockaddr_ll from {};
		socklen_t len = sizeof(from);
		ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
		// A socket for all protocols also sees frames leaving host_, marked PACKET_OUTGOING; only
		// one that came in over the wire counts.
		seen = n == static_cast<ssize_t>(out.size()) && from.sll_pkttype != PACKET_OUTGOING &&
		       std::equal(out.begin(), out.end(), buf.begin());
	}
	EXPECT_TRUE(seen);
	::close(fd);
	// The card is stopped before TearDown deletes the interface it is attached to.
	rig.card->stop();
}

TEST(CardLivePortErrors, UnknownInterfaceIsRefused)
{
	vr::sim::card::LiveAttachment live;
	std::string err;
	// The name has 13 characters, within the limit for interface names, so it is refused for being
	// unknown and not for its length. No root is needed.
	EXPECT_FALSE(vr::sim::card::open_live_port("vr-no-such-if", &live, &err));
	EXPECT_EQ(err, "vr-no-such-if: no such interface");
}

}  // namespace

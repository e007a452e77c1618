// The TCP engine and the stream tables end to end, against tshark: a
// capture replayed into a virtual card whose TCP engine is switched on by
// vr_tcp, read and rendered by the example flow monitor (examples/
// vr_flowmon), gives the same conversations, with the same packets and
// bytes each way, as `tshark -z conv,tcp` and `-z conv,udp` read from the
// capture.  Captures: conversations crafted with scapy (handshakes, data,
// FIN either side, RST, pickups mid-stream, a retransmission, reordering,
// UDP) and real connections of this machine's own stack.
#include <sys/stat.h>

#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "sim_e2e.h"
#include "tcp_utils.h"

namespace {

using vr::test::Program;
using vr::test::ProgramResult;
using vr::test::run_program;
using vr::test::e2e::has;

const std::string kSource = VR_SOURCE_DIR;

// One conversation: frames and bytes from its first endpoint to its second
// and back; endpoints ordered as text so that both sides name it alike.
struct Counts {
	uint64_t frames_ab = 0, bytes_ab = 0, frames_ba = 0, bytes_ba = 0;
	std::string text_ab, text_ba;  // bytes as tshark prints them
	bool operator==(const Counts &) const = default;
	friend std::ostream &operator<<(std::ostream &os, const Counts &c)
	{
		return os << c.frames_ab << "/" << c.bytes_ab << " (" << c.text_ab << ") <-> " << c.frames_ba << "/"
			  << c.bytes_ba << " (" << c.text_ba << ")";
	}
};
using Key = std::tuple<std::string, std::string, std::string>;  // proto, a, b
using Conversations = std::map<Key, Counts>;

// A byte count as tshark's conversation tables print it: exact below
// 10,000, then whole kB, MB, GB (cut, not rounded).
std::string tshark_size(uint64_t v)
{
	const char *units[] = {"bytes", "kB", "MB", "GB"};
	int u = 0;
	while (u < 3 && v >= 10000) {
		v /= 1000;
		u++;
	}
	return std::to_string(v) + " " + units[u];
}

// Adds frames/bytes from endpoint `from` to endpoint `to`.
void add(Conversations &c, const std::string &proto, const std::string &from, const std::string &to,
	 uint64_t frames, uint64_t bytes)
{
	const bool ab = from < to;
	Counts &k = c[{proto, ab ? from : to, ab ? to : from}];
	(ab ? k.frames_ab : k.frames_ba) += frames;
	(ab ? k.bytes_ab : k.bytes_ba) += bytes;
}

void format_bytes(Conversations &c)
{
	for (auto &[key, k] : c) {
		k.text_ab = tshark_size(k.bytes_ab);
		k.text_ba = tshark_size(k.bytes_ba);
	}
}

// What tshark's conversation tables say: frames each way exactly, bytes as
// printed; the exact bytes from tshark's own per-frame lengths.
Conversations tshark_conversations(const std::string &file)
{
	Conversations c;
	const ProgramResult r =
		run_program({"/usr/bin/tshark", "-n", "-q", "-r", file, "-z", "conv,tcp", "-z", "conv,udp"});
	EXPECT_EQ(r.status, 0) << r.err;
	std::string proto;
	std::istringstream in(r.out);
	for (std::string line; std::getline(in, line);) {
		if (has(line, "TCP Conversations"))
			proto = "tcp";
		else if (has(line, "UDP Conversations"))
			proto = "udp";
		if (!has(line, "<->"))
			continue;
		// A <-> B  frames(B->A) n unit  frames(A->B) n unit  total ...
		std::istringstream l(line);
		std::string a, arrow, b, ba_unit, ab_unit;
		uint64_t ba_frames, ba_n, ab_frames, ab_n;
		l >> a >> arrow >> b >> ba_frames >> ba_n >> ba_unit >> ab_frames >> ab_n >> ab_unit;
		const bool ab = a < b;
		Counts &k = c[{proto, ab ? a : b, ab ? b : a}];
		k.frames_ab = ab ? ab_frames : ba_frames;
		k.frames_ba = ab ? ba_frames : ab_frames;
		k.text_ab = std::to_string(ab ? ab_n : ba_n) + " " + (ab ? ab_unit : ba_unit);
		k.text_ba = std::to_string(ab ? ba_n : ab_n) + " " + (ab ? ba_unit : ab_unit);
	}
	// Exact bytes per direction from the frames tshark reads.
	const auto fields = vr::test::e2e::tshark_fields(
		file, {"ip.src", "tcp.srcport", "udp.srcport", "ip.dst", "tcp.dstport", "udp.dstport", "frame.len"});
	Conversations exact;
	for (const std::string &line : fields) {
		std::vector<std::string> f;
		std::istringstream l(line);
		for (std::string x; std::getline(l, x, '\t');)
			f.push_back(x);
		if (f.size() != 7 || f[0].empty())
			continue;
		const bool tcp = !f[1].empty();
		add(exact, tcp ? "tcp" : "udp", f[0] + ":" + (tcp ? f[1] : f[2]), f[3] + ":" + (tcp ? f[4] : f[5]), 1,
		    std::stoull(f[6]));
	}
	for (auto &[key, k] : c) {
		EXPECT_TRUE(exact.count(key)) << std::get<1>(key) << " " << std::get<2>(key);
		k.bytes_ab = exact[key].bytes_ab;
		k.bytes_ba = exact[key].bytes_ba;
	}
	return c;
}

class SimTcp : public vr::test::e2e::SimCard {
protected:
	void SetUp() override
	{
		start({"rx_stream_num=1", "rx_stream_buf_size=16"});
		if (HasFatalFailure())
			return;
		// The engine on with vr_tcp (no warning afterwards); old data
		// delivered, so that every frame of the capture reaches the
		// reader.
		const ProgramResult r = vr::test::e2e::run("tools/vr_tcp", {"enable", "tov0"});
		ASSERT_EQ(r.status, 0);
		ASSERT_FALSE(has(r.out, "WARNING again")) << r.out;
		tcp_config_old_data_enable(&dh, 1);
	}

	uint64_t frames_in(const std::string &file)
	{
		return vr::test::e2e::tshark_fields(file, {"frame.number"}).size();
	}

	// Replays the capture into port 0 with the flow monitor reading
	// stream 0, and returns the monitor's conversations (its streams added
	// up by endpoints, as tshark groups them) and its output.
	Conversations monitor(const std::string &file, std::string *out)
	{
		const uint64_t n = frames_in(file);
		Program mon({vr::test::bin("examples/vr_flowmon"), "-i", "tov0", "-s", "0", "-c", std::to_string(n), "-t",
			     "120"});
		EXPECT_TRUE(mon.wait_for_out([](const std::string &o) { return has(o, "watching"); }));

		// The monitor's slot, as vr_tcp shows it before any traffic: its
		// default table of 4096 TCP and 4096 UDP streams, empty.
		const ProgramResult stat = vr::test::e2e::run("tools/vr_tcp", {"stat", "tov0"});
		char slot[256];
		std::snprintf(slot, sizeof(slot),
			      "Stream[  0]--\n[0]: %4d %4d %8d %8d %9d %9d %9d %9d %9d %9d %9d %9d %9d %9d %9d\n", 0, 0,
			      65536, 0, 8192, 4096, 4096, 4096, 0, 0, 0, 0, 0, 0, 0);
		EXPECT_TRUE(has(stat.out, slot)) << stat.out;

		replay(0, file, n, ",rate=20000");
		const ProgramResult r = mon.finish();
		EXPECT_EQ(r.status, 0) << r.err;
		*out = r.out;
		Conversations c;
		std::istringstream in(r.out);
		for (std::string line; std::getline(in, line);) {
			char proto[4], a[64], b[64], end[16];
			unsigned long long fab, bab, fba, bba;
			if (std::sscanf(line.c_str(), "%3s %63s > %63s sent %llu/%llu back %llu/%llu %15s", proto, a, b, &fab,
					&bab, &fba, &bba, end) == 8) {
				add(c, proto, a, b, fab, bab);
				add(c, proto, b, a, fba, bba);
			}
		}
		format_bytes(c);
		EXPECT_TRUE(has(r.out, "packets " + std::to_string(n) + ", in no stream 0, requests not posted 0, "
										 "streams without room 0\n"))
			<< r.out;
		return c;
	}

	// The engine's packet counters after the run: every TCP frame seen,
	// every connection that ended counted.
	void expect_engine_counted(const std::string &file)
	{
		uint64_t tcp_frames = 0;
		for (const std::string &port : vr::test::e2e::tshark_fields(file, {"tcp.srcport"}))
			tcp_frames += !port.empty();
		EXPECT_TRUE(vr::test::e2e::wait_until([&] { return reg64(VR_REG_TCP_RECV_TOTAL) == tcp_frames; }))
			<< reg64(VR_REG_TCP_RECV_TOTAL) << " of " << tcp_frames;
		const ProgramResult stat = vr::test::e2e::run("tools/vr_tcp", {"stat", "tov0"});
		char line[128];
		std::snprintf(line, sizeof(line), "[recv]     tot:%-10llu", static_cast<unsigned long long>(tcp_frames));
		EXPECT_TRUE(has(stat.out, line)) << stat.out;
	}
};

TEST_F(SimTcp, CraftedConversationsAreTheConversationsTsharkSees)
{
	const std::string file = tmp("crafted.pcap");
	const ProgramResult gen =
		run_program({"/usr/bin/python3", kSource + "/tests/integration/tcp_conversations.py", file});
	ASSERT_EQ(gen.status, 0) << gen.err;
	std::string out;
	const Conversations got = monitor(file, &out);
	const Conversations want = tshark_conversations(file);
	EXPECT_EQ(got, want) << out;
	EXPECT_EQ(want.size(), 43u);  // what the script crafts: 39 TCP, 4 UDP
	// How they ended, as the card said.
	for (const char *end : {"10.1.0.1:40001 > 10.2.0.1:80 sent 6/444 back 5/1570 fin",
				"10.1.0.3:40003 > 10.2.0.1:443 sent 3/462 back 3/192 rst",
				"10.1.0.5:40005 > 10.2.0.2:22 sent 4/344 back 3/410 fin",
				"10.1.0.4:40004 > 10.2.0.1:8080 sent 1/54 back 1/54 nodata",
				"10.1.0.9:40009 > 10.2.0.4:80 sent 2/108 back 1/54 open"})
		EXPECT_TRUE(has(out, end)) << end << "\n" << out;
	expect_engine_counted(file);
}

TEST_F(SimTcp, RealConnectionsAreTheConversationsTsharkSees)
{
	const std::string file = tmp("real.pcap"), work = tmp("files");
	ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
	const ProgramResult cap = run_program({"/usr/bin/unshare", "--net", "/usr/bin/python3",
					       kSource + "/tests/integration/real_tcp_capture.py", file, work});
	if (cap.status != 0 && has(cap.err, "unshare failed"))
		GTEST_SKIP() << "no network namespace here: " << cap.err;
	ASSERT_EQ(cap.status, 0) << cap.err;
	std::string out;
	const Conversations got = monitor(file, &out);
	const Conversations want = tshark_conversations(file);
	EXPECT_EQ(got, want) << out;
	EXPECT_GE(want.size(), 7u);
	expect_engine_counted(file);
}

}  // namespace

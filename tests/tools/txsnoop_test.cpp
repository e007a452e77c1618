// txsnoop against the test double of a card.  A sender sends one frame over
// and over: its slot's buffer holds that send record back to back all round
// and the test moves the slot's write position one record on at a time
// while txsnoop runs, so wherever txsnoop starts and looks it finds that
// record.
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "fake_card.h"
#include "ring_card.h"
#include "tool_test.h"

namespace {

using namespace vr::test;

using Frame = std::vector<uint8_t>;

std::string usage()
{
	return "Usage :\n    " + kTool +
	       " -i <dev_name> [-j <buff_id>] [-a <app_offset>] [-e] [-c <pkt_num>] [-w <file_name>]\n\n"
	       "    -- buff_id. range [0 - RX_STREAM_NUM]. default value = 0\n"
	       "    -- print the link-level header\n"
	       "    -- app_offset. range [0 - 1]. default value = 0\n"
	       "    -- pkt_num. print pkt num. default value = 0, means continue\n"
	       "    -- file_name. print pkt in pcap mode. default value = NULL, means don't print.\n\n";
}

std::string invalid_parameters(int sn)
{
	return strf("###Invalid input parameter.\n\tbuff_id value range: [0 - %d]\n", sn) +
	       "\tapp_offset value range: [0 - 1]\n\tprt_num value must bigger than zero or equel to zero\n";
}

// Ethernet (dst 66:77:88:99:aa:bb, src 00:11:22:33:44:55, IPv4) and an IPv4
// header of ihl words from 10.0.0.1 to 10.0.0.2, then the transport bytes.
Frame ipv4_frame(uint8_t proto, const Frame &transport, int ihl = 5)
{
	Frame f = {0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x08, 0x00};
	Frame ip(static_cast<size_t>(ihl) * 4, 0);
	ip[0] = static_cast<uint8_t>(0x40 | ihl);
	const size_t total = ip.size() + transport.size();
	ip[2] = static_cast<uint8_t>(total >> 8);
	ip[3] = static_cast<uint8_t>(total);
	ip[8] = 64;
	ip[9] = proto;
	const uint8_t addrs[8] = {10, 0, 0, 1, 10, 0, 0, 2};
	std::memcpy(&ip[12], addrs, sizeof(addrs));
	f.insert(f.end(), ip.begin(), ip.end());
	f.insert(f.end(), transport.begin(), transport.end());
	return f;
}

// A TCP header of header_len bytes (flags SYN) followed by payload bytes.
Frame tcp(uint16_t sport, uint16_t dport, int header_len, size_t payload)
{
	Frame t(static_cast<size_t>(header_len) + payload, 0);
	t[0] = static_cast<uint8_t>(sport >> 8);
	t[1] = static_cast<uint8_t>(sport);
	t[2] = static_cast<uint8_t>(dport >> 8);
	t[3] = static_cast<uint8_t>(dport);
	t[12] = static_cast<uint8_t>((header_len / 4) << 4);
	t[13] = 0x02;
	return t;
}

Frame udp(uint16_t sport, uint16_t dport, size_t payload)
{
	Frame u(8 + payload, 0);
	u[0] = static_cast<uint8_t>(sport >> 8);
	u[1] = static_cast<uint8_t>(sport);
	u[2] = static_cast<uint8_t>(dport >> 8);
	u[3] = static_cast<uint8_t>(dport);
	u[5] = static_cast<uint8_t>(u.size());
	return u;
}

Frame pattern(size_t len)
{
	Frame f(len);
	for (size_t i = 0; i < len; i++)
		f[i] = static_cast<uint8_t>(i * 7 + 3);
	return f;
}

// The owner of one transmit slot, sending one frame over and over.
class Sender {
public:
	Sender(FakeCard &card, int sid, int slot, const Frame &frame)
		: rec_len_(vr_send_record_len(static_cast<unsigned>(frame.size()))), size_(rec_len_ * 16)
	{
		tx_stream *tx = add_tx_stream(card, sid, size_);
		app_ = &tx->app_entries[slot];
		uint8_t *buf = reinterpret_cast<uint8_t *>(tx) + VR_TX_HEAD_SIZE + slot * size_;
		for (uint32_t at = 0; at < size_; at += rec_len_) {
			auto *h = reinterpret_cast<pkt_header_send *>(buf + at);
			std::memset(h, 0, sizeof(*h));
			h->total_len = rec_len_ & 0xFFF;
			h->no_ipv4 = 1;
			h->pkt_len = static_cast<uint16_t>(frame.size());
			h->port_no = 2;
			std::memcpy(buf + at + VR_SEND_HEADER_LEN, frame.data(), frame.size());
		}
		app_->pid = 7000 + slot;
		app_->offset = slot;
		app_->tx_buf_size = size_;
		app_->write_ptr = static_cast<int>(rec_len_ * 3);
		tx->app_num = 1;
	}

	// Sends one more: the write position moves one record on.
	void step()
	{
		const auto next = (static_cast<uint32_t>(app_->write_ptr) + rec_len_) % size_;
		__atomic_store_n(&app_->write_ptr, static_cast<int>(next), __ATOMIC_RELEASE);
	}

	// Keeps sending until the program ends.
	ProgramResult drive(Program &p)
	{
		const auto deadline = std::chrono::steady_clock::now() + kChildTimeout;
		while (!p.wait_closed(2ms) && std::chrono::steady_clock::now() < deadline)
			step();
		return p.finish();
	}

private:
	uint32_t rec_len_, size_;
	tx_app_entry *app_ = nullptr;
};

class TxsnoopTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(card.ok()) << card.error();
		card.set_reg32(VR_REG_RX_STREAM_NUM, 1);
	}
	FakeCard card;
};

// -c 1 shows exactly one packet however many are sent; the summary lines.
TEST_F(TxsnoopTest, SummaryLines)
{
	struct Case {
		std::vector<std::string> args;
		Frame frame;
		std::string line;
	};
	const Case cases[] = {
		{{}, ipv4_frame(6, tcp(1234, 80, 40, 0)), "IP 10.0.0.1.1234 > 10.0.0.2.80: TCP length 0\n"},
		{{"-e"}, ipv4_frame(6, tcp(1234, 80, 40, 0)),
		 "00:11:22:33:44:55 > 66:77:88:99:aa:bb, ethertype IPV4 (0800), length 74: "
		 "10.0.0.1.1234 > 10.0.0.2.80: TCP length 0\n"},
		{{}, ipv4_frame(6, tcp(40000, 443, 20, 100), 6),  // IP options: a 24-byte header
		 "IP 10.0.0.1.40000 > 10.0.0.2.443: TCP length 100\n"},
		{{}, ipv4_frame(17, udp(53, 33000, 10)), "IP 10.0.0.1.53 > 10.0.0.2.33000: UDP length 10\n"},
		{{}, ipv4_frame(1, Frame(64, 0)), "IP 10.0.0.1.0 > 10.0.0.2.0: ICMP length 64\n"},
		{{}, ipv4_frame(47, Frame(24, 0)), "IP 10.0.0.1.0 > 10.0.0.2.0: ip-proto-47 length 24\n"},
	};
	for (const Case &c : cases) {
		Sender sender(card, 0, 0, c.frame);  // a fresh region for stream 0
		std::vector<std::string> args = {"-i", kDev, "-c", "1"};
		args.insert(args.end(), c.args.begin(), c.args.end());
		Program p(tool_argv(args));
		ProgramResult r = sender.drive(p);
		EXPECT_EQ(r.status, 0) << c.line;
		EXPECT_EQ(r.out, c.line);
		EXPECT_EQ(r.err, "");
	}
}

// The capture file: the 24-byte header, one 16-byte record header with the
// host time, caplen and len, and caplen bytes of the frame; tcpdump reads it.
TEST_F(TxsnoopTest, CaptureFile)
{
	struct Case {
		size_t len;
		std::vector<std::string> args;
		uint32_t caplen;
	};
	const Case cases[] = {
		{60, {}, 60},
		{1514, {}, 96},  // the default snap length
		{1514, {"-s", "200"}, 200},
		{1514, {"-s", "0"}, 1514},
		{5000, {"-s", "0"}, 5000},  // 0 means 65535, not the file header's 4096
	};
	const uint8_t file_header[24] = {0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0,
					 0,    0,    0,    0,    0, 0x10, 0, 0, 1, 0, 0, 0};
	char dir_templ[] = "/tmp/vr-txsnoop-XXXXXX";
	ASSERT_NE(::mkdtemp(dir_templ), nullptr);
	const std::string file = std::string(dir_templ) + "/one.pcap";
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.len << " " << testing::PrintToString(c.args));
		const Frame frame = pattern(c.len);
		Sender sender(card, 0, 0, frame);
		std::vector<std::string> args = {"-i", kDev, "-c", "1", "-w", file};
		args.insert(args.end(), c.args.begin(), c.args.end());
		const time_t before = ::time(nullptr);
		Program p(tool_argv(args));
		ProgramResult r = sender.drive(p);
		const time_t after = ::time(nullptr);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out + r.err, "");

		std::ifstream in(file, std::ios::binary);
		const Frame got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		ASSERT_EQ(got.size(), 24 + 16 + c.caplen);
		EXPECT_EQ(Frame(got.begin(), got.begin() + 24), Frame(file_header, file_header + 24));
		uint32_t rec[4];
		std::memcpy(rec, got.data() + 24, sizeof(rec));
		EXPECT_GE(static_cast<time_t>(rec[0]), before);
		EXPECT_LE(static_cast<time_t>(rec[0]), after);
		EXPECT_LT(rec[1], 1000000u);
		EXPECT_EQ(rec[2], c.caplen);
		EXPECT_EQ(rec[3], c.len);
		EXPECT_EQ(Frame(got.begin() + 40, got.end()), Frame(frame.begin(), frame.begin() + c.caplen));

		// An independent reader takes the file as it stands.
		// Its packet lines start with the time stamp (a hex dump may follow).
		ProgramResult dump = run_program({"/usr/bin/tcpdump", "-nn", "-e", "-r", file});
		EXPECT_EQ(dump.status, 0) << dump.err;
		EXPECT_NE(dump.err.find("link-type EN10MB (Ethernet), snapshot length 4096"), std::string::npos)
			<< dump.err;
		std::vector<std::string> packets;
		std::istringstream lines(dump.out);
		for (std::string line; std::getline(lines, line);) {
			if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
				packets.push_back(line);
		}
		ASSERT_EQ(packets.size(), 1u) << dump.out;
		EXPECT_NE(packets[0].find(", length " + std::to_string(c.len) + ":"), std::string::npos)
			<< packets[0];
	}
	::unlink(file.c_str());
	::rmdir(dir_templ);
}

TEST_F(TxsnoopTest, ShowsPacketsUntilCtrlC)
{
	const Frame frame = ipv4_frame(17, udp(5000, 6000, 30));
	Sender sender(card, 0, 1, frame);
	Program p(tool_argv({"-i", kDev, "-a", "1"}));
	while (!p.wait_for_out([](const std::string &out) { return count_of(out, "\n") >= 2; }, 2ms) &&
	       !p.wait_closed(0ms))
		sender.step();
	p.send_signal(SIGINT);
	ProgramResult r = p.finish();
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.signal, 0);
	const std::string line = "IP 10.0.0.1.5000 > 10.0.0.2.6000: UDP length 30\n";
	const int lines = count_of(r.out, "\n");
	EXPECT_GE(lines, 2);
	EXPECT_EQ(count_of(r.out, line), lines) << r.out;
}

TEST_F(TxsnoopTest, WithoutASenderItWarnsAndEnds)
{
	tx_stream *tx0 = add_tx_stream(card, 0, 64u << 10);
	add_tx_stream(card, 1, 64u << 10);
	struct Case {
		std::vector<std::string> args;
		std::string out;
	};
	const std::vector<Case> no_app = {
		{{"-i", kDev}, "###Warning: no tx application running.\n"},
		// buff_id may equal the receive stream count.
		{{"-i", kDev, "-j", "1"}, "###Warning: no tx application running.\n"},
	};
	for (const Case &c : no_app) {
		ProgramResult r = run_tool(c.args);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, c.out);
	}
	tx0->app_num = 1;
	tx0->app_entries[0].pid = 7000;
	ProgramResult r = run_tool({"-i", kDev, "-a", "1"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "###Warning: application 1 not running.\n");
}

TEST_F(TxsnoopTest, ErrorsInTheWatchingThreadEndItWithStatusZero)
{
	// No region for stream 1.
	ProgramResult r = run_tool({"-i", kDev, "-j", "1"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "Error: tx_map_mem(), ioctl return physical addr NULL\n"
			 "\n###Error: failed to map tx stream 1 in device tovfake0!\n");
	// A capture file that cannot be created.
	Sender sender(card, 0, 0, pattern(60));
	r = run_tool({"-i", kDev, "-w", "/nonexistent-dir/x.pcap"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "###Error: can not open /nonexistent-dir/x.pcap.\n");
}

TEST_F(TxsnoopTest, BadParametersAndCommandLines)
{
	const std::vector<std::vector<std::string>> bad_params = {
		{"-i", kDev, "-j", "2"},
		{"-i", kDev, "-j", "-1"},
		{"-i", kDev, "-a", "2"},
	};
	for (const auto &args : bad_params) {
		ProgramResult r = run_tool(args);
		EXPECT_EQ(r.status, 255) << testing::PrintToString(args);
		EXPECT_EQ(r.out, invalid_parameters(1)) << testing::PrintToString(args);
	}
	// A card of 64 receive streams: buff_id 64 would be no stream id.
	card.set_reg32(VR_REG_RX_STREAM_NUM, 64);
	ProgramResult r = run_tool({"-i", kDev, "-j", "64"});
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(r.out, invalid_parameters(64));

	std::vector<std::string> twelve = {"-i", kDev};
	twelve.insert(twelve.end(), 10, "-e");
	// -? is not one of txsnoop's options: refused like -x.
	expect_refusals({{}, {"-i"}, {"-j", "0"}, {"-x", "-i", kDev}, {"-?"}, {"-i", kDev, "-?"}, {"-i", kDev, "-c"},
			 twelve},
			usage(), {"-i", kLongName}, false);
	expect_open_failure(card, {"-i", kDev}, "\n###Error: can not open device tovfake0\n", 255);
}

}  // namespace

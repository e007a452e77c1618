// virelan-extcap with the real Wireshark client: tshark, finding it in a
// personal extcap folder, lists every receive stream of the machine's card,
// and a capture of 100 frames through it holds exactly the first 100
// frames played into the card (read back with tcpdump), while the stream's
// privileged reader still gets every frame.  The extcap answers of its
// own: link type, options, filter checks, refusals.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "sim_e2e.h"

namespace {

using namespace vr::test::e2e;
using vr::test::ipv4_frame;
using vr::test::Program;
using vr::test::ProgramResult;

class Extcap : public SimCard {
protected:
	// A home folder whose Wireshark configuration has the extcap in its
	// personal extcap folder; tshark runs with it.
	std::vector<std::string> tshark(std::vector<std::string> args)
	{
		const std::string home = tmp("home");
		const std::string dir = home + "/.config/wireshark/extcap";
		std::filesystem::create_directories(dir);
		std::filesystem::copy_file(vr::test::bin("sbin/virelan-extcap"), dir + "/virelan-extcap",
					   std::filesystem::copy_options::overwrite_existing);
		args.insert(args.begin(), {"/usr/bin/env", "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
					   "/usr/bin/tshark"});
		return args;
	}
	static ProgramResult extcap(std::vector<std::string> args) { return run("sbin/virelan-extcap", args); }
};

TEST_F(Extcap, TsharkListsEveryReceiveStreamOfTheCard)
{
	start({"rx_stream_num=3"});
	const ProgramResult d = vr::test::run_program(tshark({"-D"}));
	ASSERT_EQ(d.status, 0) << d.err;
	for (int sid = 0; sid < 3; sid++) {
		const std::string i = "tov0-rx" + std::to_string(sid);
		EXPECT_TRUE(has(d.out, ". " + i + " (Virelan tov0 receive stream " + std::to_string(sid) + ")\n"))
			<< i << "\n" << d.out;
	}
	EXPECT_FALSE(has(d.out, "tov0-rx3"));

	const ProgramResult l = extcap({"--extcap-interfaces", "--extcap-version=4.0"});
	EXPECT_EQ(l.status, 0);
	EXPECT_EQ(l.out, "extcap {version=1.0.0}{display=Virelan card receive streams}\n"
			 "interface {value=tov0-rx0}{display=Virelan tov0 receive stream 0}\n"
			 "interface {value=tov0-rx1}{display=Virelan tov0 receive stream 1}\n"
			 "interface {value=tov0-rx2}{display=Virelan tov0 receive stream 2}\n");

	// The other questions Wireshark asks, and the answers to bad ones.
	struct Case {
		std::vector<std::string> args;
		int status;
		std::string out;
		std::string err;
	};
	for (const Case &c : std::vector<Case> {
		     {{"--extcap-interface=tov0-rx1", "--extcap-dlts"}, 0, "dlt {number=1}{name=EN10MB}{display=Ethernet}\n", ""},
		     {{"--extcap-interface=tov0-rx1", "--extcap-config"}, 0,
		      "arg {number=0}{call=--snaplen}{display=Snap length}{type=unsigned}{default=65535}"
		      "{range=0,65535}{tooltip=Bytes kept of each frame; 0 keeps 65535}\n", ""},
		     {{"--extcap-interface=tov0-rx1", "--extcap-capture-filter=udp and port 53"}, 0, "", ""},
		     {{"--extcap-interface=tov0-rx1", "--extcap-capture-filter=udp and"}, 1,
		      "can't parse filter expression: syntax error\n", ""},
		     {{"--extcap-interface=eth0", "--extcap-dlts"}, 1, "",
		      "virelan-extcap: eth0 is not an interface of this program (<card>-rx<stream>)\n"},
		     {{"--extcap-interface=tov0-rx64", "--extcap-dlts"}, 1, "",
		      "virelan-extcap: tov0-rx64 is not an interface of this program (<card>-rx<stream>)\n"},
		     {{"--extcap-interface=tov0-rx3", "--capture", "--fifo=" + tmp("no.pcap")}, 1, "",
		      "virelan-extcap: tov0 has 3 receive streams (0..2); no stream 3\n"},
		     {{"--extcap-interface=tov7-rx0", "--capture", "--fifo=" + tmp("no.pcap")}, 1, "", ""},
		     {{"--extcap-interface=tov0-rx0", "--capture", "--fifo=" + tmp("no.pcap"), "--snaplen=70000"}, 1, "",
		      "virelan-extcap: snap length 70000 is not a number in 0..65535\n"},
		     {{"--extcap-interface=tov0-rx0", "--capture"}, 1, "", ""},
		     {{"--extcap-dlts"}, 1, "", ""},
	     }) {
		SCOPED_TRACE(c.args.back());
		const ProgramResult r = extcap(c.args);
		EXPECT_EQ(r.status, c.status);
		if (c.status == 0 || !c.out.empty()) {
			EXPECT_EQ(r.out, c.out);
		}
		if (!c.err.empty()) {
			EXPECT_EQ(r.err, c.err);
		}
	}
	// Nothing was left attached by the refused captures.
	EXPECT_EQ(owned_rx_slots(0), 0);
	EXPECT_EQ(owned_rx_slots(1), 0);
}

TEST_F(Extcap, TsharkCapturesExactlyTheFramesPlayedIntoTheStream)
{
	start({"rx_stream_num=1"});
	const int slot = attach_privileged(0);
	ASSERT_GE(slot, 0);
	std::vector<Frame> frames;
	for (uint32_t i = 0; i < 150; i++)
		frames.push_back(ipv4_frame(0x0A000001 + i % 9, 0x0A000064, static_cast<uint16_t>(2000 + i), 443,
					    i % 4 ? 6 : 17, 60 + (i * 131) % 1455, i));
	ASSERT_TRUE(vr::test::write_pcap(tmp("in.pcap"), frames));

	Program capture(tshark({"-i", "tov0-rx0", "-c", "100", "-w", tmp("out.pcapng")}));
	// The capture runs once the extcap holds a slot beside the test's.
	ASSERT_TRUE(wait_until([&] { return owned_rx_slots(0) == 2; }, 60s)) << capture.out();
	replay(0, tmp("in.pcap"), frames.size());

	size_t got = 0;
	ASSERT_TRUE(wait_until([&] {
		while (auto *h = static_cast<pkt_header *>(rx_get_pkt(dh.rx[0], slot))) {
			const uint8_t *f = reinterpret_cast<uint8_t *>(h) + VR_PKT_HEADER_LEN;
			EXPECT_EQ(Frame(f, f + h->data_len - VR_PKT_HEADER_LEN), frames[got]) << "frame " << got;
			got++;
		}
		return got == frames.size();
	}));

	const ProgramResult r = capture.finish();
	ASSERT_EQ(r.status, 0) << r.err;
	const std::vector<std::string> in = tcpdump_frames(tmp("in.pcap"));
	ASSERT_EQ(in.size(), frames.size());
	EXPECT_EQ(tcpdump_frames(tmp("out.pcapng")), std::vector<std::string>(in.begin(), in.begin() + 100));
	// The extcap has gone and given its slot back.
	EXPECT_TRUE(wait_until([&] { return owned_rx_slots(0) == 1; }));
}

}  // namespace

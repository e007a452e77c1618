// Readers waiting on a virtual machine's card that nap at once, for an
// hour: every record they get during a nap comes because the card woke them
// when it published the stream's write position, whichever source wrote it.
#include <atomic>
#include <thread>

#include "card_regs.h"
#include "card_wake.h"
#include "rx_wait_settings.h"
#include "sim_e2e.h"

namespace {

using namespace vr::test::e2e;
using vr::test::ipv4_frame;
using vr::test::ProgramResult;

constexpr long kHourNs = 3600L * 1000000000L;

class ReaderWake : public SimCard {
protected:
	void SetUp() override
	{
		saved_ = vr::rx_wait_settings();
		vr::set_rx_wait_settings({0, 0, kHourNs, kHourNs, true});
		start({"rx_stream_num=1", "rx_stream_buf_size=1"});
	}
	void TearDown() override
	{
		SimCard::TearDown();
		vr::set_rx_wait_settings(saved_);
	}
	uint32_t napping() const { return reg32(VR_REG_RX_NAPPING(0)); }

private:
	vr::RxWaitSettings saved_ {};
};

// What a source on port `port` is told to send: one frame.
struct SourceCase {
	const char *label;
	friend void PrintTo(const SourceCase &c, std::ostream *os) { *os << c.label; }
	bool replay;   // a one-frame capture file, else the traffic generator
};

class ReaderWakeSource : public ReaderWake, public ::testing::WithParamInterface<SourceCase> {};

// Three rounds, each on its own port: the reader says it naps, then the
// source writes one record.  A card that did not wake the reader would
// leave it asleep until its 20 s timeout.
TEST_P(ReaderWakeSource, ANappingReaderIsWokenForTheSourcesRecord)
{
	const SourceCase &c = GetParam();
	const int slot = attach_privileged(0);
	ASSERT_GE(slot, 0);
	rx_stream *rx = dh.rx[0];
	const auto before = vr::rx_wait_counts();
	for (int round = 0; round < 3; round++) {
		const Frame frame = ipv4_frame(0x0A000001, 0x0A000002, 1000, static_cast<uint16_t>(2000 + round), 17,
					       100 + 8 * round, static_cast<uint32_t>(round));
		std::string source;
		if (c.replay) {
			const std::string file = tmp("one" + std::to_string(round) + ".pcap");
			ASSERT_TRUE(vr::test::write_pcap(file, {frame}));
			source = std::to_string(round) + ":replay:" + file;
		} else {
			source = std::to_string(round) + ":gen,count=1,seed=" + std::to_string(round + 1);
		}
		std::atomic<pkt_header *> got {nullptr};
		std::atomic<bool> back {false};
		std::thread reader([&] {
			got = static_cast<pkt_header *>(rx_wait_pkt(rx, slot, 20000));
			back = true;
		});
		const bool napping_seen = wait_until([&] { return napping() == 1; });
		const ProgramResult r = machine->sim({"port", source});
		const bool woken = wait_until([&] { return back.load(); }, 10s);
		reader.join();
		ASSERT_TRUE(napping_seen) << "round " << round;
		ASSERT_EQ(r.status, 0) << r.err;
		ASSERT_TRUE(woken) << "round " << round << ": the reader slept through the card's publication";
		ASSERT_NE(got.load(), nullptr) << "round " << round;
		const auto *h = got.load();
		if (c.replay) {
			ASSERT_EQ(h->data_len, VR_PKT_HEADER_LEN + frame.size());
			EXPECT_EQ(Frame(reinterpret_cast<const uint8_t *>(h) + VR_PKT_HEADER_LEN,
					reinterpret_cast<const uint8_t *>(h) + h->data_len),
				  frame);
		}
		EXPECT_EQ(rx_wait_pkt(rx, slot, 0), nullptr) << "one record per round";
	}
	EXPECT_EQ(vr::rx_wait_counts().word_naps_run_out, before.word_naps_run_out);
}

INSTANTIATE_TEST_SUITE_P(Sources, ReaderWakeSource,
			 ::testing::Values(SourceCase {"replay", true}, SourceCase {"traffic_generator", false}),
			 [](const auto &info) { return std::string(info.param.label); });

// A replay at a fixed rate, a frame every 100 us: the reader keeps
// catching up and napping, and every nap ends with the card's wake.  It
// gets every frame in order, the card drops none, and no nap runs its hour
// (a lost wake would leave the reader asleep until its 20 s timeout).
TEST_F(ReaderWake, NothingIsLostAcrossManyNapsAndWakes)
{
	constexpr int kFrames = 97, kLoops = 30;
	std::vector<Frame> frames;
	for (int i = 0; i < kFrames; i++)
		frames.push_back(ipv4_frame(0x0A000001, 0x0A000002, 1000, 2000, 17, 64 + 8 * (i % 40),
					    static_cast<uint32_t>(i)));
	ASSERT_TRUE(vr::test::write_pcap(tmp("paced.pcap"), frames));
	const int slot = attach_privileged(0);
	ASSERT_GE(slot, 0);
	rx_stream *rx = dh.rx[0];
	const auto before = vr::rx_wait_counts();
	const ProgramResult r = machine->sim(
		{"port", "0:replay:" + tmp("paced.pcap") + ",rate=10000,loops=" + std::to_string(kLoops)});
	ASSERT_EQ(r.status, 0) << r.err;
	for (int n = 0; n < kFrames * kLoops; n++) {
		const auto *h = static_cast<const pkt_header *>(rx_wait_pkt(rx, slot, 20000));
		ASSERT_NE(h, nullptr) << "frame " << n;
		ASSERT_EQ(vr::rx_wait_counts().word_naps_run_out, before.word_naps_run_out)
			<< "frame " << n << ": a nap ran its full time";
		const Frame &want = frames[static_cast<size_t>(n % kFrames)];
		ASSERT_EQ(h->data_len, VR_PKT_HEADER_LEN + want.size()) << "frame " << n;
		ASSERT_EQ(Frame(reinterpret_cast<const uint8_t *>(h) + VR_PKT_HEADER_LEN,
				reinterpret_cast<const uint8_t *>(h) + h->data_len),
			  want)
			<< "frame " << n;
	}
	EXPECT_EQ(rx_wait_pkt(rx, slot, 0), nullptr);
	EXPECT_EQ(reg64(VR_REG_RX_DROP_PKTS(0)), 0u);
	const auto after = vr::rx_wait_counts();
	EXPECT_GT(after.naps, before.naps) << "the reader never napped: nothing was woken";
}

}  // namespace

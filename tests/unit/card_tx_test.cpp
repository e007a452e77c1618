// The card's transmit side, with the test as the sender of each slot
// (following the send-buffer protocol) and capture files, loopback and the
// receive rings as the ports' far ends.
#include <pcap/pcap.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "card_model_rig.h"
#include "pcap_port.h"
#include "platform.h"

namespace {

using vr::sim::card::PcapCaptureSink;
using vr::test::CardModelRig;
using vr::test::wait_for;
using Frame = std::vector<uint8_t>;

constexpr uint32_t kTxBuf = 2u << 20;

// A sender on one transmit slot, as the send-buffer protocol has it.
class Sender {
public:
	Sender(CardModelRig &rig, int sid, int slot, uint32_t size, bool module = false)
		: rig_(rig), sid_(sid), slot_(slot), size_(size), module_(module)
	{
		w_ = rig.reg32(VR_REG_TX_WRITE_PTR(sid, slot));
	}
	// False when the buffer has no room (8 KiB always stay free).
	bool send(const Frame &f, int port)
	{
		uint32_t r = rig_.reg32(VR_REG_TX_READ_PTR(sid_, slot_));
		if ((w_ - r + size_) % size_ > size_ - 8192)
			return false;
		uint8_t *buf = rig_.tx_buf(sid_, slot_);
		if (w_ + 4096 > size_) {
			pkt_header_send fill {};
			fill.total_len = size_ - w_;
			fill.pad_flag = 1;
			std::memcpy(buf + w_, &fill, sizeof(fill));
			w_ = 0;
		}
		pkt_header_send h {};
		h.total_len = vr_send_record_len(static_cast<unsigned>(f.size()));
		h.no_ipv4 = 1;
		h.pkt_len = static_cast<__u16>(f.size());
		h.port_no = static_cast<__u16>(port);
		std::memcpy(buf + w_, &h, sizeof(h));
		std::memcpy(buf + w_ + VR_SEND_HEADER_LEN, f.data(), f.size());
		w_ = (w_ + h.total_len) % size_;
		publish();
		return true;
	}
	void send_waiting(const Frame &f, int port)
	{
		ASSERT_TRUE(wait_for([&] { return send(f, port); }));
	}
	// A record the card cannot make sense of.
	void send_garbage()
	{
		std::memset(rig_.tx_buf(sid_, slot_) + w_, 0, VR_SEND_HEADER_LEN);
		w_ += 64;
		publish();
	}
	bool drained() const { return rig_.reg32(VR_REG_TX_READ_PTR(sid_, slot_)) == w_; }
	uint32_t w() const { return w_; }

private:
	void publish()
	{
		if (module_)
			rig_.write32(VR_REG_TX_WRITE_PTR(sid_, slot_), w_);
		else
			rig_.set_reg32(VR_REG_TX_WRITE_PTR(sid_, slot_), w_);
	}
	CardModelRig &rig_;
	int sid_, slot_;
	uint32_t size_;
	bool module_;
	uint32_t w_;
};

Frame frame(uint32_t len, uint8_t seed)
{
	Frame f(len);
	for (uint32_t i = 0; i < len; i++)
		f[i] = static_cast<uint8_t>(seed + i);
	return f;
}

std::vector<Frame> read_pcap(const std::string &path)
{
	std::vector<Frame> out;
	char err[PCAP_ERRBUF_SIZE];
	pcap_t *p = pcap_open_offline(path.c_str(), err);
	EXPECT_NE(p, nullptr) << err;
	if (p == nullptr)
		return out;
	EXPECT_EQ(pcap_datalink(p), DLT_EN10MB);
	pcap_pkthdr *h;
	const u_char *data;
	while (pcap_next_ex(p, &h, &data) == 1) {
		EXPECT_EQ(h->caplen, h->len);
		out.emplace_back(data, data + h->caplen);
	}
	pcap_close(p);
	return out;
}

class CardTx : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(rig.ok()) << rig.error();
		rig.setup_tx(2, kTxBuf);
		rig.enable_ports(0xF);
	}
	std::shared_ptr<PcapCaptureSink> capture(int port, const std::string &name)
	{
		std::string err;
		auto sink = PcapCaptureSink::open(rig.dir() + "/" + name, &err);
		EXPECT_NE(sink, nullptr) << err;
		rig.card->attach_sink(port, sink);
		return sink;
	}
	CardModelRig rig;
};

TEST_F(CardTx, EverySlotIsDrainedToItsPortsCapture)
{
	capture(0, "port0.pcap");
	capture(2, "port2.pcap");
	rig.card->start();
	Sender a(rig, 0, 0, kTxBuf), b(rig, 1, 1, kTxBuf);
	std::vector<Frame> to0, to2;
	uint64_t bytes3 = 0;
	for (uint8_t i = 0; i < 100; i++) {
		to0.push_back(frame(60 + i * 14, i));
		to2.push_back(frame(1514 - i, static_cast<uint8_t>(i + 100)));
		a.send_waiting(to0.back(), 0);
		b.send_waiting(to2.back(), 2);
		b.send_waiting(frame(100, i), 3);   // a port with nothing attached
		bytes3 += 100;
	}
	ASSERT_TRUE(wait_for([&] { return a.drained() && b.drained(); }));
	rig.card->stop();
	rig.card->detach_port(0);   // closes the capture files
	rig.card->detach_port(2);
	EXPECT_EQ(read_pcap(rig.dir() + "/port0.pcap"), to0);
	EXPECT_EQ(read_pcap(rig.dir() + "/port2.pcap"), to2);
	EXPECT_EQ(rig.reg64(VR_REG_PORT_TX_PKTS(0)), 100u);
	EXPECT_EQ(rig.reg64(VR_REG_PORT_TX_PKTS(3)), 100u);
	EXPECT_EQ(rig.reg64(VR_REG_PORT_TX_BYTES(3)), bytes3);
	EXPECT_EQ(rig.reg64(VR_REG_PORT_TX_PKTS(1)), 0u);
}

TEST_F(CardTx, FillRecordNearTheEndSendsTheCardBackToZero)
{
	capture(1, "port1.pcap");
	rig.card->start();
	Sender s(rig, 0, 1, kTxBuf);
	std::vector<Frame> sent;
	// 513 records of 4080 bytes and one of 112 leave the position at
	// 2 MiB - 4000; the next frame goes to 0 behind a 4000-byte fill record.
	for (int i = 0; i < 513; i++) {
		sent.push_back(frame(4062, static_cast<uint8_t>(i)));
		s.send_waiting(sent.back(), 1);
	}
	sent.push_back(frame(94, 1));
	s.send_waiting(sent.back(), 1);
	ASSERT_EQ(s.w(), kTxBuf - 4000);
	sent.push_back(frame(1514, 2));
	s.send_waiting(sent.back(), 1);
	EXPECT_EQ(s.w(), 1536u);
	ASSERT_TRUE(wait_for([&] { return s.drained(); }));
	rig.card->stop();
	rig.card->detach_port(1);
	EXPECT_EQ(read_pcap(rig.dir() + "/port1.pcap"), sent);
	EXPECT_EQ(rig.card->tx_bad_records(), 0u);
}

TEST_F(CardTx, LoopbackBringsWhatThePortSendsBackIn)
{
	rig.setup_rx(1, 1 << 20);
	rig.write32(VR_REG_RX_READ_PTR(0, 0), 0);
	rig.card->attach_loopback(3);
	rig.card->start();
	Sender s(rig, 1, 0, kTxBuf);
	std::vector<Frame> sent;
	for (uint8_t i = 0; i < 20; i++) {
		sent.push_back(frame(60 + 50 * i, i));
		sent.back()[12] = 0x88;   // not IP
		sent.back()[13] = 0xB5;
		s.send_waiting(sent.back(), 3);
	}
	ASSERT_TRUE(wait_for([&] { return rig.reg64(VR_REG_RX_PKTS(0)) == 20; }));
	uint32_t at = 0;
	for (const Frame &f : sent) {
		pkt_header h;
		std::memcpy(&h, rig.rx_buf(0) + at, sizeof(h));
		EXPECT_EQ(h.port_no, 3);
		ASSERT_EQ(h.data_len, 50 + f.size());
		EXPECT_EQ(std::memcmp(rig.rx_buf(0) + at + 50, f.data(), f.size()), 0);
		at += h.buf_total_len;
	}
	EXPECT_EQ(rig.reg64(VR_REG_PORT_TX_PKTS(3)), 20u);
	EXPECT_EQ(rig.reg64(VR_REG_PORT_RX_PKTS(3)), 20u);
}

TEST_F(CardTx, KernelStackSlotIsDrainedLikeAnyOther)
{
	rig.setup_protostk_tx();
	capture(2, "stack.pcap");
	rig.card->start();
	// The module's sender: its write-position stores reach the card's hooks.
	Sender stack(rig, 2, 0, vr::sim::card::kProtostkTxBufSize, true);
	Frame f = frame(60, 9);
	stack.send_waiting(f, 2);
	ASSERT_TRUE(wait_for([&] { return stack.drained(); }));
	rig.card->stop();
	rig.card->detach_port(2);
	EXPECT_EQ(read_pcap(rig.dir() + "/stack.pcap"), std::vector<Frame> {f});
}

TEST_F(CardTx, ARecordThatMakesNoSenseSkipsToTheWritePosition)
{
	capture(0, "port0.pcap");
	rig.card->start();
	Sender s(rig, 0, 0, kTxBuf);
	s.send_garbage();
	ASSERT_TRUE(wait_for([&] { return s.drained(); }));
	EXPECT_EQ(rig.card->tx_bad_records(), 1u);
	Frame good = frame(200, 3);
	s.send_waiting(good, 0);
	ASSERT_TRUE(wait_for([&] { return s.drained(); }));
	rig.card->stop();
	rig.card->detach_port(0);
	EXPECT_EQ(read_pcap(rig.dir() + "/port0.pcap"), std::vector<Frame> {good});
}

TEST_F(CardTx, NothingIsSentOnAPortThatIsOffAndNothingDrainedWhileTransmitIsOff)
{
	capture(1, "port1.pcap");
	rig.write64(VR_REG_TX_CTRL, 0);
	rig.enable_ports(0xD);   // port 1 off
	rig.card->start();
	Sender s(rig, 0, 0, kTxBuf);
	ASSERT_TRUE(s.send(frame(100, 1), 1));
	// Transmit is off: the card leaves the slot alone.  Two counter resets
	// acted on by the card thread frame at least one whole transmit pass.
	for (int i = 0; i < 2; i++) {
		rig.set_reg32(VR_REG_RESET, VR_RESET_COUNTERS);
		ASSERT_TRUE(wait_for([&] { return rig.reg32(VR_REG_RESET) == 0; }));
	}
	EXPECT_FALSE(s.drained());
	rig.set_reg64(VR_REG_TX_CTRL, VR_TX_ON);   // as device_reset switches it back
	ASSERT_TRUE(wait_for([&] { return s.drained(); }));
	rig.card->stop();
	rig.card->detach_port(1);
	EXPECT_TRUE(read_pcap(rig.dir() + "/port1.pcap").empty());
	EXPECT_EQ(rig.reg64(VR_REG_PORT_TX_PKTS(1)), 0u);
}

TEST_F(CardTx, DatapathResetPutsEveryReadPositionBackToZero)
{
	rig.card->start();
	Sender s(rig, 1, 1, kTxBuf);
	s.send_waiting(frame(100, 1), 0);
	ASSERT_TRUE(wait_for([&] { return s.drained(); }));
	rig.card->stop();
	rig.write32(VR_REG_TX_WRITE_PTR(1, 1), 0);   // the module's set-up, then its reset
	rig.write32(VR_REG_RESET, VR_RESET_DATAPATH);
	EXPECT_EQ(rig.reg32(VR_REG_TX_READ_PTR(1, 1)), 0u);
}

}  // namespace

// A card with nothing to do sleeps between polls, longer and longer; what
// comes while it sleeps is still acted on: a record put in by a process
// (a plain store of the write position) or by the module (through its
// accessors), and a process's store to the reset register.
struct SleepCase {
	const char *label;
	friend void PrintTo(const SleepCase &c, std::ostream *os) { *os << c.label; }
	enum { process_record, module_record, process_reset } what;
};

class CardTxAsleep : public CardTx, public ::testing::WithParamInterface<SleepCase> {};

TEST_P(CardTxAsleep, WhatComesWhileTheCardSleepsIsActedOn)
{
	const SleepCase &c = GetParam();
	capture(0, "port0.pcap");
	rig.card->start();
	Sender s(rig, 0, 0, kTxBuf, c.what == SleepCase::module_record);
	for (int round = 0; round < 3; round++) {
		// Asleep, and gone past its first, shortest sleeps.
		const uint64_t sleeps = rig.card->card_thread_sleeps();
		ASSERT_TRUE(wait_for([&] { return rig.card->card_thread_sleeps() >= sleeps + 8; }));
		if (c.what == SleepCase::process_reset) {
			rig.set_reg32(VR_REG_RESET, VR_RESET_COUNTERS);
			ASSERT_TRUE(wait_for([&] { return rig.reg32(VR_REG_RESET) == 0; })) << "round " << round;
		} else {
			s.send_waiting(frame(60 + round, static_cast<uint8_t>(round)), 0);
			ASSERT_TRUE(wait_for([&] { return rig.reg64(VR_REG_PORT_TX_PKTS(0)) == round + 1u; }))
				<< "round " << round;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Stores, CardTxAsleep,
			 ::testing::Values(SleepCase {"record_by_process", SleepCase::process_record},
					   SleepCase {"record_by_module", SleepCase::module_record},
					   SleepCase {"reset_by_process", SleepCase::process_reset}),
			 [](const auto &info) { return std::string(info.param.label); });

// A card whose idle sleeps last an hour: what a process stores is acted on
// only because the process wakes the card (the libraries' wake_card after
// the store), never because a sleep ended.  Each round waits until the card
// has gone to sleep again before storing.
class CardTxWoken : public ::testing::TestWithParam<SleepCase> {
protected:
	static vr::sim::card::CardConfig long_sleeps()
	{
		vr::sim::card::CardConfig c;
		c.idle_sleep_first = c.idle_sleep_longest = std::chrono::hours(1);
		return c;
	}
	void SetUp() override
	{
		ASSERT_TRUE(rig.ok()) << rig.error();
		rig.setup_tx(2, kTxBuf);
		rig.enable_ports(0xF);
		vr::platform::note_virtual_window(rig.card->bar().base());
	}
	void TearDown() override { vr::platform::forget_window(rig.card->bar().base()); }
	CardModelRig rig {long_sleeps()};
};

TEST_P(CardTxWoken, AProcessStoreWakesASleepingCard)
{
	const SleepCase &c = GetParam();
	rig.card->start();
	Sender s(rig, 0, 0, kTxBuf);
	const volatile void *reg = rig.card->bar().base();
	uint64_t slept = 0;   // sleeps before the one to interrupt
	for (int round = 0; round < 3; round++) {
		ASSERT_TRUE(wait_for([&] { return rig.card->card_thread_sleeps() > slept; })) << "round " << round;
		slept = rig.card->card_thread_sleeps();
		if (c.what == SleepCase::process_reset) {
			rig.set_reg64(VR_REG_PORT_TX_PKTS(1), 7);
			rig.set_reg32(VR_REG_RESET, VR_RESET_COUNTERS);
			vr::platform::wake_card(static_cast<const volatile char *>(reg) + VR_REG_RESET);
			ASSERT_TRUE(wait_for([&] { return rig.reg32(VR_REG_RESET) == 0; })) << "round " << round;
			EXPECT_EQ(rig.reg64(VR_REG_PORT_TX_PKTS(1)), 0u);
		} else {
			ASSERT_TRUE(s.send(frame(60 + round, static_cast<uint8_t>(round)), 0));
			vr::platform::wake_card(static_cast<const volatile char *>(reg) + VR_REG_TX_WRITE_PTR(0, 0));
			ASSERT_TRUE(wait_for([&] { return rig.reg64(VR_REG_PORT_TX_PKTS(0)) == round + 1u; }))
				<< "round " << round;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Stores, CardTxWoken,
			 ::testing::Values(SleepCase {"record_by_process", SleepCase::process_record},
					   SleepCase {"reset_by_process", SleepCase::process_reset}),
			 [](const auto &info) { return std::string(info.param.label); });

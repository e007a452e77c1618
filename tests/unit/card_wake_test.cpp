// Waking a virtual card's sleeping thread: the sleep word in its register
// window, the library's wake after a store, and the windows it leaves alone.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "card_wake.h"
#include "fake_card.h"
#include "platform.h"
#include "reg_access.h"
#include "tx_utils.h"

namespace {

using vr::test::FakeCard;

// Polls cond until it holds or 10 s pass (a safety net, not a timing
// assertion: the sleeper would otherwise sleep an hour).
bool wait_for(const std::function<bool()> &cond)
{
	const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (!cond()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}

class CardWake : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(card.ok()) << card.error();
		ASSERT_EQ(device_open(const_cast<char *>("tovfake0"), &dh), 1);
	}
	void TearDown() override { device_close(&dh); }
	const volatile char *reg(unsigned long off) const { return static_cast<const volatile char *>(dh.hw_vaddr) + off; }
	FakeCard card;
	dev_handler dh {};
};

// A thread sleeping on the word (for an hour at most) comes back once a
// process wakes it through its own mapping of the window.
TEST_F(CardWake, ASleeperReturnsWhenWoken)
{
	uint32_t *word = vr::card_sleep_word(card.bar());
	std::atomic<bool> back {false};
	__atomic_store_n(word, 1u, __ATOMIC_SEQ_CST);
	std::thread sleeper([&] {
		while (__atomic_load_n(word, __ATOMIC_SEQ_CST) == 1)
			vr::card_sleep(word, std::chrono::hours(1));
		back = true;
	});
	vr::platform::wake_card(reg(VR_REG_TX_WRITE_PTR(0, 0)));
	EXPECT_TRUE(wait_for([&] { return back.load(); }));
	if (!back)
		vr::card_wake(word);   // let the thread go
	sleeper.join();
	EXPECT_EQ(card.reg32(VR_REG_CARD_ASLEEP), 0u);
}

// Which addresses wake: only those inside a virtual card's window mapped by
// device_open, while it is noted.
struct WhereCase {
	const char *label;
	friend void PrintTo(const WhereCase &c, std::ostream *os) { *os << c.label; }
	unsigned long off;   // from the window's start
	bool forgotten;      // the window forgotten first
	bool wakes;
};

class CardWakeWhere : public CardWake, public ::testing::WithParamInterface<WhereCase> {};

TEST_P(CardWakeWhere, OnlyANotedVirtualWindowIsWoken)
{
	const WhereCase &c = GetParam();
	card.set_reg32(VR_REG_CARD_ASLEEP, 1);
	if (c.forgotten)
		vr::platform::forget_window(dh.hw_vaddr);
	vr::platform::wake_card(reg(c.off));
	EXPECT_EQ(card.reg32(VR_REG_CARD_ASLEEP), c.wakes ? 0u : 1u);
	if (c.forgotten)
		vr::platform::note_virtual_window(dh.hw_vaddr);
}

INSTANTIATE_TEST_SUITE_P(
	Addresses, CardWakeWhere,
	::testing::Values(WhereCase {"window_start", 0, false, true},
			  WhereCase {"last_byte", VR_DEV_MEM_SIZE - 1, false, true},
			  WhereCase {"past_the_end", VR_DEV_MEM_SIZE, false, false},
			  WhereCase {"forgotten_window", VR_REG_TX_WRITE_PTR(0, 0), true, false}),
	[](const auto &info) { return std::string(info.param.label); });

// The transmit library wakes the card after it publishes a write position.
TEST_F(CardWake, TxFlushWakesTheCard)
{
	tx_app_entry app {};
	app.hw_write_ptr = const_cast<__u32 *>(vr::reg32_ptr(dh.hw_vaddr, VR_REG_TX_WRITE_PTR(2, 1)));
	app.write_ptr = 4096;
	card.set_reg32(VR_REG_CARD_ASLEEP, 1);
	tx_flush(&app);
	EXPECT_EQ(card.reg32(VR_REG_TX_WRITE_PTR(2, 1)), 4096u);
	EXPECT_EQ(card.reg32(VR_REG_CARD_ASLEEP), 0u);
}

}  // namespace

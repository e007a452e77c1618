// The virtual card's sleep word, and the register windows of virtual cards
// this process has mapped (the only ones wake_card looks at).
#include "card_wake.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>

#include "card_regs.h"
#include "ctl_request.h"
#include "platform.h"

namespace vr {

uint32_t *card_sleep_word(void *hw)
{
	return reinterpret_cast<uint32_t *>(static_cast<char *>(hw) + VR_REG_CARD_ASLEEP);
}

uint32_t *rx_napping_word(void *hw, int sid)
{
	return reinterpret_cast<uint32_t *>(static_cast<char *>(hw) + VR_REG_RX_NAPPING(sid));
}

void rx_nap_announce(uint32_t *word)
{
	__atomic_store_n(word, 1u, __ATOMIC_SEQ_CST);
	std::atomic_thread_fence(std::memory_order_seq_cst);
}

bool card_sleep(uint32_t *word, std::chrono::microseconds longest)
{
	const auto us = longest.count();
	timespec ts {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
	// Shared (not private) futex: the wakers are other processes mapping
	// the same file.  EAGAIN (the word no longer holds 1), EINTR and
	// ETIMEDOUT all end the sleep.
	return !(::syscall(SYS_futex, word, FUTEX_WAIT, 1u, &ts, nullptr, 0) != 0 && errno == ETIMEDOUT);
}

void card_wake(uint32_t *word)
{
	std::atomic_thread_fence(std::memory_order_seq_cst);
	if (__atomic_load_n(word, __ATOMIC_RELAXED) == 0)
		return;
	if (__atomic_exchange_n(word, 0u, __ATOMIC_SEQ_CST) != 0)
		(void)::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace vr

namespace vr::platform {
namespace {

// The register windows of virtual cards mapped in this process (their
// start; 0 = free entry), and how many entries were ever taken.
constexpr int kWindows = 32;
std::atomic<uintptr_t> g_windows[kWindows];
std::atomic<int> g_used {0};

}  // namespace

void note_virtual_window(void *hw)
{
	const auto p = reinterpret_cast<uintptr_t>(hw);
	for (int i = 0; i < kWindows; i++) {
		uintptr_t free = 0;
		if (g_windows[i].compare_exchange_strong(free, p)) {
			int used = g_used.load();
			while (used < i + 1 && !g_used.compare_exchange_weak(used, i + 1)) {
			}
			return;
		}
	}
	// More windows than entries: the card is then reached by its polls alone.
}

void forget_window(void *hw)
{
	const auto p = reinterpret_cast<uintptr_t>(hw);
	for (int i = 0; i < kWindows; i++) {
		uintptr_t mine = p;
		if (g_windows[i].compare_exchange_strong(mine, 0))
			return;
	}
}

void *virtual_window_of(const volatile void *reg)
{
	const int used = g_used.load(std::memory_order_relaxed);
	const auto a = reinterpret_cast<uintptr_t>(reg);
	for (int i = 0; i < used; i++) {
		const uintptr_t w = g_windows[i].load(std::memory_order_relaxed);
		if (w != 0 && a - w < VR_DEV_MEM_SIZE)
			return reinterpret_cast<void *>(w);
	}
	return nullptr;
}

void wake_card(const volatile void *reg)
{
	if (void *w = virtual_window_of(reg))
		card_wake(card_sleep_word(w));
}

}  // namespace vr::platform

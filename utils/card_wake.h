// The virtual card's sleep word (register 0x100F00): how its card thread
// sleeps on it and how a process wakes it.
//
// The card thread, before the poll that may end in a sleep, sets the word
// to 1, then polls, then sleeps on the word (a futex) while it still holds
// 1.  A process, after a store the card must act on, looks at the word and,
// when it is set, clears it and wakes the thread.  Each side makes its
// store before its look (a full barrier between them), so either the
// card's poll sees the process's store or the process sees the word set:
// nothing waits for the end of a sleep.  The word lies in the shared
// register window, so the wake crosses processes.
//
// A real card never sets the word; the libraries do not even look at it
// unless the register window came from a virtual card (platform.h,
// wake_card).
//
// A receive stream's napping word (register 0x10060 + 0x80*sid) works the
// other way round: a reader waiting for records sets it to 1, looks at the
// ring again, then sleeps on it while it holds 1; the card, after it
// publishes the stream's write position, wakes whoever sleeps there
// (card_wake on that word: one load when nobody naps).  Several readers of
// one stream share the word: one wake ends every nap, and a reader that
// found its record without being woken leaves the word set for the card's
// next publication to clear.
#ifndef VR_CARD_WAKE_H
#define VR_CARD_WAKE_H

#include <chrono>
#include <cstdint>

namespace vr {

// The sleep word in a register window mapped at hw.
uint32_t *card_sleep_word(void *hw);

// The card thread: sleeps while *word holds 1, for at most `longest`;
// returns at once if it does not.  False when the sleep ran its full time.
bool card_sleep(uint32_t *word, std::chrono::microseconds longest);

// A receive stream's napping word in a register window mapped at hw.
uint32_t *rx_napping_word(void *hw, int sid);

// A reader, before its last look at the ring ahead of a nap: says it naps
// (the store, then a full barrier).  Then card_sleep on the word.
void rx_nap_announce(uint32_t *word);

// Anyone: after the caller's stores, wakes a card thread sleeping on word
// (a full barrier, one load when it is awake).
void card_wake(uint32_t *word);

}  // namespace vr

#endif  // VR_CARD_WAKE_H

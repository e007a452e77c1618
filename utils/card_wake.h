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
#ifndef VR_CARD_WAKE_H
#define VR_CARD_WAKE_H

#include <chrono>
#include <cstdint>

namespace vr {

// The sleep word in a register window mapped at hw.
uint32_t *card_sleep_word(void *hw);

// The card thread: sleeps while *word holds 1, for at most `longest`;
// returns at once if it does not.
void card_sleep(uint32_t *word, std::chrono::microseconds longest);

// Anyone: after the caller's stores, wakes a card thread sleeping on word
// (a full barrier, one load when it is awake).
void card_wake(uint32_t *word);

}  // namespace vr

#endif  // VR_CARD_WAKE_H

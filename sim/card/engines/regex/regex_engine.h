// The card's regex engine: while bit 0 of 0x5000 is set, each TCP or UDP
// payload runs through the loaded groups as card_dfa.h reads them from the
// card's memories, and the first accepting state reached fills the
// record's regex_tag.  The groups are read once per load (the library adds
// 1 to the load sequence register 0x5018 after writing them) and when the
// engine is switched on, never per frame.
#ifndef VR_SIM_REGEX_ENGINE_H
#define VR_SIM_REGEX_ENGINE_H

#include <cstdint>
#include <vector>

#include "card_dfa.h"
#include "engine.h"

namespace vr::sim::card::regex {

class RegexEngine final : public Engine {
public:
	// Block RAMs the card has (register 0x5010), each one pair window.
	static constexpr int kBlockRams = 2;
	static constexpr uint32_t kBlockRamBytes = VR_REGEX_BRAM_PAIR_BYTES;

	explicit RegexEngine(EngineContext &ctx);

	bool active() override;
	Verdict process(EngineFrame &frame) override;
	std::vector<RegisterWatch> watched_registers() const override;
	void register_written(uint64_t off, unsigned width, uint64_t value) override;
	TickResult tick() override;
	void reset(uint32_t flags) override;

	// For tests: how many times the groups were read from the card.
	uint64_t reads() const { return reads_; }
	const std::vector<CardGroup> &groups() const { return groups_; }

private:
	void read_groups();

	EngineContext &ctx_;
	std::vector<CardGroup> groups_;
	bool stale_ = true;          // the card's memories may hold other groups
	uint64_t load_seq_ = 0;      // the load sequence the groups were read at
	bool was_on_ = false;
	uint32_t match_len_ = 0;     // read once per burst
	uint64_t reads_ = 0;
};

}  // namespace vr::sim::card::regex

#endif  // VR_SIM_REGEX_ENGINE_H

#include "regex_engine.h"

#include <algorithm>

#include "card_regs.h"

namespace vr::sim::card::regex {

namespace {

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Where the IP datagram ends in the frame: Ethernet padding after it is
// not payload.
uint32_t datagram_end(const EngineFrame &f)
{
	const ParsedFrame &p = f.parsed;
	uint32_t end = f.len;
	if (p.net == NetLayer::ipv4 && p.net_offset + 4u <= f.len)
		end = std::min<uint32_t>(end, p.net_offset + be16(f.data + p.net_offset + 2));
	else if (p.net == NetLayer::ipv6 && p.net_offset + 6u <= f.len && be16(f.data + p.net_offset + 4) != 0)
		end = std::min<uint32_t>(end, p.net_offset + 40u + be16(f.data + p.net_offset + 4));
	return end;
}

}  // namespace

RegexEngine::RegexEngine(EngineContext &ctx) : ctx_(ctx)
{
	// Power-on values of what the card tells about itself.
	ctx_.bar().w64(VR_REG_REGEX_BRAM_NUM, kBlockRams);
	ctx_.bar().w64(VR_REG_REGEX_BRAM_SIZES, uint64_t {kBlockRamBytes} << 32 | kBlockRamBytes);
}

std::vector<RegisterWatch> RegexEngine::watched_registers() const
{
	return {RegisterWatch::reg32(VR_REG_REGEX_CTRL), RegisterWatch::reg64(VR_REG_REGEX_LOAD_SEQ)};
}

void RegexEngine::register_written(uint64_t off, unsigned, uint64_t value)
{
	if (off == VR_REG_REGEX_LOAD_SEQ) {
		stale_ = stale_ || value != load_seq_;
		return;
	}
	// Switched on: whatever was written while it was off runs now.
	const bool on = (value & VR_REGEX_ON) != 0;
	if (on && !was_on_)
		stale_ = true;
	was_on_ = on;
}

void RegexEngine::read_groups()
{
	load_seq_ = ctx_.bar().r64(VR_REG_REGEX_LOAD_SEQ);
	groups_ = read_card_groups(ctx_.bar(), kBlockRams);
	stale_ = false;
	reads_++;
}

TickResult RegexEngine::tick()
{
	// A load found by the poll is read here, off the receive path's
	// frames, when the engine is on.
	if (stale_ && (ctx_.bar().r32(VR_REG_REGEX_CTRL) & VR_REGEX_ON) != 0)
		read_groups();
	return TickResult::idle;
}

bool RegexEngine::active()
{
	const Bar &bar = ctx_.bar();
	if ((bar.r32(VR_REG_REGEX_CTRL) & VR_REGEX_ON) == 0)
		return false;
	// A load that the card thread's poll has not seen yet is seen here.
	if (stale_ || bar.r64(VR_REG_REGEX_LOAD_SEQ) != load_seq_)
		read_groups();
	match_len_ = bar.r32(VR_REG_REGEX_MATCH_LEN);
	return !groups_.empty();
}

Verdict RegexEngine::process(EngineFrame &frame)
{
	const uint32_t start = frame.parsed.payload_offset;
	if (start == 0)
		return Verdict::pass;  // no TCP or UDP payload (or a fragment)
	const uint32_t end = datagram_end(frame);
	uint32_t len = end > start ? end - start : 0;
	if (match_len_ != 0)
		len = std::min(len, match_len_);
	frame.hdr.regex_tag = scan_payload(groups_, frame.data + start, len);
	return Verdict::pass;
}

void RegexEngine::reset(uint32_t flags)
{
	if ((flags & VR_RESET_ENGINES) != 0)
		stale_ = true;
}

}  // namespace vr::sim::card::regex

namespace vr::sim::card {

extern const EngineRegistration regex_engine {
	"regex", VR_CAP_REGEX, EngineSlot::regex,
	[](EngineContext &ctx) -> std::unique_ptr<Engine> { return std::make_unique<regex::RegexEngine>(ctx); }};

}  // namespace vr::sim::card

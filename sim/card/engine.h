// The engines' extension points in the receive pipeline.  The card runs
// every received frame, after parsing and the port and IP-category
// counters, through the installed engines in this order:
//
//   port filter -> rule filter -> regex engine -> TCP engine
//
// and then through the stream hash and the hash-to-stream table.  A slot
// with no engine installed costs nothing.  The engines' own issues install
// their implementations with CardModel::set_engine.
#ifndef VR_SIM_CARD_ENGINE_H
#define VR_SIM_CARD_ENGINE_H

#include <cstdint>

#include "common_hdr.h"
#include "frame_parse.h"

namespace vr::sim::card {

enum class EngineSlot { port_filter, rule_filter, regex, tcp };
constexpr int kEngineSlots = 4;

enum class Verdict {
	pass,  // go on through the pipeline
	drop,  // not delivered; counted in the port's dropped counters
};

// One frame as the engines see it.  `hdr` is the record header the card
// will write (buf_total_len, data_len and time are filled later); engines
// fill their own fields in it: rule_type/rule_action/rule_id, regex_tag,
// tcp_state/dir/ooo_flag/old_data_flag/hole_len.  An engine that sets
// hw_hash_value also sets hash_filled, and the card then keeps that value
// instead of writing its stream hash there.
struct EngineFrame {
	int port;
	const uint8_t *data;
	uint32_t len;              // the whole frame, before any snap length
	const ParsedFrame &parsed;
	pkt_header &hdr;
	bool hash_filled;
};

class Engine {
public:
	virtual ~Engine() = default;
	// Called on a receive thread, under the card's receive lock (one frame
	// at a time, in arrival order per port).  Must not block.  An engine
	// that emits frames of its own (log or reset packets) hands them to
	// CardModel::queue_transmit, which sends them from the card thread.
	virtual Verdict process(EngineFrame &frame) = 0;
	// Reset flag 4 of the reset register: forget every tracked state.
	virtual void reset() {}
};

}  // namespace vr::sim::card

#endif  // VR_SIM_CARD_ENGINE_H

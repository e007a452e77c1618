// Each piece is built in front of the state that follows it (`next`), so
// no dangling edges need patching: a concatenation is built back to front.
#include "regex_nfa.h"

#include <algorithm>
#include <map>

namespace vr::regexc {

namespace {

// States the piece will take, saturating at `cap` + 1.
size_t count_states(const Node &n, size_t cap)
{
	auto sat = [cap](size_t v) { return std::min(v, cap + 1); };
	switch (n.kind) {
	case Node::Kind::kEmpty:
		return 0;
	case Node::Kind::kBytes:
	case Node::Kind::kPayloadStart:
		return 1;
	case Node::Kind::kConcat: {
		size_t sum = 0;
		for (const Node &k : n.kids)
			sum = sat(sum + count_states(k, cap));
		return sum;
	}
	case Node::Kind::kAlt: {
		size_t sum = n.kids.size() - 1;
		for (const Node &k : n.kids)
			sum = sat(sum + count_states(k, cap));
		return sum;
	}
	case Node::Kind::kRepeat: {
		const size_t body = count_states(n.kids[0], cap);
		const size_t copies = n.max < 0 ? static_cast<size_t>(n.min) + 1 : static_cast<size_t>(n.max);
		// one split per optional copy or for the loop
		const size_t splits = n.max < 0 ? 1 : static_cast<size_t>(n.max - n.min);
		if (body > 0 && copies > (cap + 1) / body)
			return cap + 1;
		return sat(body * copies + splits);
	}
	}
	return cap + 1;
}

class Builder {
public:
	explicit Builder(Nfa &nfa) : nfa_(nfa) {}

	uint32_t emit(const Node &n, uint32_t next)
	{
		switch (n.kind) {
		case Node::Kind::kEmpty:
			return next;
		case Node::Kind::kBytes:
			return add(Nfa::Op::kByte, set_of(n.bytes), next, 0);
		case Node::Kind::kPayloadStart:
			return add(Nfa::Op::kPayloadStart, 0, next, 0);
		case Node::Kind::kConcat:
			for (auto it = n.kids.rbegin(); it != n.kids.rend(); ++it)
				next = emit(*it, next);
			return next;
		case Node::Kind::kAlt: {
			uint32_t s = emit(n.kids.back(), next);
			for (size_t i = n.kids.size() - 1; i-- > 0;)
				s = add(Nfa::Op::kSplit, 0, emit(n.kids[i], next), s);
			return s;
		}
		case Node::Kind::kRepeat:
			return emit_repeat(n.kids[0], n.min, n.max, next);
		}
		return next;
	}

private:
	uint32_t emit_repeat(const Node &body, int min, int max, uint32_t next)
	{
		uint32_t tail = next;
		if (max < 0) {
			// loop: split -> body -> back to the split, or on to next
			const uint32_t loop = add(Nfa::Op::kSplit, 0, next, next);
			nfa_.states[loop].out = emit(body, loop);
			tail = loop;
		} else {
			// (max - min) optional copies, each of which may leave for next
			for (int i = 0; i < max - min; i++)
				tail = add(Nfa::Op::kSplit, 0, emit(body, tail), next);
		}
		for (int i = 0; i < min; i++)
			tail = emit(body, tail);
		return tail;
	}

	uint32_t add(Nfa::Op op, uint32_t set, uint32_t out, uint32_t out2)
	{
		nfa_.states.push_back(Nfa::State {op, set, out, out2});
		return static_cast<uint32_t>(nfa_.states.size() - 1);
	}

	uint32_t set_of(const ByteSet &b)
	{
		auto it = sets_.find(b.to_string());
		if (it != sets_.end())
			return it->second;
		nfa_.sets.push_back(b);
		const auto id = static_cast<uint32_t>(nfa_.sets.size() - 1);
		sets_.emplace(b.to_string(), id);
		return id;
	}

	Nfa &nfa_;
	std::map<std::string, uint32_t> sets_;
};

}  // namespace

std::optional<std::string> build_nfa(const ParsedRegex &regex, Nfa &out, size_t max_states)
{
	if (count_states(regex.root, max_states) + 1 > max_states)
		return "too large: more than " + std::to_string(max_states) + " automaton states after repetition";
	out = Nfa {};
	Builder b(out);
	out.states.push_back(Nfa::State {Nfa::Op::kMatch, 0, 0, 0});
	out.start = b.emit(regex.root, 0);
	return std::nullopt;
}

}  // namespace vr::regexc

// Subset construction, and the walk of an automaton over a payload.
#include "regex_dfa.h"

#include <algorithm>
#include <unordered_map>

namespace vr::regexc {

namespace {

struct VecHash {
	size_t operator()(const std::vector<uint32_t> &v) const
	{
		uint64_t h = 0xcbf29ce484222325ull;
		for (uint32_t x : v) {
			h ^= x;
			h *= 0x100000001b3ull;
		}
		return static_cast<size_t>(h ^ (h >> 29));
	}
};

// State sets of a subset construction hold at most this many NFA states in
// all (4 bytes each).
constexpr size_t kMaxSetElements = size_t {1} << 22;

// The coarsest partition of the 256 bytes that no set of the automaton
// splits.
void byte_classes(const std::vector<ByteSet> &sets, Dfa &d)
{
	d.cls.fill(0);
	int n = 1;
	for (const ByteSet &s : sets) {
		std::array<int, 512> remap;
		remap.fill(-1);
		int m = 0;
		for (size_t b = 0; b < 256; b++) {
			const size_t key = d.cls[b] * size_t {2} + (s.test(b) ? 1 : 0);
			if (remap[key] < 0)
				remap[key] = m++;
			d.cls[b] = static_cast<uint8_t>(remap[key]);
		}
		n = m;
	}
	d.nclass = n;
}

}  // namespace

size_t Dfa::accepting() const
{
	return static_cast<size_t>(std::count_if(tag.begin(), tag.end(), [](int32_t t) { return t >= 0; }));
}

Build determinize(const Nfa &nfa, int32_t tag, size_t max_states, Dfa &out)
{
	out = Dfa {};
	byte_classes(nfa.sets, out);
	const int k = out.nclass;
	std::vector<unsigned char> rep(static_cast<size_t>(k));
	for (int b = 255; b >= 0; b--)
		rep[out.cls[static_cast<size_t>(b)]] = static_cast<unsigned char>(b);

	// Only the states that read a byte or match tell two sets apart; the
	// others are passed through by the closure.
	std::vector<uint32_t> mark(nfa.states.size(), 0);
	uint32_t gen = 0;
	std::vector<uint32_t> stack;
	auto closure = [&](std::vector<uint32_t> &seeds, bool at_start, std::vector<uint32_t> &res) {
		res.clear();
		gen++;
		stack.swap(seeds);
		while (!stack.empty()) {
			const uint32_t s = stack.back();
			stack.pop_back();
			if (mark[s] == gen)
				continue;
			mark[s] = gen;
			const Nfa::State &st = nfa.states[s];
			switch (st.op) {
			case Nfa::Op::kByte:
			case Nfa::Op::kMatch:
				res.push_back(s);
				break;
			case Nfa::Op::kSplit:
				stack.push_back(st.out);
				stack.push_back(st.out2);
				break;
			case Nfa::Op::kPayloadStart:
				if (at_start)
					stack.push_back(st.out);
				break;
			}
		}
		std::sort(res.begin(), res.end());
	};
	auto matches = [&](const std::vector<uint32_t> &set) {
		return std::any_of(set.begin(), set.end(),
				   [&](uint32_t s) { return nfa.states[s].op == Nfa::Op::kMatch; });
	};

	std::unordered_map<std::vector<uint32_t>, uint32_t, VecHash> ids;
	const std::vector<uint32_t> none;
	std::vector<const std::vector<uint32_t> *> sets;  // of each state (the map's keys stay put)
	size_t elements = 0;
	int64_t accept_state = -1;
	bool too_many = false;
	// The state of `set`, made if new; every matching set is the one
	// accepting state.
	auto intern = [&](std::vector<uint32_t> &set) -> uint32_t {
		if (matches(set)) {
			if (accept_state < 0) {
				accept_state = static_cast<int64_t>(out.tag.size());
				out.tag.push_back(tag);
				sets.push_back(&none);
			}
			return static_cast<uint32_t>(accept_state);
		}
		auto it = ids.find(set);
		if (it != ids.end())
			return it->second;
		const auto id = static_cast<uint32_t>(out.tag.size());
		elements += set.size();
		if (out.tag.size() >= max_states || elements > kMaxSetElements)
			too_many = true;
		out.tag.push_back(-1);
		sets.push_back(&ids.emplace(std::move(set), id).first->first);
		return id;
	};

	std::vector<uint32_t> seeds {nfa.start}, set;
	closure(seeds, true, set);
	intern(set);
	for (size_t i = 0; i < out.tag.size() && !too_many; i++) {
		const std::vector<uint32_t> &from = *sets[i];
		for (int c = 0; c < k; c++) {
			if (out.tag[i] >= 0) {
				out.next.push_back(static_cast<uint32_t>(i));
				continue;
			}
			seeds.clear();
			for (uint32_t s : from) {
				const Nfa::State &st = nfa.states[s];
				if (st.op == Nfa::Op::kByte && nfa.sets[st.set].test(rep[static_cast<size_t>(c)]))
					seeds.push_back(st.out);
			}
			// the search may start again at every byte
			seeds.push_back(nfa.start);
			closure(seeds, false, set);
			out.next.push_back(intern(set));
		}
	}
	if (too_many)
		return Build::kTooManyStates;
	return Build::kOk;
}

Walk walk(const Dfa &d, const unsigned char *payload, size_t len)
{
	uint32_t s = 0;
	if (d.tag[s] >= 0)
		return Walk {d.tag[s], 0};
	for (size_t i = 0; i < len; i++) {
		s = d.step(s, payload[i]);
		if (d.tag[s] >= 0)
			return Walk {d.tag[s], i + 1};
	}
	return Walk {};
}

}  // namespace vr::regexc

// The product of two automata: a state is a pair of states, one of each,
// stepping together.  A pair in which either side accepts reports the
// lower tag of the two and ends there, as the card would.
#include <algorithm>
#include <cstdint>
#include <map>
#include <unordered_map>

#include "regex_dfa.h"

namespace vr::regexc {

namespace {

constexpr size_t kFlatPairs = size_t {1} << 22;

}  // namespace

Build side_by_side(const Dfa &a, const Dfa &b, size_t max_states, Dfa &out)
{
	Dfa prod;
	std::vector<int> pair_class(static_cast<size_t>(a.nclass) * static_cast<size_t>(b.nclass), -1);
	std::vector<unsigned char> rep;
	for (size_t x = 0; x < 256; x++) {
		int &c = pair_class[a.cls[x] * static_cast<size_t>(b.nclass) + b.cls[x]];
		if (c < 0) {
			c = static_cast<int>(rep.size());
			rep.push_back(static_cast<unsigned char>(x));
		}
		prod.cls[x] = static_cast<uint8_t>(c);
	}
	prod.nclass = static_cast<int>(rep.size());

	// Pair -> state: a flat table while the pairs are few enough, else a
	// hash table.
	constexpr uint32_t kNone = UINT32_MAX;
	const size_t pairs = a.size() * b.size();
	std::vector<uint32_t> flat(pairs <= kFlatPairs ? pairs : 0, kNone);
	std::unordered_map<uint64_t, uint32_t> hashed;
	std::map<int32_t, uint32_t> sinks;
	std::vector<std::pair<uint32_t, uint32_t>> sides;
	auto intern = [&](uint32_t sa, uint32_t sb) -> uint32_t {
		const int32_t ta = a.tag[sa], tb = b.tag[sb];
		if (ta >= 0 || tb >= 0) {
			const int32_t t = ta < 0 ? tb : (tb < 0 ? ta : std::min(ta, tb));
			auto [it, fresh] = sinks.try_emplace(t, static_cast<uint32_t>(prod.tag.size()));
			if (fresh) {
				prod.tag.push_back(t);
				sides.emplace_back(sa, sb);
			}
			return it->second;
		}
		uint32_t *slot;
		if (!flat.empty()) {
			slot = &flat[sa * b.size() + sb];
		} else {
			slot = &hashed.emplace(uint64_t {sa} << 32 | sb, kNone).first->second;
		}
		if (*slot == kNone) {
			*slot = static_cast<uint32_t>(prod.tag.size());
			prod.tag.push_back(-1);
			sides.emplace_back(sa, sb);
		}
		return *slot;
	};

	intern(0, 0);
	for (size_t i = 0; i < prod.tag.size(); i++) {
		if (prod.tag.size() > max_states)
			return Build::kTooManyStates;
		const auto [sa, sb] = sides[i];
		for (unsigned char x : rep) {
			if (prod.tag[i] >= 0)
				prod.next.push_back(static_cast<uint32_t>(i));
			else
				prod.next.push_back(intern(a.step(sa, x), b.step(sb, x)));
		}
	}
	if (prod.tag.size() > max_states)
		return Build::kTooManyStates;
	out = std::move(prod);
	return Build::kOk;
}

Build unite(const Dfa &a, const Dfa &b, size_t max_states, Dfa &out)
{
	Dfa prod;
	const Build r = side_by_side(a, b, max_states, prod);
	if (r == Build::kOk)
		out = minimize(prod);
	return r;
}

}  // namespace vr::regexc

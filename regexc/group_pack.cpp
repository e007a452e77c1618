#include "group_pack.h"

#include <algorithm>
#include <utility>

namespace vr::regexc {

namespace {

// A group being filled.  Its automaton is minimised only when it has
// doubled since it last was, when it may no longer fit, and at the end: a
// side-by-side automaton is seldom much larger than its minimal form, and
// minimising after every regex would cost most of the packing.
struct Open {
	Dfa dfa;
	std::vector<int32_t> tags;
	size_t minimal_size = 0;  // dfa.size() when it was last minimised
	bool minimal = true;      // dfa is minimal (and numbered for the file)
};

std::vector<size_t> sizes_of(const std::vector<Open> &groups)
{
	std::vector<size_t> s;
	for (const Open &g : groups)
		s.push_back(g.dfa.size());
	return s;
}

// The budget of a side-by-side automaton whose minimal form may take
// `room` states.  One that passes room by more than a thirty-second is
// taken not to fit without minimising it: the side-by-side automaton of a
// minimal group and a regex is seldom more than a percent or two larger
// than its minimal form, and minimising is most of the cost of packing.
size_t budget_for(size_t room) { return room + room / 32 + 64; }

// Minimises every group that is not minimal; false when all were.
bool tighten(std::vector<Open> &groups)
{
	bool shrunk = false;
	for (Open &g : groups) {
		if (g.minimal)
			continue;
		g.dfa = minimize(g.dfa);
		g.minimal_size = g.dfa.size();
		g.minimal = true;
		shrunk = true;
	}
	return shrunk;
}

// Adds r to group g if the group's automaton with it still leaves a
// layout that fits.
bool add_once(std::vector<Open> &groups, size_t g, const Compiled &r, const CardLimits &limits)
{
	const size_t room = room_for(sizes_of(groups), g, limits);
	if (room == 0)
		return false;
	Open &grp = groups[g];
	Dfa u;
	if (side_by_side(grp.dfa, r.dfa, budget_for(room), u) != Build::kOk)
		return false;
	bool minimal = false;
	if (u.size() > room || u.size() > 2 * grp.minimal_size + 64) {
		u = minimize(u);
		if (u.size() > room)
			return false;
		grp.minimal_size = u.size();
		minimal = true;
	}
	grp.dfa = std::move(u);
	grp.minimal = minimal;
	grp.tags.push_back(r.tag);
	return true;
}

// Opens a group of r alone if it leaves a layout that fits.
bool open_once(std::vector<Open> &groups, const Compiled &r, const CardLimits &limits)
{
	std::vector<size_t> sizes = sizes_of(groups);
	sizes.push_back(r.dfa.size());
	if (!choose_layout(sizes, limits))
		return false;
	groups.push_back(Open {r.dfa, {r.tag}, r.dfa.size(), true});
	return true;
}

// Each again once the groups are minimal, not to refuse for want of it.
bool try_add(std::vector<Open> &groups, size_t g, const Compiled &r, const CardLimits &limits)
{
	return add_once(groups, g, r, limits) || (tighten(groups) && add_once(groups, g, r, limits));
}

bool try_open(std::vector<Open> &groups, const Compiled &r, const CardLimits &limits)
{
	return open_once(groups, r, limits) || (tighten(groups) && open_once(groups, r, limits));
}

const char *kNoRoom = "no room: the card's groups are full";

Packing finish(std::vector<Open> groups, std::vector<Refusal> refused, const CardLimits &limits)
{
	Packing p;
	p.refused = std::move(refused);
	if (groups.empty())
		return p;
	tighten(groups);
	for (Open &g : groups)
		std::sort(g.tags.begin(), g.tags.end());
	// every group was admitted only with a layout that fits, and
	// minimising makes no group larger
	const std::optional<Layout> layout = choose_layout(sizes_of(groups), limits);
	p.split = layout->split;
	for (size_t k = 0; k < layout->order.size(); k++) {
		Open &g = groups[layout->order[k]];
		p.groups.push_back(PackedGroup {std::move(g.dfa), std::move(g.tags), static_cast<int>(k) < p.split});
	}
	return p;
}

// How many bytes a regex's automaton may read while it waits in a state of
// its own past its start ("x[^\\n]*y" waits on 255, "x\\d+y" on 10, a
// literal on none): a group grows about in proportion to the states it
// already has with each regex that waits on bytes its other regexes read.
int wait_width(const Dfa &d)
{
	int widest = 0;
	for (uint32_t s = 1; s < d.size(); s++) {
		if (d.tag[s] >= 0)
			continue;
		int loops = 0;
		for (int b = 0; b < 256; b++)
			loops += d.step(s, static_cast<unsigned char>(b)) == s;
		widest = std::max(widest, loops);
	}
	return widest;
}

// The order in which regexes are packed: those that wait on fewer bytes
// first (in list order among equals), so that those that add a few states
// each share a group before the ones that multiply it fill it.
std::vector<size_t> packing_order(const std::vector<Compiled> &regexes)
{
	std::vector<std::pair<int, size_t>> by_width;
	for (size_t i = 0; i < regexes.size(); i++)
		by_width.emplace_back(wait_width(regexes[i].dfa), i);
	std::stable_sort(by_width.begin(), by_width.end(),
			 [](const auto &a, const auto &b) { return a.first < b.first; });
	std::vector<size_t> order;
	for (const auto &w : by_width)
		order.push_back(w.second);
	return order;
}

Packing increment(const std::vector<Compiled> &regexes, const CardLimits &limits, const Progress &progress)
{
	const std::vector<size_t> order = packing_order(regexes);
	std::vector<Open> groups;
	std::vector<Refusal> refused;
	for (size_t i = 0; i < order.size(); i++) {
		if (progress)
			progress("packing", i, order.size());
		const Compiled &r = regexes[order[i]];
		bool placed = false;
		for (size_t g = 0; g < groups.size() && !placed; g++)
			placed = try_add(groups, g, r, limits);
		if (!placed && !try_open(groups, r, limits))
			refused.push_back(Refusal {r.tag, kNoRoom});
	}
	std::sort(refused.begin(), refused.end(), [](const Refusal &a, const Refusal &b) { return a.tag < b.tag; });
	return finish(std::move(groups), std::move(refused), limits);
}

// Two sides, the regexes whose automata grow most when united on
// different sides: pairs weighed by the states their union adds to the
// two alone, a greedy cut, then single moves while they raise the cut.
std::vector<int> max_cut_sides(const std::vector<Compiled> &regexes, const Progress &progress)
{
	const size_t n = regexes.size();
	std::vector<long long> w(n * n, 0);
	for (size_t i = 0; i < n; i++) {
		if (progress)
			progress("weighing", i, n);
		for (size_t j = i + 1; j < n; j++) {
			const size_t alone = regexes[i].dfa.size() + regexes[j].dfa.size();
			const size_t cap = 4 * alone + 64;
			Dfa u;
			const size_t together = unite(regexes[i].dfa, regexes[j].dfa, cap, u) == Build::kOk ? u.size() : cap;
			w[i * n + j] = w[j * n + i] = static_cast<long long>(together) - static_cast<long long>(alone);
		}
	}
	std::vector<int> side(n, 0);
	size_t count[2] = {0, 0};
	for (size_t i = 0; i < n; i++) {
		long long cut_if[2] = {0, 0};  // cut weight i adds on side 0, side 1
		for (size_t j = 0; j < i; j++)
			cut_if[1 - side[j]] += w[i * n + j];
		int s = cut_if[1] > cut_if[0] ? 1 : 0;
		if (cut_if[0] == cut_if[1])
			s = count[1] < count[0] ? 1 : 0;
		side[i] = s;
		count[s]++;
	}
	for (size_t pass = 0; pass < n; pass++) {
		bool moved = false;
		for (size_t i = 0; i < n; i++) {
			long long same = 0, other = 0;
			for (size_t j = 0; j < n; j++)
				if (j != i)
					(side[j] == side[i] ? same : other) += w[i * n + j];
			if (same > other && count[side[i]] > 1) {
				count[side[i]]--;
				side[i] = 1 - side[i];
				count[side[i]]++;
				moved = true;
			}
		}
		if (!moved)
			break;
	}
	// Two groups all the same: the move that costs the cut least.
	if (count[0] == 0 || count[1] == 0) {
		size_t best = 0;
		long long best_gain = 0;
		for (size_t i = 0; i < n; i++) {
			long long gain = 0;
			for (size_t j = 0; j < n; j++)
				if (j != i)
					gain += w[i * n + j];
			if (i == 0 || gain > best_gain) {
				best = i;
				best_gain = gain;
			}
		}
		side[best] = 1 - side[best];
	}
	return side;
}

Packing balance(const std::vector<Compiled> &regexes, const CardLimits &limits, const Progress &progress)
{
	if (regexes.size() < 2)
		return increment(regexes, limits, progress);
	const std::vector<int> side = max_cut_sides(regexes, progress);
	// groups[s] is side s's group once opened
	std::vector<Open> groups;
	int opened[2] = {-1, -1};
	std::vector<Refusal> refused;
	const std::vector<size_t> order = packing_order(regexes);
	for (size_t n = 0; n < order.size(); n++) {
		if (progress)
			progress("packing", n, order.size());
		const size_t i = order[n];
		bool placed = false;
		for (int s : {side[i], 1 - side[i]}) {
			if (opened[s] < 0) {
				if (try_open(groups, regexes[i], limits)) {
					opened[s] = static_cast<int>(groups.size() - 1);
					placed = true;
				}
			} else {
				placed = try_add(groups, static_cast<size_t>(opened[s]), regexes[i], limits);
			}
			if (placed)
				break;
		}
		if (!placed)
			refused.push_back(Refusal {regexes[i].tag, kNoRoom});
	}
	std::sort(refused.begin(), refused.end(), [](const Refusal &a, const Refusal &b) { return a.tag < b.tag; });
	return finish(std::move(groups), std::move(refused), limits);
}

Packing original(const std::vector<Compiled> &regexes, const CardLimits &limits, const Progress &progress)
{
	std::vector<Open> groups;
	for (size_t i = 0; i < regexes.size(); i++) {
		if (progress)
			progress("packing", i, regexes.size());
		const bool placed = groups.empty() ? try_open(groups, regexes[i], limits)
						   : try_add(groups, 0, regexes[i], limits);
		if (!placed) {
			Packing p;
			p.overflow_at = regexes[i].tag;
			return p;
		}
	}
	return finish(std::move(groups), {}, limits);
}

}  // namespace

std::optional<Mode> mode_of(std::string_view word)
{
	for (Mode m : {Mode::kIncrement, Mode::kBalance, Mode::kOriginal})
		if (word == mode_name(m))
			return m;
	return std::nullopt;
}

const char *mode_name(Mode m)
{
	switch (m) {
	case Mode::kIncrement:
		return "increment";
	case Mode::kBalance:
		return "balance";
	case Mode::kOriginal:
		return "original";
	}
	return "?";
}

Packing pack(Mode mode, const std::vector<Compiled> &regexes, const CardLimits &limits, const Progress &progress)
{
	switch (mode) {
	case Mode::kBalance:
		return balance(regexes, limits, progress);
	case Mode::kOriginal:
		return original(regexes, limits, progress);
	case Mode::kIncrement:
		break;
	}
	return increment(regexes, limits, progress);
}

}  // namespace vr::regexc

// Hopcroft's minimisation.  The states sit in one array, each block of
// the partition a range of it; splitting a block moves its marked states
// to the front of the range.  A (block, class) pair on the work list means
// "split every block by whether its states go into this block on this
// class"; after a split only the smaller half needs to go on the list.
#include <algorithm>
#include <map>

#include "regex_dfa.h"

namespace vr::regexc {

namespace {

struct Partition {
	std::vector<uint32_t> elems, pos, blk;
	std::vector<uint32_t> first, last, marked;  // block b is elems[first[b] .. last[b])

	uint32_t add_block(uint32_t from, uint32_t to)
	{
		first.push_back(from);
		last.push_back(to);
		marked.push_back(0);
		const auto b = static_cast<uint32_t>(first.size() - 1);
		for (uint32_t i = from; i < to; i++)
			blk[elems[i]] = b;
		return b;
	}
	void mark(uint32_t s)
	{
		const uint32_t b = blk[s];
		const uint32_t to = first[b] + marked[b];
		const uint32_t from = pos[s];
		if (from < to)
			return;  // already marked
		std::swap(elems[from], elems[to]);
		pos[elems[from]] = from;
		pos[elems[to]] = to;
		marked[b]++;
	}
};

// The automaton's table with its classes merged where their columns are
// equal.
Dfa merge_classes(const Dfa &d)
{
	const size_t n = d.size(), k = static_cast<size_t>(d.nclass);
	std::map<std::vector<uint32_t>, int> columns;
	std::vector<int> renum(k);
	std::vector<size_t> keep;
	for (size_t c = 0; c < k; c++) {
		std::vector<uint32_t> col(n);
		for (size_t s = 0; s < n; s++)
			col[s] = d.next[s * k + c];
		auto [it, fresh] = columns.emplace(std::move(col), static_cast<int>(keep.size()));
		if (fresh)
			keep.push_back(c);
		renum[c] = it->second;
	}
	if (keep.size() == k)
		return d;
	Dfa out;
	out.nclass = static_cast<int>(keep.size());
	for (size_t b = 0; b < 256; b++)
		out.cls[b] = static_cast<uint8_t>(renum[d.cls[b]]);
	out.tag = d.tag;
	out.next.reserve(n * keep.size());
	for (size_t s = 0; s < n; s++)
		for (size_t c : keep)
			out.next.push_back(d.next[s * k + c]);
	return out;
}

}  // namespace

Dfa minimize(const Dfa &d)
{
	const size_t n = d.size(), k = static_cast<size_t>(d.nclass);
	Partition p;
	p.elems.resize(n);
	p.pos.resize(n);
	p.blk.resize(n);
	{
		// first blocks: the non-accepting states, and the accepting states
		// of each tag
		std::map<int32_t, std::vector<uint32_t>> by_tag;
		for (uint32_t s = 0; s < n; s++)
			by_tag[d.tag[s] >= 0 ? d.tag[s] : -1].push_back(s);
		uint32_t at = 0;
		for (const auto &[t, states] : by_tag) {
			const uint32_t from = at;
			for (uint32_t s : states) {
				p.elems[at] = s;
				p.pos[s] = at++;
			}
			p.add_block(from, at);
		}
	}

	// Predecessors of each (state, class).
	std::vector<uint32_t> inv_at(n * k + 1, 0), inv(n * k);
	for (size_t s = 0; s < n; s++)
		for (size_t c = 0; c < k; c++)
			inv_at[d.next[s * k + c] * k + c + 1]++;
	for (size_t i = 1; i <= n * k; i++)
		inv_at[i] += inv_at[i - 1];
	{
		std::vector<uint32_t> fill(inv_at.begin(), inv_at.end() - 1);
		for (size_t s = 0; s < n; s++)
			for (size_t c = 0; c < k; c++)
				inv[fill[d.next[s * k + c] * k + c]++] = static_cast<uint32_t>(s);
	}

	// The classes on which each state has predecessors: a block is a
	// splitter only on those.
	std::vector<uint32_t> in_at(n + 1, 0), in_cls;
	for (size_t t = 0; t < n; t++) {
		for (size_t c = 0; c < k; c++)
			if (inv_at[t * k + c + 1] > inv_at[t * k + c])
				in_cls.push_back(static_cast<uint32_t>(c));
		in_at[t + 1] = static_cast<uint32_t>(in_cls.size());
	}
	std::vector<std::pair<uint32_t, uint32_t>> work;
	std::vector<uint8_t> queued(n * k, 0);
	auto enqueue = [&](uint32_t b) {
		for (uint32_t i = p.first[b]; i < p.last[b]; i++) {
			const uint32_t t = p.elems[i];
			for (uint32_t j = in_at[t]; j < in_at[t + 1]; j++)
				if (!queued[b * k + in_cls[j]]) {
					queued[b * k + in_cls[j]] = 1;
					work.emplace_back(b, in_cls[j]);
				}
		}
	};
	// Splitting by every first block but the largest also splits by the
	// largest, its complement.
	uint32_t largest = 0;
	for (uint32_t b = 0; b < p.first.size(); b++)
		if (p.last[b] - p.first[b] > p.last[largest] - p.first[largest])
			largest = b;
	for (uint32_t b = 0; b < p.first.size(); b++)
		if (b != largest)
			enqueue(b);
	std::vector<uint32_t> pred, touched;
	while (!work.empty()) {
		const auto [a, c] = work.back();
		work.pop_back();
		queued[a * k + c] = 0;
		pred.clear();
		for (uint32_t i = p.first[a]; i < p.last[a]; i++) {
			const size_t key = p.elems[i] * k + c;
			pred.insert(pred.end(), inv.begin() + inv_at[key], inv.begin() + inv_at[key + 1]);
		}
		touched.clear();
		for (uint32_t s : pred) {
			if (p.marked[p.blk[s]] == 0)
				touched.push_back(p.blk[s]);
			p.mark(s);
		}
		for (uint32_t b : touched) {
			const uint32_t m = p.marked[b], size = p.last[b] - p.first[b];
			p.marked[b] = 0;
			if (m == size)
				continue;
			uint32_t nb;
			if (m <= size - m) {
				nb = p.add_block(p.first[b], p.first[b] + m);
				p.first[b] += m;
			} else {
				nb = p.add_block(p.first[b] + m, p.last[b]);
				p.last[b] = p.first[b] + m;
			}
			// whether or not (b, e) waits, (nb, e) must: b's wait now
			// covers only what is left of b
			enqueue(nb);
		}
	}

	// Number the blocks: the start's first, the other non-accepting ones
	// as a breadth-first walk meets them, then the accepting ones by tag.
	const size_t nb = p.first.size();
	std::vector<int64_t> id(nb, -1);
	std::vector<uint8_t> seen(nb, 0);
	std::vector<uint32_t> order {p.blk[0]}, accepting;
	seen[p.blk[0]] = 1;
	for (size_t i = 0; i < order.size(); i++) {
		const uint32_t rep = p.elems[p.first[order[i]]];
		for (size_t c = 0; c < k; c++) {
			const uint32_t t = p.blk[d.next[rep * k + c]];
			if (seen[t])
				continue;
			seen[t] = 1;
			if (d.tag[p.elems[p.first[t]]] >= 0)
				accepting.push_back(t);
			else
				order.push_back(t);
		}
	}
	std::sort(accepting.begin(), accepting.end(),
		  [&](uint32_t x, uint32_t y) { return d.tag[p.elems[p.first[x]]] < d.tag[p.elems[p.first[y]]]; });
	order.insert(order.end(), accepting.begin(), accepting.end());
	for (size_t i = 0; i < order.size(); i++)
		id[order[i]] = static_cast<int64_t>(i);

	Dfa out;
	out.nclass = d.nclass;
	out.cls = d.cls;
	out.tag.resize(order.size());
	out.next.resize(order.size() * k);
	for (size_t i = 0; i < order.size(); i++) {
		const uint32_t rep = p.elems[p.first[order[i]]];
		out.tag[i] = d.tag[rep];
		for (size_t c = 0; c < k; c++)
			out.next[i * k + c] = static_cast<uint32_t>(id[p.blk[d.next[rep * k + c]]]);
	}
	return merge_classes(out);
}

}  // namespace vr::regexc

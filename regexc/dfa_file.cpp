/*
 * Converts a DfaFile to bytes and back, checks it against the card's limits, and runs payloads
 * through its groups. dfa_file_bytes and parse_dfa_file share one layout and must change together;
 * both take a group's transition width from its position relative to group_split. The writer
 * checks nothing, so check_dfa_limits has to pass first. The parser checks sizes but not
 * transition targets. walk_group yields a state that accept_id turns into a regex id.
 */
#include "dfa_file.h"

#include <cstdio>
#include <cstring>

#include "regex_hdr.h"

namespace vr::regexc {

namespace {

// Shifts put the low byte first whatever the host's byte order: 0x0102 in 2 bytes becomes 02 01.
void put_le(std::string &out, uint32_t v, int bytes)
{
	for (int i = 0; i < bytes; i++)
		out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The caller must have checked that at + bytes lies within the input. The cast through unsigned
// char keeps a byte such as 0xff from being sign-extended over the higher bits.
uint32_t get_le(std::string_view in, size_t at, int bytes)
{
	uint32_t v = 0;
	for (int i = 0; i < bytes; i++)
		v |= static_cast<uint32_t>(static_cast<unsigned char>(in[at + static_cast<size_t>(i)])) << (8 * i);
	return v;
}

bool line_end(char c) { return c == '\n' || c == '\r'; }

constexpr int kBramAreaBytes = 0x710000;

}  // namespace

std::string dfa_file_bytes(const DfaFile &f)
{
	std::string out;
	char line[64];
	std::snprintf(line, sizeof(line), "%d %d %d %d\n", f.type, f.regex_size, f.group_num, f.group_split);
	out += line;
	for (const DfaFileRegex &r : f.regexes) {
		std::snprintf(line, sizeof(line), "%d %d %d;", r.id, r.group_id, r.is_end_flag);
		out += line;
		out += r.text;
		out += '\n';
	}
	for (size_t k = 0; k < f.groups.size(); k++) {
		const DfaFileGroup &g = f.groups[k];
		put_le(out, static_cast<uint32_t>(g.dfa_size), 4);
		put_le(out, static_cast<uint32_t>(g.min_accept_state), 4);
		// One byte holds only states below 256, so a block-RAM group with more would lose high
		// bits here; the pair limit in check_dfa_limits rules that out.
		const int width = f.is_qdr(k) ? 2 : 1;
		for (uint16_t t : g.next)
			put_le(out, t, width);
		for (uint16_t id : g.accept)
			put_le(out, id, 2);
	}
	return out;
}

std::optional<std::string> parse_dfa_file(std::string_view in, DfaFile &out)
{
	// Cleared first, so nothing of an earlier parse remains; after a refusal it holds whatever was
	// read up to then.
	out = DfaFile {};
	const size_t max_line = VR_REGEX_LINE_MAX;
	size_t at = 0;

	// header: the first non-empty line
	while (at < in.size() && line_end(in[at]))
		at++;
	const size_t header_at = at;
	while (at < in.size() && !line_end(in[at]))
		at++;
	if (at - header_at > max_line)
		return "line longer than " + std::to_string(max_line) + " characters";
	// sscanf needs a terminating NUL, which a string_view does not promise.
	const std::string header(in.substr(header_at, at - header_at));
	if (std::sscanf(header.c_str(), "%d %d %d %d", &out.type, &out.regex_size, &out.group_num,
			&out.group_split) != 4)
		return std::string("no header line \"<type> <regex_size> <group_num> <group_split>\"");
	if (out.regex_size < 1 || out.regex_size > VR_REGEX_MAX_RULE)
		return "regex_size " + std::to_string(out.regex_size) + " outside 1.." +
		       std::to_string(VR_REGEX_MAX_RULE);
	if (out.group_num < 1)
		return "group_num " + std::to_string(out.group_num) + " below 1";
	// Lowered before the split is checked, so the split must fit the lowered number; groups beyond
	// it are not read.
	if (out.group_num > VR_REGEX_GROUPS_IN_HANDLER)
		out.group_num = VR_REGEX_GROUPS_IN_HANDLER;
	if (out.group_split < 0 || out.group_split > out.group_num)
		return "group_split " + std::to_string(out.group_split) + " outside 0.." +
		       std::to_string(out.group_num);
	if (at < in.size())
		at++;  // the header's line end

	// regex lines: "%d %d %d" before a ';' (the last one wins), the text
	// after it, up to the line end
	std::string gathered;
	// Counts the whole line, whereas gathered is emptied at each ';'.
	size_t line_len = 0;
	DfaFileRegex entry {0, 0, 0, {}};
	// Stops right at the line end that completes the last regex. No further line ends may be
	// skipped, since the next byte already belongs to the binary part and may have any value.
	while (static_cast<int>(out.regexes.size()) < out.regex_size) {
		if (at >= in.size())
			return std::string("file ends inside the regex lines");
		const char c = in[at++];
		if (line_end(c)) {
			line_len = 0;
			// Only a line with text after its last ';' counts towards regex_size.
			if (!gathered.empty()) {
				entry.text = gathered;
				out.regexes.push_back(entry);
				entry = DfaFileRegex {0, 0, 0, {}};
				gathered.clear();
			}
			continue;
		}
		if (++line_len > max_line)
			return "line longer than " + std::to_string(max_line) + " characters";
		if (c == ';') {
			// Fields that sscanf does not find stay 0: "7 2;" gives id 7, group 2, flag 0.
			entry.id = entry.group_id = entry.is_end_flag = 0;
			std::sscanf(gathered.c_str(), "%d %d %d", &entry.id, &entry.group_id, &entry.is_end_flag);
			gathered.clear();
		} else {
			gathered += c;
		}
	}

	// binary part
	for (int k = 0; k < out.group_num; k++) {
		const std::string where = "group " + std::to_string(k);
		if (in.size() - at < 8)
			return "file ends inside " + where;
		DfaFileGroup g;
		g.dfa_size = static_cast<int32_t>(get_le(in, at, 4));
		g.min_accept_state = static_cast<int32_t>(get_le(in, at + 4, 4));
		at += 8;
		// Bounds the size before tables are allocated from it.
		if (g.dfa_size < 1 || g.dfa_size > VR_REGEX_MAX_QDR_STATES)
			return where + ": dfa_size " + std::to_string(g.dfa_size) + " outside 1.." +
			       std::to_string(VR_REGEX_MAX_QDR_STATES);
		if (g.min_accept_state < 0 || g.min_accept_state > g.dfa_size)
			return where + ": min_accept_state " + std::to_string(g.min_accept_state) + " outside 0.." +
			       std::to_string(g.dfa_size);
		const int width = out.is_qdr(static_cast<size_t>(k)) ? 2 : 1;
		const size_t entries = static_cast<size_t>(g.dfa_size) * 256;
		const size_t accepts = static_cast<size_t>(g.dfa_size - g.min_accept_state);
		// One check covers both tables, so the loops below read without their own. A QDR group of
		// 10 states with min_accept_state 7 needs 10 * 256 * 2 + 3 * 2 = 5126 bytes.
		if (in.size() - at < entries * static_cast<size_t>(width) + accepts * 2)
			return "file ends inside " + where;
		g.next.resize(entries);
		for (size_t i = 0; i < entries; i++, at += static_cast<size_t>(width))
			g.next[i] = static_cast<uint16_t>(get_le(in, at, width));
		g.accept.resize(accepts);
		for (size_t i = 0; i < accepts; i++, at += 2)
			g.accept[i] = static_cast<uint16_t>(get_le(in, at, 2));
		out.groups.push_back(std::move(g));
	}
	return std::nullopt;
}

std::optional<std::string> check_dfa_limits(const DfaFile &f)
{
	if (f.group_num < 1 || f.group_num > VR_REGEX_GROUPS_IN_HANDLER)
		return "group_num " + std::to_string(f.group_num) + " outside 1.." +
		       std::to_string(VR_REGEX_GROUPS_IN_HANDLER);
	// Must hold before the loop below, which uses group_split to index pair.
	if (f.groups.size() != static_cast<size_t>(f.group_num) || f.group_split < 0 || f.group_split > f.group_num)
		return std::string("groups do not match the header");
	if (f.regexes.size() != static_cast<size_t>(f.regex_size) || f.regex_size > VR_REGEX_MAX_RULE)
		return std::string("regex lines do not match the header");
	long qdr = 0, bram = 0;
	// Block-RAM groups share memory two by two, counted from the split: with 4 groups and split 1,
	// groups 1 and 2 form pair 0 and group 3 is in pair 1.
	long pair[VR_REGEX_GROUPS_IN_HANDLER / 2 + 1] = {};
	for (size_t k = 0; k < f.groups.size(); k++) {
		const DfaFileGroup &g = f.groups[k];
		if (g.next.size() != static_cast<size_t>(g.dfa_size) * 256 ||
		    g.accept.size() != static_cast<size_t>(g.dfa_size - g.min_accept_state))
			return "group " + std::to_string(k) + ": tables do not match its sizes";
		if (f.is_qdr(k)) {
			qdr += g.dfa_size;
		} else {
			bram += g.dfa_size;
			pair[(k - static_cast<size_t>(f.group_split)) / 2] += g.dfa_size;
		}
		for (uint16_t t : g.next)
			if (t >= g.dfa_size)
				return "group " + std::to_string(k) + ": transition to state " + std::to_string(t) +
				       " outside its " + std::to_string(g.dfa_size) + " states";
	}
	if (qdr > VR_REGEX_MAX_QDR_STATES)
		return "QDR groups of " + std::to_string(qdr) + " states, more than " +
		       std::to_string(VR_REGEX_MAX_QDR_STATES);
	for (size_t p = 0; p < sizeof(pair) / sizeof(pair[0]); p++)
		if (pair[p] > VR_REGEX_BRAM_PAIR_STATES)
			return "block-RAM pair " + std::to_string(p) + " of " + std::to_string(pair[p]) +
			       " states, more than " + std::to_string(VR_REGEX_BRAM_PAIR_STATES);
	// One byte per transition makes 256 bytes a state, so the area holds 28928 states.
	if (bram * 256 > kBramAreaBytes)
		return "block-RAM groups larger than the block-RAM image area";
	for (const DfaFileRegex &r : f.regexes)
		if (r.group_id < -1 || r.group_id >= f.group_num)
			return "regex " + std::to_string(r.id) + " in group " + std::to_string(r.group_id) +
			       ", which the file does not have";
	return std::nullopt;
}

// Accepting states are the top of the range, so one comparison per byte finds the first match, and
// the walk ends there.
GroupWalk walk_group(const DfaFileGroup &g, std::string_view payload)
{
	int s = 0;
	// An accepting start state matches before any byte is read.
	if (s >= g.min_accept_state)
		return GroupWalk {s, 0};
	for (size_t i = 0; i < payload.size(); i++) {
		const size_t at = static_cast<size_t>(s) * 256 + static_cast<unsigned char>(payload[i]);
		// Guards against tables that never went through check_dfa_limits; a bad index or target
		// ends the walk as no match.
		if (at >= g.next.size() || g.next[at] >= g.dfa_size)
			return GroupWalk {};
		s = g.next[at];
		// i counts from 0, so a match on the third byte gives end 3.
		if (s >= g.min_accept_state)
			return GroupWalk {s, i + 1};
	}
	return GroupWalk {};
}

int accept_id(const DfaFileGroup &g, int state)
{
	if (state < g.min_accept_state || state >= g.dfa_size)
		return 0;
	// accept starts at min_accept_state: with 7 there, state 8 reads accept[1]. The -1 of a walk
	// without a match has already returned 0 above.
	return g.accept[static_cast<size_t>(state - g.min_accept_state)];
}

}  // namespace vr::regexc

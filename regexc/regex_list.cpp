/*
 * Splits the content into lines and turns each into an entry, a problem or nothing. The checks run
 * in a fixed order and the first to fail ends the line, so a line yields at most one problem. Ids
 * are remembered across lines to catch duplicates.
 */
#include "regex_list.h"

#include <map>

#include "regex_syntax.h"

namespace vr::regexc {

namespace {

constexpr long kMaxId = 65535;  // accept tables hold 16-bit ids; 0 means no match

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<ListEntry> read_regex_list(std::string_view content, std::vector<ListProblem> &problems)
{
	std::vector<ListEntry> entries;
	std::map<long, int> id_line;
	int number = 0;
	size_t at = 0;
	while (at < content.size()) {
		size_t end = content.find('\n', at);
		if (end == std::string_view::npos)
			end = content.size();
		std::string_view line = content.substr(at, end - at);
		at = end + 1;
		number++;
		if (!line.empty() && line.back() == '\r')
			line.remove_suffix(1);
		auto bad = [&](std::string message) { problems.push_back(ListProblem {number, std::move(message)}); };

		size_t i = 0;
		while (i < line.size() && blank(line[i]))
			i++;
		if (i == line.size() || line[i] == '#')
			continue;
		if (line.find('\0') != std::string_view::npos) {
			bad("NUL byte in the line");
			continue;
		}
		if (line.find('\r') != std::string_view::npos) {
			bad("carriage return inside the line");
			continue;
		}
		const size_t digits_at = i;
		long id = 0;
		while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
			// Stops growing past 65535 so that a long digit run cannot overflow: 99999999 stays at
			// 99999 and is refused below, while i still passes the remaining digits.
			if (id <= kMaxId)
				id = id * 10 + (line[i] - '0');
			i++;
		}
		if (i == digits_at || i == line.size() || line[i] != ';') {
			bad("expected <id>;<regex>");
			continue;
		}
		if (id < 1 || id > kMaxId) {
			bad("id " + std::string(line.substr(digits_at, i - digits_at)) + " outside 1..65535");
			continue;
		}
		// Only the first ';' separates: 7;a;b gives id 7 and regex a;b.
		const std::string_view text = line.substr(i + 1);
		if (text.empty()) {
			bad("empty regex");
			continue;
		}
		std::string stored = store_form(text);
		if (stored.size() > kMaxStoredRegex) {
			bad("regex longer than " + std::to_string(kMaxStoredRegex) + " bytes (each ';' counts 4)");
			continue;
		}
		// Comes after the other checks, so a rejected line does not claim its id; on a repeat,
		// emplace keeps the first line's number for the message.
		auto [it, fresh] = id_line.emplace(id, number);
		if (!fresh) {
			bad("id " + std::to_string(id) + " already used on line " + std::to_string(it->second));
			continue;
		}
		entries.push_back(ListEntry {number, static_cast<int>(id), std::string(text), std::move(stored)});
	}
	return entries;
}

}  // namespace vr::regexc

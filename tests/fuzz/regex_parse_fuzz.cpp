// The compiler's regex parser and automata, checked against PCRE2: input
// is "<regex>\n<payload>".  A regex the parser takes must compile under
// PCRE2 with the oracle's flags and match the payload exactly where PCRE2
// does (the byte at which the first match ends); the minimal automaton
// must report the same as the one it came from.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "regex_dfa.h"
#include "regex_nfa.h"
#include "regex_syntax.h"

namespace {

using namespace vr::regexc;

constexpr size_t kMaxStates = 3000;

struct Pcre {
	explicit Pcre(std::string_view text)
	{
		int err;
		PCRE2_SIZE at;
		code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), PCRE2_DOTALL, &err, &at,
				     nullptr);
		if (code) {
			data = pcre2_match_data_create_from_pattern(code, nullptr);
			ctx = pcre2_match_context_create(nullptr);
			pcre2_set_match_limit(ctx, 20000);
			pcre2_set_depth_limit(ctx, 2000);
		}
	}
	~Pcre()
	{
		pcre2_match_context_free(ctx);
		pcre2_match_data_free(data);
		pcre2_code_free(code);
	}
	// 1 match, 0 none, -1 PCRE2 gave up
	int match(std::string_view p) const
	{
		const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(p.data()), p.size(), 0, 0, data, ctx);
		return rc >= 0 ? 1 : rc == PCRE2_ERROR_NOMATCH ? 0 : -1;
	}
	pcre2_code *code = nullptr;
	pcre2_match_data *data = nullptr;
	pcre2_match_context *ctx = nullptr;
};

// The first n at which the payload's first n bytes hold a match; -1 none,
// -2 PCRE2 gave up.
long earliest_end(const Pcre &re, std::string_view payload)
{
	for (size_t n = 0; n <= payload.size(); n++) {
		const int m = re.match(payload.substr(0, n));
		if (m != 0)
			return m > 0 ? static_cast<long>(n) : -2;
	}
	return -1;
}

long dfa_end(const Dfa &d, std::string_view payload)
{
	const Walk w = walk(d, reinterpret_cast<const unsigned char *>(payload.data()), payload.size());
	return w.tag < 0 ? -1 : static_cast<long>(w.end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string_view in(reinterpret_cast<const char *>(data), size);
	const size_t nl = in.find('\n');
	const std::string_view text = in.substr(0, nl);
	const std::string_view payload = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1, 64);
	if (text.size() > 256)
		return 0;

	ParsedRegex parsed;
	if (parse_regex(text, parsed))
		return 0;
	Nfa nfa;
	if (build_nfa(parsed, nfa, kMaxStates))
		return 0;
	Dfa raw;
	if (determinize(nfa, 1, kMaxStates, raw) != Build::kOk)
		return 0;
	const Dfa min = minimize(raw);
	if (min.size() > raw.size())
		__builtin_trap();
	for (size_t s = 1; s < min.size(); s++)
		if (min.tag[s - 1] >= 0 && min.tag[s] < 0)
			__builtin_trap();  // accepting states come last
	if (dfa_end(min, payload) != dfa_end(raw, payload))
		__builtin_trap();

	Pcre re(text);
	if (re.code == nullptr)
		__builtin_trap();  // the parser took what PCRE2 refuses
	const long want = earliest_end(re, payload);
	if (want != -2 && want != dfa_end(min, payload))
		__builtin_trap();
	return 0;
}

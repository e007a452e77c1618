/*
 * Compiles one regex with PCRE2 and finds the shortest payload prefix holding a match by bisecting
 * over prefix lengths. The constructor sets either code_ or error_; matches() and earliest_end()
 * dereference code_, so check ok() first. Matches on one object share its match data, so they must
 * not run at the same time.
 */
#include "pcre_oracle.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

namespace vr::test {

struct PcreRegex::Code {
	pcre2_code *code = nullptr;
	pcre2_match_data *data = nullptr;
};

PcreRegex::PcreRegex(std::string_view text)
{
	int err = 0;
	PCRE2_SIZE at = 0;
	pcre2_code *c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), PCRE2_DOTALL, &err, &at,
				      nullptr);
	if (c == nullptr) {
		PCRE2_UCHAR msg[256];
		pcre2_get_error_message(err, msg, sizeof(msg));
		error_ = reinterpret_cast<char *>(msg) + std::string(" at offset ") + std::to_string(at);
		return;
	}
	code_ = new Code {c, pcre2_match_data_create_from_pattern(c, nullptr)};
}

PcreRegex::~PcreRegex()
{
	if (code_) {
		pcre2_match_data_free(code_->data);
		pcre2_code_free(code_->code);
		delete code_;
	}
}

// Clearing o.code_ leaves a single owner, so the destructors free the block once.
PcreRegex::PcreRegex(PcreRegex &&o) noexcept : code_(o.code_), error_(std::move(o.error_)) { o.code_ = nullptr; }

bool PcreRegex::matches(std::string_view payload) const
{
	const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(payload.data()), payload.size(), 0, 0,
				   code_->data, nullptr);
	if (rc == PCRE2_ERROR_NOMATCH)
		return false;
	if (rc < 0)
		throw std::runtime_error("pcre2_match failed: " + std::to_string(rc));
	return true;
}

std::optional<size_t> PcreRegex::earliest_end(std::string_view payload) const
{
	if (!matches(payload))
		return std::nullopt;
	// A match within n bytes is a match within every longer prefix.
	size_t lo = 0, hi = payload.size();
	// hi stays a matching length. For "abc" in "xabc!", (lo, hi) goes (0,5), (3,5), (3,4), (4,4),
	// giving 4.
	while (lo < hi) {
		const size_t mid = lo + (hi - lo) / 2;
		if (matches(payload.substr(0, mid)))
			hi = mid;
		else
			lo = mid + 1;
	}
	return lo;
}

}  // namespace vr::test

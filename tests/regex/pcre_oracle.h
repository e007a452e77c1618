// PCRE2 as the oracle of the regex compiler: a regex compiled with the
// flags that give it the compiler's meaning (bytes, not UTF-8; '.' any
// byte), and the first byte at which a match of it ends in a payload.
#ifndef VR_TEST_PCRE_ORACLE_H
#define VR_TEST_PCRE_ORACLE_H

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vr::test {

class PcreRegex {
public:
	// error() says why PCRE2 refused the text, if it did.
	explicit PcreRegex(std::string_view text);
	~PcreRegex();
	PcreRegex(PcreRegex &&) noexcept;
	PcreRegex(const PcreRegex &) = delete;
	PcreRegex &operator=(const PcreRegex &) = delete;

	bool ok() const { return code_ != nullptr; }
	const std::string &error() const { return error_; }

	// Whether a match lies within the first len bytes of payload.
	bool matches(std::string_view payload) const;
	// The smallest n such that a match lies within the first n bytes:
	// where the card, reading byte by byte, first knows of a match.
	std::optional<size_t> earliest_end(std::string_view payload) const;

private:
	struct Code;
	Code *code_ = nullptr;
	std::string error_;
};

// A regex of a loaded list as the oracle sees it: its id, the group the
// compiler put it in (-1: none), and PCRE2's reading of its text.
struct LoadedRegex {
	int id;
	int group;
	PcreRegex re;
};

// The id the card reports for payload: of the regexes in a group, the one
// whose match ends first; on a tie the one in the lower group, then the one
// listed first.  0 when none matches.
int first_match_id(const std::vector<LoadedRegex> &list, std::string_view payload);

}  // namespace vr::test

#endif  // VR_TEST_PCRE_ORACLE_H

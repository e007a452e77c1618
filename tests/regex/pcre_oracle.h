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

}  // namespace vr::test

#endif  // VR_TEST_PCRE_ORACLE_H

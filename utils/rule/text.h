// Reading the rule filter's text files: lines and numbers.
#ifndef VR_RULE_TEXT_H
#define VR_RULE_TEXT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace vr::rule {

// Reads the next line of f into line, newline included when it fits: at
// most max characters of it are kept, and the rest of an over-long line is
// skipped, so it never reads as a line of its own.  false at end of file.
bool read_line(FILE *f, std::string &line, size_t max);

// Whole lines of a file, as long as they are, one after the other; the
// text of a line (newline included) stays valid until the next call.
class LineReader {
public:
	explicit LineReader(FILE *f) : f_(f) {}
	~LineReader();
	LineReader(const LineReader &) = delete;
	LineReader &operator=(const LineReader &) = delete;
	// The next line (NUL-terminated, writable), or nullptr at end of file.
	char *next();

private:
	FILE *f_;
	char *buf_ = nullptr;
	size_t cap_ = 0;
};

// The value of the decimal digits at the start of s (0 when there are
// none), saturating at UINT64_MAX.
uint64_t leading_digits(const char *s);

// An optional sign, then decimal digits, as atoi reads them but without
// overflow: the value saturates at the limits of long long.
long long leading_decimal(const char *s);

// The saturated value narrowed to int (values beyond int saturate too).
int leading_int(const char *s);

}  // namespace vr::rule

#endif  // VR_RULE_TEXT_H

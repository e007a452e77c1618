/*
 * Reads text lines, capped or whole, and turns the digits a text starts with into numbers that
 * saturate instead of wrapping: leading_int narrows leading_decimal, which puts the sign on
 * leading_digits.
 */
#include "text.h"

#include <stdio.h>

#include <climits>
#include <cstdlib>

namespace vr::rule {

bool read_line(FILE *f, std::string &line, size_t max)
{
	line.clear();
	int c;
	bool any = false;
	::flockfile(f);
	while ((c = ::getc_unlocked(f)) != EOF) {
		any = true;
		if (line.size() < max)
			line.push_back(static_cast<char>(c));
		if (c == '\n')
			break;
	}
	::funlockfile(f);
	return any;
}

LineReader::~LineReader() { std::free(buf_); }

char *LineReader::next() { return ::getline(&buf_, &cap_, f_) > 0 ? buf_ : nullptr; }

uint64_t leading_digits(const char *s)
{
	uint64_t v = 0;
	for (; *s >= '0' && *s <= '9'; s++) {
		const uint64_t d = static_cast<uint64_t>(*s - '0');
		// Tested before the step, since v * 10 + d would already have wrapped.
		if (v > (UINT64_MAX - d) / 10)
			return UINT64_MAX;
		v = v * 10 + d;
	}
	return v;
}

long long leading_decimal(const char *s)
{
	bool neg = false;
	if (*s == '-' || *s == '+') {
		neg = *s == '-';
		s++;
	}
	const uint64_t v = leading_digits(s);
	// The magnitude of LLONG_MIN is LLONG_MAX + 1, which does not fit a long long to be negated,
	// so the limit is returned directly.
	if (neg)
		return v >= static_cast<uint64_t>(LLONG_MAX) + 1 ? LLONG_MIN : -static_cast<long long>(v);
	return v > static_cast<uint64_t>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(v);
}

int leading_int(const char *s)
{
	const long long v = leading_decimal(s);
	if (v > INT_MAX)
		return INT_MAX;
	if (v < INT_MIN)
		return INT_MIN;
	return static_cast<int>(v);
}

}  // namespace vr::rule

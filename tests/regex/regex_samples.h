// Payloads for the regex tests: random bytes, and bytes built from a
// regex's own tree so that they (most often) match it.  Whether a payload
// matches is always decided by the oracle, never by how it was built.
#ifndef VR_TEST_REGEX_SAMPLES_H
#define VR_TEST_REGEX_SAMPLES_H

#include <random>
#include <string>
#include <string_view>

#include "regex_syntax.h"

namespace vr::test {

// A string read along one path through the regex (random branches,
// repetition counts near the minimum).
std::string sample_of(const regexc::Node &n, std::mt19937 &rng);

// len random bytes, mostly printable text and line ends.
std::string random_payload(std::mt19937 &rng, size_t len);

// The payload as a C string literal, for failure messages.
std::string printable(std::string_view payload);

}  // namespace vr::test

#endif  // VR_TEST_REGEX_SAMPLES_H

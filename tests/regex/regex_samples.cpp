/*
 * Builds payloads from a regex tree or from random bytes, and prints them for messages. sample_of
 * walks the tree and joins what the children give. All draws come from the caller's generator, so
 * the same starting state gives the same payloads again.
 */
#include "regex_samples.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace vr::test {

using regexc::Node;

std::string sample_of(const Node &n, std::mt19937 &rng)
{
	std::string out;
	switch (n.kind) {
	case Node::Kind::kEmpty:
	case Node::Kind::kPayloadStart:
		break;
	case Node::Kind::kBytes: {
		std::vector<unsigned char> members;
		for (int b = 0; b < 256; b++)
			if (n.bytes.test(static_cast<size_t>(b)))
				members.push_back(static_cast<unsigned char>(b));
		// A class without members adds nothing; the check also avoids a modulo by zero.
		if (!members.empty())
			out += static_cast<char>(members[rng() % members.size()]);
		break;
	}
	case Node::Kind::kConcat:
		for (const Node &k : n.kids)
			out += sample_of(k, rng);
		break;
	case Node::Kind::kAlt:
		out = sample_of(n.kids[rng() % n.kids.size()], rng);
		break;
	case Node::Kind::kRepeat: {
		// A negative max means no upper bound. At most 3 copies are added to min: {2,} gives 2 to
		// 5, {2,3} gives 2 or 3.
		const int extra = n.max < 0 ? 3 : std::min(n.max - n.min, 3);
		const int count = n.min + static_cast<int>(rng() % static_cast<unsigned>(extra + 1));
		for (int i = 0; i < count; i++)
			out += sample_of(n.kids[0], rng);
		break;
	}
	}
	return out;
}

std::string random_payload(std::mt19937 &rng, size_t len)
{
	static const std::string text =
		"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 \r\n\t./:;-_=&?%'\"<>()[]{}*+|$\\";
	std::string out;
	for (size_t i = 0; i < len; i++) {
		if (rng() % 8 == 0)
			out += static_cast<char>(rng() % 256);
		else
			out += text[rng() % text.size()];
	}
	return out;
}

std::string printable(std::string_view payload)
{
	std::string out = "\"";
	// Unsigned, so that bytes from 0x80 up print as two hex digits.
	for (unsigned char c : payload) {
		if (c == '"' || c == '\\') {
			out += '\\';
			out += static_cast<char>(c);
		} else if (c >= 0x20 && c < 0x7f) {
			out += static_cast<char>(c);
		} else {
			char hex[8];
			std::snprintf(hex, sizeof(hex), "\\x%02x", c);
			out += hex;
		}
	}
	return out + "\"";
}

}  // namespace vr::test

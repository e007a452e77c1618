// Recursive descent over the regex text:
//   regex  := ["(?i)"] alt
//   alt    := concat ("|" concat)*
//   concat := (atom quantifier?)*
//   atom   := "(" ["?:"] alt ")" | "[" class "]" | "." | "^" | "\" escape | byte
#include "regex_syntax.h"

#include <cctype>
#include <utility>

namespace vr::regexc {

namespace {

// Both ends are included, and hi below lo gives an empty set. The counter is an int, so a range up
// to 255 still ends; an unsigned char would wrap to 0 and loop forever.
ByteSet range_of(int lo, int hi)
{
	ByteSet s;
	for (int b = lo; b <= hi; b++)
		s.set(static_cast<size_t>(b));
	return s;
}

ByteSet digits() { return range_of('0', '9'); }

ByteSet word_bytes()
{
	ByteSet s = range_of('a', 'z') | range_of('A', 'Z') | digits();
	s.set('_');
	return s;
}

// Space, \t, \n, \v, \f, \r.
ByteSet space_bytes()
{
	ByteSet s = range_of('\t', '\r');
	s.set(' ');
	return s;
}

// Adds the other case of every ASCII letter in s.
ByteSet fold_case(ByteSet s)
{
	// Example: 'k' is 107, so its partner is 107 - 97 + 65 = 75, 'K'. If either bit is set, both
	// become set. Bytes outside the ASCII letters stay as they are.
	for (int b = 'a'; b <= 'z'; b++) {
		const size_t lower = static_cast<size_t>(b), upper = static_cast<size_t>(b - 'a' + 'A');
		if (s.test(lower) || s.test(upper)) {
			s.set(lower);
			s.set(upper);
		}
	}
	return s;
}

// Gives -1 for anything but a hex digit. That includes the '\0' which peek returns past the end,
// so \x needs only a sign test to refuse a short escape.
int hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

bool is_quantifier(char c) { return c == '*' || c == '+' || c == '?' || c == '{'; }

// Thrown by Parser::fail to leave the recursion from any depth. parse_regex catches it and hands
// back only the error inside.
struct Fail {
	SyntaxError error;
};

// One escape's meaning: a single byte, or a class of bytes (\d and the like).
struct Escape {
	bool is_class = false;
	unsigned char byte = 0;
	ByteSet bytes;
};

// All methods share the cursor i_, and each leaves it just past what it consumed. Errors leave by
// exception, so no caller has to check a returned node.
class Parser {
public:
	Parser(std::string_view text, bool caseless, size_t start) : s_(text), caseless_(caseless), i_(start) {}

	Node parse_all()
	{
		Node n = parse_alt(0);
		if (i_ < s_.size()) {
			// parse_alt stops only at the end or at a ')' it did not open
			fail("unmatched ')'", i_);
		}
		return n;
	}

private:
	[[noreturn]] void fail(std::string message, size_t at) { throw Fail {SyntaxError {std::move(message), at}}; }

	bool more() const { return i_ < s_.size(); }
	// Past the end this gives '\0', which can also be a real byte of the text. Only more() and
	// has() tell the two apart.
	char peek(size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
	bool has(size_t ahead) const { return i_ + ahead < s_.size(); }

	Node bytes_node(ByteSet b) const
	{
		Node n;
		n.kind = Node::Kind::kBytes;
		// Folding a class a second time is harmless: parse_class has already folded it before
		// negating, and the complement of a set closed under case is closed too.
		n.bytes = caseless_ ? fold_case(b) : b;
		return n;
	}

	Node parse_alt(int depth)
	{
		std::vector<Node> branches;
		// A branch may be empty: "a|" gives an alternation of 'a' and a kEmpty node.
		branches.push_back(parse_concat(depth));
		while (more() && peek() == '|') {
			i_++;
			branches.push_back(parse_concat(depth));
		}
		// A lone branch is returned unwrapped, so a kAlt node has at least two kids.
		if (branches.size() == 1)
			return std::move(branches[0]);
		Node n;
		n.kind = Node::Kind::kAlt;
		n.kids = std::move(branches);
		return n;
	}

	Node parse_concat(int depth)
	{
		std::vector<Node> items;
		while (more() && peek() != '|' && peek() != ')') {
			// Reached only at the start of a branch, as in "*a" or "(+a)". After an atom the
			// quantifier is consumed below, and parse_quantifier itself refuses a second one.
			if (is_quantifier(peek()))
				fail("nothing to repeat", i_);
			// Noted before parse_atom moves the cursor. Only a bare '^' counts: "^*" is refused,
			// while "(^)*" begins with '(' and is accepted.
			const bool anchor = peek() == '^';
			Node atom = parse_atom(depth);
			if (more() && is_quantifier(peek())) {
				if (anchor)
					fail("nothing to repeat", i_);
				atom = parse_quantifier(std::move(atom));
			}
			items.push_back(std::move(atom));
		}
		if (items.empty())
			return Node {};
		if (items.size() == 1)
			return std::move(items[0]);
		Node n;
		n.kind = Node::Kind::kConcat;
		n.kids = std::move(items);
		return n;
	}

	// A count of a {m,n}; the digits are known to be there.
	int parse_count()
	{
		const size_t at = i_;
		long v = 0;
		while (more() && std::isdigit(static_cast<unsigned char>(peek()))) {
			// Once v is above the limit it stops growing, at no more than 1000 * 10 + 9 = 10009,
			// so a long run of digits cannot overflow it. The remaining digits are still consumed
			// before the count is refused.
			if (v <= kMaxRepeatCount)
				v = v * 10 + (peek() - '0');
			i_++;
		}
		if (v > kMaxRepeatCount)
			fail("repetition count above " + std::to_string(kMaxRepeatCount), at);
		return static_cast<int>(v);
	}

	// The cursor must stand on a quantifier byte. The starting bounds 0 and -1 are those of '*';
	// the other forms change one or both.
	Node parse_quantifier(Node atom)
	{
		const size_t at = i_;
		int min = 0, max = -1;
		switch (s_[i_]) {
		case '*':
			i_++;
			break;
		case '+':
			min = 1;
			i_++;
			break;
		case '?':
			max = 1;
			i_++;
			break;
		default: {  // '{'
			auto isdig = [&](size_t ahead) { return std::isdigit(static_cast<unsigned char>(peek(ahead))) != 0; };
			const char *form = "'{' must start {m}, {m,} or {m,n}; write \\{ for the character";
			i_++;
			if (!isdig(0))
				fail(form, at);
			min = parse_count();
			// "{3}" gives 3..3, "{3,}" leaves max at -1 for no bound, and "{2,5}" gives 2..5.
			if (peek() == '}') {
				max = min;
			} else if (peek() == ',') {
				i_++;
				if (isdig(0))
					max = parse_count();
				if (peek() != '}')
					fail(form, at);
			} else {
				fail(form, at);
			}
			i_++;  // '}'
			// The test of max keeps "{3,}" from being refused, since its -1 is below any m.
			if (max >= 0 && min > max)
				fail("{m,n} with m above n", at);
			break;
		}
		}
		// A lazy quantifier matches the same payloads; a possessive one
		// would not, and is refused.
		if (peek() == '?' && more())
			i_++;
		else if (peek() == '+' && more())
			fail("possessive quantifiers are not supported", i_);
		if (more() && is_quantifier(peek()))
			fail("nothing to repeat", i_);
		Node n;
		n.kind = Node::Kind::kRepeat;
		n.min = min;
		n.max = max;
		n.kids.push_back(std::move(atom));
		return n;
	}

	// Reads s_[i_] without a check, so the caller must have seen more(). The first byte is
	// consumed here, and the group, class and escape parsers start just after it.
	Node parse_atom(int depth)
	{
		const size_t at = i_;
		const char c = s_[i_++];
		switch (c) {
		case '(':
			return parse_group(depth, at);
		case '[':
			return bytes_node(parse_class(at));
		case '.':
			// All 256 bytes, line feed included.
			return bytes_node(ByteSet().set());
		case '^': {
			Node n;
			n.kind = Node::Kind::kPayloadStart;
			return n;
		}
		case '$':
			fail("'$' is not supported (the card sees no payload end); write \\$ for the character", at);
		case '\\': {
			Escape e = parse_escape(at, false);
			return bytes_node(e.is_class ? e.bytes : ByteSet().set(e.byte));
		}
		default:
			// The cast maps bytes from 0x80 up to indexes 128..255; a signed char would give a
			// negative one. A ']' or '}' outside a class lands here and stands for itself.
			return bytes_node(ByteSet().set(static_cast<unsigned char>(c)));
		}
	}

	Node parse_group(int depth, size_t at)
	{
		// The top level has depth 0, so 64 nested groups pass and the 65th is refused. This also
		// bounds the recursion through parse_alt, parse_concat and parse_atom.
		if (depth + 1 > kMaxGroupDepth)
			fail("groups nested deeper than " + std::to_string(kMaxGroupDepth), at);
		if (peek() == '?' && more()) {
			if (peek(1) == ':' && has(1)) {
				i_ += 2;
			} else if (s_.substr(i_ - 1, 4) == "(?i)") {
				fail("(?i) is accepted only at the start of the regex", at);
			} else {
				fail("unsupported group '(?'", at);
			}
		}
		Node n = parse_alt(depth + 1);
		// parse_alt stops only at the end or at a ')', so if bytes remain, the next one is the
		// closing ')'. The group gets no node of its own: "(a)" and "a" give the same tree.
		if (!more())
			fail("missing ')'", at);
		i_++;  // ')'
		return n;
	}

	// After a backslash at offset `at`.
	Escape parse_escape(size_t at, bool in_class)
	{
		if (!more())
			fail("'\\' at the end of the regex", at);
		const char c = s_[i_++];
		Escape e;
		auto cls = [&](ByteSet b) {
			e.is_class = true;
			e.bytes = b;
			return e;
		};
		auto byte = [&](int b) {
			e.byte = static_cast<unsigned char>(b);
			return e;
		};
		switch (c) {
		case 'd':
			return cls(digits());
		case 'D':
			return cls(~digits());
		case 'w':
			return cls(word_bytes());
		case 'W':
			return cls(~word_bytes());
		case 's':
			return cls(space_bytes());
		case 'S':
			return cls(~space_bytes());
		case 't':
			return byte('\t');
		case 'n':
			return byte('\n');
		case 'r':
			return byte('\r');
		case 'f':
			return byte('\f');
		case 'a':
			return byte('\a');
		case 'e':
			return byte(0x1b);
		case 'x': {
			const int hi = hex_value(peek()), lo = more() && has(1) ? hex_value(peek(1)) : -1;
			// Exactly two digits are taken: "\x3b" gives 3 * 16 + 11 = 59, and a further hex digit
			// is an ordinary byte.
			if (hi < 0 || lo < 0)
				fail("\\x needs two hex digits", at);
			i_ += 2;
			return byte(hi * 16 + lo);
		}
		default:
			break;
		}
		const unsigned char u = static_cast<unsigned char>(c);
		if (std::isdigit(u))
			fail("back references and octal escapes are not supported", at);
		if (std::isalpha(u))
			fail(std::string("unsupported escape \\") + c + (in_class ? " in a class" : ""), at);
		return byte(u);  // any other byte stands for itself
	}

	// Whether the class text from `from` on (a '.', ':' or '=' right
	// after a '[') has the form of a POSIX class, "[:name:]" and the like,
	// as PCRE2 reads it: the same character and a ']' come before any
	// other ']' (a "\]" or "\\" does not count).
	bool posix_form(size_t from) const
	{
		const char term = s_[from];
		for (size_t p = from + 1; p + 1 < s_.size(); p++) {
			if (s_[p] == '\\' && (s_[p + 1] == ']' || s_[p + 1] == '\\'))
				p++;
			else if ((s_[p] == '[' && s_[p + 1] == term) || s_[p] == ']')
				return false;
			else if (s_[p] == term && s_[p + 1] == ']')
				return true;
		}
		return false;
	}

	// After the '[' at offset `at`; consumes the closing ']'.
	ByteSet parse_class(size_t at)
	{
		// "[:a:]" is refused here, while "[:a]" passes as the set of ':' and 'a'.
		if ((peek() == ':' || peek() == '.' || peek() == '=') && more() && posix_form(i_))
			fail("a class that starts and ends with '" + std::string(1, peek()) +
				     "' reads as a POSIX class; write \\" + std::string(1, peek()) + " for the first",
			     at);
		bool negate = false;
		if (peek() == '^' && more()) {
			negate = true;
			i_++;
		}
		ByteSet set;
		bool first = true;
		for (;;) {
			if (!more())
				fail("missing ']'", at);
			const size_t item_at = i_;
			const char c = s_[i_++];
			// A ']' as the first item is a plain byte, also after '^': "[]a]" holds ']' and 'a'.
			if (c == ']' && !first)
				break;
			first = false;
			if (c == '[' && (peek() == ':' || peek() == '.' || peek() == '=') && more())
				fail("POSIX classes are not supported; write \\[ for the character", item_at);
			Escape item = c == '\\' ? parse_escape(item_at, true) : Escape {false, static_cast<unsigned char>(c), {}};
			// A '-' makes a range only if something other than ']' follows, so "[a-]" holds 'a'
			// and '-'.
			if (peek() == '-' && more() && has(1) && peek(1) != ']') {
				const size_t dash = i_;
				if (item.is_class)
					fail("a class escape cannot start a range", item_at);
				i_++;
				const size_t end_at = i_;
				const char e = s_[i_++];
				if (e == '[' && (peek() == ':' || peek() == '.' || peek() == '=') && more())
					fail("POSIX classes are not supported; write \\[ for the character", end_at);
				Escape end = e == '\\' ? parse_escape(end_at, true) : Escape {false, static_cast<unsigned char>(e), {}};
				if (end.is_class)
					fail("a class escape cannot end a range", end_at);
				if (end.byte < item.byte)
					fail("range out of order", dash);
				set |= range_of(item.byte, end.byte);
				// "[a-c-e]" is refused, but "[a-c-]" passes, with the last '-' as a byte.
				if (peek() == '-' && more() && has(1) && peek(1) != ']')
					fail("'-' right after a range must be escaped", i_);
				continue;
			}
			if (item.is_class)
				set |= item.bytes;
			else
				set.set(item.byte);
		}
		// Folding must come before negation. With (?i), "[^a]" then excludes both 'a' and 'A';
		// folded afterwards, the 'A' left in the set would bring 'a' back.
		if (caseless_)
			set = fold_case(set);
		return negate ? ~set : set;
	}

	// A view, so the text must outlive the parser. It holds the whole regex, (?i) included, so
	// that offsets in errors count from the true start.
	std::string_view s_;
	bool caseless_;
	size_t i_;
};

}  // namespace

std::string SyntaxError::text() const { return message + " at offset " + std::to_string(offset); }

std::optional<SyntaxError> parse_regex(std::string_view text, ParsedRegex &out)
{
	constexpr std::string_view kCaseless = "(?i)";
	const bool caseless = text.substr(0, kCaseless.size()) == kCaseless;
	try {
		Parser p(text, caseless, caseless ? kCaseless.size() : 0);
		// If parsing throws, neither assignment happens, so `out` keeps its old contents on an
		// error.
		out.root = p.parse_all();
		out.caseless = caseless;
	} catch (const Fail &f) {
		return f.error;
	}
	return std::nullopt;
}

std::string store_form(std::string_view text)
{
	std::string out;
	out.reserve(text.size());
	for (size_t i = 0; i < text.size(); i++) {
		// An escape is handled as a pair, so in "\\;" the two backslashes are copied together and
		// the ';' is then seen as bare. "a\;b" becomes "a\x3bb", where 'b' stays a separate byte.
		// A lone backslash at the end is copied alone.
		if (text[i] == '\\' && i + 1 < text.size()) {
			if (text[i + 1] == ';') {
				out += "\\x3b";
			} else {
				out += text[i];
				out += text[i + 1];
			}
			i++;
		} else if (text[i] == ';') {
			out += "\\x3b";
		} else {
			out += text[i];
		}
	}
	return out;
}

}  // namespace vr::regexc

#include "port_list.h"

#include <sys/types.h>

#include <algorithm>
#include <cstdlib>

#include "port_utils.h"

namespace vr::port {
namespace {

// How much of a refused line its message shows.
constexpr size_t kShownChars = 40;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

LineVerdict judge_line(std::string &line, int *port)
{
	// A stray NUL must not end the line early for the cleaner (hiding what
	// follows it) nor pass as the end of a number: it is just a character
	// no number holds.
	for (char &c : line)
		if (c == '\0')
			c = '\x7f';
	line.resize(static_cast<size_t>(del_space(line.data())));
	if (line.empty())
		return LineVerdict::empty;

	size_t i = 0;
	const bool negative = line[0] == '-';
	if (line[0] == '+' || line[0] == '-')
		i = 1;
	if (i == line.size())
		return LineVerdict::refused;
	long value = 0;
	for (; i < line.size(); i++) {
		if (!is_digit(line[i]))
			return LineVerdict::refused;
		// Past the largest port the exact value no longer matters.
		if (value <= PORT_MAX)
			value = value * 10 + (line[i] - '0');
	}
	if (negative && value != 0)
		return LineVerdict::refused;
	if (value > PORT_MAX)
		return LineVerdict::refused;
	*port = static_cast<int>(value);
	return LineVerdict::port;
}

int read_port_list(FILE *in, const char *name, const std::function<void(int port)> &set)
{
	char *buf = nullptr;
	size_t cap = 0;
	int refused = 0;
	int number = 0;
	for (ssize_t n; (n = ::getline(&buf, &cap, in)) >= 0;) {
		number++;
		size_t len = static_cast<size_t>(n);
		if (len > 0 && buf[len - 1] == '\n')
			len--;
		if (len > 0 && buf[len - 1] == '\r')
			len--;
		std::string line(buf, len);
		int port = 0;
		switch (judge_line(line, &port)) {
		case LineVerdict::empty:
			break;
		case LineVerdict::port:
			set(port);
			break;
		case LineVerdict::refused:
			refused++;
			std::printf("\nError: port invalid in line %d of %s: %.*s%s\n", number, name,
				    static_cast<int>(std::min(line.size(), kShownChars)), line.c_str(),
				    line.size() > kShownChars ? "..." : "");
			break;
		}
	}
	std::free(buf);
	return refused;
}

}  // namespace vr::port

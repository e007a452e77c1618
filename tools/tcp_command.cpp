/*
 * Turns argv into a TcpCommand without printing or opening anything. It checks the word count, the
 * command word, the name length and then the option; an early return leaves the action that tells
 * why it stopped.
 */
#include "tcp_command.h"

#include <cstdlib>
#include <cstring>

namespace {

// The index is the case number in parse_tcp_command's switch, so the order matters.
const char *const TCP_TOKEN[] = {"stat", "enable", "disable"};
constexpr unsigned kIfNameMax = 15;  // the handle's 16 bytes

bool word_is(const char *option, const char *word)
{
	// "allow" passes for "all", but "al" does not, because its terminator is compared too.
	return std::strncmp(option, word, 3) == 0;
}

}  // namespace

TcpCommand parse_tcp_command(int argc, char **argv)
{
	TcpCommand c;
	if (argc != 3 && argc != 4)
		return c;
	int cmd = -1;
	for (int i = 0; i < 3; i++) {
		if (std::strcmp(argv[1], TCP_TOKEN[i]) == 0)
			cmd = i;
	}
	if (cmd < 0)
		return c;
	c.dev_name = argv[2];
	if (std::strlen(c.dev_name) > kIfNameMax) {
		c.action = TcpAction::name_too_long;
		return c;
	}
	const char *option = argc == 4 ? argv[3] : nullptr;
	switch (cmd) {
	case 0:
		c.action = TcpAction::stat;
		c.interval = option != nullptr ? std::atoi(option) : 0;
		break;
	case 1:
		c.action = option == nullptr || word_is(option, "all") ? TcpAction::enable_all
			   : word_is(option, "mng")		       ? TcpAction::enable_mng
								       : TcpAction::bad_option;
		break;
	default:
		c.action = option == nullptr || word_is(option, "all") ? TcpAction::disable_all
			   : word_is(option, "ooo")		       ? TcpAction::disable_ooo
								       : TcpAction::bad_option;
		break;
	}
	return c;
}

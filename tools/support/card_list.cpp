/*
 * Finds cards by asking: candidates() gathers names from two sources, and answers() puts a control
 * request to each and judges the reply. card_names() uses one socket for the whole sweep, while
 * is_card() opens one for a single name. Without a socket the results are an empty list and false,
 * the same as when no card exists.
 */
#include "card_list.h"

#include <dirent.h>
#include <net/if.h>

#include <set>

#include "ctl_request.h"
#include "platform.h"

namespace vr::tool {

namespace {

constexpr const char kCtlSuffix[] = ".ctl";

// Interface names of the kernel and of the control sockets in the run
// directory.
std::set<std::string> candidates()
{
	std::set<std::string> names;
	if (struct if_nameindex *list = ::if_nameindex()) {
		for (const struct if_nameindex *i = list; i->if_name != nullptr; i++)
			names.insert(i->if_name);
		::if_freenameindex(list);
	}
	if (DIR *d = ::opendir(platform::run_dir().c_str())) {
		const std::string suffix = kCtlSuffix;
		while (const dirent *e = ::readdir(d)) {
			const std::string n = e->d_name;
			// The strict comparison drops a bare ".ctl"; "vr0.ctl" yields "vr0".
			if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
				names.insert(n.substr(0, n.size() - suffix.size()));
		}
		::closedir(d);
	}
	return names;
}

bool answers(int sock, const std::string &ifname)
{
	if (ifname.size() > static_cast<size_t>(platform::kIfNameMax))
		return false;
	unsigned long words[2] = {VR_CMD_DEV_MEM, 0};
	platform::MemorySource mem;
	// A request that succeeds but leaves words[0] at 0 does not count as a card.
	return platform::ctl_request(sock, ifname.c_str(), words, 1, &mem) == 0 && words[0] != 0;
}

}  // namespace

bool is_card(const std::string &ifname)
{
	const int sock = platform::ctl_open();
	if (sock < 0)
		return false;
	const bool yes = answers(sock, ifname);
	platform::ctl_close(sock);
	return yes;
}

std::vector<std::string> card_names()
{
	std::vector<std::string> cards;
	const int sock = platform::ctl_open();
	if (sock < 0)
		return cards;
	for (const std::string &n : candidates()) {
		if (answers(sock, n))
			cards.push_back(n);
	}
	platform::ctl_close(sock);
	return cards;
}

}  // namespace vr::tool

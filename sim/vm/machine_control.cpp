// The machine's sockets: a control socket per card interface (the
// libraries' way to the module's ioctl) and the machine's own command
// socket.
#include "machine.h"

#include <sstream>

#include "card_model.h"
#include "ports.h"

namespace vr::sim {

// The libraries reach each card through its interface's control socket.
bool Machine::open_card_sockets(std::string *error)
{
	for (const std::string &name : kshim_netdev_names()) {
		auto server = std::make_unique<CtlServer>();
		const bool ok = server->start(run_dir_, name, mem_.path(),
					      [name](uint32_t request, uint64_t *words, uint32_t nwords) {
						      return kshim_dev_ioctl(name.c_str(), static_cast<int>(request),
									     words, nwords);
					      });
		if (!ok) {
			*error = server->error();
			return false;
		}
		{
			std::lock_guard<std::mutex> g(net_lock_);
			ctl_[name] = std::move(server);
		}
		if (o_.up)
			bring_up(name);
	}
	return true;
}

// ---- the machine's control socket ---------------------------------------

std::string Machine::command(const std::string &line)
{
	std::istringstream in(line);
	std::string verb;
	in >> verb;
	if (verb == "status")
		return status_text();
	if (verb == "stop") {
		request_stop();
		return "ok: stopping\n";
	}
	if (verb == "port") {
		std::string text;
		in >> text;
		PortSpec spec;
		std::string error;
		if (!parse_port_spec(text, &spec, &error))
			return "error: " + error + "\n";
		if (spec.card >= static_cast<int>(cards_.size()))
			return "error: the machine has " + std::to_string(cards_.size()) + " card(s)\n";
		if (!attach_port(*cards_[static_cast<size_t>(spec.card)], spec, &error))
			return "error: " + error + "\n";
		std::lock_guard<std::mutex> g(net_lock_);
		attached_[{spec.card, spec.port}].push_back(spec.text);
		return "ok: " + spec.text + "\n";
	}
	if (verb == "detach") {
		std::string where;
		in >> where;
		PortSpec spec;
		std::string error;
		if (!parse_port_spec(where + ":loopback", &spec, &error))
			return "error: expected [card.]port\n";
		if (spec.card >= static_cast<int>(cards_.size()))
			return "error: the machine has " + std::to_string(cards_.size()) + " card(s)\n";
		cards_[static_cast<size_t>(spec.card)]->detach_port(spec.port);
		std::lock_guard<std::mutex> g(net_lock_);
		attached_.erase({spec.card, spec.port});
		return "ok: detached " + where + "\n";
	}
	return "error: unknown command \"" + verb + "\"\n";
}

}  // namespace vr::sim

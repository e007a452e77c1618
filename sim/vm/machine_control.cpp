// The machine's sockets: a control socket per card interface (the
// libraries' way to the module's ioctl) and the machine's own command
// socket.
#include "machine.h"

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
	// The verb, then everything after one blank: a port spec may hold
	// blanks (and any other character).
	const size_t blank = line.find(' ');
	const std::string verb = line.substr(0, blank);
	const std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1);
	if (verb == "status")
		return status_text();
	if (verb == "stop") {
		request_stop();
		return "ok: stopping\n";
	}
	if (verb == "port") {
		PortSpec spec;
		std::string error;
		if (!parse_port_spec(rest, &spec, &error))
			return "error: " + error + "\n";
		// The command resolves a file against its own directory; this
		// process's directory means nothing to the caller.
		if (port_spec_names_file(spec) && spec.arg[0] != '/')
			return "error: port \"" + rest + "\": the file must be given with its full path\n";
		if (spec.card >= static_cast<int>(cards_.size()))
			return "error: the machine has " + std::to_string(cards_.size()) + " card(s)\n";
		if (!attach_port(*cards_[static_cast<size_t>(spec.card)], spec, &error))
			return "error: " + error + "\n";
		std::lock_guard<std::mutex> g(net_lock_);
		attached_[{spec.card, spec.port}].push_back(spec.text);
		return "ok: " + spec.text + "\n";
	}
	if (verb == "detach") {
		const std::string &where = rest;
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

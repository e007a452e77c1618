// The machine's status text (virelan-sim status).
#include "machine.h"

#include <unistd.h>

#include <sstream>

#include "card_model.h"
#include "card_regs.h"
#include "reg_access.h"

namespace vr::sim {
namespace {

std::string mac_text(const uint8_t *m)
{
	// Six hex pairs and five colons take 17 characters, plus the NUL.
	char b[24];
	std::snprintf(b, sizeof(b), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
	return b;
}

}  // namespace

// Answers the "status" command. net_lock_ is held only around the lookups in taps_ and attached_,
// so the text is not one snapshot: counters and TAPs may change between lines.
std::string Machine::status_text()
{
	std::ostringstream out;
	out << "machine " << o_.name << ": pid " << ::getpid() << ", RAM " << (mem_.ram_size() >> 20)
	    << " MiB, " << cards_.size() << " card(s)\n";
	// Sizes are shifted down to whole MiB, so 5.5 MiB held shows as 5; without an allocator it
	// shows 0.
	out << "  memory file " << mem_.path() << " (the module holds "
	    << (pages_ ? pages_->held_bytes() >> 20 : 0) << " MiB)\n";
	out << "  module virelan " << (module_loaded_ ? "loaded" : "not loaded")
	    << (o_.module_params.empty() ? "" : ", parameters: " + o_.module_params) << "\n";
	out << "  log " << log_path_ << "\n";
	// Names are matched to cards by position; a card beyond the end of the list is shown without
	// an interface.
	const std::vector<std::string> names = kshim_netdev_names();
	for (size_t i = 0; i < cards_.size(); i++) {
		// The counters are read straight from the card's register window in the machine's memory,
		// not through the module.
		void *bar = mem_.ptr(mem_.bar_phys(static_cast<int>(i)));
		const auto mac = cards_[i]->mac();
		out << "card " << i << ": " << (i < names.size() ? names[i] : "(no interface)") << " "
		    << mac_text(mac.data());
		{
			std::lock_guard<std::mutex> g(net_lock_);
			out << (i < names.size() && taps_.count(names[i]) ? ", TAP" : ", no TAP");
		}
		// Bit p stands for port p: a mask of 0x2 shows port 1 on and port 0 off.
		const uint32_t ports_on = vr::reg32(bar, VR_REG_MAC_CTRL) & VR_MAC_PORTS_MASK;
		out << ", rx streams " << vr::reg32(bar, VR_REG_RX_STREAM_NUM) << ", tx streams "
		    << vr::reg32(bar, VR_REG_TX_STREAM_NUM) << "\n";
		for (int p = 0; p < VR_PORTS; p++) {
			out << "  port " << p << ": " << ((ports_on >> p) & 1 ? "on " : "off") << "  rx "
			    << vr::reg64(bar, VR_REG_PORT_RX_PKTS(p)) << " pkts "
			    << vr::reg64(bar, VR_REG_PORT_RX_BYTES(p)) << " bytes, tx "
			    << vr::reg64(bar, VR_REG_PORT_TX_PKTS(p)) << " pkts "
			    << vr::reg64(bar, VR_REG_PORT_TX_BYTES(p)) << " bytes";
			out << "\n";
			// Copied so that the lock is released before formatting. find() is used because
			// operator[] would add an empty entry for a port with no specs.
			std::vector<std::string> specs;
			{
				std::lock_guard<std::mutex> g(net_lock_);
				auto it = attached_.find({static_cast<int>(i), p});
				if (it != attached_.end())
					specs = it->second;
			}
			for (const std::string &spec : specs)
				out << "    " << spec << "\n";
			// has_sources() comes first so that a port without sources is not reported as having
			// ended ones.
			if (cards_[i]->has_sources(p) && cards_[i]->sources_finished(p))
				out << "    (its sources have ended)\n";
			for (const std::string &e : cards_[i]->source_errors(p))
				out << "    error: " << e << "\n";
		}
	}
	return out.str();
}

}  // namespace vr::sim

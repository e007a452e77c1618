// The machine's cards: a card model and a PCI device each, with the ports
// the options attach, plugged into the bus for the module to bind.
#include "machine.h"

#include "card_model.h"
#include "ports.h"

namespace vr::sim {

// Card i uses the i-th register window and becomes entry i of cards_ and pci_; command(),
// load_module() and status_text() rely on that numbering. On failure the cards already added stay
// in place for stop() to take down.
bool Machine::make_cards(std::string *error)
{
	for (int i = 0; i < o_.cards; i++) {
		card::CardConfig cfg;
		if (o_.capability_set)
			cfg.capability = o_.capability;
		if (o_.identity_set)
			cfg.identity = o_.identity;
		// Without a configured tail, card 0 ends in 00:00:00:01 and card 1 in 00:00:00:02. With
		// one, only the last byte moves: 0x10 gives 0x10, 0x11 and so on.
		std::array<uint8_t, 4> tail {0x00, 0x00, 0x00, static_cast<uint8_t>(i + 1)};
		if (o_.mac_tail.size() == 4)
			tail = {o_.mac_tail[0], o_.mac_tail[1], o_.mac_tail[2], static_cast<uint8_t>(o_.mac_tail[3] + i)};
		cfg.flash_id = card::CardConfig::default_flash_id(tail);
		cfg.flash_answers = o_.flash_answers;
		// Only the device at 0x69 on a listed bus goes silent; others on that bus are left as they
		// were.
		for (auto &dev : cfg.iic_devices) {
			for (int bus : o_.silent_synth_buses) {
				if (dev.bus == bus && dev.addr == 0x69)
					dev.answers = false;
			}
		}
		cfg.iic_lock_stuck = o_.iic_lock_stuck;
		cfg.link_down = o_.link_down;
		const uint64_t bar = mem_.bar_phys(i);
		auto model = std::make_unique<card::CardModel>(mem_, bar, cfg);
		auto pci = std::make_unique<PciDevice>(bar, mem_.ptr(bar), model.get());
		pci->set_link(PciDevice::link_status(static_cast<unsigned>(o_.link_speed),
						     static_cast<unsigned>(o_.link_width)));
		for (const PortSpec &spec : o_.ports) {
			if (spec.card != i)
				continue;
			if (!attach_port(*model, spec, error))
				return false;
			// No net_lock_ is needed: start() creates its threads and the control socket after
			// this returns.
			attached_[{spec.card, spec.port}].push_back(spec.text);
		}
		// One pass over the specs is enough, so it is done with the first card. With two cards, a
		// spec for card 2 is refused.
		if (i == 0) {
			for (const PortSpec &spec : o_.ports) {
				if (spec.card >= o_.cards) {
					*error = "port \"" + spec.text + "\": the machine has " +
						 std::to_string(o_.cards) + " card(s)";
					return false;
				}
			}
		}
		model->start();
		kshim_pci_add(pci.get());
		// The PCI device was given a bare pointer to the model, so cards_ must keep the model
		// alive as long as the device may use it.
		cards_.push_back(std::move(model));
		pci_.push_back(std::move(pci));
	}
	return true;
}

}  // namespace vr::sim

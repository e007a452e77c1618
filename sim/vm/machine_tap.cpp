// The TAP bridge: each net device the module registers is a TAP interface
// on the host; frames cross both ways and the interface's state follows
// the TAP's.
#include "machine.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace vr::sim {

// What `ip link set <name> up` does: the module's open, and the TAP up.
void Machine::bring_up(const std::string &name)
{
	kshim_dev_open(name.c_str());
	std::lock_guard<std::mutex> g(net_lock_);
	if (auto it = taps_.find(name); it != taps_.end()) {
		it->second->set_up(true);
		admin_up_[name] = true;
	}
}

// ---- the host side of the net devices -------------------------------------

void Machine::registered(net_device *dev)
{
	if (!o_.tap)
		return;
	const std::string name = kshim_netdev_name(dev);
	uint8_t mac[6];
	kshim_netdev_mac(dev, mac);
	auto tap = std::make_unique<Tap>();
	std::string error;
	if (!tap->open(name, mac, &error)) {
		// The machine runs on without it; tools reach the card all the same.
		if (log_ != nullptr)
			std::fprintf(log_, "virelan-sim: no TAP interface for %s: %s\n", name.c_str(), error.c_str());
		return;
	}
	{
		std::lock_guard<std::mutex> g(net_lock_);
		admin_up_[name] = false;
		taps_[name] = std::move(tap);
	}
	wake_tap_thread();
}

void Machine::unregistered(net_device *dev)
{
	const std::string name = kshim_netdev_name(dev);
	{
		std::lock_guard<std::mutex> g(net_lock_);
		taps_.erase(name);
		admin_up_.erase(name);
	}
	wake_tap_thread();
}

void Machine::address_changed(net_device *dev)
{
	const std::string name = kshim_netdev_name(dev);
	uint8_t mac[6];
	kshim_netdev_mac(dev, mac);
	std::lock_guard<std::mutex> g(net_lock_);
	if (auto it = taps_.find(name); it != taps_.end())
		it->second->set_mac(mac);
}

void Machine::carrier_changed(net_device *dev, bool on)
{
	const std::string name = kshim_netdev_name(dev);
	std::lock_guard<std::mutex> g(net_lock_);
	if (auto it = taps_.find(name); it != taps_.end())
		it->second->set_carrier(on);
}

void Machine::receive(net_device *dev, const void *frame, size_t len)
{
	const std::string name = kshim_netdev_name(dev);
	std::lock_guard<std::mutex> g(net_lock_);
	if (auto it = taps_.find(name); it != taps_.end())
		it->second->write_frame(frame, len);
}

void Machine::wake_tap_thread()
{
	const uint64_t one = 1;
	(void)!::write(tap_wake_fd_, &one, sizeof(one));
}

// Frames the host sends on a TAP go to the module's transmit function; the
// interface's administrative state follows the TAP's.
void Machine::tap_loop()
{
	// The TAPs' flags are looked at this often; without a TAP the thread
	// sleeps until one comes or the machine stops.
	constexpr auto kFlagsPeriod = std::chrono::milliseconds(200);
	std::vector<uint8_t> frame(65536);
	auto last_flags = std::chrono::steady_clock::now();
	while (threads_run_.load()) {
		std::vector<pollfd> fds {{tap_wake_fd_, POLLIN, 0}};
		std::vector<std::string> names;
		{
			std::lock_guard<std::mutex> g(net_lock_);
			for (auto &[name, tap] : taps_) {
				fds.push_back({tap->fd(), POLLIN, 0});
				names.push_back(name);
			}
		}
		// Without its wake-up (no eventfd) the thread looks at the clock.
		int timeout = tap_wake_fd_ >= 0 ? -1 : static_cast<int>(kFlagsPeriod.count());
		if (!names.empty()) {
			const auto left = kFlagsPeriod - (std::chrono::steady_clock::now() - last_flags);
			timeout = static_cast<int>(std::max<long>(
				0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
		}
		::poll(fds.data(), fds.size(), timeout);
		if (fds[0].revents & POLLIN) {
			uint64_t v;
			(void)!::read(tap_wake_fd_, &v, sizeof(v));
		}
		for (size_t i = 0; i < names.size(); i++) {
			if (!(fds[i + 1].revents & POLLIN))
				continue;
			long n;
			{
				std::lock_guard<std::mutex> g(net_lock_);
				auto it = taps_.find(names[i]);
				n = it == taps_.end() ? -1 : it->second->read_frame(frame.data(), frame.size());
			}
			if (n <= 0)
				continue;
			// The stack would hold a frame the device calls busy; wait a
			// little for room, then drop it as a full queue does.
			for (int tries = 0; tries < 100 && threads_run_.load(); tries++) {
				if (kshim_dev_xmit(names[i].c_str(), frame.data(), static_cast<size_t>(n)) != 0x10)
					break;
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			}
		}
		const auto now = std::chrono::steady_clock::now();
		if (names.empty() || now - last_flags < kFlagsPeriod)
			continue;
		last_flags = now;
		for (const std::string &name : names) {
			bool up = false, was = false;
			{
				std::lock_guard<std::mutex> g(net_lock_);
				auto it = taps_.find(name);
				if (it == taps_.end())
					continue;
				up = it->second->is_up();
				was = admin_up_[name];
				admin_up_[name] = up;
			}
			if (up && !was)
				kshim_dev_open(name.c_str());
			else if (!up && was)
				kshim_dev_stop(name.c_str());
		}
	}
}

}  // namespace vr::sim

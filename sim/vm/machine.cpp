#include "machine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <fstream>
#include <sstream>

#include "card_model.h"
#include "card_regs.h"
#include "platform.h"
#include "ports.h"
#include "reg_access.h"

namespace vr::sim {
namespace {

constexpr uint64_t kReservedLow = 4ull << 20;

std::string mac_text(const uint8_t *m)
{
	char b[24];
	std::snprintf(b, sizeof(b), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
	return b;
}

// The memory directory a dead machine of this name left, as its pid file
// names it, if it is one of ours.
void remove_stale_memory(const std::string &pid_file, const std::string &mem_dir, const std::string &name)
{
	std::ifstream in(pid_file);
	std::string pid_line, path;
	if (!std::getline(in, pid_line) || !std::getline(in, path))
		return;
	const std::string prefix = mem_dir + "/virelan-" + name + ".";
	if (path.rfind(prefix, 0) != 0 || path.find("/..") != std::string::npos)
		return;
	const std::string dir = path.substr(0, path.rfind('/'));
	struct stat st {};
	if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
		return;
	::unlink(path.c_str());
	::rmdir(dir.c_str());
}

}  // namespace

Machine::Machine(MachineOptions options) : o_(std::move(options))
{
	run_dir_ = o_.run_dir.empty() ? platform::run_dir() : o_.run_dir;
	log_path_ = o_.log_file.empty() ? run_dir_ + "/" + o_.name + ".log" : o_.log_file;
	wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Machine::~Machine()
{
	stop();
	if (wake_fd_ >= 0)
		::close(wake_fd_);
}

std::string Machine::pid_path(const std::string &run_dir, const std::string &name)
{
	return run_dir + "/" + name + ".pid";
}

std::string Machine::sock_path(const std::string &run_dir, const std::string &name)
{
	return run_dir + "/" + name + ".sock";
}

std::vector<std::string> Machine::interfaces() const
{
	return kshim_netdev_names();
}

bool Machine::lock_name(std::string *error)
{
	if (!CtlServer::prepare_run_dir(run_dir_, error))
		return false;
	const std::string pid_file = pid_path(run_dir_, o_.name);
	pid_fd_ = ::open(pid_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (pid_fd_ < 0) {
		*error = "cannot open " + pid_file + ": " + std::strerror(errno);
		return false;
	}
	if (::flock(pid_fd_, LOCK_EX | LOCK_NB) != 0) {
		std::ifstream in(pid_file);
		std::string pid;
		std::getline(in, pid);
		*error = "machine " + o_.name + " is already running" + (pid.empty() ? "" : " (pid " + pid + ")");
		::close(pid_fd_);
		pid_fd_ = -1;
		return false;
	}
	// Whoever held the lock before has gone: remove what it left.
	remove_stale_memory(pid_file, o_.mem_dir, o_.name);
	::unlink(sock_path(run_dir_, o_.name).c_str());
	return true;
}

bool Machine::make_memory(std::string *error)
{
	// The file is sparse, but everything the machine's RAM ever holds must
	// fit where it lives.
	struct statvfs fs {};
	if (::statvfs(o_.mem_dir.c_str(), &fs) != 0) {
		*error = "cannot use " + o_.mem_dir + ": " + std::strerror(errno);
		return false;
	}
	const uint64_t room = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
	if (o_.ram > room) {
		*error = "--ram " + std::to_string(o_.ram >> 20) + "M is more than " + o_.mem_dir +
			 " can hold (" + std::to_string(room >> 20) + "M free)";
		return false;
	}
	std::string templ = o_.mem_dir + "/virelan-" + o_.name + ".XXXXXX";
	if (::mkdtemp(templ.data()) == nullptr) {
		*error = "cannot create a directory in " + o_.mem_dir + ": " + std::strerror(errno);
		return false;
	}
	mem_dir_ = templ;
	if (!mem_.create(mem_dir_ + "/physmem", o_.ram, o_.cards, error))
		return false;
	// The pid file names the memory, so that a later start can clean up.
	const std::string text = std::to_string(::getpid()) + "\n" + mem_.path() + "\n";
	if (::ftruncate(pid_fd_, 0) != 0 || ::pwrite(pid_fd_, text.data(), text.size(), 0) < 0) {
		*error = "cannot write the pid file: " + std::string(std::strerror(errno));
		return false;
	}
	// Nothing is handed out below 4 MiB: no region may sit at address 0.
	pages_ = std::make_unique<BuddyAllocator>(kReservedLow, mem_.ram_size() - kReservedLow);
	if (o_.alloc_order == "descending")
		pages_->set_hand_out(BuddyAllocator::HandOut::highest_first);
	else if (o_.alloc_order == "shuffled")
		pages_->set_hand_out(BuddyAllocator::HandOut::shuffled, static_cast<uint32_t>(::getpid()));
	if (o_.alloc_fail_after >= 0)
		pages_->set_fail_after(static_cast<long>(o_.alloc_fail_after));
	if (o_.alloc_limit != 0)
		pages_->set_limit(o_.alloc_limit);
	kshim_set_memory(&mem_, pages_.get());
	return true;
}

bool Machine::make_cards(std::string *error)
{
	for (int i = 0; i < o_.cards; i++) {
		card::CardConfig cfg;
		if (o_.capability_set)
			cfg.capability = o_.capability;
		if (o_.identity_set)
			cfg.identity = o_.identity;
		std::array<uint8_t, 4> tail {0x00, 0x00, 0x00, static_cast<uint8_t>(i + 1)};
		if (o_.mac_tail.size() == 4)
			tail = {o_.mac_tail[0], o_.mac_tail[1], o_.mac_tail[2], static_cast<uint8_t>(o_.mac_tail[3] + i)};
		cfg.flash_id = card::CardConfig::default_flash_id(tail);
		cfg.flash_answers = o_.flash_answers;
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
			attached_[{spec.card, spec.port}].push_back(spec.text);
		}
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
		cards_.push_back(std::move(model));
		pci_.push_back(std::move(pci));
	}
	return true;
}

bool Machine::load_module(std::string *error)
{
	const int rc = kshim_module_load(o_.module_params);
	if (rc != 0) {
		*error = "the module's load failed (" + std::to_string(rc) + "); see " + log_path_;
		return false;
	}
	module_loaded_ = true;
	for (size_t i = 0; i < pci_.size(); i++) {
		if (!kshim_pci_bound(pci_[i].get())) {
			*error = "the module did not take card " + std::to_string(i) + "; see " + log_path_;
			return false;
		}
	}
	// The libraries reach each card through its interface's control socket.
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

bool Machine::start(std::string *error, const std::function<void(const std::string &)> &progress)
{
	auto fail = [&] {
		stop();
		return false;
	};
	if (!lock_name(error))
		return false;
	log_ = std::fopen(log_path_.c_str(), "ae");
	if (log_ == nullptr) {
		*error = "cannot write the log " + log_path_ + ": " + std::strerror(errno);
		return fail();
	}
	::fchmod(::fileno(log_), 0600);
	kshim_log_to_file(log_);
	kshim_log_to_terminal(o_.log_terminal);
	kshim_log_set_sink(progress);
	kshim_clock_set_virtual(false);
	kshim_set_online_cpus(o_.cpus);
	kshim_set_net_backend(this);
	if (!make_memory(error) || !make_cards(error))
		return fail();

	threads_run_ = true;
	timer_thread_ = std::thread([this] { timer_loop(); });
	tap_thread_ = std::thread([this] { tap_loop(); });
	if (!load_module(error))
		return fail();
	kshim_log_set_sink(nullptr);
	if (!control_.start(sock_path(run_dir_, o_.name), [this](const std::string &c) { return command(c); },
			    error))
		return fail();
	return true;
}

void Machine::run()
{
	while (!stopping_.load()) {
		pollfd p {wake_fd_, POLLIN, 0};
		::poll(&p, 1, 500);
		uint64_t v;
		if (::read(wake_fd_, &v, sizeof(v)) == sizeof(v))
			stopping_ = true;
	}
}

void Machine::request_stop()
{
	const uint64_t one = 1;
	(void)!::write(wake_fd_, &one, sizeof(one));
}

void Machine::stop()
{
	std::lock_guard<std::mutex> once(stop_lock_);
	stopping_ = true;
	control_.stop();
	{
		std::lock_guard<std::mutex> g(net_lock_);
		for (auto &[name, server] : ctl_)
			server->stop();
		ctl_.clear();
	}
	if (module_loaded_) {
		// The module's removal: registered processes are killed, every
		// region freed, the net devices unregistered.
		kshim_module_unload();
		module_loaded_ = false;
	}
	threads_run_ = false;
	if (timer_thread_.joinable())
		timer_thread_.join();
	if (tap_thread_.joinable())
		tap_thread_.join();
	for (auto &c : cards_)
		c->stop();
	{
		std::lock_guard<std::mutex> g(net_lock_);
		taps_.clear();
	}
	if (!cards_.empty() || pages_ != nullptr)
		kshim_reset();
	cards_.clear();
	pci_.clear();
	pages_.reset();
	kshim_set_net_backend(nullptr);
	kshim_log_set_sink(nullptr);
	cleanup_files();
	if (log_ != nullptr) {
		kshim_log_to_file(nullptr);
		std::fclose(log_);
		log_ = nullptr;
	}
}

void Machine::cleanup_files()
{
	mem_.destroy();
	if (!mem_dir_.empty()) {
		::rmdir(mem_dir_.c_str());
		mem_dir_.clear();
	}
	if (pid_fd_ >= 0) {
		::unlink(pid_path(run_dir_, o_.name).c_str());
		::close(pid_fd_);  // releases the lock
		pid_fd_ = -1;
	}
}

// ---- the module's timers -------------------------------------------------

void Machine::timer_loop()
{
	while (threads_run_.load()) {
		const long next = kshim_run_due_timers();
		const long wait_ms = next < 0 || next > 50 ? 50 : next;
		if (wait_ms > 0)
			std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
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
	std::lock_guard<std::mutex> g(net_lock_);
	admin_up_[name] = false;
	taps_[name] = std::move(tap);
}

void Machine::unregistered(net_device *dev)
{
	const std::string name = kshim_netdev_name(dev);
	std::lock_guard<std::mutex> g(net_lock_);
	taps_.erase(name);
	admin_up_.erase(name);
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

// Frames the host sends on a TAP go to the module's transmit function; the
// interface's administrative state follows the TAP's.
void Machine::tap_loop()
{
	std::vector<uint8_t> frame(65536);
	auto last_flags = std::chrono::steady_clock::now();
	while (threads_run_.load()) {
		std::vector<pollfd> fds;
		std::vector<std::string> names;
		{
			std::lock_guard<std::mutex> g(net_lock_);
			for (auto &[name, tap] : taps_) {
				fds.push_back({tap->fd(), POLLIN, 0});
				names.push_back(name);
			}
		}
		if (fds.empty()) {
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
			continue;
		}
		::poll(fds.data(), fds.size(), 50);
		for (size_t i = 0; i < fds.size(); i++) {
			if (!(fds[i].revents & POLLIN))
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
		if (now - last_flags < std::chrono::milliseconds(200))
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

std::string Machine::status_text()
{
	std::ostringstream out;
	out << "machine " << o_.name << ": pid " << ::getpid() << ", RAM " << (mem_.ram_size() >> 20)
	    << " MiB, " << cards_.size() << " card(s)\n";
	out << "  memory file " << mem_.path() << " (the module holds "
	    << (pages_ ? pages_->held_bytes() >> 20 : 0) << " MiB)\n";
	out << "  module virelan " << (module_loaded_ ? "loaded" : "not loaded")
	    << (o_.module_params.empty() ? "" : ", parameters: " + o_.module_params) << "\n";
	out << "  log " << log_path_ << "\n";
	const std::vector<std::string> names = kshim_netdev_names();
	for (size_t i = 0; i < cards_.size(); i++) {
		void *bar = mem_.ptr(mem_.bar_phys(static_cast<int>(i)));
		const auto mac = cards_[i]->mac();
		out << "card " << i << ": " << (i < names.size() ? names[i] : "(no interface)") << " "
		    << mac_text(mac.data());
		{
			std::lock_guard<std::mutex> g(net_lock_);
			out << (i < names.size() && taps_.count(names[i]) ? ", TAP" : ", no TAP");
		}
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
			std::vector<std::string> specs;
			{
				std::lock_guard<std::mutex> g(net_lock_);
				auto it = attached_.find({static_cast<int>(i), p});
				if (it != attached_.end())
					specs = it->second;
			}
			for (const std::string &spec : specs)
				out << "    " << spec << "\n";
			if (!specs.empty() && cards_[i]->sources_finished(p))
				out << "    (its sources have ended)\n";
			for (const std::string &e : cards_[i]->source_errors(p))
				out << "    error: " << e << "\n";
		}
	}
	return out.str();
}

}  // namespace vr::sim

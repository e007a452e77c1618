// The machine's life cycle: the lock on its name, start in order (log,
// memory, cards, the module, the sockets), the run until a stop, and the
// stop in reverse order.
#include "machine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include "card_model.h"
#include "platform.h"

namespace vr::sim {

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
	return open_card_sockets(error);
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

}  // namespace vr::sim

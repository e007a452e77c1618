// The machine's life cycle: the lock on its name, start in order (log,
// memory, cards, the module, the sockets), the run until a stop, and the
// stop in reverse order.
#include "machine.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include "card_model.h"
#include "ctl_socket_proto.h"
#include "platform.h"
#include "vr_defs.h"

namespace vr::sim {
namespace {

// The level the module's error lines begin with.
constexpr const char *kModuleErrorLevel = "<3>";

}  // namespace

Machine::Machine(MachineOptions options) : o_(std::move(options))
{
	run_dir_ = o_.run_dir.empty() ? platform::run_dir() : o_.run_dir;
	log_path_ = o_.log_file.empty() ? run_dir_ + "/" + o_.name + ".log" : o_.log_file;
	wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	tap_wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Machine::~Machine()
{
	stop();
	if (wake_fd_ >= 0)
		::close(wake_fd_);
	if (tap_wake_fd_ >= 0)
		::close(tap_wake_fd_);
}

std::string Machine::pid_path(const std::string &run_dir, const std::string &name)
{
	return run_dir + "/" + name + ".pid";
}

std::string Machine::mem_note_path(const std::string &run_dir, const std::string &name)
{
	return run_dir + "/" + name + ".mem";
}

std::string Machine::sock_path(const std::string &run_dir, const std::string &name)
{
	return run_dir + "/" + name + ".sock";
}

std::vector<std::string> Machine::interfaces() const
{
	return kshim_netdev_names();
}

// What would make the start fail only after the module is loaded: socket
// and file names too long for where they go (checked before anything is
// made), and an interface another machine plays in this run directory
// (with_interfaces: checked once the name is ours, so that a machine of
// the same name is named as such).
bool Machine::check_start(bool with_interfaces, std::string *error) const
{
	constexpr size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;
	auto fits = [&](const std::string &path, size_t max, const char *what) {
		if (path.size() <= max)
			return true;
		*error = std::string(what) + " " + path + " is longer than " + std::to_string(max) +
			 " characters: give a shorter --name or --run-dir";
		return false;
	};
	// mkdtemp's six characters.
	const std::string mem_file = o_.mem_dir + "/virelan-" + o_.name + ".XXXXXX/physmem";
	if (!fits(sock_path(run_dir_, o_.name), kMaxSocketPath, "the control socket") ||
	    !fits(mem_file, VR_CTL_MEM_PATH_MAX - 1, "the memory file"))
		return false;
	for (int i = 0; i < o_.cards; i++) {
		char ifname[IFNAMSIZ];
		std::snprintf(ifname, sizeof(ifname), VR_NETDEV_NAME, i);
		if (!fits(CtlServer::socket_path_of(run_dir_, ifname), kMaxSocketPath, "the card's socket"))
			return false;
		if (with_interfaces && CtlServer::played(run_dir_, ifname)) {
			*error = std::string("interface ") + ifname + " is already played by a running machine (" +
				 CtlServer::socket_path_of(run_dir_, ifname) + ")";
			return false;
		}
	}
	return true;
}

bool Machine::lock_name(std::string *error)
{
	struct stat st {};
	run_dir_created_ = ::lstat(run_dir_.c_str(), &st) != 0;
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
	remove_stale_memory(mem_note_path(run_dir_, o_.name), o_.mem_dir, o_.name);
	::unlink(sock_path(run_dir_, o_.name).c_str());
	// The process id alone, so that kill $(cat <name>.pid) works.
	const std::string text = std::to_string(::getpid()) + "\n";
	if (::ftruncate(pid_fd_, 0) != 0 || ::pwrite(pid_fd_, text.data(), text.size(), 0) < 0) {
		*error = "cannot write the pid file: " + std::string(std::strerror(errno));
		return false;
	}
	return true;
}

// The log, appended to; what a failed start wrote into it is taken out again.
bool Machine::open_log(std::string *error)
{
	struct stat st {};
	log_created_ = ::stat(log_path_.c_str(), &st) != 0;
	log_size_before_ = log_created_ || !S_ISREG(st.st_mode) ? 0 : st.st_size;
	log_ = std::fopen(log_path_.c_str(), "ae");
	if (log_ == nullptr) {
		*error = "cannot write the log " + log_path_ + ": " + std::strerror(errno);
		log_created_ = false;
		return false;
	}
	::fchmod(::fileno(log_), 0600);
	return true;
}

// After stop(): the log as it was before this start, and the run directory
// if this start made it (and nothing else is in it).
void Machine::remove_failed_start()
{
	if (log_created_)
		::unlink(log_path_.c_str());
	else if (log_size_before_ > 0)
		(void)!::truncate(log_path_.c_str(), log_size_before_);
	log_created_ = false;
	if (run_dir_created_)
		::rmdir(run_dir_.c_str());
	run_dir_created_ = false;
}

namespace {

// The module's error lines, as the terminal shows them under a failure.
std::string reasons(const std::vector<std::string> &errors)
{
	std::string text;
	for (std::string e : errors) {
		e.erase(0, 3);  // the level, "<3>"
		const size_t a = e.find_first_not_of(" \t\n");
		if (a == std::string::npos)
			continue;
		e = e.substr(a, e.find_last_not_of(" \t\n") + 1 - a);
		text += "\n    " + e;
	}
	return text.empty() ? "" : ":" + text;
}

}  // namespace

bool Machine::load_module(std::string *error)
{
	const int rc = kshim_module_load(o_.module_params);
	if (rc != 0) {
		*error = "the module's load failed (" + std::to_string(rc) + ")" + reasons(module_errors_);
		return false;
	}
	module_loaded_ = true;
	for (size_t i = 0; i < pci_.size(); i++) {
		if (!kshim_pci_bound(pci_[i].get())) {
			*error = "the module did not take card " + std::to_string(i) + reasons(module_errors_);
			return false;
		}
	}
	return open_card_sockets(error);
}

bool Machine::start(std::string *error, const std::function<void(const std::string &)> &progress)
{
	auto fail = [&] {
		stop();
		remove_failed_start();
		return false;
	};
	if (!check_start(false, error))
		return false;
	if (!lock_name(error) || !check_start(true, error) || !open_log(error))
		return fail();
	kshim_log_to_file(log_);
	kshim_log_to_terminal(o_.log_terminal);
	module_errors_.clear();
	kshim_log_set_sink([this, progress](const std::string &text) {
		if (text.rfind(kModuleErrorLevel, 0) == 0)
			module_errors_.push_back(text);
		progress(text);
	});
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
		::poll(&p, 1, -1);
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
	kshim_timers_wake();
	wake_tap_thread();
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
		::unlink(mem_note_path(run_dir_, o_.name).c_str());
		::unlink(pid_path(run_dir_, o_.name).c_str());
		::close(pid_fd_);  // releases the lock
		pid_fd_ = -1;
	}
}

// ---- the module's timers -------------------------------------------------

void Machine::timer_loop()
{
	// Asleep until the next timer falls due (the module's watchdog: once a
	// second), a timer is added or the machine stops.
	constexpr long kLongestWait = 1000;
	while (threads_run_.load()) {
		kshim_run_due_timers();
		kshim_wait_for_timers(kLongestWait, threads_run_);
	}
}

}  // namespace vr::sim

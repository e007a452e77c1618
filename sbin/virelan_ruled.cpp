// virelan-ruled: the serving application of one card's rule filter and the
// holder of its port lists.  It attaches to the rule handler and takes a
// slot of the port region (each where the card has the engine), applies its
// configuration (hash masks, lifetimes and priorities, the rule limit, the
// log level, the log and reset settings, ratio rules, initial rules, port
// lists), and then serves until SIGTERM or SIGINT: the load, dump and clear
// requests the tools post, the expiry of rules and the card's invalidation
// requests.  While it runs, the tools find its rules and port lists instead
// of starting from empty tables.
//
//   virelan-ruled [-i <device>] [-c <config file>]     serve
//   virelan-ruled [-i <device>] [-c <config file>] -s  print the state of the daemon serving the card
//
// One daemon per card: a second one is refused.  Its events go to standard
// output and to the dated rule log.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform.h"
#include "port_utils.h"
#include "reg_access.h"
#include "rule_internal.h"
#include "rule_utils.h"
#include "ruled_config.h"
#include "ruled_state.h"
#include "tool_support.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kProg = "virelan-ruled";
constexpr int kExitError = 1;

volatile sig_atomic_t stopping = 0;

void on_stop(int) { stopping = 1; }

void usage()
{
	std::printf("Usage: %s [-i <device>] [-c <config file>] [-s]\n"
		    "    -i  the card's interface name (or device= in the configuration)\n"
		    "    -c  the configuration file (see docs/rules.md)\n"
		    "    -s  print the state of the daemon serving the card and exit\n",
		    kProg);
}

// A line on standard output and in the dated rule log.
void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char *fmt, ...)
{
	char msg[1024];
	va_list ap;
	va_start(ap, fmt);
	std::vsnprintf(msg, sizeof(msg), fmt, ap);
	va_end(ap);
	std::printf("%s: %s\n", kProg, msg);
	std::fflush(stdout);
	std::string line = std::string(kProg) + ": " + msg;
	write_rule_log(line.data());
}

std::string now_text()
{
	const std::time_t t = std::time(nullptr);
	char buf[64];
	std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", std::localtime(&t));
	return buf;
}

class Daemon {
public:
	Daemon(const vr::ruled::Config &cfg, std::string state_file) : cfg_(cfg), state_file_(std::move(state_file)) {}
	~Daemon() { stop(); }

	// Opens the card, attaches and applies the configuration: false after
	// saying why.
	bool start();
	// Serves until SIGTERM or SIGINT (true), or until the card goes (false).
	bool serve();
	void stop();

private:
	bool start_rules();
	bool start_ports();
	void serve_requests();
	void write_state(const char *state);

	vr::ruled::Config cfg_;
	std::string state_file_;
	dev_handler dh_ {};
	vr::tool::Card card_ {dh_, vr::tool::kSystemReport};
	int rule_slot_ = -1;
	int port_slot_ = -1;
	unsigned long loads_ = 0, dumps_ = 0, clears_ = 0, refused_ = 0;
	std::string last_request_ = "none";
	std::string started_;
};

bool Daemon::start()
{
	started_ = now_text();
	if (!card_.open(cfg_.device.data(), "\nError: can not open device %s\n"))
		return false;
	const __u64 caps = vr::reg64(dh_.hw_vaddr, VR_REG_CAPABILITY);
	if ((caps & (VR_CAP_RULE | VR_CAP_PORT)) == 0) {
		note("%s has neither a rule filter nor a port filter", cfg_.device.c_str());
		return false;
	}
	if ((caps & VR_CAP_RULE) != 0 && !start_rules())
		return false;
	if ((caps & VR_CAP_PORT) != 0 && !start_ports())
		return false;
	note("serving %s: rule slot %d, port slot %d, %d rules in the table", cfg_.device.c_str(), rule_slot_,
	     port_slot_, rule_slot_ >= 0 ? dh_.rule_hdlr->total_rule_count : 0);
	write_state("serving");
	return true;
}

bool Daemon::start_rules()
{
	if (cfg_.mask_count) {
		rule_config_hash_calcnt(&dh_, *cfg_.mask_count);
		if (rule_config_hash_masktbl(&dh_, cfg_.mask_file.data()) != 0) {
			note("the hash mask file %s was refused", cfg_.mask_file.c_str());
			return false;
		}
	}
	rule_slot_ = rule_attach_handler(&dh_);  // a second
	if (rule_slot_ < 0) {
		note("can not attach to the rule handler of %s", cfg_.device.c_str());
		return false;
	}
	rule_handler *rh = dh_.rule_hdlr;
	if (cfg_.max_rules)
		rule_config_maxnum(rh, *cfg_.max_rules);
	if (cfg_.log_level)
		rule_config_log_level(rh, *cfg_.log_level);
	if (!cfg_.ttlprior_file.empty() && rule_config_ttlprior(rh, cfg_.ttlprior_file.data()) != 1)
		return false;
	// Some bad values in a settings file end the process (status -1).
	if (!cfg_.settings_file.empty() && rule_config_sendlog(&dh_, cfg_.settings_file.data()) != 1)
		return false;
	if (!cfg_.ratio_file.empty() && ratio_rule_load(rh, cfg_.ratio_file.data(), rule_slot_) != 1)
		return false;
	if (cfg_.ratio_mask)
		set_rule_ratio_mask(&dh_, *cfg_.ratio_mask);
	if (cfg_.ratio_enable)
		enable_rule_ratio(&dh_, *cfg_.ratio_enable ? 1 : 0);
	for (std::string &f : cfg_.rule_files) {
		const int n = rule_load(rh, f.data(), rule_slot_);
		if (n == -1)
			return false;
		if (n < 0)
			note("rule file %s: the table refused a rule (%d); the rules before it stay", f.c_str(), n);
		else
			note("rule file %s: %d rules loaded", f.c_str(), n);
	}
	if (cfg_.rule_enable)
		config_rule_enable(&dh_, *cfg_.rule_enable ? 1 : 0);
	return true;
}

bool Daemon::start_ports()
{
	port_slot_ = port_attach_handler(&dh_);  // a second
	if (port_slot_ < 0) {
		note("can not attach to the port handler of %s", cfg_.device.c_str());
		return false;
	}
	for (vr::ruled::PortList &l : cfg_.port_lists) {
		if (port_load(dh_.port_hdlr, l.proto, l.dir, l.file.data(), port_slot_) != 1)
			return false;
		note("port list %s loaded (proto %d, dir %d)", l.file.c_str(), l.proto, l.dir);
	}
	if (cfg_.port_enable)
		config_port_enable(&dh_, *cfg_.port_enable ? 1 : 0);
	return true;
}

// A load request whose path names something other than a regular file
// (a FIFO would hold the daemon up forever, a directory reads as nothing)
// is acknowledged without loading.
bool loadable(const char *path)
{
	struct stat st;
	return ::stat(path, &st) != 0 || S_ISREG(st.st_mode);
}

void Daemon::serve_requests()
{
	rule_handler *rh = dh_.rule_hdlr;
	const int dump = __atomic_load_n(&rh->dump_rule_type, __ATOMIC_ACQUIRE);
	const int clear = __atomic_load_n(&rh->clear_rule_type, __ATOMIC_ACQUIRE);
	const int load = __atomic_load_n(&rh->load_rule_flag, __ATOMIC_ACQUIRE);
	if (dump == 0 && clear == 0 && load == 0)
		return;
	char dump_path[sizeof(rh->dump_file_path)], load_path[sizeof(rh->load_file_path)];
	std::snprintf(dump_path, sizeof(dump_path), "%.*s", static_cast<int>(sizeof(dump_path) - 1),
		      rh->dump_file_path);
	std::snprintf(load_path, sizeof(load_path), "%.*s", static_cast<int>(sizeof(load_path) - 1),
		      rh->load_file_path);
	const bool load_ok = load != 0 && loadable(load_path);
	if (load != 0 && !load_ok) {
		refused_++;
		last_request_ = std::string("load of ") + load_path + " refused at " + now_text();
		note("load request refused: %s is not a regular file", load_path);
		__atomic_store_n(&rh->load_rule_flag, 0, __ATOMIC_RELEASE);
	}
	const int before = rh->total_rule_count;
	const auto t0 = Clock::now();
	rule_mng(rh, rule_slot_);
	const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
	const int after = rh->total_rule_count;
	std::ostringstream what;
	if (dump != 0) {
		dumps_++;
		what << "dump (type " << dump << ") into " << dump_path << "; ";
	}
	if (clear != 0) {
		clears_++;
		what << "clear (type " << clear << "); ";
	}
	if (load_ok) {
		loads_++;
		what << "load of " << load_path << "; ";
	}
	char table[96];
	std::snprintf(table, sizeof(table), "table %d -> %d rules (%.1f ms)", before, after, ms);
	if (dump != 0 || clear != 0 || load_ok) {
		note("served %s%s", what.str().c_str(), table);
		what << table << ", at " << now_text();
		last_request_ = what.str();
	}
	write_state("serving");
}

bool Daemon::serve()
{
	const struct timespec pace {0, cfg_.pace_ms * 1000000L};
	auto next_check = Clock::now();
	while (!stopping) {
		if (rule_slot_ >= 0) {
			serve_requests();
			rule_ttl(dh_.rule_hdlr, rule_slot_);
			rule_rir(&dh_, rule_slot_);
		}
		if (Clock::now() >= next_check) {
			next_check = Clock::now() + std::chrono::seconds(1);
			if (device_alive(&dh_) != 1) {
				note("%s has gone; stopping", cfg_.device.c_str());
				return false;
			}
			write_state("serving");
		}
		nanosleep(&pace, nullptr);
	}
	return true;
}

void Daemon::stop()
{
	if (!card_.is_open())
		return;
	if (dh_.port_hdlr != nullptr)
		port_dettach_handler(&dh_);
	if (dh_.rule_hdlr != nullptr)
		rule_dettach_handler(&dh_);
	card_.close();
	::unlink(state_file_.c_str());
}

void Daemon::write_state(const char *state)
{
	std::ostringstream s;
	s << "pid: " << ::getpid() << "\n"
	  << "device: " << cfg_.device << "\n"
	  << "state: " << state << "\n"
	  << "started: " << started_ << "\n"
	  << "rule slot: " << rule_slot_ << "\n"
	  << "port slot: " << port_slot_ << "\n";
	if (rule_slot_ >= 0 && dh_.rule_hdlr != nullptr)
		s << "rules in the table: " << dh_.rule_hdlr->total_rule_count << "\n";
	s << "requests served: load " << loads_ << ", dump " << dumps_ << ", clear " << clears_ << ", refused "
	  << refused_ << "\n"
	  << "last request: " << last_request_ << "\n";
	vr::ruled::write_state(state_file_, s.str());
}

int print_state(const std::string &lock, const std::string &state, const std::string &device)
{
	if (!vr::ruled::lock_held(lock)) {
		std::printf("%s: no daemon serves %s\n", kProg, device.c_str());
		return kExitError;
	}
	std::ifstream in(state);
	std::cout << in.rdbuf();
	return 0;
}

}  // namespace

int main(int argc, char **argv)
{
	std::string device, config_file;
	bool status = false;
	for (int opt; (opt = getopt(argc, argv, "i:c:sh")) != -1;) {
		switch (opt) {
		case 'i': device = optarg; break;
		case 'c': config_file = optarg; break;
		case 's': status = true; break;
		default: usage(); return opt == 'h' ? 0 : kExitError;
		}
	}
	if (optind != argc) {
		usage();
		return kExitError;
	}
	vr::ruled::Config cfg;
	std::string error;
	if (!config_file.empty() && !vr::ruled::read_config(config_file, cfg, error)) {
		std::printf("%s: %s: %s\n", kProg, config_file.c_str(), error.c_str());
		return kExitError;
	}
	if (!device.empty())
		cfg.device = device;
	if (cfg.device.empty()) {
		usage();
		return kExitError;
	}
	if (!vr::tool::dev_name_fits(cfg.device.c_str()) || cfg.device.find('/') != std::string::npos)
		return kExitError;

	const std::string dir = vr::platform::run_dir();
	::mkdir(dir.c_str(), 0755);
	const std::string lock = vr::ruled::lock_path(dir, cfg.device);
	const std::string state = vr::ruled::state_path(dir, cfg.device);
	if (status)
		return print_state(lock, state, cfg.device);

	if (!cfg.rule_log.empty())
		vr::rule::set_rule_log_prefix(cfg.rule_log);
	const std::string log_prefix = vr::rule::rule_log_prefix();
	::mkdir(log_prefix.substr(0, log_prefix.rfind('/')).c_str(), 0755);

	vr::ruled::CardLock card_lock;
	pid_t holder = 0;
	if (!card_lock.take(lock, error, holder)) {
		if (error == "held")
			std::printf("%s: %s is already served by process %d; one daemon per card\n", kProg,
				    cfg.device.c_str(), static_cast<int>(holder));
		else
			std::printf("%s: %s\n", kProg, error.c_str());
		return kExitError;
	}

	struct sigaction sa {};
	sa.sa_handler = on_stop;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGTERM, &sa, nullptr);
	sigaction(SIGINT, &sa, nullptr);
	signal(SIGPIPE, SIG_IGN);

	Daemon d(cfg, state);
	if (!d.start())
		return kExitError;
	const bool stopped = d.serve();
	d.stop();
	note("stopped serving %s", cfg.device.c_str());
	return stopped ? 0 : kExitError;
}

// A virtual machine: physical memory, a page allocator, PCI cards with the
// card model behind each register window, the module's own code loaded on
// the kernel stand-in, a TAP interface per net device the module registers,
// a control socket per card interface (the libraries' way in), and the
// machine's own control socket.  One file per purpose: machine.cpp (life
// cycle), machine_memory.cpp, machine_cards.cpp, machine_control.cpp
// (sockets), machine_tap.cpp (TAP bridge), machine_status.cpp.
//
// Files, in the run directory: <name>.pid (the process id; locked while the
// machine runs), <name>.mem (names the memory file), <name>.sock,
// <name>.log, <interface>.ctl.  The physical memory is
// <mem dir>/virelan-<name>.XXXXXX/physmem.  A machine that died leaves its
// files; the next start of that name removes them.  A start that fails
// leaves nothing, its log included.
#ifndef VR_SIM_VM_MACHINE_H
#define VR_SIM_VM_MACHINE_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "buddy_allocator.h"
#include "control.h"
#include "ctl_server.h"
#include "kshim_machine.h"
#include "options.h"
#include "pci_device.h"
#include "phys_mem.h"
#include "tap.h"

namespace vr::sim {
namespace card {
class CardModel;
}

class Machine final : public KshimNetBackend {
public:
	explicit Machine(MachineOptions options);
	~Machine() override;
	Machine(const Machine &) = delete;
	Machine &operator=(const Machine &) = delete;

	// Builds the machine and loads the module; every module log line is
	// also passed to `progress` while this runs.  False with *error set,
	// and nothing left behind.
	bool start(std::string *error, const std::function<void(const std::string &)> &progress);
	// Runs until a stop is requested (request_stop, a "stop" command).
	void run();
	// Safe from a signal handler.
	void request_stop();
	// The module's removal, then everything else, in reverse order.
	void stop();

	const MachineOptions &options() const { return o_; }
	std::vector<std::string> interfaces() const;
	std::string log_path() const { return log_path_; }

	// Files of a machine name in a run directory.
	static std::string pid_path(const std::string &run_dir, const std::string &name);
	static std::string mem_note_path(const std::string &run_dir, const std::string &name);
	static std::string sock_path(const std::string &run_dir, const std::string &name);

private:
	// KshimNetBackend: the host side of the module's net devices.
	void registered(net_device *dev) override;
	void unregistered(net_device *dev) override;
	void address_changed(net_device *dev) override;
	void carrier_changed(net_device *dev, bool on) override;
	void receive(net_device *dev, const void *frame, size_t len) override;

	// Life cycle (machine.cpp).
	bool check_start(bool with_interfaces, std::string *error) const;
	bool lock_name(std::string *error);
	bool open_log(std::string *error);
	void remove_failed_start();
	bool load_module(std::string *error);
	void timer_loop();
	void cleanup_files();
	// Memory (machine_memory.cpp).
	bool make_memory(std::string *error);
	static void remove_stale_memory(const std::string &mem_note, const std::string &mem_dir,
					const std::string &name);
	// Cards (machine_cards.cpp).
	bool make_cards(std::string *error);
	// Sockets (machine_control.cpp).
	bool open_card_sockets(std::string *error);
	std::string command(const std::string &line);
	// TAP bridge (machine_tap.cpp).
	void bring_up(const std::string &name);
	void tap_loop();
	void wake_tap_thread();
	// Status (machine_status.cpp).
	std::string status_text();

	MachineOptions o_;
	std::string run_dir_;
	std::string log_path_;
	FILE *log_ = nullptr;
	bool log_created_ = false;      // by this start
	off_t log_size_before_ = 0;     // of a log this start appends to
	bool run_dir_created_ = false;  // by this start
	std::vector<std::string> module_errors_;  // the module's error lines while loading
	int pid_fd_ = -1;
	std::string mem_dir_;  // the private directory of the memory file

	PhysMem mem_;
	std::unique_ptr<BuddyAllocator> pages_;
	std::vector<std::unique_ptr<card::CardModel>> cards_;
	std::vector<std::unique_ptr<PciDevice>> pci_;
	bool module_loaded_ = false;

	mutable std::mutex net_lock_;
	std::map<std::string, std::unique_ptr<Tap>> taps_;         // by interface name
	std::map<std::string, bool> admin_up_;                     // TAP flags as last seen
	std::map<std::string, std::unique_ptr<CtlServer>> ctl_;    // by interface name
	std::map<std::pair<int, int>, std::vector<std::string>> attached_;  // (card, port) -> specs
	ControlServer control_;

	std::atomic<bool> stopping_ {false};
	int wake_fd_ = -1;  // request_stop writes here
	int tap_wake_fd_ = -1;  // the TAP thread looks again: a TAP came or went, or the machine stops
	std::mutex stop_lock_;
	std::condition_variable stop_cv_;
	std::thread timer_thread_, tap_thread_;
	std::atomic<bool> threads_run_ {false};
};

}  // namespace vr::sim

#endif  // VR_SIM_VM_MACHINE_H

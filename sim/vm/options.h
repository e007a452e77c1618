// What a virtual machine is started with: command-line options, a config
// file with the same keys, module parameters as name=value words, and port
// attachments.  docs/virtual-machine.md lists every option.
#ifndef VR_SIM_VM_OPTIONS_H
#define VR_SIM_VM_OPTIONS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vr::sim {

// "[card.]port:kind[:arg][,key=value...]", e.g. "0:replay:/tmp/a.pcap,rate=1000".
// Double quotes make what they enclose plain text (0:replay:"a, b.pcap"), and
// a backslash takes the next character as it is (a\,b.pcap), so that a file
// name may hold any character.
struct PortSpec {
	int card = 0;
	int port = 0;
	std::string kind;   // replay, capture, gen, loopback, live
	std::string arg;    // file or interface
	std::map<std::string, std::string> keys;
	std::string text;   // as given
};

bool parse_port_spec(const std::string &text, PortSpec *spec, std::string *error);
// A port attachment's text, quoted where its argument or keys need it.
std::string port_spec_text(const PortSpec &spec);
// Whether a port attachment's argument is a file (replay, capture).
bool port_spec_names_file(const PortSpec &spec);
// Makes a relative file name absolute against the caller's working
// directory (and its text with it).  False with *error set.
bool resolve_port_file(PortSpec *spec, std::string *error);

struct MachineOptions {
	std::string name = "virelan-sim";   // names the machine's files
	std::string run_dir;                 // default: where the libraries look
	std::string mem_dir = "/dev/shm";    // where the physical-memory file lives
	uint64_t ram = 2ull << 30;           // bytes of RAM
	int cards = 1;
	int cpus = 0;                        // online CPUs the module sees; 0 = the host's

	// The page allocator.
	std::string alloc_order = "ascending";  // ascending, descending, shuffled
	long long alloc_fail_after = -1;        // fail every request after N blocks
	uint64_t alloc_limit = 0;               // bytes it may hand out; 0 = all RAM

	// PCI Express link as the card reports it.
	int link_speed = 2;                     // 1 = 2.5 GT/s, 2 = 5 GT/s
	int link_width = 8;

	// The card model.
	uint64_t capability = 0;                // 0 = the model's default
	bool capability_set = false;
	uint64_t identity = 0;
	bool identity_set = false;
	std::vector<uint8_t> mac_tail;          // octets 3-6 of the MAC, from the flash
	bool flash_answers = true;
	std::vector<int> silent_synth_buses;    // clock synthesisers that do not answer
	bool iic_lock_stuck = false;
	uint32_t link_down = 0;                 // ports whose link is down (bit p)

	std::string module_params;              // "name=value ..."
	std::vector<PortSpec> ports;

	bool tap = true;                        // TAP interfaces for the net devices
	bool up = false;                        // bring every interface up after the load
	bool foreground = false;
	bool log_terminal = false;              // module log also on the terminal
	bool quiet = false;                     // start prints no module lines
	std::string log_file;                   // default <run dir>/<name>.log
};

// Parses the words after "start".  A --config file is read where it stands,
// so later options override it.  False with *error set.
bool parse_start_args(const std::vector<std::string> &args, MachineOptions *o, std::string *error);
bool load_config_file(const std::string &path, MachineOptions *o, std::string *error);

// "512M", "2G", "4096": bytes.
bool parse_size(const std::string &text, uint64_t *out);

// The text of `virelan-sim help`.
const char *usage_text();

}  // namespace vr::sim

#endif  // VR_SIM_VM_OPTIONS_H

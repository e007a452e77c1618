// The configuration file of virelan-ruled: what the daemon applies to its
// card before it starts serving.
//
//   # '#' starts a comment; blanks around keys and values are dropped
//   device        = tov0
//   mask_count    = 2                  # with mask_file: the card's hash masks
//   mask_file     = /etc/virelan/rule-masks
//   ttlprior_file = /etc/virelan/rule-ttlprior
//   max_rules     = 250000
//   log_level     = 1
//   settings_file = /etc/virelan/rule-settings
//   ratio_file    = /etc/virelan/rule-ratios
//   ratio_mask    = 0xfff
//   ratio_enable  = 1
//   rule_file     = /etc/virelan/rules        # may be given several times
//   port_list     = 6 1 /etc/virelan/ports    # proto dir file; several times
//   rule_enable   = 1
//   port_enable   = 1
//   rule_log      = /var/tovcard/filtercard.log
//   pace_ms       = 5
//
// Every key but rule_file and port_list at most once; an unknown key, a
// value out of range or a line without '=' refuses the whole file.
#ifndef VR_RULED_CONFIG_H
#define VR_RULED_CONFIG_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vr::ruled {

struct PortList {
	int proto;  // 0, 6 or 17
	int dir;    // 0 source, 1 destination
	std::string file;
};

struct Config {
	std::string device;
	std::optional<int> mask_count;  // 1..256, given with mask_file
	std::string mask_file;
	std::string ttlprior_file;
	std::optional<int> max_rules;  // 1..1048575
	std::optional<int> log_level;  // 0..
	std::string settings_file;
	std::string ratio_file;
	std::optional<unsigned long long> ratio_mask;  // low 12 bits not all 0
	std::optional<bool> ratio_enable;
	std::vector<std::string> rule_files;
	std::vector<PortList> port_lists;
	std::optional<bool> rule_enable;
	std::optional<bool> port_enable;
	std::string rule_log;  // the dated log's prefix
	int pace_ms = 5;       // pause between serving passes, 1..500
};

// Reads a configuration from text (len bytes, any content).  false with
// error set to "line N: why" when the text is refused.
bool parse_config(const char *text, size_t len, Config &cfg, std::string &error);

// Reads the file at path: false with error set when it cannot be read or
// is refused.
bool read_config(const std::string &path, Config &cfg, std::string &error);

}  // namespace vr::ruled

#endif  // VR_RULED_CONFIG_H

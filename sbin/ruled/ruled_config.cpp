/*
 * Reads the "key = value" configuration text into a Config, strictly: the first line that does not
 * fit ends the parse with its number and the reason. read_config() loads the file and hands it to
 * parse_config(), which cuts lines, comments and blanks, and apply() checks and stores one key.
 * Rules that span keys are checked after the last line. Values are stored as they are read, so
 * after a failure cfg may hold the lines before it.
 */
#include "ruled_config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace vr::ruled {
namespace {

constexpr size_t kMaxLine = 4096;

std::string trim(const std::string &s)
{
	const size_t b = s.find_first_not_of(" \t\r");
	if (b == std::string::npos)
		return "";
	const size_t e = s.find_last_not_of(" \t\r");
	return s.substr(b, e - b + 1);
}

bool whole_number(const std::string &v, long long lo, long long hi, long long &out)
{
	// strtoll() would read an empty string as 0 and stop at its end, which looks like success.
	if (v.empty())
		return false;
	char *end = nullptr;
	// strtoll() reports overflow only through errno and never clears it, so it is zeroed first.
	errno = 0;
	const long long n = std::strtoll(v.c_str(), &end, 10);
	if (errno != 0 || *end != '\0' || n < lo || n > hi)
		return false;
	out = n;
	return true;
}

// One key's value into cfg: an empty string, or why it is refused.
std::string apply(const std::string &key, const std::string &v, Config &cfg)
{
	long long n = 0;
	auto number = [&](long long lo, long long hi) {
		return whole_number(v, lo, hi, n);
	};
	auto range = [&](long long lo, long long hi) {
		return "must be a whole number " + std::to_string(lo) + ".." + std::to_string(hi);
	};
	auto path = [&](std::string &field) -> std::string {
		if (v.empty())
			return "needs a file name";
		field = v;
		return "";
	};
	auto flag = [&](std::optional<bool> &field) -> std::string {
		if (!number(0, 1))
			return "must be 0 or 1";
		field = n == 1;
		return "";
	};
	if (key == "device") {
		if (v.empty() || v.size() > 15)
			return "must be an interface name of 1 to 15 characters";
		cfg.device = v;
		return "";
	}
	if (key == "mask_count") {
		if (!number(1, 256))
			return range(1, 256);
		cfg.mask_count = static_cast<int>(n);
		return "";
	}
	if (key == "mask_file")
		return path(cfg.mask_file);
	if (key == "ttlprior_file")
		return path(cfg.ttlprior_file);
	if (key == "max_rules") {
		if (!number(1, 1048575))
			return range(1, 1048575);
		cfg.max_rules = static_cast<int>(n);
		return "";
	}
	if (key == "log_level") {
		if (!number(0, 1000))
			return range(0, 1000);
		cfg.log_level = static_cast<int>(n);
		return "";
	}
	if (key == "settings_file")
		return path(cfg.settings_file);
	if (key == "ratio_file")
		return path(cfg.ratio_file);
	if (key == "ratio_mask") {
		char *end = nullptr;
		errno = 0;
		// Base 0 also takes hexadecimal and octal. A minus sign is refused below because
		// strtoull() would wrap it to a huge value. The low bits decide: 0x1000 is refused, 0x1001
		// passes.
		const unsigned long long m = std::strtoull(v.c_str(), &end, 0);
		if (v.empty() || v[0] == '-' || errno != 0 || *end != '\0' || (m & 0xFFF) == 0)
			return "must be a number whose low 12 bits are not all 0";
		cfg.ratio_mask = m;
		return "";
	}
	if (key == "ratio_enable")
		return flag(cfg.ratio_enable);
	if (key == "rule_file") {
		std::string f;
		const std::string why = path(f);
		if (why.empty())
			cfg.rule_files.push_back(f);
		return why;
	}
	if (key == "port_list") {
		std::istringstream in(v);
		std::string proto, dir, file;
		long long p = 0, d = 0;
		in >> proto >> dir;
		// The rest of the line is the file name, so it may hold spaces: "6 1 my ports.txt" gives
		// 6, 1 and "my ports.txt".
		std::getline(in, file);
		file = trim(file);
		if (!whole_number(proto, 0, 17, p) || (p != 0 && p != 6 && p != 17) || !whole_number(dir, 0, 1, d) ||
		    file.empty())
			return "must be <proto 0|6|17> <dir 0|1> <file>";
		cfg.port_lists.push_back({static_cast<int>(p), static_cast<int>(d), file});
		return "";
	}
	if (key == "rule_enable")
		return flag(cfg.rule_enable);
	if (key == "port_enable")
		return flag(cfg.port_enable);
	if (key == "rule_log")
		return path(cfg.rule_log);
	if (key == "pace_ms") {
		if (!number(1, 500))
			return range(1, 500);
		cfg.pace_ms = static_cast<int>(n);
		return "";
	}
	return "unknown key";
}

}  // namespace

bool parse_config(const char *text, size_t len, Config &cfg, std::string &error)
{
	std::set<std::string> seen;
	size_t pos = 0;
	for (int line_no = 1; pos < len; line_no++) {
		const char *nl = static_cast<const char *>(std::memchr(text + pos, '\n', len - pos));
		const size_t end = nl != nullptr ? static_cast<size_t>(nl - text) : len;
		std::string line(text + pos, end - pos);
		// Without a final newline this lands one past len, which ends the loop.
		pos = end + 1;
		auto refuse = [&](const std::string &why) {
			error = "line " + std::to_string(line_no) + ": " + why;
			return false;
		};
		// Measured before the comment is cut, so a long comment counts too.
		if (line.size() > kMaxLine)
			return refuse("longer than " + std::to_string(kMaxLine) + " characters");
		if (line.find('\0') != std::string::npos)
			return refuse("holds a NUL byte");
		// A '#' starts a comment anywhere, so no value can contain one.
		if (const size_t hash = line.find('#'); hash != std::string::npos)
			line.resize(hash);
		line = trim(line);
		if (line.empty())
			continue;
		// The first '=' splits the line; later ones stay in the value.
		const size_t eq = line.find('=');
		if (eq == std::string::npos)
			return refuse("no '=' in \"" + line + "\"");
		const std::string key = trim(line.substr(0, eq));
		const std::string value = trim(line.substr(eq + 1));
		// Only rule_file and port_list may repeat, since they append to lists; a second value for
		// another key would silently replace the first.
		if (key != "rule_file" && key != "port_list" && !seen.insert(key).second)
			return refuse(key + " given twice");
		if (const std::string why = apply(key, value, cfg); !why.empty())
			return refuse(key + ": " + why);
	}
	// Both sides are true when their key was given, so they differ exactly when one is there
	// without the other.
	if (cfg.mask_count.has_value() != !cfg.mask_file.empty()) {
		error = "mask_count and mask_file go together";
		return false;
	}
	return true;
}

bool read_config(const std::string &path, Config &cfg, std::string &error)
{
	// Binary mode keeps the bytes as they are, so the checks for '\r' and NUL see the file's own
	// content.
	std::ifstream in(path, std::ios::binary);
	if (!in) {
		error = std::string("can not read it: ") + std::strerror(errno);
		return false;
	}
	std::ostringstream text;
	text << in.rdbuf();
	const std::string s = text.str();
	return parse_config(s.data(), s.size(), cfg, error);
}

}  // namespace vr::ruled

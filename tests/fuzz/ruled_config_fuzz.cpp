// virelan-ruled's configuration reader on any bytes: it never reads out of
// bounds, and what it accepts holds only values in range, and reads back
// the same when written out again as a configuration.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ruled_config.h"

namespace {

void check(bool ok)
{
	if (!ok)
		std::abort();
}

// Writes c back as "key = value" lines that parse_config must accept. An unset optional or an
// empty string gets no line, so its key stays absent on the second read; pace_ms has no unset
// state and is written every time.
std::string text_of(const vr::ruled::Config &c)
{
	std::string t;
	auto line = [&](const std::string &k, const std::string &v) { t += k + " = " + v + "\n"; };
	if (!c.device.empty())
		line("device", c.device);
	// One test covers both keys: the caller has already checked that mask_file is non-empty
	// exactly when mask_count is set.
	if (c.mask_count) {
		line("mask_count", std::to_string(*c.mask_count));
		line("mask_file", c.mask_file);
	}
	if (!c.ttlprior_file.empty())
		line("ttlprior_file", c.ttlprior_file);
	if (c.max_rules)
		line("max_rules", std::to_string(*c.max_rules));
	if (c.log_level)
		line("log_level", std::to_string(*c.log_level));
	if (!c.settings_file.empty())
		line("settings_file", c.settings_file);
	if (!c.ratio_file.empty())
		line("ratio_file", c.ratio_file);
	if (c.ratio_mask)
		line("ratio_mask", std::to_string(*c.ratio_mask));
	// Presence is tested first and the value second, so an explicit 0 is written out and stays
	// distinct from an absent key.
	if (c.ratio_enable)
		line("ratio_enable", *c.ratio_enable ? "1" : "0");
	for (const std::string &f : c.rule_files)
		line("rule_file", f);
	for (const auto &p : c.port_lists)
		line("port_list", std::to_string(p.proto) + " " + std::to_string(p.dir) + " " + p.file);
	if (c.rule_enable)
		line("rule_enable", *c.rule_enable ? "1" : "0");
	if (c.port_enable)
		line("port_enable", *c.port_enable ? "1" : "0");
	if (!c.rule_log.empty())
		line("rule_log", c.rule_log);
	line("pace_ms", std::to_string(c.pace_ms));
	return t;
}

// Compares field by field; the file lists must match in order too. The sizes come first because
// the loop indexes b by a's length.
bool same(const vr::ruled::Config &a, const vr::ruled::Config &b)
{
	if (a.port_lists.size() != b.port_lists.size())
		return false;
	for (size_t i = 0; i < a.port_lists.size(); i++)
		if (a.port_lists[i].proto != b.port_lists[i].proto || a.port_lists[i].dir != b.port_lists[i].dir ||
		    a.port_lists[i].file != b.port_lists[i].file)
			return false;
	return a.device == b.device && a.mask_count == b.mask_count && a.mask_file == b.mask_file &&
	       a.ttlprior_file == b.ttlprior_file && a.max_rules == b.max_rules && a.log_level == b.log_level &&
	       a.settings_file == b.settings_file && a.ratio_file == b.ratio_file && a.ratio_mask == b.ratio_mask &&
	       a.ratio_enable == b.ratio_enable && a.rule_files == b.rule_files && a.rule_enable == b.rule_enable &&
	       a.port_enable == b.port_enable && a.rule_log == b.rule_log && a.pace_ms == b.pace_ms;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	vr::ruled::Config cfg;
	std::string error;
	if (!vr::ruled::parse_config(reinterpret_cast<const char *>(data), size, cfg, error)) {
		// A refusal must come with a message; cfg is not looked at after one.
		check(!error.empty());
		return 0;
	}
	check(cfg.device.size() <= 15);
	check(!cfg.mask_count || (*cfg.mask_count >= 1 && *cfg.mask_count <= 256 && !cfg.mask_file.empty()));
	check(cfg.mask_count.has_value() == !cfg.mask_file.empty());
	check(!cfg.max_rules || (*cfg.max_rules >= 1 && *cfg.max_rules < (1 << 20)));
	// At least one of the low 12 bits must be set: 0x1001 passes, 0x1000 does not.
	check(!cfg.ratio_mask || (*cfg.ratio_mask & 0xFFF) != 0);
	check(cfg.pace_ms >= 1 && cfg.pace_ms <= 500);
	for (const auto &p : cfg.port_lists)
		check((p.proto == 0 || p.proto == 6 || p.proto == 17) && (p.dir == 0 || p.dir == 1) && !p.file.empty());
	// A newline inside a name would split the rule_file line that text_of writes and spoil the
	// round trip below.
	for (const std::string &f : cfg.rule_files)
		check(!f.empty() && f.find('#') == std::string::npos && f.find('\n') == std::string::npos);

	// The round trip comes last because text_of relies on the checks above. It parses into a fresh
	// Config, so nothing carries over from cfg.
	const std::string again = text_of(cfg);
	vr::ruled::Config back;
	check(vr::ruled::parse_config(again.data(), again.size(), back, error));
	check(same(cfg, back));
	return 0;
}

/*
 * Turns the words after "start" and the lines of a config file into one MachineOptions, and port
 * specs into PortSpec and back to text. Both sources of options meet in apply, which checks a
 * value and writes it straight into the caller's struct, so a later single value replaces an
 * earlier one while ports, parameters and other repeatable options add up. The key "config" makes
 * apply call load_config_file, which calls apply again for its lines. Port specs go through lex
 * first, so that quoted separators do not split them. Failures return false with a message, and
 * options applied earlier stay set.
 */
#include "options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace vr::sim {
namespace {

// More than any set of options needs.
constexpr size_t kMaxConfigBytes = 1u << 20;

// strtoull accepts a minus sign and wraps the number round, so "-1" would read as the largest
// value; hence the check of the first character. Base 0 lets the prefix decide: "0x10" is 16,
// "010" is 8 and "10" is 10.
bool parse_u64(const std::string &t, uint64_t *out, int base = 0)
{
	if (t.empty() || t[0] == '-')
		return false;
	char *end = nullptr;
	// strtoull reports overflow through errno but never clears it, so an old error would look like
	// a new one.
	errno = 0;
	const unsigned long long v = std::strtoull(t.c_str(), &end, base);
	if (errno != 0 || *end != '\0')
		return false;
	*out = v;
	return true;
}

// Both bounds are inclusive, and prefixes count as in parse_u64. An empty text needs its own test,
// since strtoll reads it as 0 with nothing left over. *out is written only on success.
bool parse_int(const std::string &t, long long lo, long long hi, long long *out)
{
	char *end = nullptr;
	errno = 0;
	const long long v = std::strtoll(t.c_str(), &end, 0);
	if (t.empty() || errno != 0 || *end != '\0' || v < lo || v > hi)
		return false;
	*out = v;
	return true;
}

std::string trim(const std::string &s)
{
	// The \r lets a config file with CRLF line ends read the same as one without.
	const size_t a = s.find_first_not_of(" \t\r\n");
	if (a == std::string::npos)
		return "";
	const size_t b = s.find_last_not_of(" \t\r\n");
	return s.substr(a, b - a + 1);
}

std::vector<std::string> split(const std::string &s, char sep)
{
	std::vector<std::string> out;
	std::string cur;
	std::istringstream in(s);
	while (std::getline(in, cur, sep))
		out.push_back(cur);
	// getline yields no piece after a final separator, so it is added here. "aa:bb:cc:" thus gives
	// four pieces, the last one empty, which the MAC check then refuses as a number.
	if (!s.empty() && s.back() == sep)
		out.push_back("");
	return out;
}

// The options that are switches: the field each sets, and the value it
// gets from the bare switch.
struct Switch {
	const char *key;
	// A pointer to member, so that a table row can name a field without having an object; apply
	// joins it with the options it is given.
	bool MachineOptions::*field;
	bool value;
};

constexpr Switch kSwitches[] = {
	{"foreground", &MachineOptions::foreground, true},
	{"log-terminal", &MachineOptions::log_terminal, true},
	{"quiet", &MachineOptions::quiet, true},
	{"no-tap", &MachineOptions::tap, false},
	{"tap", &MachineOptions::tap, true},
	{"up", &MachineOptions::up, true},
	{"no-flash", &MachineOptions::flash_answers, false},
	{"iic-lock-stuck", &MachineOptions::iic_lock_stuck, true},
};

// A null result also tells parse_start_args that the key may take the next word as its value, so a
// new switch must be entered in the table.
const Switch *find_switch(const std::string &key)
{
	for (const Switch &s : kSwitches) {
		if (key == s.key)
			return &s;
	}
	return nullptr;
}

// A switch's value as a config line or --key=value gives it.
bool parse_bool(const std::string &t, bool *out)
{
	// The match is exact: "Yes" or "TRUE" is refused, not read as either value.
	static const char *const yes[] = {"1", "yes", "true", "on"};
	static const char *const no[] = {"0", "no", "false", "off"};
	for (const char *y : yes) {
		if (t == y) {
			*out = true;
			return true;
		}
	}
	for (const char *n : no) {
		if (t == n) {
			*out = false;
			return true;
		}
	}
	return false;
}

// One option: key without the dashes, and its value ("" for a switch).
bool apply(const std::string &key, const std::string &value, bool has_value, MachineOptions *o,
	   std::string *error)
{
	// Builds the message from the key and what was expected. For cards = 9 it reads: --cards: "9"
	// is not a number of cards from 1 to 8.
	auto need = [&](bool ok, const char *what) {
		if (!ok)
			*error = "--" + key + ": " + (has_value ? "\"" + value + "\" is not " : "needs ") + what;
		return ok;
	};
	long long n;
	uint64_t u;
	// Switches are looked up first, so the next branch can refuse every other key that came
	// without a value.
	if (const Switch *sw = find_switch(key)) {
		// A bare switch turns it on; "key = 0" (or no, false, off) leaves it off.
		bool on = true;
		if (has_value && !need(parse_bool(value, &on), "1, yes, true, on, 0, no, false or off"))
			return false;
		// Turning a switch off stores the opposite of its table value: "no-tap" alone sets tap to
		// false, while "no-tap = 0" sets it to true.
		o->*(sw->field) = on ? sw->value : !sw->value;
	} else if (!has_value) {
		*error = key.empty() ? "empty option" : "--" + key + ": unknown option, or it needs a value";
		return false;
	} else if (key == "config")
		return load_config_file(value, o, error);
	else if (key == "name") {
		// The emptiness test must come first, as value[0] is looked at last. Refusing a leading
		// dot also rules out "." and "..".
		if (!need(!value.empty() && value.find('/') == std::string::npos && value[0] != '.',
			  "a plain name"))
			return false;
		o->name = value;
	} else if (key == "run-dir")
		o->run_dir = value;
	else if (key == "mem-dir")
		o->mem_dir = value;
	else if (key == "ram") {
		// u has a value only once parse_size has succeeded, so the range tests stand after it.
		if (!need(parse_size(value, &u) && u >= (64ull << 20) && u <= (1ull << 40),
			  "a size from 64M to 1T"))
			return false;
		o->ram = u;
	} else if (key == "cards") {
		if (!need(parse_int(value, 1, 8, &n), "a number of cards from 1 to 8"))
			return false;
		o->cards = static_cast<int>(n);
	} else if (key == "cpus") {
		if (!need(parse_int(value, 1, 4096, &n), "a CPU count from 1 to 4096"))
			return false;
		o->cpus = static_cast<int>(n);
	} else if (key == "alloc-order") {
		if (!need(value == "ascending" || value == "descending" || value == "shuffled",
			  "ascending, descending or shuffled"))
			return false;
		o->alloc_order = value;
	} else if (key == "alloc-fail-after") {
		// 0 is a valid count here, distinct from the field's default of -1.
		if (!need(parse_int(value, 0, INT64_MAX, &n), "a block count"))
			return false;
		o->alloc_fail_after = n;
	} else if (key == "alloc-limit") {
		if (!need(parse_size(value, &u), "a size"))
			return false;
		o->alloc_limit = u;
	} else if (key == "link-speed") {
		if (!need(parse_int(value, 1, 15, &n), "a link speed code (1 = 2.5 GT/s, 2 = 5 GT/s)"))
			return false;
		o->link_speed = static_cast<int>(n);
	} else if (key == "link-width") {
		if (!need(parse_int(value, 1, 32, &n), "a lane count from 1 to 32"))
			return false;
		o->link_width = static_cast<int>(n);
	} else if (key == "capability") {
		if (!need(parse_u64(value, &u), "a number (0x... for hexadecimal)"))
			return false;
		o->capability = u;
		// Tells a value of 0 that was asked for from the 0 the field starts with.
		o->capability_set = true;
	} else if (key == "identity") {
		if (!need(parse_u64(value, &u), "a number (0x... for hexadecimal)"))
			return false;
		o->identity = u;
		o->identity_set = true;
	} else if (key == "mac") {
		// Octets 3-6, as aa:bb:cc:dd (the card's MAC is 76:72 and these).
		auto parts = split(value, ':');
		bool ok = parts.size() == 4;
		std::vector<uint8_t> tail;
		for (const auto &p : parts) {
			uint64_t b = 0;
			// Base 16 is given, so "10" is sixteen without a prefix, and one digit is enough:
			// "0:1b:21:3" gives 00 1b 21 03. Bad pieces still push a byte, but the list is used
			// only when all four were good.
			ok = ok && p.size() <= 2 && parse_u64(p, &b, 16) && b <= 0xFF;
			tail.push_back(static_cast<uint8_t>(b));
		}
		if (!need(ok, "four hexadecimal octets aa:bb:cc:dd"))
			return false;
		o->mac_tail = tail;
	} else if (key == "silent-synth") {
		if (!need(parse_int(value, 1, 3, &n), "a bus from 1 to 3"))
			return false;
		o->silent_synth_buses.push_back(static_cast<int>(n));
	} else if (key == "link-down") {
		if (!need(parse_int(value, 0, 3, &n), "a port from 0 to 3"))
			return false;
		// One bit for each port, so repeated options add up: ports 0 and 3 give 1 | 8 = 9.
		o->link_down |= 1u << n;
	} else if (key == "param") {
		if (!need(value.find('=') != std::string::npos, "name=value"))
			return false;
		o->module_params += (o->module_params.empty() ? "" : " ") + value;
	} else if (key == "port") {
		PortSpec spec;
		// Both calls write their own message, so need is not used. A relative file name is
		// resolved while the options are read, before main starts the machine.
		if (!parse_port_spec(value, &spec, error) || !resolve_port_file(&spec, error))
			return false;
		o->ports.push_back(spec);
	} else if (key == "log") {
		o->log_file = value;
	} else {
		*error = "--" + key + ": unknown option";
		return false;
	}
	return true;
}

}  // namespace

// Suffixes are powers of 1024 in either case: "512M" is 512 * 2^20 = 536870912. The digits are
// read in base 10, so a leading zero does not make them octal. A suffix alone leaves no digits and
// is refused.
bool parse_size(const std::string &text, uint64_t *out)
{
	if (text.empty())
		return false;
	uint64_t mult = 1;
	std::string digits = text;
	switch (text.back()) {
	case 'K': case 'k': mult = 1ull << 10; digits.pop_back(); break;
	case 'M': case 'm': mult = 1ull << 20; digits.pop_back(); break;
	case 'G': case 'g': mult = 1ull << 30; digits.pop_back(); break;
	case 'T': case 't': mult = 1ull << 40; digits.pop_back(); break;
	default: break;
	}
	uint64_t v;
	// Compares by division, because the product itself could wrap. For T the limit is 16777215, so
	// "16777216T", which is 2^64, is refused.
	if (!parse_u64(digits, &v, 10) || v > UINT64_MAX / mult)
		return false;
	*out = v * mult;
	return true;
}

namespace {

// A port spec's text with its quoting worked out: each character, and
// whether it was quoted (or escaped), so that it separates nothing.
struct Lexed {
	std::string chars;
	// Runs parallel to chars, one flag for each character; whatever changes one must change the
	// other. The quotes and backslashes that did the quoting are in neither.
	std::vector<bool> quoted;

	size_t find(char sep, size_t from = 0) const
	{
		for (size_t i = from; i < chars.size(); i++) {
			if (chars[i] == sep && !quoted[i])
				return i;
		}
		return std::string::npos;
	}
	Lexed sub(size_t at, size_t len = std::string::npos) const
	{
		Lexed l;
		l.chars = chars.substr(at, len);
		// The flags are cut to the length substr really gave, since len may run past the end. at
		// may equal the size, which gives an empty piece, but must not exceed it.
		l.quoted.assign(quoted.begin() + static_cast<long>(at), quoted.begin() + static_cast<long>(at + l.chars.size()));
		return l;
	}
	// Pieces between the unquoted separators.
	std::vector<Lexed> split(char sep) const
	{
		std::vector<Lexed> out;
		size_t at = 0;
		for (size_t next; (next = find(sep, at)) != std::string::npos; at = next + 1)
			out.push_back(sub(at, next - at));
		// The rest after the last separator is added even when empty, so there is always at least
		// one piece and parse_port_spec can use fields[0] without a check.
		out.push_back(sub(at));
		return out;
	}
};

// "..." quotes everything up to the closing quote; a backslash, inside or
// outside quotes, takes the next character as it is.
bool lex(const std::string &text, Lexed *out, std::string *why)
{
	// Quotes may open and close in mid-word: a"b,c"d becomes ab,cd, with only b,c marked as
	// quoted.
	bool in_quotes = false;
	for (size_t i = 0; i < text.size(); i++) {
		char c = text[i];
		if (c == '\\') {
			if (++i == text.size()) {
				*why = "a backslash at the end";
				return false;
			}
			out->chars += text[i];
			// Marked as quoted outside quotes too, so the comma in a\,b separates nothing.
			out->quoted.push_back(true);
		} else if (c == '"') {
			in_quotes = !in_quotes;
		} else {
			out->chars += c;
			out->quoted.push_back(in_quotes);
		}
	}
	if (in_quotes)
		*why = "a quote that is not closed";
	return !in_quotes;
}

// A piece of a spec as it reads back the same: quoted when it holds a
// quote, a backslash or one of the separators where it stands.
std::string quote_arg(const std::string &arg, const char *separators = ",")
{
	if (arg.find_first_of(std::string("\"\\") + separators) == std::string::npos)
		return arg;
	std::string q = "\"";
	for (char c : arg) {
		// Within quotes only these two characters still have a meaning to lex, so only they get a
		// backslash.
		if (c == '"' || c == '\\')
			q += '\\';
		q += c;
	}
	return q + "\"";
}

}  // namespace

// Lexes the whole text, splits it at commas, then takes the first piece apart at its colons.
// 1.2:replay:"a,b.pcap",rate=1000 gives card 1, port 2, kind replay, arg a,b.pcap and the key rate
// with 1000. *spec is reset at the start and may be half filled after a failure.
bool parse_port_spec(const std::string &text, PortSpec *spec, std::string *error)
{
	*spec = PortSpec {};
	spec->text = text;
	auto fail = [&](const std::string &why) {
		*error = "port \"" + text + "\": " + why;
		return false;
	};
	Lexed lexed;
	std::string why;
	if (!lex(text, &lexed, &why))
		return fail(why);
	auto fields = lexed.split(',');
	// [card.]port:kind[:arg]
	const Lexed &head = fields[0];
	const size_t c1 = head.find(':');
	if (c1 == std::string::npos)
		return fail("expected [card.]port:kind[:arg]");
	std::string where = head.chars.substr(0, c1);
	const Lexed rest = head.sub(c1 + 1);
	long long n;
	if (const size_t dot = where.find('.'); dot != std::string::npos) {
		if (!parse_int(where.substr(0, dot), 0, 7, &n))
			return fail("card must be 0..7");
		spec->card = static_cast<int>(n);
		where = where.substr(dot + 1);
	}
	if (!parse_int(where, 0, 3, &n))
		return fail("port must be 0..3");
	spec->port = static_cast<int>(n);
	// Only the first colon after the port ends the kind; later ones belong to the argument, so
	// 0:replay:/tmp/a:b.pcap needs no quotes.
	const size_t c2 = rest.find(':');
	spec->kind = rest.chars.substr(0, c2);
	if (c2 != std::string::npos)
		spec->arg = rest.chars.substr(c2 + 1);
	const bool wants_arg = spec->kind == "replay" || spec->kind == "capture" || spec->kind == "live";
	if (spec->kind != "replay" && spec->kind != "capture" && spec->kind != "gen" &&
	    spec->kind != "loopback" && spec->kind != "live")
		return fail("kind must be replay, capture, gen, loopback or live");
	if (wants_arg && spec->arg.empty())
		return fail(spec->kind + " needs " + (spec->kind == "live" ? "an interface" : "a file"));
	// Catches 0:gen:flows=5, where 0:gen,flows=5 was meant.
	if (!wants_arg && !spec->arg.empty())
		return fail(spec->kind + " takes no argument after ':' (use ,key=value)");
	for (size_t i = 1; i < fields.size(); i++) {
		const size_t eq = fields[i].find('=');
		const std::string k = fields[i].chars.substr(0, eq);
		if (k.empty())
			return fail("empty key");
		// A key without "=" is kept with an empty value, and a repeated key keeps its last one.
		// Which keys a kind knows is not checked here but when the port is attached.
		spec->keys[k] = eq == std::string::npos ? "" : fields[i].chars.substr(eq + 1);
	}
	return true;
}

bool port_spec_names_file(const PortSpec &spec)
{
	return spec.kind == "replay" || spec.kind == "capture";
}

bool resolve_port_file(PortSpec *spec, std::string *error)
{
	if (!port_spec_names_file(*spec) || spec->arg.empty() || spec->arg[0] == '/')
		return true;
	char *cwd = ::getcwd(nullptr, 0);
	if (cwd == nullptr) {
		*error = "port \"" + spec->text + "\": cannot resolve " + spec->arg + ": " + std::strerror(errno);
		return false;
	}
	// In the root directory cwd is already "/", and a second slash is left out.
	spec->arg = std::string(cwd) + (std::strcmp(cwd, "/") == 0 ? "" : "/") + spec->arg;
	std::free(cwd);
	// The text must follow the argument, because the port command sends the text, not the fields,
	// to the machine.
	spec->text = port_spec_text(*spec);
	return true;
}

// Parses back to the same fields but need not match what was typed: card 0 is left out, keys come
// in the map's sorted order, and "k=" becomes "k".
std::string port_spec_text(const PortSpec &spec)
{
	std::string t;
	if (spec.card != 0)
		t.append(std::to_string(spec.card)).append(".");
	t.append(std::to_string(spec.port)).append(":").append(spec.kind);
	if (!spec.arg.empty())
		t.append(":").append(quote_arg(spec.arg));
	for (const auto &[k, v] : spec.keys) {
		// A key also has to hide "=", which would end it; in a value only the comma separates.
		t.append(",").append(quote_arg(k, ",="));
		if (!v.empty())
			t.append("=").append(quote_arg(v));
	}
	return t;
}

bool parse_start_args(const std::vector<std::string> &args, MachineOptions *o, std::string *error)
{
	for (size_t i = 0; i < args.size(); i++) {
		const std::string &a = args[i];
		if (a.rfind("--", 0) == 0) {
			std::string key = a.substr(2), value;
			bool has_value = false;
			// Splits at the first "=", so --param=a=b keeps "a=b" as its value.
			if (const size_t eq = key.find('='); eq != std::string::npos) {
				value = key.substr(eq + 1);
				key = key.substr(0, eq);
				has_value = true;
			} else {
				// A switch must not take the next word: in "--quiet debug=1" that word is a module
				// parameter.
				if (find_switch(key) == nullptr && i + 1 < args.size()) {
					value = args[++i];
					has_value = true;
				}
			}
			if (!apply(key, value, has_value, o, error))
				return false;
		} else if (a.find('=') != std::string::npos) {
			// A module parameter, as a module loader takes it.
			o->module_params += (o->module_params.empty() ? "" : " ") + a;
		} else {
			*error = "unexpected argument \"" + a + "\" (module parameters are name=value)";
			return false;
		}
	}
	return true;
}

bool load_config_file(const std::string &path, MachineOptions *o, std::string *error)
{
	// A file of options is small: a device that never ends (/dev/zero) or a
	// directory is not one.  A pipe (--config <(...)) is.
	const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	struct stat st {};
	if (fd < 0 || ::fstat(fd, &st) != 0) {
		*error = "cannot read config file " + path + (fd < 0 ? ": " + std::string(std::strerror(errno)) : "");
		if (fd >= 0)
			::close(fd);
		return false;
	}
	// The open is non-blocking so that a pipe without a writer cannot hold it up before the type
	// is known. The flag is taken off below, so that reading a pipe waits for data and does not
	// fail with EAGAIN.
	if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
		*error = "config file " + path + " is not a regular file";
		::close(fd);
		return false;
	}
	::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
	std::string text;
	char buf[4096];
	ssize_t n;
	while ((n = ::read(fd, buf, sizeof(buf))) != 0) {
		if (n < 0 && errno == EINTR)
			continue;
		// Counted while reading, because a pipe has no size to ask for beforehand. The test comes
		// before the append, so text never grows past 1024 KiB; exactly that much is still
		// accepted.
		if (n < 0 || text.size() + static_cast<size_t>(n) > kMaxConfigBytes) {
			*error = "config file " + path + (n < 0 ? ": " + std::string(std::strerror(errno))
							      : " is larger than " + std::to_string(kMaxConfigBytes >> 10) + " KiB");
			::close(fd);
			return false;
		}
		text.append(buf, static_cast<size_t>(n));
	}
	::close(fd);
	std::istringstream in(text);
	std::string line;
	for (int lineno = 1; std::getline(in, line); lineno++) {
		// A # starts a comment wherever it stands, even inside the quotes of a port spec, as the
		// line is cut before any lexing.
		if (const size_t hash = line.find('#'); hash != std::string::npos)
			line.erase(hash);
		line = trim(line);
		if (line.empty())
			continue;
		// The first "=" divides the line, so "param = debug=1" gives the value debug=1. A line
		// without one is passed on as a bare switch.
		const size_t eq = line.find('=');
		std::string key = trim(line.substr(0, eq));
		std::string value = eq == std::string::npos ? "" : trim(line.substr(eq + 1));
		// Also keeps load_config_file and apply from calling each other without end when a file
		// names itself.
		if (key == "config") {
			*error = path + ":" + std::to_string(lineno) + ": config files do not nest";
			return false;
		}
		if (!apply(key, value, eq != std::string::npos, o, error)) {
			*error = path + ":" + std::to_string(lineno) + ": " + *error;
			return false;
		}
	}
	return true;
}

// The defaults in this text repeat the initialisers of MachineOptions, so the two have to be
// changed together.
const char *usage_text()
{
	return "Usage: virelan-sim <command> [options]\n"
	       "\n"
	       "  start [options] [name=value ...]   start a machine (module parameters as name=value)\n"
	       "  stop [--name N]                    stop it: the module's removal, then exit\n"
	       "  status [--name N]                  what runs: cards, interfaces, ports, counters\n"
	       "  port [--name N] <spec>             attach a source or sink to a port of a running machine\n"
	       "  port [--name N] --detach [card.]port\n"
	       "  help                               this text\n"
	       "\n"
	       "Options of start (also as \"key = value\" lines of a --config file):\n"
	       "  --config FILE          read options from FILE\n"
	       "  --name N               machine name (default virelan-sim)\n"
	       "  --run-dir DIR          where sockets and the pid file live (default: as the libraries look)\n"
	       "  --mem-dir DIR          where the physical-memory file lives (default /dev/shm)\n"
	       "  --ram SIZE             RAM of the machine (default 2G)\n"
	       "  --cards N              cards on the bus (default 1)\n"
	       "  --cpus N               online CPUs the module sees (default: the host's)\n"
	       "  --alloc-order ORDER    ascending, descending or shuffled blocks (default ascending)\n"
	       "  --alloc-fail-after N   the page allocator fails after N blocks\n"
	       "  --alloc-limit SIZE     the page allocator hands out at most SIZE\n"
	       "  --link-speed S         PCI Express link speed code (default 2: 5 GT/s)\n"
	       "  --link-width W         PCI Express lanes (default 8)\n"
	       "  --capability X         the card's capability word\n"
	       "  --identity X           the card's identity register\n"
	       "  --mac aa:bb:cc:dd      MAC octets 3-6 in the card's flash\n"
	       "  --no-flash             the flash never answers\n"
	       "  --silent-synth BUS     the clock synthesiser on BUS does not answer (repeatable)\n"
	       "  --iic-lock-stuck       the I2C lock never frees\n"
	       "  --link-down PORT       the port's link is down (repeatable)\n"
	       "  --param name=value     a module parameter (also plain name=value words)\n"
	       "  --port SPEC            attach a port (repeatable), SPEC = [card.]port:kind[:arg][,key=value...]\n"
	       "      replay:FILE[,rate=PPS|,timing=original|fast][,loops=N]\n"
	       "      capture:FILE\n"
	       "      gen[,flows=N][,udp=SHARE][,ipv6=SHARE][,sizes=LEN:W/LEN:W...][,rate=PPS][,count=N][,seed=S]\n"
	       "      loopback\n"
	       "      live:IFNAME\n"
	       "  --no-tap               no TAP interfaces for the cards' net devices (--tap: with them, the default)\n"
	       "  --up                   bring every card interface up once the module is loaded\n"
	       "  --log FILE             the module's log (default <run dir>/<name>.log)\n"
	       "  --log-terminal         the module's log also on standard error\n"
	       "  --foreground           stay in the foreground (Ctrl-C stops the machine)\n"
	       "  --quiet                start prints no module lines\n";
}

}  // namespace vr::sim

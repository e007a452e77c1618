// Rule files, dumps, the dated rule log, and the small settings of the
// handler (lifetimes and priorities, the rule limit, the log level).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "rule_internal.h"
#include "text.h"

namespace vr::rule {
namespace {

using FilePtr = std::unique_ptr<FILE, int (*)(FILE *)>;

constexpr size_t kTtlPriorLine = 79;

std::mutex log_prefix_lock;
std::string &log_prefix()
{
	static std::string prefix = "/var/tovcard/filtercard.log";
	return prefix;
}

// Creates or empties a dump file for writing.  A link in its place is not
// followed and anything but a regular file is refused: dumps are asked for
// by other processes and often go to shared directories.
FILE *create_dump_file(const char *path)
{
	const int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
	if (fd < 0)
		return nullptr;
	struct stat st;
	if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0) {
		::close(fd);
		return nullptr;
	}
	::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
	FILE *f = ::fdopen(fd, "w");
	if (f == nullptr)
		::close(fd);
	return f;
}

}  // namespace

void set_rule_log_prefix(const std::string &prefix)
{
	std::lock_guard<std::mutex> g(log_prefix_lock);
	log_prefix() = prefix;
}

std::string rule_log_prefix()
{
	std::lock_guard<std::mutex> g(log_prefix_lock);
	return log_prefix();
}

}  // namespace vr::rule

using namespace vr::rule;

extern "C" {

void write_rule_log(char *msg)
{
	const std::time_t now = std::time(nullptr);
	struct tm tm;
	if (::localtime_r(&now, &tm) == nullptr)
		return;
	char date[32];
	std::snprintf(date, sizeof(date), "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
	std::string file = rule_log_prefix() + date;
	log_str(msg, file.data());  // a log that cannot be opened is ignored
}

int rule_load(rule_handler *rh, char *rule_file, int app_offset)
{
	FilePtr f(std::fopen(rule_file, "re"), std::fclose);
	if (!f) {
		std::printf("\nERROR: can't open config file %s\n", rule_file);
		return -1;
	}
	rule_ext r {};
	LineReader lines(f.get());
	int count = 0;
	while (char *line = lines.next()) {
		if (char *hash = std::strchr(line, '#'))
			*hash = '\0';
		const int rc = str2rule(line, &r);
		if (rc == -2)
			continue;
		if (rc == -1) {
			if (rh->rule_log_level > 0) {
				std::string msg = std::string("ERROR: invalid rule string ->> ") + line;
				write_rule_log(msg.data());
			}
			continue;
		}
		const int added = rule_add(rh, &r, app_offset);
		if (added < 0)
			return added;  // rules stored before stay
		count++;
	}
	return count;
}

int rule_dump(rule_handler *rh, int type, char *dump_file)
{
	FilePtr f(create_dump_file(dump_file), std::fclose);
	if (!f) {
		std::printf("Can't open configfile %s", dump_file);
		std::fflush(stdout);
		return -1;
	}
	if (type < 0 || type > kAllTypes) {
		std::puts("Error : dump rule type error!");
		return -1;
	}
	char text[100];
	if (type < kTypes) {
		// Oldest first: from the tail through prev, at most every slot once.
		int i = list_tail(rh, type);
		for (int n = 0; i >= 0 && n < kSlots; n++) {
			rule_ext &s = rh->hash_rules[i];
			if (rule2str(&s, text) == 1)
				std::fprintf(f.get(), "%s\n", text);
			const int prev = s.prev;
			if (prev == -1)
				break;
			if (!slot_index_ok(prev) || !occupied(rh->hash_rules[prev]) ||
			    static_cast<int>(rh->hash_rules[prev].type) != type) {
				report_corrupt("rule list link", prev);
				return -1;
			}
			i = prev;
		}
		return i == -2 ? -1 : 1;
	}
	for (int i = 0; i < kSlots; i++) {
		rule_ext &s = rh->hash_rules[i];
		if (occupied(s) && rule2str(&s, text) == 1)
			std::fprintf(f.get(), "%s\n", text);
	}
	return 1;
}

int rule_config_ttlprior(rule_handler *rh, char *config_file)
{
	FilePtr f(std::fopen(config_file, "re"), std::fclose);
	if (!f) {
		std::printf("\nError: open rule ttl and prior config file %s failed!\n", config_file);
		return -1;
	}
	std::string line;
	while (read_line(f.get(), line, kTtlPriorLine)) {
		if (del_space(line.data()) < 6)
			continue;
		const char *text = line.c_str();
		long long v[3];
		const char *p = text;
		int got = 0;
		for (; got < 3; got++) {
			const char *start = p + (*p == '-' || *p == '+');
			if (*start < '0' || *start > '9')
				break;
			v[got] = leading_decimal(p);
			p = start;
			while (*p >= '0' && *p <= '9')
				p++;
			if (*p != ';' && got < 2)
				break;
			if (*p == ';')
				p++;
		}
		if (got < 3) {
			std::printf("Error: in  <%s> need type;prior;ttl;\n", text);
			continue;
		}
		if (v[0] < 1 || v[0] > kTypes) {
			std::printf("Error: in  <%s> rule type must be 1~%d\n", text, kTypes);
			continue;
		}
		if (v[1] < 1 || v[1] > kDefaultPrior) {
			std::printf("Error: in  <%s> rule prior must be 1~%d\n", text, kDefaultPrior);
			continue;
		}
		rh->rule_ttl[v[0] - 1] = static_cast<__u32>(v[2]);
		rh->rule_prior[v[0] - 1] = static_cast<__u8>(v[1]);
	}
	return 1;
}

void rule_config_maxnum(rule_handler *rh, int max_rule_num)
{
	if (max_rule_num >= kSlots) {
		// A table that may fill up has no free slot to end a probe.
		std::printf("\nError: max rule num %d is invalid, must be less than %d!\n", max_rule_num, kSlots);
		return;
	}
	rh->max_rule_num = max_rule_num;
}

void rule_config_log_level(rule_handler *rh, int log_level)
{
	rh->rule_log_level = log_level;
}

}  // extern "C"

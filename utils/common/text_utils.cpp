// Small helpers: configuration-line cleaning, binary digit strings, the
// time-stamped log line, a hex dump, and CPU pinning.
#include <sched.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "common_utils.h"

extern "C" {

void vr_affinit_cpu(int cpu_id)
{
	cpu_set_t set;  // 1024 CPUs
	CPU_ZERO(&set);
	if (cpu_id >= 0 && cpu_id < CPU_SETSIZE)
		CPU_SET(cpu_id, &set);
	(void)::sched_setaffinity(0, sizeof(set), &set);
}

int log_str(char *str, char *file)
{
	enum { kLineSize = 200 };
	char when[32];
	std::time_t now = std::time(nullptr);
	if (::ctime_r(&now, when) == nullptr)
		when[0] = 0;
	size_t n = std::strlen(when);
	while (n > 0 && when[n - 1] == '\n')
		when[--n] = 0;

	// The line is "<time>, <str>\n" in a 200-byte buffer; a longer message
	// is cut so that the line still ends with its newline.
	const char *msg = str ? str : "";
	const int room = kLineSize - 1 - static_cast<int>(n) - 3;
	char line[kLineSize];
	std::snprintf(line, sizeof(line), "%s, %.*s\n", when, room > 0 ? room : 0, msg);

	FILE *f = std::fopen(file, "ae");
	if (f == nullptr)
		return -1;
	std::fputs(line, f);
	std::fclose(f);
	return 1;
}

int del_space(char *str)
{
	if (char *hash = std::strchr(str, '#'))
		*hash = '\0';
	int j = 0;
	for (int i = 0; str[i] != '\0' && str[i] != '\n'; i++) {
		if (str[i] != ' ' && str[i] != '\t')
			str[j++] = str[i];
	}
	str[j] = '\0';
	return j;
}

int binstr2oct(char *binstr_p)
{
	const size_t n = std::strlen(binstr_p);
	unsigned int v = 0;
	for (size_t i = 0; i < n; i++) {
		const char c = binstr_p[i];
		if (c != '0' && c != '1') {
			std::fputs("invalide binary string.\n", stderr);
			return -1;
		}
		const size_t place = n - 1 - i;
		if (c == '1' && place < 32)
			v |= 1u << place;  // places past 31 do not fit the int
	}
	return static_cast<int>(v);
}

void print_pkt_debug(void *pkt, int len, FILE *fid)
{
	const unsigned char *p = static_cast<const unsigned char *>(pkt);
	std::fprintf(fid, "\nprint a pkt\n");
	for (int i = 0; i < len; i++) {
		if (i % 128 == 0)
			std::fputc('\n', fid);
		if (i % 16 == 0)
			std::fprintf(fid, "\n%03x: ", i / 16 + 1);
		if (i % 8 == 0)
			std::fputc(' ', fid);
		std::fprintf(fid, "%02x ", p[i]);
	}
	std::fputc('\n', fid);
}

}  // extern "C"

// The rule line: "type;rid;filt;send;log;proto;sip;dip;sport;dport;".
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "rule_utils.h"
#include "text.h"

namespace {

using vr::rule::leading_digits;

constexpr size_t kWorkBuf = 200;  // the working buffer: 199 characters
constexpr int kFields = 10;

constexpr const char *kIllegal = "\nError: Illegal rule! --> %s\n";
constexpr const char *kIllegalCount = "\nError: Illegal rule!  --> %s\n";

int refuse(const char *fmt, const char *line)
{
	std::printf(fmt, line);
	return -1;
}

// A dotted address: four decimal octets, the first 1..255, the others
// 0..255, and the standard conversion must give something other than all
// ones.  The standard conversion reads a leading 0 as octal; its result is
// what is stored.  false for anything else.
bool dotted_ip(const char *field, __u32 *out)
{
	unsigned octet[4] = {0, 0, 0, 0};
	int n = 0;
	size_t digits = 0;
	for (const char *p = field;; p++) {
		if (*p >= '0' && *p <= '9') {
			digits++;
			if (octet[n] <= 255)  // past 255 it is refused anyway
				octet[n] = octet[n] * 10 + static_cast<unsigned>(*p - '0');
		} else if (*p == '.' || *p == '\0') {
			if (digits == 0 || n == 4)
				return false;
			n++;
			digits = 0;
			if (*p == '\0')
				break;
			if (n == 4)
				return false;
		} else {
			return false;
		}
	}
	if (n != 4 || octet[0] < 1 || octet[0] > 255 || octet[1] > 255 || octet[2] > 255 || octet[3] > 255)
		return false;
	const in_addr_t a = ::inet_addr(field);
	if (a == INADDR_NONE)
		return false;
	*out = ntohl(a);
	return true;
}

// An address field: "0" (any, and so is any string of zeros) or a dotted
// address.
bool ip_field(const char *field, __u32 *out)
{
	if (std::strchr(field, '.') == nullptr) {
		if (leading_digits(field) != 0)
			return false;
		*out = 0;
		return true;
	}
	return dotted_ip(field, out);
}

}  // namespace

extern "C" {

int str2rule(char *str, rule_ext *r)
{
	// A line the working buffer cannot hold is refused whole: cut, it could
	// read as another rule.
	if (std::strlen(str) >= kWorkBuf)
		return refuse(kIllegal, str);
	char buf[kWorkBuf];
	std::memcpy(buf, str, std::strlen(str) + 1);
	if (del_space(buf) == 0)
		return -2;

	int semis = 0;
	for (const char *p = buf; *p != '\0'; p++) {
		if (*p == ';')
			semis++;
		else if (*p != '.' && (*p < '0' || *p > '9'))
			return refuse(kIllegal, str);
	}
	if (semis != kFields)
		return refuse(kIllegalCount, str);

	char *field[kFields];
	char *p = buf;
	for (int i = 0; i < kFields; i++) {
		char *semi = std::strchr(p, ';');
		*semi = '\0';
		field[i] = p;
		p = semi + 1;
	}
	for (int i = 0; i < kFields; i++) {
		if (field[i][0] == '\0')
			return refuse(kIllegal, str);
		const unsigned long long v = leading_digits(field[i]);
		switch (i) {
		case 0:
			if (v < 1 || v > 16)
				return refuse("\nError: rule type invalid! --> %s\n", str);
			r->type = v - 1;
			break;
		case 1:
			r->rid = v & 0x1FFFFFFF;
			break;
		case 2:
			if (v > 3)
				return refuse("\nError: rule filt action invalid! --> %s\n", str);
			r->filt = v;
			break;
		case 3:
			if (v > 8)
				return refuse("\nError: rule send action invalid! --> %s\n", str);
			r->send = v;
			break;
		case 4:
			if (v > 2)
				return refuse("\nError: rule log action should be 0~2! --> %s\n", str);
			r->log = v;
			break;
		case 5:
			if (v != 0 && v != 6 && v != 17)
				return refuse("\nError: rule protocol should be 0, 6, or 17! --> %s\n", str);
			r->proto = v == 6 ? 1 : v == 17 ? 2 : 0;
			break;
		case 6: {
			__u32 ip;
			if (!ip_field(field[i], &ip))
				return refuse("\nError: rule src ip invalid! --> %s\n", str);
			r->sip = ip;
			break;
		}
		case 7: {
			__u32 ip;
			if (!ip_field(field[i], &ip) || (ip == 0 && r->sip == 0))
				return refuse("\nError: rule dst ip invalid! --> %s\n", str);
			r->dip = ip;
			break;
		}
		case 8:
			if (v > 65535)
				return refuse("\nError: rule src port invalid! --> %s\n", str);
			r->sport = v;
			break;
		case 9:
			if (v > 65535)
				return refuse("\nError: rule dst port invalid! --> %s\n", str);
			r->dport = v;
			break;
		}
	}
	if (r->send != 0 && r->proto == 2)
		return refuse("\nError: send action set for udp in rule! --> %s\n", str);
	return 1;
}

}  // extern "C"

// The rule line: "type;rid;filt;send;log;proto;sip;dip;sport;dport;".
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

// The standard dotted-quad conversion of four parts of digits: a part with
// a leading 0 is octal (an 8 or 9 in it makes the text invalid), any other
// part decimal.
bool standard_dotted(const char *const part[4], const size_t len[4], __u32 *out)
{
	__u32 v = 0;
	for (int i = 0; i < 4; i++) {
		const unsigned base = (part[i][0] == '0' && len[i] > 1) ? 8 : 10;
		unsigned x = 0;
		for (size_t k = 0; k < len[i]; k++) {
			const unsigned d = static_cast<unsigned>(part[i][k] - '0');
			if (d >= base)
				return false;
			x = x * base + d;
		}
		v = v << 8 | x;  // x <= 255: its decimal reading is at most 255
	}
	*out = v;
	return true;
}

// A dotted address: four decimal octets, the first 1..255, the others
// 0..255, and the standard conversion must give something other than all
// ones.  The standard conversion reads a leading 0 as octal; its result is
// what is stored.  false for anything else.
bool dotted_ip(const char *field, __u32 *out)
{
	const char *part[4];
	size_t len[4] = {0, 0, 0, 0};
	unsigned octet[4] = {0, 0, 0, 0};
	int n = 0;
	part[0] = field;
	for (const char *p = field;; p++) {
		if (*p >= '0' && *p <= '9') {
			len[n]++;
			if (octet[n] <= 255)  // past 255 it is refused anyway
				octet[n] = octet[n] * 10 + static_cast<unsigned>(*p - '0');
		} else if (*p == '.' || *p == '\0') {
			if (len[n] == 0)
				return false;
			if (*p == '\0')
				break;
			if (++n == 4)
				return false;
			part[n] = p + 1;
		} else {
			return false;
		}
	}
	if (n != 3 || octet[0] < 1 || octet[0] > 255 || octet[1] > 255 || octet[2] > 255 || octet[3] > 255)
		return false;
	__u32 v;
	if (!standard_dotted(part, len, &v) || v == 0xFFFFFFFFu)
		return false;
	*out = v;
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
	// One pass cleans the line as del_space does (up to a '#' or the end of
	// the line, blanks and tabs dropped), checks its characters and splits
	// it at the semicolons.
	char buf[kWorkBuf];
	char *field[kFields];
	size_t n = 0;
	int semis = 0;
	bool bad_char = false;
	field[0] = buf;
	for (const char *p = str; *p != '\0' && *p != '#' && *p != '\n'; p++) {
		const char c = *p;
		if (c == ' ' || c == '\t')
			continue;
		if (c == ';') {
			if (semis < kFields) {
				buf[n++] = '\0';
				if (++semis < kFields)
					field[semis] = buf + n;
				continue;
			}
			semis++;
		} else if (c != '.' && (c < '0' || c > '9')) {
			bad_char = true;
		}
		buf[n++] = c;
	}
	buf[n] = '\0';
	if (n == 0)
		return -2;
	if (bad_char)
		return refuse(kIllegal, str);
	if (semis != kFields)
		return refuse(kIllegalCount, str);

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

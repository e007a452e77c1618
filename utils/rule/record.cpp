// The rule record's hash, its printed form, its normalisation, and the two
// IPv4 helpers of the log settings.
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "rule_hash.h"
#include "rule_utils.h"

namespace {

// Whole endpoints change places: (sip, sport) <-> (dip, dport).
void swap_endpoints(rule_ext *r)
{
	const __u32 ip = r->sip;
	const __u16 port = static_cast<__u16>(r->sport);
	r->sip = r->dip;
	r->dip = ip;
	r->sport = r->dport;
	r->dport = port;
}

void ip_text(__u32 ip, char *out, size_t size)
{
	if (ip == 0)
		std::snprintf(out, size, "0");
	else
		std::snprintf(out, size, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF,
			      ip & 0xFF);
}

// An address that is set must have a non-zero first octet.
bool printable(__u32 ip) { return ip == 0 || (ip >> 24) != 0; }

}  // namespace

extern "C" {

__u32 compute_rule_hash_value_tuple4(__u32 sip, __u32 dip, __u16 sport, __u16 dport)
{
	return vr::kRuleHashTables(sip, dip, sport, dport);
}

int hash_tuple4_rule(__u32 sip, __u32 dip, __u16 sport, __u16 dport)
{
	return static_cast<int>(vr::kRuleHashTables(sip, dip, sport, dport) & vr::kRuleSlotMask);
}

void format_rule(rule_ext *r)
{
	// With sip 0 the swap leaves dip 0; a rule with dip 0 keeps its ports.
	if (r->sip == 0 || (r->dip != 0 && r->sport == 0 && r->dport != 0))
		swap_endpoints(r);
}

int rule2str(rule_ext *r, char *str)
{
	if (!printable(r->sip) || !printable(r->dip) || (r->sip == 0 && r->dip == 0))
		return -1;
	char sip[16], dip[16];
	ip_text(r->sip, sip, sizeof(sip));
	ip_text(r->dip, dip, sizeof(dip));
	const unsigned proto = r->proto == 1 ? 6u : r->proto == 2 ? 17u : static_cast<unsigned>(r->proto);
	// At most 66 characters; callers' buffers hold 100.
	std::snprintf(str, 100, "%d;%d;%d;%d;%d;%u;%s;%s;%d;%d;", static_cast<int>(r->type) + 1,
		      static_cast<int>(r->rid), static_cast<int>(r->filt), static_cast<int>(r->send),
		      static_cast<int>(r->log), proto, sip, dip, static_cast<int>(r->sport),
		      static_cast<int>(r->dport));
	return 1;
}

__u32 ip_str2int(char *s)
{
	if (s == nullptr)
		return 0;
	ip_split ip {};
	unsigned part = 0;
	int parts = 0;
	for (const char *p = s;; p++) {
		if (*p >= '0' && *p <= '9') {
			part = part * 10 + static_cast<unsigned>(*p - '0');
			if (part > 255)
				return 0;
		} else if (*p == '.' || *p == '\0') {
			if (parts == 4)
				return 0;  // a fifth part
			ip.ip_bytes[parts++] = static_cast<__u8>(part);
			part = 0;
			if (*p == '\0')
				break;
		} else {
			return 0;
		}
	}
	return parts == 4 ? ip.ip32 : 0;
}

__u32 get_if_ip(char *dev_name)
{
	const char *name = dev_name != nullptr ? dev_name : "";
	int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (sock < 0) {
		std::printf("Error: can not connect %s\n", name);
		return 0;
	}
	struct ifreq ifr;
	std::memset(&ifr, 0, sizeof(ifr));
	std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
	ifr.ifr_addr.sa_family = AF_INET;
	const int rc = ::ioctl(sock, SIOCGIFADDR, &ifr);
	::close(sock);
	if (rc < 0) {
		std::printf("Error: can not connect %s\n", name);
		return 0;
	}
	sockaddr_in sin;
	std::memcpy(&sin, &ifr.ifr_addr, sizeof(sin));
	return sin.sin_addr.s_addr;
}

}  // extern "C"

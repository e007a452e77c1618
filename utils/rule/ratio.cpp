// Ratio rules: entries of the card's ratio table that divide 0..255 into up
// to eight shares, written as cumulative thresholds.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "rule_internal.h"
#include "text.h"

namespace {

constexpr size_t kWorkBuf = 200;
constexpr size_t kRatioLine = 255;
constexpr int kMaxShares = 8;
constexpr int kMaxRatioId = VR_RATIO_ENTRIES - 1;

constexpr const char *kIllegal = "\nError: Illegal rule ratio! --> %s\n";
constexpr const char *kIllegalShape = "\nError: Illegal rule ratio!  --> %s\n";

int refuse(const char *fmt, const char *line)
{
	std::printf(fmt, line);
	return -1;
}

}  // namespace

extern "C" {

// Returns 1 for an entry, -2 for a line with nothing left once blanks are dropped, and -1 after a
// message. Both outputs are written only on success, and only as many thresholds as there are
// shares, so the caller zeroes the rest beforehand.
int parse_ratio_rule(char *str, __u8 *ratio, int *ratio_id)
{
	// Like a rule line, a line the working buffer cannot hold is refused.
	if (std::strlen(str) >= kWorkBuf)
		return refuse(kIllegal, str);
	char buf[kWorkBuf];
	std::memcpy(buf, str, std::strlen(str) + 1);
	if (del_space(buf) == 0)
		return -2;

	int seps = 0;
	for (const char *p = buf; *p != '\0'; p++) {
		if (*p == ':' || *p == ';')
			seps++;
		else if (*p < '0' || *p > '9')
			return refuse(kIllegal, str);
	}
	const char *semi = std::strchr(buf, ';');
	if (seps > kMaxShares || semi == nullptr)
		return refuse(kIllegalShape, str);
	const unsigned long long id = vr::rule::leading_digits(buf);
	// The id comes first and every separator after it is ':'.
	if (id > static_cast<unsigned long long>(kMaxRatioId) || std::strpbrk(buf, ":;") != semi ||
	    std::strchr(semi + 1, ';') != nullptr)
		return refuse(kIllegalShape, str);

	__u8 w[kMaxShares] = {};
	// The ';' after the id counts too, so separators equal shares: "5;1:1:2" has three of each. A
	// trailing ':' adds a share of 0.
	const int n = seps;
	const char *p = semi + 1;
	unsigned sum = 0;
	for (int i = 0; i < n; i++) {
		// Weights wrap before they are summed: 256 counts as 0 and 300 as 44.
		unsigned v = 0;
		for (; *p >= '0' && *p <= '9'; p++)
			v = (v * 10 + static_cast<unsigned>(*p - '0')) & 0xFFu;  // modulo 256
		w[i] = static_cast<__u8>(v);
		sum += w[i];
		if (*p == ':')
			p++;
	}
	if (sum == 0)
		return refuse(kIllegalShape, str);  // no share to divide by
	// Each threshold is the running sum scaled to 255 and rounded down. Weights 1:1:2 give 63, 127
	// and 255; the last is always 255, because the running sum then equals the total.
	unsigned cum = 0;
	for (int i = 0; i < n; i++) {
		cum += w[i];
		ratio[i] = static_cast<__u8>(cum * 255 / sum);
	}
	*ratio_id = static_cast<int>(id);
	return 1;
}

// app_offset must be the caller's own slot, since rule_attach_handler stores the table address per
// slot. All eight bytes of ratio are read.
void transtable_hw_write(rule_handler *rh, __u8 *ratio, int ratio_id, int app_offset)
{
	if (rh == nullptr || app_offset < 0 || app_offset >= VR_RULE_APP_SLOTS || rh->hw_transtable[app_offset] == nullptr) {
		std::printf("### Error: rule app offset %d invalid! ###\n", app_offset);
		return;
	}
	if (ratio_id < 0 || ratio_id > kMaxRatioId) {
		std::printf("\nError: ratio id %d invalid, must be 0~%d!\n", ratio_id, kMaxRatioId);
		return;
	}
	// The first threshold ends up in the lowest byte: 63, 127, 255 and five zeros become 0xFF7F3F.
	__u64 v = 0;
	for (int i = kMaxShares - 1; i >= 0; i--)
		v = (v << 8) | ratio[i];
	vr::set_reg64(rh->hw_transtable[app_offset], 8ul * static_cast<unsigned long>(ratio_id), v);
}

int ratio_rule_load(rule_handler *rh, char *ratio_file, int app_offset)
{
	std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(ratio_file, "re"), std::fclose);
	if (!f) {
		std::printf("\nERROR: can't open ratio config file %s\n", ratio_file);
		return -1;
	}
	std::string line;
	while (vr::rule::read_line(f.get(), line, kRatioLine)) {
		// A '#' anywhere drops the whole line, whereas rule_load keeps the text before it.
		if (line.find('#') != std::string::npos)
			continue;
		// Cleared for every line, so a shorter entry doesn't inherit thresholds from the one
		// before.
		__u8 ratio[kMaxShares] = {};
		int id = 0;
		const int rc = parse_ratio_rule(line.data(), ratio, &id);
		if (rc == -1)
			return -1;  // entries written so far stay
		if (rc == 1)
			transtable_hw_write(rh, ratio, id, app_offset);
	}
	return 1;
}

int enable_rule_ratio(dev_handler *dh, int enabled)
{
	if (enabled != 0 && enabled != 1)
		return -1;
	// Read first so that the register's other bits keep their values.
	__u64 v = vr::reg64(dh->hw_vaddr, VR_REG_RULE_RATIO_CTRL);
	v = enabled ? (v | VR_RULE_RATIO_ON) : (v & ~VR_RULE_RATIO_ON);
	vr::set_reg64(dh->hw_vaddr, VR_REG_RULE_RATIO_CTRL, v);
	return 0;
}

int set_rule_ratio_mask(dev_handler *dh, __u64 mask)
{
	// At least one of the low 12 bits must be set: 0x1000 is refused, 0x1001 is written whole.
	if ((mask & 0xFFF) == 0)
		return -1;
	vr::set_reg64(dh->hw_vaddr, VR_REG_RULE_RATIO_MASK, mask);
	return 0;
}

}  // extern "C"

// The card's hash mask table: the count register and the mask file.
#include <cstdio>
#include <memory>
#include <string>

#include "rule_internal.h"
#include "text.h"

namespace {

constexpr size_t kMaskLine = 98;  // characters of a mask file line that count

using FilePtr = std::unique_ptr<FILE, int (*)(FILE *)>;

}  // namespace

extern "C" {

void rule_config_hash_calcnt(dev_handler *dh, int rule_hash_cal_cnt)
{
	vr::set_reg64(dh->hw_vaddr, VR_REG_RULE_HASH_CALCNT,
		      static_cast<__u64>(static_cast<__s64>(rule_hash_cal_cnt)));
}

int rule_config_hash_masktbl(dev_handler *dh, char *mask_file)
{
	FilePtr f(std::fopen(mask_file, "re"), std::fclose);
	if (!f) {
		std::fprintf(stderr, "\nError: open rule mask file %s failed!\n", mask_file);
		return -1;
	}
	const int n = static_cast<int>(static_cast<__u32>(vr::reg64(dh->hw_vaddr, VR_REG_RULE_HASH_CALCNT)));
	if (n <= 0 || n > VR_RULE_MASKS) {
		// Nothing would stop the reading, or the masks would run past the
		// mask table into the next register block.
		std::fprintf(stderr, "\nError: rule hash count %d is invalid, must be 1~%d!\n", n, VR_RULE_MASKS);
		return -1;
	}
	std::string line;
	int k = 0;
	while (k < n && vr::rule::read_line(f.get(), line, kMaskLine)) {
		if (del_space(line.data()) <= 3)
			continue;
		const int v = binstr2oct(line.data());
		if (v < 0)
			return -1;  // not binary (reported), or more than 31 bits
		vr::set_reg64(dh->hw_vaddr, VR_REG_RULE_MASK(k), static_cast<__u64>(v));
		k++;
	}
	if (k < n) {
		std::fputs("\nError: hash count is not fit for the count of rule mask file!\n", stderr);
		return -1;
	}
	return 0;
}

}  // extern "C"

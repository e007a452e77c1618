// What vr_fwd computes: the sampled share and the per-port transmit shares
// as boundaries on the 8-bit stream hash value, and the 12-bit hash field
// mask.  Kept apart from the program so the arithmetic can be tested alone.
#ifndef VR_FWD_CALC_H
#define VR_FWD_CALC_H

#include <cstdint>

// Hash values 0 .. sample_ratio*256/100 form the sampled share; port i
// takes the values above max_hash_array[i-1] up to max_hash_array[i].  The
// weights ratio[0..sn-1] (sn at most 4) must not be negative and must
// not all be 0.
void get_max_hash_array(int *ratio, int sn, int sample_ratio, uint8_t *max_hash_array);

// The mask text read as hexadecimal, kept to its low 12 bits (bits 0-3
// source address bytes, 4-7 destination address bytes, 8-9 source port
// bytes, 10-11 destination port bytes).  Text that is not hexadecimal
// gives 0.
unsigned hash_mask_value(const char *hash_value);

#endif  // VR_FWD_CALC_H

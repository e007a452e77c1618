// Shared by the stand-in's own files.
#ifndef KSHIM_INTERNAL_H
#define KSHIM_INTERNAL_H

#include <cstdio>
#include <cstdlib>

namespace kshim_internal {

void reset_time();
void reset_mm();
void reset_pci();
void reset_net();
void reset_sched();
void reset_log();

// A condition the module must never create (a kernel would oops): report
// and stop.
[[noreturn]] inline void bug(const char *what)
{
	std::fprintf(stderr, "kshim: BUG: %s\n", what);
	std::abort();
}

}  // namespace kshim_internal

#endif  // KSHIM_INTERNAL_H

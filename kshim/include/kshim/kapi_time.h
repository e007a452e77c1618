/* Kernel stand-in: jiffies, sleeping, timers and the wall clock.  The clock
 * is real time, or a virtual clock that only sleeping and the machine move
 * (see kshim_machine.h). */
#ifndef KSHIM_KAPI_TIME_H
#define KSHIM_KAPI_TIME_H

#include "kapi_core.h"

KSHIM_C_BEGIN

#define HZ 1000
#define NSEC_PER_SEC 1000000000L
#define NSEC_PER_MSEC 1000000L
#define NSEC_PER_USEC 1000L
#define USEC_PER_MSEC 1000L

unsigned long kshim_jiffies(void);
#define jiffies (kshim_jiffies())
#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)

static inline unsigned long msecs_to_jiffies(unsigned int ms)
{
	return ms; /* HZ is 1000 */
}

void msleep(unsigned int msecs);

struct timer_list {
	unsigned long expires;
	void (*function)(struct timer_list *);
	u32 flags;
};

void timer_setup(struct timer_list *timer, void (*fn)(struct timer_list *), unsigned int flags);
void add_timer(struct timer_list *timer);
int del_timer_sync(struct timer_list *timer);
#define from_timer(var, timer, field) container_of(timer, __typeof__(*var), field)

struct timespec64 {
	s64 tv_sec;
	long tv_nsec;
};

void ktime_get_real_ts64(struct timespec64 *ts);

/* The kernel's shared work queue: this module queues nothing on it. */
static inline void flush_scheduled_work(void) {}

KSHIM_C_END

#endif /* KSHIM_KAPI_TIME_H */

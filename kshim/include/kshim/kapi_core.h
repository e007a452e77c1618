/* Kernel stand-in: basic types, annotations, the log, barriers, bit
 * operations and module declarations.  C and C++ compatible; the module's
 * sources see these through the kernel's own header names. */
#ifndef KSHIM_KAPI_CORE_H
#define KSHIM_KAPI_CORE_H

#include <linux/types.h>
#include <stddef.h>
#include <string.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
/* Lets driver sources written for the Linux kernel build as ordinary C or C++. Types become
   typedefs, while barriers and bit operations become compiler builtins. The module macros turn
   each declaration into a constructor function, which runs when the program or library holding it
   is loaded and passes parameters, descriptions and entry points to the kshim_register functions.
   A loader can therefore find them without knowing the module's symbols. */
#define KSHIM_C_BEGIN extern "C" {
#define KSHIM_C_END }
#else
#define KSHIM_C_BEGIN
#define KSHIM_C_END
#endif

KSHIM_C_BEGIN

typedef __u8 u8;
typedef __u16 u16;
typedef __u32 u32;
typedef __u64 u64;
typedef __s8 s8;
typedef __s16 s16;
typedef __s32 s32;
typedef __s64 s64;
typedef u64 resource_size_t;
typedef u64 phys_addr_t;
typedef u64 dma_addr_t;
typedef unsigned int gfp_t;

#define __iomem
#define __user
#define __force
/* The double negation reduces any nonzero value or pointer to 1, the value that __builtin_expect
   compares with. */
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

/* Takes a true array only; a pointer would yield the pointer's size divided by the element's. */
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
/* Rounds up for positive integers: DIV_ROUND_UP(10, 4) is 13 / 4 = 3. The sum n + d - 1 must fit
   the type, and d is evaluated twice. */
#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))
/* A true condition gives the array type a size of -1, which stops the build; sizeof generates no
   code at run time. */
#define BUILD_BUG_ON(cond) ((void)sizeof(char[1 - 2 * !!(cond)]))
/* Steps back from a member to the structure around it. The casts hide a wrong type, so ptr must
   really point at that member of such a structure. */
#define container_of(ptr, type, member) \
	((type *)((char *)(ptr) - offsetof(type, member)))

/* ---- the log -------------------------------------------------------- */
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_INFO "<6>"

/* The level is a string literal joined to the front of the format, so no comma goes between them.
   The attribute has the compiler check the arguments against the format. */
int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* ---- barriers ------------------------------------------------------- */
#define mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
/* Orders earlier loads and stores before later stores, but not a store before a later load; that
   takes mb(). */
#define wmb() __atomic_thread_fence(__ATOMIC_RELEASE)
#define rmb() __atomic_thread_fence(__ATOMIC_ACQUIRE)
#define smp_mb() mb()
#define smp_wmb() wmb()
#define smp_rmb() rmb()

/* ---- atomic bit operations ------------------------------------------ */
#define BITS_PER_LONG 64
/* Bit numbers run on across the array: nr 70 is bit 6 of word 1. The atomic update keeps changes
   that other threads make to neighbouring bits of the same word. */
static inline void set_bit(long nr, volatile unsigned long *addr)
{
	__atomic_fetch_or(addr + nr / BITS_PER_LONG, 1UL << (nr % BITS_PER_LONG), __ATOMIC_SEQ_CST);
}
static inline void clear_bit(long nr, volatile unsigned long *addr)
{
	__atomic_fetch_and(addr + nr / BITS_PER_LONG, ~(1UL << (nr % BITS_PER_LONG)), __ATOMIC_SEQ_CST);
}
static inline int test_bit(long nr, const volatile unsigned long *addr)
{
	return (int)((__atomic_load_n(addr + nr / BITS_PER_LONG, __ATOMIC_SEQ_CST) >>
		      (nr % BITS_PER_LONG)) & 1UL);
}

/* Position of the highest set bit, counted from 1: fls(0x10) is 5. Zero is handled apart because
   __builtin_clz(0) is undefined. */
static inline int fls(unsigned int x)
{
	return x ? 32 - __builtin_clz(x) : 0;
}

/* ---- spin locks (the module only initialises its own) --------------- */
typedef struct spinlock {
	int locked;
} spinlock_t;
#define spin_lock_init(l) ((l)->locked = 0)

/* ---- modules and their parameters ----------------------------------- */
struct module;
#define THIS_MODULE ((struct module *)0)

/* One parameter as the loader sees it: name=value on the command line. */
struct kshim_param {
	const char *name;
	const char *type;         /* "int" or "array of int" */
	/* The variable itself, or the first element of an array. Values are reached as int whatever
	   type names, hence the size checks in the macros below. */
	int *addr;
	unsigned int elems;       /* 1, or the array's capacity */
	unsigned int *countp;     /* elements given, for arrays (may be NULL) */
	unsigned int perm;
};

void kshim_register_param(struct kshim_param *p);
void kshim_register_param_desc(const char *name, const char *desc);
void kshim_register_module_info(const char *key, const char *value);
void kshim_register_module_init(int (*fn)(void));
void kshim_register_module_exit(void (*fn)(void));

#define KSHIM_CTOR(fn) static void __attribute__((constructor)) fn(void)

/* The record is static, so the pointer handed over stays valid after the constructor returns. The
   variable must be declared before this line and be as large as an int. */
#define module_param(name, type, perm)                                         \
	static struct kshim_param __kshim_param_##name = {                     \
		#name, #type, &(name), 1, NULL, (perm)};                       \
	KSHIM_CTOR(__kshim_param_reg_##name)                                   \
	{                                                                      \
		BUILD_BUG_ON(sizeof(name) != sizeof(int));                     \
		kshim_register_param(&__kshim_param_##name);                   \
	}
#define module_param_array(name, type, nump, perm)                             \
	static struct kshim_param __kshim_param_##name = {                     \
		#name, "array of " #type, (name), ARRAY_SIZE(name), (nump), (perm)}; \
	KSHIM_CTOR(__kshim_param_reg_##name)                                   \
	{                                                                      \
		BUILD_BUG_ON(sizeof((name)[0]) != sizeof(int));                \
		kshim_register_param(&__kshim_param_##name);                   \
	}
#define MODULE_PARM_DESC(name, desc)                                           \
	KSHIM_CTOR(__kshim_param_desc_##name) { kshim_register_param_desc(#name, desc); }
/* tag forms the function name because key is a string. A second use of the same tag in one source
   file would define the same function twice. */
#define KSHIM_MODULE_INFO(tag, key, value)                                     \
	KSHIM_CTOR(__kshim_module_info_##tag) { kshim_register_module_info(key, value); }
#define MODULE_DESCRIPTION(d) KSHIM_MODULE_INFO(description, "description", d)
#define MODULE_AUTHOR(a) KSHIM_MODULE_INFO(author, "author", a)
#define MODULE_LICENSE(l) KSHIM_MODULE_INFO(license, "license", l)
#define MODULE_DEVICE_TABLE(type, name)
/* The constructor's name is fixed, so a source file can hold one module_init. The constructor only
   registers fn and does not run it. */
#define module_init(fn)                                                        \
	KSHIM_CTOR(__kshim_module_init_reg) { kshim_register_module_init(fn); }
#define module_exit(fn)                                                        \
	KSHIM_CTOR(__kshim_module_exit_reg) { kshim_register_module_exit(fn); }

KSHIM_C_END

#endif /* KSHIM_KAPI_CORE_H */

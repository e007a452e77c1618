// Module information, parameters as a module loader parses them, loading
// and unloading, and the stand-in's reset.
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "internal.h"
#include "kshim_machine.h"
#include "kshim/kapi_core.h"

namespace {

// Keeps what the module's constructors register (parameters, descriptions, information, init and
// exit) and drives it through loading and unloading. A load restores the defaults saved at
// registration, applies the name=value words through find_param and set_param, then runs init;
// only a zero result marks the module as loaded. Load and unload hold g_lock while module code
// runs, so init and exit must not call kshim_module_load, kshim_module_unload or
// kshim_module_loaded.
struct Param {
	kshim_param *p;
	std::vector<int> defaults;
};

// Filled by constructors before main: function-local statics.
std::vector<Param> &params()
{
	static std::vector<Param> v;
	return v;
}

std::map<std::string, std::string> &descs()
{
	static std::map<std::string, std::string> m;
	return m;
}

std::map<std::string, std::string> &info()
{
	static std::map<std::string, std::string> m;
	return m;
}

int (*g_init)(void) = nullptr;
void (*g_exit)(void) = nullptr;
bool g_loaded = false;
std::mutex g_lock;

Param *find_param(const std::string &name)
{
	for (Param &p : params())
		if (name == p.p->name)
			return &p;
	return nullptr;
}

// An int as the kernel's kstrtoint with base 0 reads it.
bool parse_int(const std::string &s, int *out)
{
	if (s.empty())
		return false;
	char *end = nullptr;
	// strtol leaves errno alone on success, so a stale value would pass for an overflow.
	errno = 0;
	// Base 0 takes the base from the prefix: 16 and 0x10 both give 16, while 010 gives 8.
	long v = std::strtol(s.c_str(), &end, 0);
	if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
		return false;
	*out = static_cast<int>(v);
	return true;
}

bool set_param(Param &p, const std::string &value)
{
	if (std::string(p.p->type) == "int")
		return parse_int(value, p.p->addr);
	// The list is parsed in full before anything is stored, so a bad item leaves the array as it
	// was. "1,2,3" fills the first three elements and sets the count to 3; later elements keep
	// their values.
	std::vector<int> vals;
	std::stringstream ss(value);
	std::string item;
	while (std::getline(ss, item, ',')) {
		int v;
		if (!parse_int(item, &v))
			return false;
		vals.push_back(v);
	}
	if (vals.empty() || vals.size() > p.p->elems)
		return false;
	for (size_t i = 0; i < vals.size(); i++)
		p.p->addr[i] = vals[i];
	if (p.p->countp != nullptr)
		*p.p->countp = static_cast<unsigned>(vals.size());
	return true;
}

}  // namespace

void kshim_register_param(struct kshim_param *p)
{
	params().push_back({p, std::vector<int>(p->addr, p->addr + p->elems)});
}

void kshim_register_param_desc(const char *name, const char *desc)
{
	descs()[name] = desc;
}

void kshim_register_module_info(const char *key, const char *value)
{
	info()[key] = value;
}

void kshim_register_module_init(int (*fn)(void))
{
	g_init = fn;
}

void kshim_register_module_exit(void (*fn)(void))
{
	g_exit = fn;
}

int kshim_module_load(const std::string &args)
{
	std::lock_guard<std::mutex> g(g_lock);
	if (g_loaded)
		return -EEXIST;
	// Without this, values set by an earlier load, even a failed one, would carry over.
	for (Param &p : params()) {
		for (size_t i = 0; i < p.defaults.size(); i++)
			p.p->addr[i] = p.defaults[i];
		if (p.p->countp != nullptr)
			*p.p->countp = 0;
	}
	std::istringstream in(args);
	std::string tok;
	while (in >> tok) {
		size_t eq = tok.find('=');
		// Without '=', eq is npos and the whole word becomes the name.
		std::string name = tok.substr(0, eq);
		Param *p = find_param(name);
		if (p == nullptr) {
			printk(KERN_WARNING "virelan: unknown parameter '%s' ignored\n", name.c_str());
			continue;
		}
		if (eq == std::string::npos || !set_param(*p, tok.substr(eq + 1))) {
			printk(KERN_ERR "virelan: `%s' invalid for parameter `%s'\n",
			       eq == std::string::npos ? "" : tok.substr(eq + 1).c_str(), name.c_str());
			return -EINVAL;
		}
	}
	if (g_init == nullptr)
		kshim_internal::bug("no module linked in");
	int rc = g_init();
	// After a failed init the module counts as unloaded: exit is not run and another load may be
	// tried.
	g_loaded = rc == 0;
	return rc;
}

void kshim_module_unload()
{
	std::lock_guard<std::mutex> g(g_lock);
	if (!g_loaded)
		return;
	if (g_exit != nullptr)
		g_exit();
	g_loaded = false;
}

bool kshim_module_loaded()
{
	std::lock_guard<std::mutex> g(g_lock);
	return g_loaded;
}

std::string kshim_module_info(const std::string &key)
{
	auto it = info().find(key);
	return it == info().end() ? std::string() : it->second;
}

std::vector<KshimParamInfo> kshim_module_params()
{
	std::vector<KshimParamInfo> out;
	for (const Param &p : params())
		out.push_back({p.p->name, p.p->type, descs()[p.p->name], p.p->perm});
	return out;
}

void kshim_reset()
{
	if (kshim_module_loaded())
		kshim_internal::bug("kshim_reset with the module loaded");
	// The registrations stay, because the constructors that made them do not run again; a later
	// load still needs them.
	kshim_internal::reset_net();
	kshim_internal::reset_pci();
	kshim_internal::reset_time();
	kshim_internal::reset_sched();
	kshim_internal::reset_mm();
	kshim_internal::reset_log();
}

// printk and its sinks.
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "internal.h"
#include "kshim_machine.h"
#include "kshim/kapi_core.h"

namespace {

// Formats each printk text once and, under one lock, hands it to whichever of the file, standard
// error and the sink is set, so two calls do not mix their output.
std::mutex g_lock;
FILE *g_file = nullptr;
bool g_terminal = false;
std::function<void(const std::string &)> g_sink;

}  // namespace

int printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	// The measuring pass uses up ap, so the pass that writes the text needs its own copy.
	va_list ap2;
	va_copy(ap2, ap);
	int n = std::vsnprintf(nullptr, 0, fmt, ap);
	va_end(ap);
	std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
	if (n > 0)
		std::vsnprintf(text.data(), text.size() + 1, fmt, ap2);
	va_end(ap2);

	std::lock_guard<std::mutex> g(g_lock);
	if (g_file != nullptr) {
		std::fputs(text.c_str(), g_file);
		std::fflush(g_file);
	}
	if (g_terminal)
		std::fputs(text.c_str(), stderr);
	// The sink runs with g_lock held and the mutex is not recursive, so a sink must not call
	// printk or the setters below.
	if (g_sink)
		g_sink(text);
	return n;
}

void kshim_log_to_file(FILE *f)
{
	std::lock_guard<std::mutex> g(g_lock);
	g_file = f;
}

void kshim_log_to_terminal(bool on)
{
	std::lock_guard<std::mutex> g(g_lock);
	g_terminal = on;
}

void kshim_log_set_sink(std::function<void(const std::string &)> sink)
{
	std::lock_guard<std::mutex> g(g_lock);
	g_sink = std::move(sink);
}

void kshim_internal::reset_log()
{
	std::lock_guard<std::mutex> g(g_lock);
	g_file = nullptr;
	g_terminal = false;
	g_sink = nullptr;
}

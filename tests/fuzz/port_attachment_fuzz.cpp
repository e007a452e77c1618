// virelan-sim's port attachments and config files: arbitrary bytes as one
// port attachment (one that parses must read back the same from the text
// the command sends on), and as the text of a config file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string text(reinterpret_cast<const char *>(data), size);
	vr::sim::PortSpec spec, again;
	std::string error;
	if (vr::sim::parse_port_spec(text, &spec, &error)) {
		if (!vr::sim::parse_port_spec(vr::sim::port_spec_text(spec), &again, &error) || again.card != spec.card ||
		    again.port != spec.port || again.kind != spec.kind || again.arg != spec.arg || again.keys != spec.keys)
			__builtin_trap();
	}

	const int fd = ::memfd_create("conf", MFD_CLOEXEC);
	if (fd < 0)
		return 0;
	if (::write(fd, data, size) == static_cast<ssize_t>(size)) {
		vr::sim::MachineOptions o;
		vr::sim::load_config_file("/proc/self/fd/" + std::to_string(fd), &o, &error);
	}
	::close(fd);
	return 0;
}

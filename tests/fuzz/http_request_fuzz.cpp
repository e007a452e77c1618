// The exporter's reading of a request head: whatever arrives, head_end
// finds an end inside the data or none, parse_request and route give a
// status the server answers with, and a request they accept is one whose
// path and method are well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string_view in(reinterpret_cast<const char *>(data), size);
	const size_t end = vr::exporter::head_end(in);
	if (end > in.size())
		std::abort();
	const vr::exporter::Request r = vr::exporter::parse_request(end != 0 ? in.substr(0, end) : in);
	bool metrics = false;
	const int status = vr::exporter::route(r, &metrics);
	if (status < 200 || status > 599 || std::string_view(vr::exporter::reason(status)).empty())
		std::abort();
	if (r.status == 0 && (r.path.empty() || r.path[0] != '/' || r.path.find('?') != std::string::npos ||
			      r.method.empty()))
		std::abort();
	if (metrics && (status != 200 || r.path != "/metrics"))
		std::abort();
	(void)vr::exporter::response_head(status, "text/plain", r.path.size());
	return 0;
}

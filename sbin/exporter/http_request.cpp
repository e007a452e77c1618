/*
 * Turns the raw bytes of an HTTP request head into a status and builds the head of the answer. The
 * caller looks for the end of the head with head_end, passes the head to parse_request and the
 * result to route, whose status goes into response_head. Errors travel as a nonzero status inside
 * Request, which route passes on unchanged.
 */
#include "http_request.h"

namespace vr::exporter {

namespace {

// Used for both methods and header names.
bool token_char(char c)
{
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A request target: printable ASCII without blanks.
bool target_ok(std::string_view t)
{
	if (t.empty() || t[0] != '/')
		return false;
	for (const char c : t) {
		if (c <= 0x20 || c >= 0x7f)
			return false;
	}
	return true;
}

}  // namespace

// Example: in "GET / HTTP/1.0\r\n\r\n" the first line feed is at 15, followed by "\r\n", so the
// result is 18, the full length. A real end is at least 2, which leaves 0 free for "not yet".
size_t head_end(std::string_view data)
{
	for (size_t i = 0; i < data.size(); i++) {
		if (data[i] != '\n')
			continue;
		if (i + 1 < data.size() && data[i + 1] == '\n')
			return i + 2;
		if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n')
			return i + 3;
	}
	return 0;
}

Request parse_request(std::string_view head)
{
	Request r;
	// Set first, so each early return below answers 400.
	r.status = 400;
	size_t eol = head.find('\n');
	if (eol == std::string_view::npos)
		return r;
	std::string_view line = head.substr(0, eol);
	if (!line.empty() && line.back() == '\r')
		line.remove_suffix(1);
	const size_t sp1 = line.find(' ');
	if (sp1 == std::string_view::npos)
		return r;
	const size_t sp2 = line.find(' ', sp1 + 1);
	// Exactly two spaces are allowed; a third makes the line malformed.
	if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
		return r;
	const std::string_view method = line.substr(0, sp1);
	const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
	const std::string_view version = line.substr(sp2 + 1);
	if (method.empty())
		return r;
	for (const char c : method) {
		if (!token_char(c))
			return r;
	}
	if (!target_ok(target))
		return r;
	// The length is tested first, which keeps the indexes up to 7 in bounds.
	if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' || version[5] < '0' ||
	    version[5] > '9' || version[7] < '0' || version[7] > '9')
		return r;
	// Header lines: each has a name, a colon and a value; none starts
	// with a blank (no folding).
	std::string_view rest = head.substr(eol + 1);
	while (!rest.empty()) {
		const size_t e = rest.find('\n');
		std::string_view h = rest.substr(0, e);
		// A last line without a line feed is still checked; rest then becomes empty and the loop
		// ends.
		rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 1);
		if (!h.empty() && h.back() == '\r')
			h.remove_suffix(1);
		if (h.empty())
			break;
		const size_t colon = h.find(':');
		if (colon == 0 || colon == std::string_view::npos || h[0] == ' ' || h[0] == '\t')
			return r;
		for (const char c : h.substr(0, colon)) {
			if (!token_char(c))
				return r;
		}
	}
	// Tested after the headers, so "HTTP/2.0" with a bad header line gets 400, and 505 only if the
	// rest is well formed.
	if (version != "HTTP/1.1" && version != "HTTP/1.0") {
		r.status = 505;
		return r;
	}
	r.status = 0;
	r.method = method;
	// Without a '?', find gives npos and the whole target is kept; "/metrics?x=1" becomes
	// "/metrics".
	r.path = target.substr(0, target.find('?'));
	return r;
}

int route(const Request &r, bool *is_metrics)
{
	*is_metrics = false;
	if (r.status != 0)
		return r.status;
	// The path is judged before the method: a POST to an unknown path gets 404, and only a known
	// path can give 405.
	if (r.path != "/metrics" && r.path != "/")
		return 404;
	if (r.method != "GET" && r.method != "HEAD")
		return 405;
	*is_metrics = r.path == "/metrics";
	return 200;
}

const char *reason(int status)
{
	switch (status) {
	case 200: return "OK";
	case 400: return "Bad Request";
	case 404: return "Not Found";
	case 405: return "Method Not Allowed";
	case 408: return "Request Timeout";
	case 431: return "Request Header Fields Too Large";
	case 500: return "Internal Server Error";
	case 503: return "Service Unavailable";
	case 505: return "HTTP Version Not Supported";
	}
	return "Error";
}

std::string response_head(int status, const std::string &content_type, size_t body_len)
{
	std::string h = "HTTP/1.1 " + std::to_string(status) + ' ' + reason(status) + "\r\n";
	h += "Content-Type: " + content_type + "\r\n";
	h += "Content-Length: " + std::to_string(body_len) + "\r\n";
	// HTTP requires a 405 answer to list the allowed methods; keep this in step with route.
	if (status == 405)
		h += "Allow: GET, HEAD\r\n";
	// The second line break is the empty line that ends the head, so no header may be added after
	// it.
	h += "Connection: close\r\n\r\n";
	return h;
}

}  // namespace vr::exporter

// The head of an HTTP/1.x request as the exporter reads it: the request
// line and the headers up to the empty line, checked, with the answer each
// request gets.
#ifndef VR_EXPORTER_HTTP_REQUEST_H
#define VR_EXPORTER_HTTP_REQUEST_H

#include <cstddef>
#include <string>
#include <string_view>

namespace vr::exporter {

// Longest request head read (request line and headers together); a longer
// one is answered 431 and the connection closed.
inline constexpr size_t kMaxRequestHead = 8192;

struct Request {
	int status = 0;      // 0: well formed; otherwise the error status to answer
	std::string method;  // GET, HEAD, ...
	std::string path;    // without the query
};

// Where the head ends in what has been read (just past the empty line that
// ends it, "\r\n\r\n" or "\n\n"), or 0 if it has not ended yet.
size_t head_end(std::string_view data);

// Reads a whole head.  Malformed: 400; a version other than HTTP/1.0 or
// HTTP/1.1: 505.
Request parse_request(std::string_view head);

// The answer to a request: status, and for the metrics path the body the
// caller makes.  Paths: /metrics (the metrics), / (a page that points
// there); anything else 404; methods other than GET and HEAD 405.
int route(const Request &r, bool *is_metrics);

// "HTTP/1.1 <status> <reason>" and headers for a body of body_len bytes
// of content_type; the connection closes after it.
std::string response_head(int status, const std::string &content_type, size_t body_len);
const char *reason(int status);

}  // namespace vr::exporter

#endif  // VR_EXPORTER_HTTP_REQUEST_H

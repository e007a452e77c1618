/*
 * Reports failures and closes the card after a failed step: open() and has_stream() both report
 * first, then close, so the caller only has to return.
 */
#include "card_session.h"

#include "range_request.h"
#include "tool_support.h"

namespace vr::tool {

void Report::error(const char *fmt, ...) const
{
	FILE *stream = to_stderr ? stderr : stdout;
	if (prog != nullptr)
		std::fprintf(stream, "%s: ", prog);
	va_list ap;
	va_start(ap, fmt);
	std::vfprintf(stream, fmt, ap);
	va_end(ap);
}

bool Card::open(char *dev_name, const char *open_fail)
{
	if (device_open(dev_name, &dh_) == 1)
		return true;
	report_.error(open_fail, dev_name);
	// device_open's messages say what failed; this line says why.
	if (const std::string &cause = last_failure_cause(); !cause.empty())
		report_.error("%s\n", cause.c_str());
	device_close(&dh_);
	return false;
}

bool Card::has_stream(int sid, int (*count)(dev_handler *), const char *kind)
{
	const int streams = count(&dh_);
	// Ids start at 0: with 4 streams, 3 passes and 4 is refused with the range 0..3 in the
	// message.
	if (sid < streams)
		return true;
	report_.error("%s has %d %s streams (0..%d); no stream %d\n", dh_.dev_name, streams, kind, streams - 1, sid);
	close();
	return false;
}

void Card::close()
{
	close_device(dh_);
}

}  // namespace vr::tool

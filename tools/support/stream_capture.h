// Capturing one receive stream to a pcap file as a slave reader: what
// rxdump and the Wireshark capture program (virelan-extcap) share.
//
// The capture attaches to the stream as a slave, so the stream's privileged
// application receives exactly what it would without it; records the card
// overwrote while they were copied are dropped and counted, and the reader
// starts again where the card is.  The card's arrival times become the pcap
// timestamps (microseconds, or nanoseconds); a BPF expression keeps only the
// frames it matches.
#ifndef VR_TOOL_STREAM_CAPTURE_H
#define VR_TOOL_STREAM_CAPTURE_H

#include <string>

#include "card_session.h"

namespace vr::tool {

struct CaptureOptions {
	const char *file = nullptr;     // the pcap file, a FIFO, or "-" for standard output
	int sid = 0;                    // the receive stream
	unsigned long long count = 0;   // stop after this many frames written; 0: never
	int snaplen = 65535;            // bytes kept of each frame, 1..65535
	const char *filter = nullptr;   // a BPF expression, or NULL
	bool nano = false;              // nanosecond timestamps
	bool spin = false;              // poll the ring without sleeping while nothing comes
};

struct CaptureResult {
	unsigned long long written = 0;  // frames written to the file
	unsigned long long seen = 0;     // frames taken whole (written or filtered out)
	// Records the card wrote into the stream after the attach that the
	// capture never got whole (lapped by the card, or torn while copied);
	// exact once the stream is idle.
	unsigned long long lost = 0;
	bool output_closed = false;      // the reader of the file went away
	bool card_gone = false;          // the card went away (its machine stopped or died)
};

// Checks that filter compiles for Ethernet frames; otherwise puts why in
// *error and returns false.
bool filter_compiles(const char *filter, std::string *error);

// Captures o.sid of the card dev_name into o.file until o.count frames are
// written, SIGINT or SIGTERM comes (catch_stop_signals, installed once the
// slot is claimed) or the file's reader goes away (a closed pipe or FIFO:
// result->output_closed; SIGPIPE is ignored from then on) or the card goes
// away (checked once a second while nothing comes: result->card_gone).  A
// capture to "-" has standard output to itself: what the libraries print
// goes to standard error from then on.  The slot is
// given back and the card closed before it returns.  Errors go through
// report and return false, with nothing left attached.
bool capture_stream(char *dev_name, const CaptureOptions &o, const Report &report, CaptureResult *result);

}  // namespace vr::tool

#endif  // VR_TOOL_STREAM_CAPTURE_H

// txreplay's reading of a pcap file: the check of the whole file before
// anything is sent, and which records are skipped.  Apart from the tool so
// that the fuzz target reads files the same way.
#ifndef VR_TXREPLAY_FILE_H
#define VR_TXREPLAY_FILE_H

#include <pcap/pcap.h>

#include <string>

namespace vr::txreplay {

// Opens a capture with nanosecond timestamps; NULL after printing why.
pcap_t *open_capture(const char *file);

// Why a record is not sent.
enum class Skip { none, no_header, cut_short };

Skip skip_of(const pcap_pkthdr *h);

struct Skipped {
	unsigned long long no_header = 0, cut_short = 0;
	unsigned long long total() const { return no_header + cut_short; }
	void count(Skip why) { (why == Skip::no_header ? no_header : cut_short)++; }
};

std::string skipped_text(const Skipped &s);

struct FileInfo {
	unsigned long long packets = 0, bytes = 0;  // the frames that are sent
	unsigned long long records = 0;
	Skipped skipped;
};

// Reads the whole file once: it must be Ethernet, whole, hold a frame to
// send, and every frame must fit one send record.  False after printing
// why.
bool check_file(const char *file, FileInfo *info);

}  // namespace vr::txreplay

#endif  // VR_TXREPLAY_FILE_H

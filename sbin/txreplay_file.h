// txreplay's reading of a pcap file: the check of the whole file before
// anything is sent, and which records are skipped.  Apart from the tool so
// that the fuzz target reads files the same way.
#ifndef VR_TXREPLAY_FILE_H
#define VR_TXREPLAY_FILE_H

#include <pcap/pcap.h>

#include <cstddef>
#include <string>
#include <vector>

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

// The records of a file as the check read them, kept in memory so that a
// replay reads the file once however many times it sends it: every
// record's header in file order (the skipped ones too), and the bytes of
// the records that are sent, one after the other.
struct Kept {
	struct Record {
		pcap_pkthdr h;
		size_t at;  // where its bytes start in `bytes`
	};
	bool whole = false;  // every record of the file is here
	std::vector<Record> records;
	std::vector<u_char> bytes;
};

// What the check keeps at most (headers and bytes); a larger file is read
// again for every pass.
constexpr size_t kKeepMax = size_t {256} << 20;

// Reads the whole file once: it must be Ethernet, whole, hold a frame to
// send, and every frame must fit one send record.  False after printing
// why.  With `kept`, the records are kept there too when they take at most
// keep_max bytes (kept->whole says whether they were).
bool check_file(const char *file, FileInfo *info, Kept *kept = nullptr, size_t keep_max = kKeepMax);

// One pass over the records of a file: from memory when the check kept
// them all, else read from the file again.
class Pass {
public:
	// kept may be NULL.  ok() is false after printing why the file cannot
	// be read.
	Pass(const char *file, const Kept *kept);
	~Pass();
	Pass(const Pass &) = delete;
	Pass &operator=(const Pass &) = delete;

	bool ok() const { return kept_ != nullptr || p_ != nullptr; }
	// The next record and its bytes; false at the end of the file (or
	// where it can no longer be read).
	bool next(const pcap_pkthdr **h, const u_char **data);

private:
	const Kept *kept_ = nullptr;
	size_t next_ = 0;
	pcap_t *p_ = nullptr;
};

}  // namespace vr::txreplay

#endif  // VR_TXREPLAY_FILE_H

/*
 * Validates a capture file through libpcap, then hands out its records one by one. check_file
 * walks the file once, asking skip_of about each record it reads and passing it to keep when the
 * caller wants a copy. A Pass then serves those copies if they are whole, and otherwise opens the
 * file again. It returns skipped records too, so its caller must apply skip_of again to make the
 * same choice. A Pass stores only a pointer to the Kept, which must outlive it unchanged.
 */
#include "txreplay_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "tx_utils.h"

namespace vr::txreplay {

constexpr bpf_u_int32 kEthHeaderLen = 14;

pcap_t *open_capture(const char *file)
{
	char err[PCAP_ERRBUF_SIZE];
	pcap_t *p = ::pcap_open_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_NANO, err);
	if (p == nullptr)
		std::fprintf(stderr, "txreplay: cannot read %s: %s\n", file, err);
	return p;
}

Skip skip_of(const pcap_pkthdr *h)
{
	// Tested first, so a record with 10 of 60 bytes captured counts as no_header, not cut_short.
	if (h->caplen < kEthHeaderLen)
		return Skip::no_header;  // an empty record included
	if (h->caplen < h->len)
		return Skip::cut_short;
	return Skip::none;
}

std::string skipped_text(const Skipped &s)
{
	char b[160];
	std::snprintf(b, sizeof(b), "%llu without a whole Ethernet header, %llu cut short by the capture's snap length",
		      s.no_header, s.cut_short);
	return b;
}

namespace {

// Adds a record to what the check keeps; drops everything kept (and keeps
// no more) once that would pass keep_max.
void keep(Kept *kept, size_t keep_max, const pcap_pkthdr *h, const u_char *data, bool sent)
{
	// Once cleared by the limit, whole stays false for the rest of the check, so a later small
	// record cannot start a partial copy.
	if (!kept->whole)
		return;
	const size_t add = sizeof(Kept::Record) + (sent ? h->caplen : 0);
	const size_t held = kept->records.size() * sizeof(Kept::Record) + kept->bytes.size();
	if (held + add > keep_max) {
		kept->whole = false;
		kept->records = {};
		kept->bytes = {};
		return;
	}
	// An offset survives the growth of bytes, where a pointer would not. Sent frames of 60 and 100
	// bytes start at 0 and 60; a skipped record adds no bytes and shares its offset with the next
	// one.
	kept->records.push_back({*h, kept->bytes.size()});
	if (sent)
		kept->bytes.insert(kept->bytes.end(), data, data + h->caplen);
}

}  // namespace

bool check_file(const char *file, FileInfo *info, Kept *kept, size_t keep_max)
{
	pcap_t *p = open_capture(file);
	if (p == nullptr)
		return false;
	if (kept != nullptr) {
		*kept = {};
		kept->whole = true;
		// The bytes kept are at most the file's: no copying as they grow.
		struct stat st;
		if (::fstat(::fileno(::pcap_file(p)), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
			kept->bytes.reserve(std::min(static_cast<size_t>(st.st_size), keep_max));
	}
	bool ok = true;
	if (::pcap_datalink(p) != DLT_EN10MB) {
		std::fprintf(stderr, "txreplay: %s has link type %s; only Ethernet can be sent\n", file,
			     ::pcap_datalink_val_to_name(::pcap_datalink(p)));
		ok = false;
	}
	pcap_pkthdr *h;
	const u_char *data;
	int rc = 0;
	// The end of the file and a read error both end the loop; only PCAP_ERROR, tested below, fails
	// the check.
	while (ok && (rc = ::pcap_next_ex(p, &h, &data)) == 1) {
		info->records++;
		if (h->caplen > TX_MAX_FRAME_LEN) {
			std::fprintf(stderr, "txreplay: %s: frame %llu is %u bytes; a send record holds at most %d\n",
				     file, info->records, h->caplen, TX_MAX_FRAME_LEN);
			ok = false;
		}
		const Skip why = skip_of(h);
		if (kept != nullptr)
			keep(kept, keep_max, h, data, why == Skip::none);
		if (why != Skip::none) {
			info->skipped.count(why);
			continue;
		}
		info->packets++;
		info->bytes += h->caplen;
	}
	if (ok && rc == PCAP_ERROR) {
		std::fprintf(stderr, "txreplay: %s: %s (after %llu frames)\n", file, ::pcap_geterr(p), info->records);
		ok = false;
	}
	::pcap_close(p);
	if (kept != nullptr && !ok)
		*kept = {};
	if (ok && info->packets == 0) {
		std::fprintf(stderr, "txreplay: %s holds no frame to send (%llu records", file, info->records);
		if (info->records > 0)
			std::fprintf(stderr, ": %s", skipped_text(info->skipped).c_str());
		std::fprintf(stderr, ")\n");
		return false;
	}
	if (ok && info->skipped.total() > 0)
		std::fprintf(stderr, "txreplay: warning: %s: %llu of its %llu records are skipped: %s\n", file,
			     info->skipped.total(), info->records, skipped_text(info->skipped).c_str());
	return ok;
}

Pass::Pass(const char *file, const Kept *kept)
{
	if (kept != nullptr && kept->whole)
		kept_ = kept;
	else
		p_ = open_capture(file);
}

Pass::~Pass()
{
	if (p_ != nullptr)
		::pcap_close(p_);
}

bool Pass::next(const pcap_pkthdr **h, const u_char **data)
{
	if (kept_ != nullptr) {
		if (next_ == kept_->records.size())
			return false;
		const Kept::Record &r = kept_->records[next_++];
		*h = &r.h;
		*data = kept_->bytes.data() + r.at;
		return true;
	}
	pcap_pkthdr *ph;
	// The data pointer belongs to libpcap and holds only until the next read, unlike one into kept
	// bytes.
	if (p_ == nullptr || ::pcap_next_ex(p_, &ph, data) != 1)
		return false;
	*h = ph;
	return true;
}

}  // namespace vr::txreplay

// soak_reader: the soak's readers and its frame file.
//
//   soak_reader pcap FILE N           writes frames 0..N-1 as a pcap file
//   soak_reader priv DEV SID N LOG    the privileged reader: checks every
//                                     frame until SIGTERM, then reads what is
//                                     left and reports; LOG gets the key of
//                                     every record (the card's time and the
//                                     frame's number)
//   soak_reader slave DEV SID N SEED WINDOWS
//                                     a slave that attaches, reads, stalls
//                                     and detaches at random until SIGTERM;
//                                     WINDOWS gets, per attachment, its first
//                                     and last record's keys, the frames it
//                                     took and its slot's drops
//   soak_reader check LOG WINDOWS     what a slave missed, window by window,
//                                     against what its slot counted
//
// The report is one line of name=value words on standard output.  The
// privileged reader exits 1 when a frame it should have seen is missing,
// seen twice or corrupt; a slave when it took a corrupt frame for intact;
// check when, in a slave's attachment, the records it missed (those the
// privileged reader took between the slave's first and last frame that
// the slave did not) and the drops its slot counted differ by more than
// the card's count can lag.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <string>

#include "card_regs.h"
#include "common_utils.h"
#include "reg_access.h"
#include "rx_utils.h"
#include "soak_frames.h"
#include "vr_ring.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void on_term(int) { g_stop = 1; }

double now_s()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

long rss_kb()
{
	FILE *f = std::fopen("/proc/self/status", "r");
	if (f == nullptr)
		return -1;
	char line[256];
	long kb = -1;
	while (std::fgets(line, sizeof(line), f) != nullptr)
		if (std::sscanf(line, "VmRSS: %ld", &kb) == 1)
			break;
	std::fclose(f);
	return kb;
}

int open_fds()
{
	DIR *d = ::opendir("/proc/self/fd");
	if (d == nullptr)
		return -1;
	int n = 0;
	while (::readdir(d) != nullptr)
		n++;
	::closedir(d);
	return n - 3;  // ".", ".." and the directory's own descriptor
}

bool write_pcap(const char *path, uint32_t n)
{
	FILE *f = std::fopen(path, "wb");
	if (f == nullptr) {
		std::perror(path);
		return false;
	}
	const uint32_t head[6] = {0xa1b2c3d4, 2 | 4u << 16, 0, 0, 65535, 1};
	bool ok = std::fwrite(head, sizeof(head), 1, f) == 1;
	for (uint32_t i = 0; ok && i < n; i++) {
		const std::vector<uint8_t> fr = vr::soak::soak_frame(i);
		const uint32_t rec[4] = {1700000000 + i / 1000000, i % 1000000, static_cast<uint32_t>(fr.size()),
					 static_cast<uint32_t>(fr.size())};
		ok = std::fwrite(rec, sizeof(rec), 1, f) == 1 && std::fwrite(fr.data(), fr.size(), 1, f) == 1;
	}
	return std::fclose(f) == 0 && ok;
}

// What one reader saw of the sequence.
struct Seen {
	uint64_t frames = 0, missing = 0, dups = 0, corrupt = 0;
	int64_t last = -1;

	// A frame; dropped_between says whether the card may have dropped
	// frames since the last one (then the same number again is a run of
	// drops a multiple of n long, not a frame seen twice).
	void take(int64_t seq, uint32_t n, bool dropped_between = false)
	{
		frames++;
		if (last >= 0) {
			if (seq == last && !dropped_between)
				dups++;
			else
				missing += (static_cast<uint64_t>(seq) + n - static_cast<uint64_t>(last + 1) % n) % n;
		}
		last = seq;
	}
};

// The frame of a record, checked: its sequence number or -1.
int64_t frame_of(const void *rec)
{
	const auto *h = static_cast<const pkt_header *>(rec);
	if (h->data_len <= VR_PKT_HEADER_LEN || h->data_len > h->buf_total_len)
		return -1;
	return vr::soak::soak_check(static_cast<const uint8_t *>(rec) + VR_PKT_HEADER_LEN,
				    static_cast<uint32_t>(h->data_len - VR_PKT_HEADER_LEN));
}

// A record as the card wrote it: its time and its frame's number (or
// kNoFrame).  The card's time does not go back, and a frame's number
// comes again only after n frames: no two records share a key.
struct RecordKey {
	uint64_t time;
	uint32_t seq;
	uint32_t unused;
};
constexpr uint32_t kNoFrame = 0xFFFFFFFF;

RecordKey key_of(const void *rec, int64_t seq)
{
	const auto *h = static_cast<const pkt_header *>(rec);
	const pkt_timer t = h->time;
	return {static_cast<uint64_t>(t.sec) << 32 | t.nsec5, seq < 0 ? kNoFrame : static_cast<uint32_t>(seq), 0};
}

bool open_card(const char *dev, dev_handler *dh)
{
	std::memset(dh, 0, sizeof(*dh));
	if (device_open(const_cast<char *>(dev), dh) != 1) {
		std::fprintf(stderr, "soak_reader: cannot open %s\n", dev);
		return false;
	}
	return true;
}

// The card's drops on the way to stream sid: the stream's ring was full,
// or the port dropped the frame.
uint64_t card_drops(void *hw, int sid)
{
	return vr::reg64(hw, VR_REG_RX_DROP_PKTS(sid)) + vr::reg64(hw, VR_REG_PORT_RX_DROPPED(0));
}

int privileged(const char *dev, int sid, uint32_t n, const char *log_path)
{
	// The key of every record, in the order the card wrote them.
	FILE *log = std::fopen(log_path, "wb");
	if (log == nullptr) {
		std::perror(log_path);
		return 2;
	}
	static char log_buf[1 << 20];
	std::setvbuf(log, log_buf, _IOFBF, sizeof(log_buf));
	dev_handler dh;
	if (!open_card(dev, &dh))
		return 2;
	const int slot = rx_attach_stream(&dh, sid);
	if (slot < 0)
		return 2;
	rx_stream *rx = dh.rx[sid];
	rx_app_entry *app = &rx->app_entries[slot];
	if (rx_config_privapp_sgllmp(&dh, sid, slot, 1) != 1 || app->prior != 0 || rx->is_privapp_on != 1) {
		std::fprintf(stderr, "soak_reader: not elected the privileged reader of stream %d\n", sid);
		return 2;
	}
	const uint64_t drops0 = card_drops(dh.hw_vaddr, sid);
	const uint64_t ring_drops0 = vr::reg64(dh.hw_vaddr, VR_REG_RX_DROP_PKTS(sid));
	const uint64_t written0 = vr::reg64(dh.hw_vaddr, VR_REG_RX_PKTS(sid));
	uint64_t drops_then = drops0;
	std::printf("ready\n");
	std::fflush(stdout);

	Seen seen;
	bool log_failed = false;
	uint64_t wraps = 0;
	int prev = app->read_ptr;
	double idle_since = 0;
	// Memory and descriptors once the ring has been gone through.
	const double warm_at = now_s() + 3;
	long rss0 = -1;
	int fds0 = -1;
	for (;;) {
		if (rss0 < 0 && now_s() >= warm_at) {
			rss0 = rss_kb();
			fds0 = open_fds();
		}
		const void *rec = rx_get_pkt(rx, slot);
		if (rec == nullptr) {
			// After the stop, what the card still has comes in within
			// a second.
			if (g_stop) {
				if (idle_since == 0)
					idle_since = now_s();
				else if (now_s() - idle_since > 1.0)
					break;
			}
			::usleep(50);
			continue;
		}
		idle_since = 0;
		if (app->read_ptr < prev)
			wraps++;
		prev = app->read_ptr;
		const int64_t seq = frame_of(rec);
		const RecordKey key = key_of(rec, seq);
		if (std::fwrite(&key, sizeof(key), 1, log) != 1)
			log_failed = true;
		if (seq < 0) {
			seen.corrupt++;
		} else {
			bool dropped = false;
			if (seq == seen.last) {
				const uint64_t d = card_drops(dh.hw_vaddr, sid);
				dropped = d != drops_then;
				drops_then = d;
			}
			seen.take(seq, n, dropped);
		}
	}
	const uint64_t drops = card_drops(dh.hw_vaddr, sid) - drops0;
	const uint64_t ring_drops = vr::reg64(dh.hw_vaddr, VR_REG_RX_DROP_PKTS(sid)) - ring_drops0;
	const uint64_t written = vr::reg64(dh.hw_vaddr, VR_REG_RX_PKTS(sid)) - written0;
	const long rss1 = rss_kb();
	const int fds1 = open_fds();
	rx_config_privapp_sgllmp(&dh, sid, slot, 0);
	rx_detach_stream(&dh, sid);
	device_close(&dh);
	// Every record the card wrote into the stream was read, once and
	// whole; the gaps in the numbers are the card's drops (a full ring),
	// counted at the card (a run of n or more of them shows only as its
	// remainder).
	const uint64_t lost = written > seen.frames ? written - seen.frames : 0;
	const bool logged = std::fclose(log) == 0 && !log_failed;
	if (!logged)
		std::fprintf(stderr, "soak_reader: cannot write %s\n", log_path);
	const bool ok = seen.frames == written && seen.dups == 0 && seen.corrupt == 0 && logged;
	std::printf("reader=privileged frames=%" PRIu64 " card_wrote=%" PRIu64 " lost=%" PRIu64 " wraps=%" PRIu64
		    " gaps=%" PRIu64 " card_drops=%" PRIu64 " ring_full=%" PRIu64 " port=%" PRIu64 " dups=%" PRIu64
		    " corrupt=%" PRIu64 " rss_kb=%ld..%ld fds=%d..%d %s\n",
		    seen.frames, written, lost, wraps, seen.missing, drops, ring_drops, drops - ring_drops, seen.dups,
		    seen.corrupt, rss0, rss1, fds0, fds1, ok ? "ok" : "FAILED");
	return ok ? 0 : 1;
}

// What a slave took in one attachment, from its first intact frame to its
// last: the two records' keys, the frames it took, and its slot's drops.
struct SlaveWindow {
	bool started = false;
	RecordKey first {}, last {};
	uint64_t frames = 0;
	uint64_t lib_first = 0, lib_last = 0;

	void take(const RecordKey &k, uint64_t lib_now)
	{
		if (!started) {
			started = true;
			first = k;
			lib_first = lib_now;
		}
		last = k;
		lib_last = lib_now;
		frames++;
	}
};

int slave(const char *dev, int sid, uint32_t n, unsigned seed, const char *windows_path)
{
	std::mt19937 rnd(seed);
	auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rnd); };
	FILE *windows = std::fopen(windows_path, "w");
	if (windows == nullptr) {
		std::perror(windows_path);
		return 2;
	}
	const int fds0 = open_fds();
	long rss_first_attach = -1;
	uint64_t attaches = 0, laps = 0, stalls = 0, frames = 0, dups = 0, lib_drops = 0;
	uint64_t bad_intact = 0;
	while (!g_stop) {
		dev_handler dh;
		if (!open_card(dev, &dh))
			return 2;
		const int slot = rx_attach_stream(&dh, sid);
		if (slot < 0) {
			device_close(&dh);
			::usleep(100000);
			continue;
		}
		attaches++;
		rx_stream *rx = dh.rx[sid];
		rx_app_entry *app = &rx->app_entries[slot];
		rx_config_app_prior(app, 1);
		SlaveWindow w;
		Seen seen;
		bool resynced = false;  // no intact frame since the last start again
		const double until = now_s() + pick(200, 2000) / 1000.0;
		// The window ends on an intact frame, so that what the last start
		// again counted lies inside it.
		while (!g_stop && (now_s() < until || resynced)) {
			if (pick(0, 20000) == 0) {
				stalls++;
				::usleep(static_cast<useconds_t>(pick(1, 300)) * 1000);
			}
			const void *rec = rx_get_pkt(rx, slot);
			if (rec == nullptr) {
				::usleep(50);
				continue;
			}
			const int64_t seq = frame_of(rec);
			const RecordKey key = key_of(rec, seq);
			const int intact = rx_pkt_intact(rx, rec, slot);
			if (intact != 1) {
				// Lapped: what it read may be anything.
				laps++;
				rx_resync(rx, slot);
				resynced = true;
				seen.last = -1;
				continue;
			}
			if (seq < 0) {
				bad_intact++;
				continue;
			}
			resynced = false;
			seen.take(seq, n);
			w.take(key, app->drop_pkts);
		}
		frames += w.frames;
		dups += seen.dups;
		lib_drops += w.lib_last - w.lib_first;
		if (w.started)
			std::fprintf(windows, "%" PRIu64 " %u %" PRIu64 " %u %" PRIu64 " %" PRIu64 "\n", w.first.time,
				     w.first.seq, w.last.time, w.last.seq, w.frames, w.lib_last - w.lib_first);
		rx_detach_stream(&dh, sid);
		device_close(&dh);
		if (rss_first_attach < 0)
			rss_first_attach = rss_kb();
		::usleep(static_cast<useconds_t>(pick(0, 500)) * 1000);
	}
	const bool written = std::fclose(windows) == 0;
	const long rss1 = rss_kb();
	const int fds1 = open_fds();
	const bool ok = bad_intact == 0 && written;
	std::printf("reader=slave attaches=%" PRIu64 " frames=%" PRIu64 " laps=%" PRIu64 " slot_drops=%" PRIu64
		    " dups=%" PRIu64 " stalls=%" PRIu64 " corrupt_taken_intact=%" PRIu64 " rss_kb=%ld..%ld fds=%d..%d %s\n",
		    attaches, frames, laps, lib_drops, dups, stalls, bad_intact, rss_first_attach, rss1, fds0, fds1,
		    ok ? "ok" : "FAILED");
	return ok ? 0 : 1;
}

// The slot's drops come from the card's record count, which may fall short
// of the write position by one publication at each end of a window.
constexpr uint64_t kCountSlack = 2 * VR_RX_PUBLISH_MAX;

// Every record the privileged reader took, in the card's order (it loses
// none): the frames a slave missed in a window are those between its
// first and its last frame that it did not take.  Compares them with what
// its slot counted, window by window.
int check(const char *log_path, const char *windows_path)
{
	// Mapped, not read: ten minutes of records are most of a GiB.
	const int fd = ::open(log_path, O_RDONLY | O_CLOEXEC);
	struct stat st {};
	if (fd < 0 || ::fstat(fd, &st) != 0) {
		std::perror(log_path);
		return 2;
	}
	const size_t bytes = static_cast<size_t>(st.st_size);
	void *map = bytes == 0 ? nullptr : ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd, 0);
	::close(fd);
	if (map == MAP_FAILED) {
		std::perror(log_path);
		return 2;
	}
	const std::span<const RecordKey> all(static_cast<const RecordKey *>(map), bytes / sizeof(RecordKey));
	FILE *w = std::fopen(windows_path, "r");
	if (w == nullptr) {
		std::perror(windows_path);
		if (map != nullptr)
			::munmap(map, bytes);
		return 2;
	}
	// The card's time never goes back; records of one time are told apart
	// by their frame's number.
	auto index_of = [&](const RecordKey &key) -> int64_t {
		auto it = std::lower_bound(all.begin(), all.end(), key.time,
					   [](const RecordKey &a, uint64_t t) { return a.time < t; });
		for (; it != all.end() && it->time == key.time; ++it)
			if (it->seq == key.seq)
				return it - all.begin();
		return -1;
	};
	uint64_t windows = 0, missed = 0, counted = 0, mismatches = 0, unknown = 0, worst = 0;
	RecordKey a {}, b {};
	uint64_t frames, lib;
	while (std::fscanf(w, "%" SCNu64 " %u %" SCNu64 " %u %" SCNu64 " %" SCNu64, &a.time, &a.seq, &b.time, &b.seq,
			   &frames, &lib) == 6) {
		windows++;
		const int64_t i = index_of(a), j = index_of(b);
		if (i < 0 || j < i) {
			unknown++;
			continue;
		}
		const uint64_t records = static_cast<uint64_t>(j - i + 1);
		const uint64_t miss = records > frames ? records - frames : 0;
		missed += miss;
		counted += lib;
		const uint64_t diff = miss > lib ? miss - lib : lib - miss;
		worst = std::max(worst, diff);
		if (diff > kCountSlack || frames > records) {
			mismatches++;
			std::fprintf(stderr,
				     "soak_reader: %s window %" PRIu64 ": took %" PRIu64 " of %" PRIu64 " records, missed %" PRIu64
				     ", its slot counted %" PRIu64 "\n",
				     windows_path, windows, frames, records, miss, lib);
		}
	}
	std::fclose(w);
	if (map != nullptr)
		::munmap(map, bytes);
	const bool ok = mismatches == 0 && unknown == 0;
	std::printf("windows=%" PRIu64 " missed=%" PRIu64 " slot_counted=%" PRIu64 " worst_difference=%" PRIu64
		    " mismatches=%" PRIu64 " unknown_frames=%" PRIu64 " %s\n",
		    windows, missed, counted, worst, mismatches, unknown, ok ? "ok" : "FAILED");
	return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
	struct sigaction sa {};
	sa.sa_handler = on_term;
	sigaction(SIGTERM, &sa, nullptr);
	sigaction(SIGINT, &sa, nullptr);
	const std::string what = argc > 1 ? argv[1] : "";
	if (what == "pcap" && argc == 4)
		return write_pcap(argv[2], static_cast<uint32_t>(std::atoi(argv[3]))) ? 0 : 2;
	if (what == "priv" && argc == 6)
		return privileged(argv[2], std::atoi(argv[3]), static_cast<uint32_t>(std::atoi(argv[4])), argv[5]);
	if (what == "slave" && argc == 7)
		return slave(argv[2], std::atoi(argv[3]), static_cast<uint32_t>(std::atoi(argv[4])),
			     static_cast<unsigned>(std::atoi(argv[5])), argv[6]);
	if (what == "check" && argc == 4)
		return check(argv[2], argv[3]);
	std::fprintf(stderr, "usage: soak_reader pcap FILE N | priv DEV SID N LOG | slave DEV SID N SEED WINDOWS |"
			     " check LOG WINDOWS\n");
	return 2;
}

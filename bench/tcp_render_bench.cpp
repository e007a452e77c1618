// Rendering a 100,000-flow mix into a stream table, one core, against the
// software a user would otherwise write or pick, all in the same run:
//
//   tcp_render_pkt2stream on the card's records   vs  a std::unordered_map
//                                                     flow table with
//                                                     std::list phase lists
//                                                     doing the same lookups
//                                                     and updates
//   tcp_render_pkt2stream                          vs  libnids on the same frames
//                                                     (streams followed, data
//                                                     collected both ways)
//
// The records carry the verdicts of the card model's own connection
// tracking; every peer works from memory (no file, no system call).
// Before the timed runs one pass of the mix checks that the peers do the
// work they are credited with: the std::unordered_map table returns a
// stream for exactly the packets render returns one for, and libnids
// follows every TCP connection of the mix from its handshake to its close.
//
// One more case says what bounds the figure against libnids (it is not
// the figure): BM_tcp_render_in_cache renders a mix of 1,000 flows, 100
// under way, whose table stays in the first cache levels: the rate of
// rendering's own instructions.
#include <arpa/inet.h>
#include <nids.h>
#include <pcap/pcap.h>

#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <unordered_map>

#include "flow_mix.h"
#include "frame_parse.h"
#include "peer_report.h"
#include "table.h"
#include "tcp_tracker.h"

namespace {

constexpr uint32_t kFlows = 100000;
constexpr uint32_t kActive = 10000;
constexpr uint32_t kSmallFlows = 1000, kSmallActive = 100;
constexpr int kTcpNum = 10240, kUdpNum = 4096;
constexpr int kBatch = 1024;

struct Mix {
	std::vector<vr::bench::Frame> frames;
	std::vector<uint8_t> records;      // pkt_header + frame, back to back
	std::vector<uint32_t> offsets;     // of each record
	static const Mix &get()
	{
		static const Mix m(kFlows, kActive);
		return m;
	}
	static const Mix &small()
	{
		static const Mix m(kSmallFlows, kSmallActive);
		return m;
	}

private:
	Mix(uint32_t flows, uint32_t active) : frames(vr::bench::make_flow_mix(flows, active))
	{
		namespace card = vr::sim::card;
		card::tcp::Tracker tracker;
		uint64_t now = 0;
		for (const auto &f : frames) {
			const card::ParsedFrame p = card::parse_frame(f.data(), static_cast<uint32_t>(f.size()));
			const card::tcp::PacketVerdict v =
				tracker.process(f.data(), static_cast<uint32_t>(f.size()), p, now += 1000, true, true);
			const uint32_t total = (VR_PKT_HEADER_LEN + static_cast<uint32_t>(f.size()) + 7) & ~7u;
			const uint32_t at = static_cast<uint32_t>(records.size());
			records.resize(at + total);
			auto *h = reinterpret_cast<pkt_header *>(&records[at]);
			h->buf_total_len = static_cast<__u16>(total);
			h->data_len = static_cast<__u16>(VR_PKT_HEADER_LEN + f.size());
			h->tcp_state = v.state;
			h->dir = v.dir;
			h->hw_hash_value = v.hash;
			h->nl_offset = static_cast<__u8>((VR_PKT_HEADER_LEN + p.net_offset) / 4);
			std::memcpy(&records[at + VR_PKT_HEADER_LEN], f.data(), f.size());
			offsets.push_back(at);
		}
	}
};

const pkt_header *record(const Mix &m, size_t i)
{
	return reinterpret_cast<const pkt_header *>(&m.records[m.offsets[i]]);
}

// ---- ours ---------------------------------------------------------------------

// A slot of a region of the benchmark's own with a table on memory of its
// own, as tcp_attach_handler sets one up (no card: requests go nowhere).
class OurTable {
public:
	OurTable()
	{
		std::memset(th_.get(), 0, sizeof(tcp_handler));
		segment_.assign(static_cast<size_t>(vr::tcp::node_count(kTcpNum, kUdpNum)) * vr::tcp::kBytesPerNode, 0);
		vr::tcp::TableSetup s;
		s.th = th_.get();
		s.pid = 1;
		th_->app_entries[0].pid = 1;
		s.segment = segment_.data();
		s.tcp_num = kTcpNum;
		s.udp_num = kUdpNum;
		s.hw_read = &card_read_;
		s.hw_write = &write_;
		s.queue_size = vr::tcp::kQueueBytes;
		if (!vr::tcp::adopt_table(s))
			std::abort();
	}
	~OurTable() { vr::tcp::forget_table(reinterpret_cast<tcp_hash_entry *>(segment_.data())); }
	OurTable(const OurTable &) = delete;
	OurTable &operator=(const OurTable &) = delete;

	tcp_stream_node *render(const pkt_header *h) { return tcp_render_pkt2stream(th_.get(), const_cast<pkt_header *>(h), 0); }
	const tcp_app_entry &app() const { return th_->app_entries[0]; }

private:
	std::unique_ptr<tcp_handler> th_ = std::make_unique<tcp_handler>();
	std::vector<uint8_t> segment_;
	volatile __u32 card_read_ = 0, write_ = 0;
};

void run_render(benchmark::State &state, const Mix &m)
{
	OurTable table;
	size_t i = 0;
	uint64_t returned = 0;
	for (auto _ : state) {
		for (int k = 0; k < kBatch; k++) {
			if (tcp_stream_node *node = table.render(record(m, i)))
				returned += static_cast<uint64_t>(node->tcp_state);
			if (++i == m.offsets.size())
				i = 0;
		}
	}
	benchmark::DoNotOptimize(returned);
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
	if (table.app().sw_syn_rm + table.app().sw_data_rm + table.app().no_room_count != 0)
		state.SkipWithError("the table was too small for the mix");
}

void BM_tcp_render(benchmark::State &state)
{
	run_render(state, Mix::get());
}

void BM_tcp_render_in_cache(benchmark::State &state)
{
	run_render(state, Mix::small());
}

// ---- a std::unordered_map flow table --------------------------------------------

struct FlowKey {
	uint32_t sip, dip;
	uint16_t sport, dport;
	uint8_t proto;
	bool operator==(const FlowKey &) const = default;
};

struct FlowKeyHash {
	size_t operator()(const FlowKey &k) const
	{
		uint64_t x = (static_cast<uint64_t>(k.sip) << 32 | k.dip) * 0x9E3779B97F4A7C15ull;
		x ^= (static_cast<uint64_t>(k.sport) << 24 | static_cast<uint64_t>(k.dport) << 8 | k.proto) *
		     0xC2B2AE3D27D4EB4Full;
		return static_cast<size_t>(x ^ (x >> 31));
	}
};

// The same stream table a C++ programmer would build from the standard
// containers: a std::unordered_map from the stream's key to its entry, and
// the three phase lists as std::list in the same orders (new streams at the
// head; a stream with data moves to the head of the data list), with the
// same limits (a full SYN or UDP list drops its tail, a full data list its
// least recently active).  The key is read from the record's IPv4 header,
// a TCP key turned client to server by the card's dir.
class MapTable {
public:
	MapTable(size_t tcp_num, size_t udp_num) : max_syn_(2 * tcp_num), max_data_(tcp_num), max_udp_(udp_num)
	{
		map_.reserve(4 * (3 * tcp_num + udp_num));
	}

	// The stream to act on, or null: as the library's rules say.
	const pkt_header *render(const pkt_header *h)
	{
		const uint8_t *ip = reinterpret_cast<const uint8_t *>(h) + h->nl_offset * 4;
		const uint8_t *tl = ip + (ip[0] & 0xF) * 4;
		FlowKey key {};
		key.proto = ip[9];
		std::memcpy(&key.sip, ip + 12, 4);
		std::memcpy(&key.dip, ip + 16, 4);
		std::memcpy(&key.sport, tl, 2);
		std::memcpy(&key.dport, tl + 2, 2);
		if (key.proto == 6 && h->dir != 0) {
			std::swap(key.sip, key.dip);
			std::swap(key.sport, key.dport);
		}
		if (key.proto == 17) {
			auto it = map_.find(key);
			if (it != map_.end()) {
				it->second.state = VR_UDP_MORE;
				it->second.pkt = h;
				return h;
			}
			if (udp_.size() >= max_udp_) {
				map_.erase(udp_.back());
				udp_.pop_back();
				return nullptr;
			}
			udp_.push_front(key);
			map_.emplace(key, Entry {VR_UDP_NEW, h, udp_.begin()});
			return h;
		}
		const int s = h->tcp_state;
		auto it = map_.find(key);
		switch (s) {
		case VR_TCP_SYN:
			if (it != map_.end())
				return nullptr;
			if (syn_.size() >= max_syn_) {
				map_.erase(syn_.back());
				syn_.pop_back();
			}
			syn_.push_front(key);
			map_.emplace(key, Entry {VR_TCP_SYN, h, syn_.begin()});
			return nullptr;
		case VR_TCP_FIRST_DATA:
		case VR_TCP_FIRST_DATA_MID:
			if (it == map_.end() || it->second.state != VR_TCP_SYN)
				return nullptr;
			if (data_.size() >= max_data_) {
				map_.erase(data_.back());
				data_.pop_back();
				return nullptr;
			}
			data_.splice(data_.begin(), syn_, it->second.where);
			it->second.state = s;
			it->second.pkt = h;
			return h;
		case VR_TCP_DATA:
		case VR_TCP_DATA_MID:
			if (it == map_.end() || it->second.state == VR_TCP_SYN)
				return nullptr;
			data_.splice(data_.begin(), data_, it->second.where);
			it->second.state = VR_TCP_DATA;
			it->second.pkt = h;
			return h;
		case VR_TCP_FIN_CLOSE:
		case VR_TCP_RST_CLOSE:
		case VR_TCP_IDLE_CLOSE:
		case VR_TCP_CLOSE_NO_DATA: {
			if (it == map_.end() || (it->second.state == VR_TCP_SYN) != (s == VR_TCP_CLOSE_NO_DATA))
				return nullptr;
			(s == VR_TCP_CLOSE_NO_DATA ? syn_ : data_).erase(it->second.where);
			map_.erase(it);
			return s == VR_TCP_CLOSE_NO_DATA ? nullptr : h;
		}
		default:
			return nullptr;
		}
	}

private:
	struct Entry {
		int state;
		const pkt_header *pkt;
		std::list<FlowKey>::iterator where;
	};
	size_t max_syn_, max_data_, max_udp_;
	std::unordered_map<FlowKey, Entry, FlowKeyHash> map_;
	std::list<FlowKey> syn_, data_, udp_;
};

void BM_unordered_map(benchmark::State &state)
{
	const Mix &m = Mix::get();
	MapTable table(kTcpNum, kUdpNum);
	size_t i = 0;
	uint64_t returned = 0;
	for (auto _ : state) {
		for (int k = 0; k < kBatch; k++) {
			if (table.render(record(m, i)) != nullptr)
				returned++;
			if (++i == m.offsets.size())
				i = 0;
		}
	}
	benchmark::DoNotOptimize(returned);
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}

// ---- libnids ------------------------------------------------------------------------

uint64_t g_nids_events = 0;
uint64_t g_nids_established = 0, g_nids_closed = 0;

void nids_tcp(struct tcp_stream *s, void **)
{
	g_nids_events++;
	if (s->nids_state == NIDS_JUST_EST) {
		g_nids_established++;
		s->client.collect++;
		s->server.collect++;
	} else if (s->nids_state == NIDS_CLOSE) {
		g_nids_closed++;
	}
}

void nids_udp(struct tuple4 *, char *, int, struct ip *)
{
	g_nids_events++;
}

void nids_quiet(int, int, struct ip *, void *) {}

// libnids set up once for the process (it has no way to start again); an
// error text, or null.
const char *nids_ready()
{
	static const char *error = [] () -> const char * {
		nids_params.pcap_desc = pcap_open_dead(DLT_EN10MB, 65535);
		nids_params.filename = nullptr;
		nids_params.device = nullptr;
		nids_params.n_tcp_streams = 4 * kTcpNum;
		nids_params.n_hosts = 1 << 16;
		nids_params.scan_num_hosts = 0;
		nids_params.syslog = reinterpret_cast<void (*)()>(nids_quiet);
		nids_params.tcp_workarounds = 0;
		static struct nids_chksum_ctl none {0, 0, NIDS_DONT_CHKSUM, 0};
		nids_register_chksum_ctl(&none, 1);
		if (!nids_init())
			return nids_errbuf;
		nids_register_tcp(reinterpret_cast<void *>(nids_tcp));
		nids_register_udp(reinterpret_cast<void *>(nids_udp));
		return nullptr;
	}();
	return error;
}

// Feeds frames i, i+1, ... (n of them, round the mix) to libnids; the
// next i.
size_t nids_feed(const Mix &m, size_t i, size_t n, struct pcap_pkthdr &ph)
{
	for (size_t k = 0; k < n; k++) {
		const auto &f = m.frames[i];
		if (++i == m.frames.size())
			i = 0;
		ph.ts.tv_usec += 1;
		if (ph.ts.tv_usec == 1000000) {
			ph.ts.tv_usec = 0;
			ph.ts.tv_sec++;
		}
		ph.caplen = ph.len = static_cast<bpf_u_int32>(f.size());
		nids_pcap_handler(nullptr, &ph, const_cast<u_char *>(f.data()));
	}
	return i;
}

struct pcap_pkthdr g_nids_clock {};

void BM_libnids(benchmark::State &state)
{
	const Mix &m = Mix::get();
	if (const char *error = nids_ready()) {
		state.SkipWithError(error);
		return;
	}
	size_t i = 0;
	for (auto _ : state)
		i = nids_feed(m, i, kBatch, g_nids_clock);
	benchmark::DoNotOptimize(g_nids_events);
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}

// ---- the peers do the work they are credited with -------------------------------

// One pass of the mix through fresh tables of ours and the unordered_map
// peer, and through libnids: false after a message when a peer did other
// work than ours.
bool peers_do_the_same_work(const Mix &m)
{
	OurTable ours;
	MapTable map(kTcpNum, kUdpNum);
	size_t differ = 0, streams = 0;
	for (size_t i = 0; i < m.offsets.size(); i++) {
		const pkt_header *h = record(m, i);
		const tcp_stream_node *node = ours.render(h);
		const bool own = node != nullptr && node->pkt_hdr == h;
		streams += own;
		differ += own != (map.render(h) != nullptr);
	}
	if (differ != 0) {
		std::printf("error: the std::unordered_map table and render differ on %zu of %zu packets\n", differ,
			    m.offsets.size());
		return false;
	}
	// Every connection of the mix opens with one SYN.
	uint32_t tcp_flows = 0;
	for (size_t i = 0; i < m.offsets.size(); i++) {
		const pkt_header *h = record(m, i);
		const uint8_t *ip = reinterpret_cast<const uint8_t *>(h) + h->nl_offset * 4;
		const uint8_t flags = ip[(ip[0] & 0xF) * 4 + 13];
		tcp_flows += ip[9] == 6 && (flags & 0x12) == 0x02;
	}
	if (const char *error = nids_ready()) {
		std::printf("error: libnids: %s\n", error);
		return false;
	}
	nids_feed(m, 0, m.frames.size(), g_nids_clock);
	if (g_nids_established != tcp_flows || g_nids_closed != tcp_flows) {
		std::printf("error: libnids followed %lu connections and closed %lu, the mix has %u\n",
			    static_cast<unsigned long>(g_nids_established), static_cast<unsigned long>(g_nids_closed),
			    tcp_flows);
		return false;
	}
	std::printf("one pass: the unordered_map table returns a stream for the same %zu packets as render; "
		    "libnids follows all %u connections from handshake to close\n",
		    streams, tcp_flows);
	return true;
}

BENCHMARK(BM_tcp_render);
BENCHMARK(BM_unordered_map);
BENCHMARK(BM_libnids);
BENCHMARK(BM_tcp_render_in_cache);

}  // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	const Mix &m = Mix::get();
	std::printf("flow mix: %u flows, %zu frames, about %u under way at once\n", kFlows, m.frames.size(), kActive);
	if (!peers_do_the_same_work(m))
		return 1;
	vr::bench::PeerReporter reporter;
	reporter.pair("render vs std::unordered_map flow table", "BM_tcp_render", "BM_unordered_map");
	reporter.pair("render vs libnids", "BM_tcp_render", "BM_libnids");
	reporter.pair("bound: render, table in cache vs libnids", "BM_tcp_render_in_cache", "BM_libnids");
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	return 0;
}

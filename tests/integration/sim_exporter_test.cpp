// virelan-exporter on a virtual machine: its output read by the
// prometheus_client parser (prom_parse.py) after a known run, its values
// against tovstat's, vr_rx's and vr_tcp's for the same run, the rule
// filter's hits against what was played, the requests it refuses and the
// clients it outlasts, and that it never takes a slot.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>

#include "sim_e2e.h"
#include "vr_ring.h"

namespace {

using namespace vr::test::e2e;
using vr::test::ipv4_frame;
using vr::test::Program;
using vr::test::ProgramResult;

// A connection to the exporter.
class Client {
public:
	explicit Client(int port)
	{
		fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in a {};
		a.sin_family = AF_INET;
		a.sin_port = htons(static_cast<uint16_t>(port));
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
		timeval tv {30, 0};  // a bound on a hung exporter, not a measure
		::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	}
	~Client() { ::close(fd_); }
	bool connected() const { return connected_; }
	bool send_all(const std::string &s)
	{
		for (size_t off = 0; off < s.size();) {
			const ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
			if (n <= 0)
				return false;
			off += static_cast<size_t>(n);
		}
		return true;
	}
	// Everything until the exporter closes the connection ("" on a reset
	// or when nothing comes for 30 s).
	std::string read_all()
	{
		std::string out;
		char buf[65536];
		for (;;) {
			const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
			if (n == 0)
				return out;
			if (n < 0)
				return out.empty() ? "" : out;
			out.append(buf, static_cast<size_t>(n));
		}
	}

private:
	int fd_ = -1;
	bool connected_ = false;
};

std::string request(int port, const std::string &req)
{
	Client c(port);
	EXPECT_TRUE(c.connected());
	c.send_all(req);
	return c.read_all();
}

std::string body_of(const std::string &response)
{
	const size_t at = response.find("\r\n\r\n");
	return at == std::string::npos ? "" : response.substr(at + 4);
}

// What prom_parse.py printed: sample values by "name{labels}", and family
// types by name.
struct Parsed {
	std::map<std::string, double> samples;
	std::map<std::string, std::string> types;
};

Parsed parse(const std::string &exposition, const std::string &dir)
{
	const std::string file = dir + "/metrics.txt";
	{
		FILE *f = std::fopen(file.c_str(), "w");
		std::fwrite(exposition.data(), 1, exposition.size(), f);
		std::fclose(f);
	}
	const ProgramResult r = vr::test::run_program(
		{"/bin/sh", "-c", std::string("/usr/bin/python3 ") + PROM_PARSE + " < " + file});
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	Parsed p;
	std::istringstream in(r.out);
	for (std::string line; std::getline(in, line);) {
		if (line.rfind("TYPE ", 0) == 0) {
			std::istringstream t(line.substr(5));
			std::string name, type;
			t >> name >> type;
			p.types[name] = type;
			continue;
		}
		const size_t sp = line.rfind(' ');
		p.samples[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
	}
	return p;
}

// The sum of every sample of a metric whose labels include all of `with`.
double sum(const Parsed &p, const std::string &name, const std::string &with = "")
{
	double s = 0;
	for (const auto &[key, v] : p.samples) {
		if (key.rfind(name + "{", 0) == 0 && key.find(with) != std::string::npos)
			s += v;
	}
	return s;
}

// The numbers of a line of a report.
std::vector<uint64_t> numbers(const std::string &line)
{
	std::vector<uint64_t> v;
	std::istringstream in(line);
	for (std::string w; in >> w;) {
		if (!w.empty() && std::isdigit(static_cast<unsigned char>(w[0])))
			v.push_back(std::stoull(w));
	}
	return v;
}

class Exporter : public SimCard {
protected:
	// Starts the exporter on a free loopback port; its port.
	int start_exporter(std::vector<std::string> args = {})
	{
		args.insert(args.begin(), {vr::test::bin("sbin/virelan-exporter"), "-l", "127.0.0.1:0"});
		exporter = std::make_unique<Program>(args);
		EXPECT_TRUE(exporter->wait_for_out([](const std::string &o) { return has(o, "\n"); }));
		const std::string out = exporter->out();
		const size_t colon = out.rfind(':');
		return colon == std::string::npos ? -1 : std::atoi(out.c_str() + colon + 1);
	}
	Parsed scrape(int port)
	{
		const std::string r = request(port, "GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n");
		EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r.substr(0, 200);
		EXPECT_TRUE(has(r, "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
		return parse(body_of(r), machine->run_dir());
	}
	// Slots of every stream of the card held by process pid.
	int slots_of(pid_t pid)
	{
		int n = 0;
		for (int sid = 0; sid < rx_get_stream_num(&dh); sid++) {
			owned_rx_slots(sid);
			for (const auto &a : dh.rx[sid]->app_entries)
				n += a.pid == pid;
		}
		for (int sid = 0; sid < tx_get_stream_num(&dh); sid++) {
			owned_tx_slots(sid);
			for (const auto &a : dh.tx[sid]->app_entries)
				n += a.pid == pid;
		}
		return n;
	}
	std::unique_ptr<Program> exporter;
};

// A known run: frames of many flows over two streams (stream 0 read by the
// test process as its privileged reader, part of it left unread; stream 1
// with no reader, so its frames are dropped), bad and non-IP frames, and
// frames sent on port 1.  Every figure of tovstat and vr_rx equals what the
// exporter serves, read by the prometheus_client parser.
TEST_F(Exporter, ServesWhatTovstatAndVrRxShowForTheSameRun)
{
	start({"rx_stream_num=2"});
	const int rx_slot = attach_privileged(0);
	ASSERT_GE(rx_slot, 0);
	const int tx_slot = tx_attach_stream(&dh, 1);
	ASSERT_GE(tx_slot, 0);
	tx_app_entry *sender = &dh.tx[1]->app_entries[tx_slot];

	std::vector<Frame> frames;
	Frame arp(60, 0);
	std::memset(arp.data(), 0xFF, 6);
	arp[12] = 0x08;
	arp[13] = 0x06;
	for (int i = 0; i < 5; i++)
		frames.push_back(arp);
	frames.push_back(ipv4_frame(0x0A000001, 0x0A000002, 1, 2, 17, 60, 0));
	frames.back()[14] = 0x55;  // a broken IPv4 header
	for (uint32_t i = 0; i < 600; i++)
		frames.push_back(ipv4_frame(0x0A000001 + i * 7919 % 65521, 0xC0A80001 + i % 97,
					    static_cast<uint16_t>(1024 + i), static_cast<uint16_t>(80 + i % 50),
					    i % 3 ? 6 : 17, 60 + (i * 37) % 1400, i));
	ASSERT_TRUE(vr::test::write_pcap(tmp("run.pcap"), frames));
	replay(0, tmp("run.pcap"), frames.size());
	// Read part of stream 0, so the reader lags.
	int read = 0;
	ASSERT_TRUE(wait_until([&] {
		while (read < 100 && rx_get_pkt(dh.rx[0], rx_slot) != nullptr)
			read++;
		return read == 100;
	}));
	const Frame out = ipv4_frame(0x0A000009, 0x0A000008, 7, 9, 17, 700, 0);
	for (int i = 0; i < 50; i++)
		ASSERT_TRUE(wait_until([&] { return tx_send_pkt(sender, out.data(), 700, 1) == 1; }));
	ASSERT_TRUE(wait_until([&] { return reg64(VR_REG_PORT_TX_PKTS(1)) == 50; }));
	ASSERT_TRUE(wait_until([&] {
		return reg64(VR_REG_RX_PKTS(0)) + reg64(VR_REG_RX_PKTS(1)) + reg64(VR_REG_RX_DROP_PKTS(0)) +
			       reg64(VR_REG_RX_DROP_PKTS(1)) ==
		       frames.size() - 1;
	}));
	ASSERT_GT(reg64(VR_REG_RX_DROP_PKTS(1)), 0u);
	ASSERT_GT(reg64(VR_REG_RX_PKTS(0)), 100u);

	const int port = start_exporter();
	ASSERT_GT(port, 0) << exporter->out();
	const Parsed p = scrape(port);
	ASSERT_FALSE(p.samples.empty());

	// Naming: counters end in _total, and the parser reads them as counters.
	for (const auto &[name, type] : p.types)
		EXPECT_TRUE(type == "counter" || type == "gauge") << name << " " << type;
	for (const auto &[key, v] : p.samples) {
		const std::string name = key.substr(0, key.find('{'));
		EXPECT_EQ(name.rfind("virelan_", 0), 0u) << key;
		EXPECT_TRUE(has(key, "card=\"tov0\"")) << key;
		const bool total = name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0;
		const std::string family = total ? name.substr(0, name.size() - 6) : name;
		ASSERT_EQ(p.types.count(family), 1u) << key;
		EXPECT_EQ(p.types.at(family), total ? "counter" : "gauge") << key;
	}
	EXPECT_EQ(p.samples.at("virelan_card_up{card=\"tov0\"}"), 1);
	EXPECT_EQ(p.samples.at("virelan_rx_streams{card=\"tov0\"}"), 2);

	// tovstat -4, field by field.
	const ProgramResult t = run("sbin/tovstat", {"-i", "tov0", "-4"});
	ASSERT_EQ(t.status, 0);
	std::vector<std::string> lines;
	std::istringstream in(t.out);
	for (std::string l; std::getline(in, l);)
		lines.push_back(l);
	ASSERT_GE(lines.size(), 9u) << t.out;
	const auto nic = numbers(lines[3]), drops = numbers(lines[5]), ip = numbers(lines[7]);
	ASSERT_EQ(nic.size(), 6u);
	ASSERT_EQ(drops.size(), 6u);
	ASSERT_EQ(ip.size(), 4u);
	const double received = sum(p, "virelan_port_received_packets_total"),
		     bad = sum(p, "virelan_port_bad_packets_total"),
		     dropped = sum(p, "virelan_port_dropped_packets_total");
	EXPECT_EQ(nic[0], received + bad + dropped);
	EXPECT_EQ(nic[1], sum(p, "virelan_port_received_bytes_total") + sum(p, "virelan_port_bad_bytes_total") +
				  sum(p, "virelan_port_dropped_bytes_total"));
	EXPECT_EQ(nic[4], sum(p, "virelan_port_sent_packets_total"));
	EXPECT_EQ(nic[5], sum(p, "virelan_port_sent_bytes_total"));
	EXPECT_EQ(nic[4], 50u);
	EXPECT_EQ(drops[0], dropped);
	EXPECT_EQ(drops[1], sum(p, "virelan_rx_stream_dropped_packets_total"));
	EXPECT_EQ(drops[2], sum(p, "virelan_error_packets_total"));
	EXPECT_EQ(drops[3], sum(p, "virelan_match_packets_total"));
	EXPECT_EQ(drops[4], sum(p, "virelan_tx_app_sent_packets_total"));
	EXPECT_EQ(drops[5], sum(p, "virelan_tx_app_sent_bytes_total"));
	EXPECT_EQ(drops[4], 50u);
	// Category 3 counts from the IPv6 register while the IP layer
	// setting's low 32 bits are 0.
	ASSERT_EQ(static_cast<uint32_t>(reg64(VR_REG_IPLAYER)), 0u);
	const double ip_packets = sum(p, "virelan_ip_packets_total", "version=\"4\"") -
				  p.samples.at("virelan_ip_packets_total{card=\"tov0\",category=\"3\",version=\"4\"}") +
				  p.samples.at("virelan_ip_packets_total{card=\"tov0\",category=\"3\",version=\"6\"}");
	EXPECT_EQ(ip[0], ip_packets);
	EXPECT_EQ(ip[0], 600u);
	EXPECT_EQ(ip[2], p.samples.at("virelan_ip_unknown_packets_total{card=\"tov0\"}"));
	EXPECT_EQ(ip[3], p.samples.at("virelan_ip_unknown_bytes_total{card=\"tov0\"}"));

	// vr_rx stat: the reader's line of stream 0 and the card's counters of
	// both streams.
	const ProgramResult v = run("tools/vr_rx", {"stat", "tov0"});
	ASSERT_EQ(v.status, 0);
	const std::string slot_line = "[" + std::to_string(rx_slot) + "]: ";
	const size_t at = v.out.find(slot_line);
	ASSERT_NE(at, std::string::npos) << v.out;
	const auto app = numbers(v.out.substr(at + slot_line.size(), v.out.find('\n', at) - at - slot_line.size()));
	ASSERT_GE(app.size(), 4u);
	const std::string app_labels = "{card=\"tov0\",pid=\"" + std::to_string(::getpid()) + "\",slot=\"" +
				       std::to_string(rx_slot) + "\",stream=\"0\"}";
	EXPECT_EQ(app[0], p.samples.at("virelan_rx_app_received_packets_total" + app_labels));
	EXPECT_EQ(app[1], p.samples.at("virelan_rx_app_received_bytes_total" + app_labels));
	EXPECT_EQ(app[2], p.samples.at("virelan_rx_app_dropped_packets_total" + app_labels));
	EXPECT_EQ(app[3], p.samples.at("virelan_rx_app_dropped_bytes_total" + app_labels));
	EXPECT_EQ(p.samples.at("virelan_rx_app_privileged" + app_labels), 1);
	const double lag = p.samples.at("virelan_rx_app_lag_bytes" + app_labels);
	EXPECT_EQ(lag, vr_ring_pending(reg32(VR_REG_RX_WRITE_PTR(0)), reg32(VR_REG_RX_READ_PTR(0, rx_slot)),
				       reg32(VR_REG_RX_BUF_SIZE)));
	EXPECT_GT(lag, 0);
	EXPECT_EQ(p.samples.at("virelan_rx_stream_fill_bytes{card=\"tov0\",stream=\"0\"}"), lag);
	EXPECT_EQ(p.samples.at("virelan_rx_stream_fill_bytes{card=\"tov0\",stream=\"1\"}"), 0);
	const size_t card_at = v.out.find("[pcie_statics]:");
	ASSERT_NE(card_at, std::string::npos);
	std::istringstream cards(v.out.substr(card_at));
	std::string line;
	std::getline(cards, line);
	for (int sid = 0; sid < 2; sid++) {
		ASSERT_TRUE(std::getline(cards, line));
		const auto c = numbers(line);
		ASSERT_EQ(c.size(), 4u) << line;
		const std::string s = "{card=\"tov0\",stream=\"" + std::to_string(sid) + "\"}";
		EXPECT_EQ(c[0], p.samples.at("virelan_rx_stream_received_packets_total" + s)) << s;
		EXPECT_EQ(c[1], p.samples.at("virelan_rx_stream_received_bytes_total" + s)) << s;
		EXPECT_EQ(c[2], p.samples.at("virelan_rx_stream_dropped_packets_total" + s)) << s;
		EXPECT_EQ(c[3], p.samples.at("virelan_rx_stream_dropped_bytes_total" + s)) << s;
	}

	// It only read: no slot anywhere is its.
	EXPECT_EQ(slots_of(exporter->pid()), 0);
	exporter->send_signal(SIGTERM);
	EXPECT_EQ(exporter->finish().status, 0);
}

// The TCP engine's counters after crafted conversations (handshakes, data
// both ways, retransmissions, segments out of order, FIN and RST ends,
// connections picked up mid-stream): each equals the figure vr_tcp stat
// prints for it.
TEST_F(Exporter, ServesTheTcpEngineCountersVrTcpShows)
{
	start({"rx_stream_num=1"});
	const ProgramResult on = run("tools/vr_tcp", {"enable", "tov0"});
	ASSERT_EQ(on.status, 0) << on.err;
	const std::string file = tmp("crafted.pcap");
	const ProgramResult gen = vr::test::run_program({"/usr/bin/python3", TCP_CONVERSATIONS, file});
	ASSERT_EQ(gen.status, 0) << gen.err;
	uint64_t frames = 0, tcp_frames = 0;
	for (const std::string &port : tshark_fields(file, {"tcp.srcport"})) {
		frames++;
		tcp_frames += !port.empty();
	}
	replay(0, file, frames);
	ASSERT_TRUE(wait_until([&] { return reg64(VR_REG_TCP_RECV_TOTAL) == tcp_frames; }))
		<< reg64(VR_REG_TCP_RECV_TOTAL) << " of " << tcp_frames;

	const int port = start_exporter({"-i", "tov0"});
	ASSERT_GT(port, 0) << exporter->out();
	const Parsed p = scrape(port);
	const ProgramResult stat = run("tools/vr_tcp", {"stat", "tov0"});
	ASSERT_EQ(stat.status, 0);

	// vr_tcp's figures by "[section] name": lines "[section] name:value ||
	// name:value ...", a line without a section continuing the last one.
	std::map<std::string, uint64_t> shown;
	std::istringstream in(stat.out);
	std::string section;
	for (std::string line; std::getline(in, line);) {
		if (line.empty() || line[0] == '-')
			continue;
		if (line[0] == '[') {
			section = line.substr(0, line.find(']') + 1);
			line = line.substr(section.size());
		}
		std::istringstream parts(line);
		for (std::string part; std::getline(parts, part, '|');) {
			const size_t colon = part.find(':');
			if (colon == std::string::npos)
				continue;
			std::string name = part.substr(0, colon);
			name.erase(0, name.find_first_not_of(' '));
			name.erase(name.find_last_not_of(' ') + 1);
			std::istringstream rest(part.substr(colon + 1));
			std::string value;
			rest >> value;
			if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos)
				shown[section + " " + name] = std::stoull(value);
		}
	}
	ASSERT_EQ(shown.at("[recv] tot"), tcp_frames) << stat.out;

	const std::string card = "card=\"tov0\"";
	struct Figure {
		const char *shown;
		std::string metric;
	};
	for (const Figure &f : std::vector<Figure> {
		     {"[tcp] total", "virelan_tcp_connections_opened_total{" + card + "}"},
		     {"[tcp] close", "virelan_tcp_connections_closed_total{" + card + "}"},
		     {"[tcp] drop", "virelan_tcp_connections_dropped_total{" + card + "}"},
		     {"[recv] tot", "virelan_tcp_received_packets_total{" + card + "}"},
		     {"[recv] syn", "virelan_tcp_received_flag_packets_total{" + card + ",flag=\"syn\"}"},
		     {"[recv] syn ack", "virelan_tcp_received_flag_packets_total{" + card + ",flag=\"syn_ack\"}"},
		     {"[recv] ack", "virelan_tcp_received_flag_packets_total{" + card + ",flag=\"ack\"}"},
		     {"[recv] fin", "virelan_tcp_received_flag_packets_total{" + card + ",flag=\"fin\"}"},
		     {"[recv] rst", "virelan_tcp_received_flag_packets_total{" + card + ",flag=\"rst\"}"},
		     {"[ooo] tot", "virelan_tcp_out_of_order_packets_total{" + card + "}"},
		     {"[other] Updt", "virelan_tcp_hit_packets_total{" + card + "}"},
		     {"[drop] no data", "virelan_tcp_dropped_packets_total{" + card + ",reason=\"no_data\"}"},
		     {"[drop] no hit", "virelan_tcp_dropped_packets_total{" + card + ",reason=\"no_hit\"}"},
		     {"[drop] old", "virelan_tcp_dropped_packets_total{" + card + ",reason=\"old\"}"},
		     {"[drop] fin", "virelan_tcp_dropped_packets_total{" + card + ",reason=\"fin\"}"},
		     {"[drop] rst", "virelan_tcp_dropped_packets_total{" + card + ",reason=\"rst\"}"},
		     {"[drop] no hit rst", "virelan_tcp_dropped_no_hit_packets_total{" + card + ",flag=\"rst\"}"},
		     {"[drop] no hit fin", "virelan_tcp_dropped_no_hit_packets_total{" + card + ",flag=\"fin\"}"},
		     {"[drop] no hit ack", "virelan_tcp_dropped_no_hit_packets_total{" + card + ",flag=\"ack\"}"},
		     {"[drop] retrsn", "virelan_tcp_dropped_old_packets_total{" + card + ",kind=\"retransmission\"}"},
		     {"[drop] overlap", "virelan_tcp_dropped_old_packets_total{" + card + ",kind=\"overlap\"}"},
	     }) {
		SCOPED_TRACE(f.shown);
		ASSERT_EQ(shown.count(f.shown), 1u) << stat.out;
		ASSERT_EQ(p.samples.count(f.metric), 1u) << f.metric;
		EXPECT_EQ(shown.at(f.shown), p.samples.at(f.metric));
	}
	// The run reached the counters that tell the families apart.
	for (const char *moved : {"[tcp] total", "[tcp] close", "[recv] syn ack", "[recv] fin", "[recv] rst",
				  "[ooo] tot", "[other] Updt", "[drop] old"})
		EXPECT_GT(shown.at(moved), 0u) << moved << "\n" << stat.out;
	EXPECT_EQ(slots_of(exporter->pid()), 0);
}

// The rule filter's hit counters: the example serving application loads
// four rules keyed on the source address, each with one action, and a
// known number of frames hits each; the exporter serves those numbers per
// action and per rule type.
TEST_F(Exporter, ServesTheRuleFilterHitsPerAction)
{
	start({"rx_stream_num=1"});
	const std::string masks = tmp("masks"), rules = tmp("rules");
	std::ofstream(masks) << "1000100\n";  // protocol and source address
	// type;rid;filt;send;log;proto;sip;dip;sport;dport;
	std::ofstream(rules) << "1;11;1;0;0;6;10.0.0.1;0;0;0;\n"  // filter: dropped
				"2;12;0;1;0;6;10.0.0.2;0;0;0;\n"  // send 1: reset to the source
				"3;13;0;4;0;6;10.0.0.3;0;0;0;\n"  // send 4: dropped
				"4;14;0;0;2;6;10.0.0.4;0;0;0;\n";  // log 2
	Program server({vr::test::bin("examples/vr_rule_server"), "-i", "tov0", "-m", "1:" + masks, "-r", rules, "-e"});
	ASSERT_TRUE(server.wait_for_out([](const std::string &o) { return has(o, "serving the rule handler"); }))
		<< server.out();

	struct Hits {
		uint32_t sip;
		int acks, syns;
	};
	const Hits hits[] = {{0x0A000001, 5, 0}, {0x0A000002, 3, 2}, {0x0A000003, 4, 0}, {0x0A000004, 6, 0}};
	std::vector<Frame> frames;
	for (const Hits &h : hits) {
		for (int i = 0; i < h.acks + h.syns; i++) {
			frames.push_back(ipv4_frame(h.sip, 0x0A090909, static_cast<uint16_t>(40000 + i), 80, 6, 60,
						    static_cast<uint32_t>(frames.size())));
			if (i >= h.acks)
				frames.back()[47] = 0x02;  // SYN
		}
	}
	frames.push_back(ipv4_frame(0x0A000009, 0x0A090909, 1, 2, 6, 60, 99));  // no rule
	ASSERT_TRUE(vr::test::write_pcap(tmp("rules.pcap"), frames));
	replay(0, tmp("rules.pcap"), frames.size());
	ASSERT_TRUE(wait_until([&] {
		uint64_t n = 0;
		for (int t = 0; t < VR_MATCH_COUNTERS; t++)
			n += reg64(VR_REG_MATCH_COUNTER(t));
		return n == frames.size() - 1;
	}));

	const int port = start_exporter({"-i", "tov0"});
	ASSERT_GT(port, 0) << exporter->out();
	const Parsed p = scrape(port);
	// The parser's keys: labels in name order.
	const std::string card = "card=\"tov0\"";
	const std::map<std::string, double> want = {
		{"virelan_rule_filter_hits_total{" + card + "}", 5},
		{"virelan_rule_block_hits_total{action=\"1\"," + card + "}", 3},
		{"virelan_rule_block_syn_hits_total{action=\"1\"," + card + "}", 2},
		{"virelan_rule_block_hits_total{action=\"4\"," + card + "}", 4},
		{"virelan_rule_log_hits_total{action=\"2\"," + card + "}", 6},
		{"virelan_match_packets_total{" + card + ",counter=\"0\"}", 5},
		{"virelan_match_packets_total{" + card + ",counter=\"1\"}", 5},
		{"virelan_match_packets_total{" + card + ",counter=\"2\"}", 4},
		{"virelan_match_packets_total{" + card + ",counter=\"3\"}", 6},
	};
	// Those, and 0 for every other action and type.
	for (const char *family : {"virelan_rule_filter_hits_total", "virelan_rule_block_hits_total",
				   "virelan_rule_block_syn_hits_total", "virelan_rule_log_hits_total",
				   "virelan_match_packets_total"}) {
		int seen = 0;
		for (const auto &[key, v] : p.samples) {
			if (key.rfind(std::string(family) + "{", 0) != 0)
				continue;
			seen++;
			const auto w = want.find(key);
			EXPECT_EQ(v, w == want.end() ? 0 : w->second) << key;
		}
		EXPECT_GT(seen, 0) << family;
	}
	for (const auto &[key, v] : want)
		EXPECT_EQ(p.samples.count(key), 1u) << key;
	EXPECT_EQ(slots_of(exporter->pid()), 0);
	server.send_signal(SIGINT);
	EXPECT_EQ(server.finish().status, 0);
}

// Requests it refuses, and clients that misbehave, leave it serving.
TEST_F(Exporter, AnswersOrDropsBadRequestsAndKeepsServing)
{
	start({"rx_stream_num=1"});
	const int port = start_exporter({"-i", "tov0", "-i", "tov9"});
	ASSERT_GT(port, 0);

	// A client that connects and says nothing, held open throughout.
	Client silent(port);
	ASSERT_TRUE(silent.connected());

	struct Case {
		const char *what;
		std::string request;
		const char *status_line;
	};
	const std::vector<Case> cases = {
		{"unknown path", "GET /nothing HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
		{"other method", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
		{"not HTTP", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\n\n", 13), "HTTP/1.1 400 Bad Request\r\n"},
		{"other version", "GET /metrics HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
		{"very long request line", "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\n\r\n",
		 "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
		{"endless header", "GET /metrics HTTP/1.1\r\nX: " + std::string(20000, 'b'),
		 "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
		{"the index page", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
		{"a head request", "HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		const std::string r = request(port, c.request);
		EXPECT_EQ(r.rfind(c.status_line, 0), 0u) << r.substr(0, 200);
	}
	// A HEAD answer has no body; a client that sends a request and goes
	// away at once is no harm.
	EXPECT_EQ(body_of(request(port, "HEAD /metrics HTTP/1.1\r\n\r\n")), "");
	{
		Client gone(port);
		gone.send_all("GET /metrics HTTP/1.1\r\n\r\n");
	}

	// Still serving, with the silent client still connected: the named
	// card that does not exist shows as down.
	const Parsed p = scrape(port);
	EXPECT_EQ(p.samples.at("virelan_card_up{card=\"tov0\"}"), 1);
	EXPECT_EQ(p.samples.at("virelan_card_up{card=\"tov9\"}"), 0);
	EXPECT_EQ(p.samples.count("virelan_rx_streams{card=\"tov9\"}"), 0u);

	// The silent client is dropped once its time is up (10 s).
	EXPECT_EQ(silent.read_all(), "");
	const std::string again = request(port, "GET /metrics HTTP/1.1\r\n\r\n");
	EXPECT_EQ(again.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
	exporter->send_signal(SIGINT);
	const ProgramResult r = exporter->finish();
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.signal, 0);
}

TEST(ExporterCommandLine, RefusesWhatItCannotServe)
{
	struct Case {
		std::vector<std::string> args;
		int status;
		const char *err;
	};
	for (const Case &c : std::vector<Case> {
		     {{"-l", "127.0.0.1"}, 1, "virelan-exporter: address 127.0.0.1 is not <host>:<port>\n"},
		     {{"-l", "127.0.0.1:http"}, 1, "virelan-exporter: address 127.0.0.1:http: "},
		     {{"-i", "a-name-longer-than-15"}, 1, ""},
		     {{"extra"}, 1, ""},
	     }) {
		std::vector<std::string> argv = c.args;
		argv.insert(argv.begin(), vr::test::bin("sbin/virelan-exporter"));
		const ProgramResult r = vr::test::run_program(argv);
		EXPECT_EQ(r.status, c.status) << c.args[0];
		EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
	}
}

}  // namespace

/*
 * Builds the metrics text for one scrape by reading registers and mapped stream regions. scrape
 * declares all families first, because Exposition refuses a sample of an undeclared one, and then
 * has read_card add the samples of each card in turn. read_card opens the card and maps its
 * streams before anything is sampled, and the stream walkers rely on those mappings. All cards
 * write into one Exposition, which groups their samples by family.
 */
#include "card_metrics.h"

#include "card_list.h"
#include "reg_access.h"
#include "tool_support.h"
#include "vr_ring.h"

namespace vr::exporter {

namespace {

using M = MetricType;

// Only what a family declaration needs. The samples are added elsewhere under the same name, so a
// name changed in one place but not the other loses its samples.
struct FamilyHead {
	const char *name;
	MetricType type;
	const char *help;
};

// Shown first, then the register families, then the stream families.
const FamilyHead kCardFamilies[] = {
	{"virelan_card_up", M::gauge, "1 if the card could be read in this scrape, else 0."},
	{"virelan_rx_streams", M::gauge, "Receive streams of the card."},
	{"virelan_tx_streams", M::gauge, "Transmit streams of the card."},
};

// The families that walk the stream regions.
const FamilyHead kStreamFamilies[] = {
	{"virelan_rx_stream_received_packets_total", M::counter, "Records the card wrote into the receive stream."},
	{"virelan_rx_stream_received_bytes_total", M::counter, "Bytes the card received for the receive stream."},
	{"virelan_rx_stream_dropped_packets_total", M::counter,
	 "Frames of the receive stream dropped for want of a reader or of room."},
	{"virelan_rx_stream_dropped_bytes_total", M::counter, "Bytes of the frames dropped for the receive stream."},
	{"virelan_rx_stream_buffer_bytes", M::gauge, "Size of each receive stream's ring."},
	{"virelan_rx_stream_fill_bytes", M::gauge,
	 "Bytes of the ring the card may not overwrite: unread by the privileged reader, or else by the slowest "
	 "reader."},
	{"virelan_rx_app_received_packets_total", M::counter, "Records a reader of the stream has received."},
	{"virelan_rx_app_received_bytes_total", M::counter, "Bytes a reader of the stream has received."},
	{"virelan_rx_app_dropped_packets_total", M::counter, "Records a reader of the stream has lost."},
	{"virelan_rx_app_dropped_bytes_total", M::counter, "Bytes a reader of the stream has lost."},
	{"virelan_rx_app_lag_bytes", M::gauge, "Bytes the card has written that the reader has not read yet."},
	{"virelan_rx_app_privileged", M::gauge, "1 for the stream's privileged reader, 0 for the others."},
	{"virelan_tx_app_sent_packets_total", M::counter, "Records a sender has handed to the transmit stream."},
	{"virelan_tx_app_sent_bytes_total", M::counter, "Bytes a sender has handed to the transmit stream."},
};

// Takes the labels by value and returns the longer copy, so the caller's set can be reused for the
// next stream or slot.
Labels with(Labels l, const char *name, const std::string &value)
{
	l.emplace_back(name, value);
	return l;
}

void registers(const dev_handler &dh, const Labels &card, Exposition &out)
{
	for (size_t f = 0; f < kRegisterFamilyCount; f++) {
		const RegisterFamily &rf = kRegisterFamilies[f];
		// One sample per index. A family without a label gets only the card label and any fixed
		// one, so its count has to be 1 or its samples would have identical labels.
		for (int i = 0; i < rf.count; i++) {
			Labels l = card;
			if (rf.label != nullptr)
				l.emplace_back(rf.label, rf.names != nullptr ? rf.names[i] : std::to_string(i));
			if (rf.fixed_label != nullptr)
				l.emplace_back(rf.fixed_label, rf.fixed_value);
			out.sample(rf.name, l, vr::reg64(dh.hw_vaddr, rf.reg(i)));
		}
	}
}

// Bytes the card may not overwrite in stream sid: what the privileged
// reader has not read, or (without one) the most any reader has not read;
// 0 without a reader.
__u32 stream_fill(void *hw, int sid, __u32 w, __u32 size)
{
	// Compared with the slot number as 64 bits, so a register value that is no slot number matches
	// none, and the slowest reader decides.
	const __u64 priv = vr::reg64(hw, VR_REG_RX_PRIV_SLOT(sid));
	__u32 fill = 0;
	for (int j = 0; j < VR_RX_APP_SLOTS; j++) {
		const __u32 r = vr::reg32(hw, VR_REG_RX_READ_PTR(sid, j));
		if (r >= size)
			continue;  // a free slot, or a position outside the ring
		// Example without a privileged reader: 100 and 300 bytes pending give 300. If the first of
		// these slots is the privileged one, the result is 100, whatever the others have left. A
		// privileged slot whose position is outside the ring was skipped above and does not
		// decide.
		const __u32 pending = vr_ring_pending(w, r, size);
		if (priv == static_cast<__u64>(j))
			return pending;
		fill = pending > fill ? pending : fill;
	}
	return fill;
}

// Needs dh.rx[0] to dh.rx[sn - 1] mapped, since the reader entries are read through them. The
// packet and byte totals of the stream itself come from registers.
void receive_streams(dev_handler &dh, int sn, const Labels &card, Exposition &out)
{
	void *hw = dh.hw_vaddr;
	// One register gives the ring size for all streams, so that gauge carries only the card label.
	const __u32 size = vr::reg32(hw, VR_REG_RX_BUF_SIZE);
	out.sample("virelan_rx_stream_buffer_bytes", card, size);
	for (int sid = 0; sid < sn; sid++) {
		const Labels s = with(card, "stream", std::to_string(sid));
		out.sample("virelan_rx_stream_received_packets_total", s, vr::reg64(hw, VR_REG_RX_PKTS(sid)));
		out.sample("virelan_rx_stream_received_bytes_total", s, vr::reg64(hw, VR_REG_RX_BYTES(sid)));
		out.sample("virelan_rx_stream_dropped_packets_total", s, vr::reg64(hw, VR_REG_RX_DROP_PKTS(sid)));
		out.sample("virelan_rx_stream_dropped_bytes_total", s, vr::reg64(hw, VR_REG_RX_DROP_BYTES(sid)));
		// Read once per stream, so that the fill and each reader's lag are measured against the
		// same write position.
		const __u32 w = vr::reg32(hw, VR_REG_RX_WRITE_PTR(sid));
		out.sample("virelan_rx_stream_fill_bytes", s, size == 0 ? 0 : stream_fill(hw, sid, w, size));
		const __u64 priv = vr::reg64(hw, VR_REG_RX_PRIV_SLOT(sid));
		const rx_stream *rx = dh.rx[sid];
		for (int j = 0; j < VR_RX_APP_SLOTS; j++) {
			const rx_app_entry &a = rx->app_entries[j];
			// An entry with pid 0 gets no samples, so the series of a slot appear only while its
			// pid is set.
			if (a.pid == 0)
				continue;
			const Labels l = with(with(s, "slot", std::to_string(j)), "pid", std::to_string(a.pid));
			out.sample("virelan_rx_app_received_packets_total", l, a.rx_pkts);
			out.sample("virelan_rx_app_received_bytes_total", l, a.rx_bytes);
			out.sample("virelan_rx_app_dropped_packets_total", l, a.drop_pkts);
			out.sample("virelan_rx_app_dropped_bytes_total", l, a.drop_bytes);
			const __u32 r = vr::reg32(hw, VR_REG_RX_READ_PTR(sid, j));
			// A read position outside the ring shows as lag 0 and is not passed to
			// vr_ring_pending.
			out.sample("virelan_rx_app_lag_bytes", l, r < size ? vr_ring_pending(w, r, size) : 0);
			out.sample("virelan_rx_app_privileged", l, priv == static_cast<__u64>(j) ? 1 : 0);
		}
	}
}

// Needs dh.tx mapped for sn streams. A stream whose entries all have pid 0 adds nothing.
void transmit_streams(dev_handler &dh, int sn, const Labels &card, Exposition &out)
{
	for (int sid = 0; sid < sn; sid++) {
		const tx_stream *tx = dh.tx[sid];
		for (int j = 0; j < VR_TX_APP_SLOTS; j++) {
			const tx_app_entry &a = tx->app_entries[j];
			if (a.pid == 0)
				continue;
			const Labels l = with(with(with(card, "stream", std::to_string(sid)), "slot", std::to_string(j)),
					      "pid", std::to_string(a.pid));
			out.sample("virelan_tx_app_sent_packets_total", l, a.tx_pkts);
			out.sample("virelan_tx_app_sent_bytes_total", l, a.tx_bytes);
		}
	}
}

// Reads one card into out; false, with nothing added, if it cannot be
// opened or its streams cannot be mapped.
bool read_card(const std::string &name, Exposition &out)
{
	// One handler serves all calls, so calls must not overlap: cards are read one after the other,
	// and two scrapes may not run at the same time.
	static dev_handler dh;
	vr::tool::Card card(dh, vr::tool::data_report("virelan-exporter"));
	// open is given n.data(), a writable buffer, hence the copy. The label below uses the
	// untouched name.
	std::string n = name;
	// The length test comes first, so a name that does not fit never reaches open.
	if (!vr::tool::dev_name_fits(n.c_str()) || !card.open(n.data(), "can not open device %s\n"))
		return false;
	const int rx_sn = vr::tool::stream_count(vr::reg32(dh.hw_vaddr, VR_REG_RX_STREAM_NUM));
	const int tx_sn = vr::tool::stream_count(vr::reg32(dh.hw_vaddr, VR_REG_TX_STREAM_NUM));
	const char *fail = "virelan-exporter: can not map stream %d of %s\n";
	// Both directions are mapped before the first sample. Sampling earlier would leave part of a
	// card in the output when a later mapping fails.
	if (!vr::tool::map_streams(dh, dh.rx, rx_map_mem, 0, rx_sn, fail) ||
	    !vr::tool::map_streams(dh, dh.tx, tx_map_mem, 0, tx_sn, fail))
		return false;
	const Labels l = {{"card", name}};
	out.sample("virelan_rx_streams", l, static_cast<uint64_t>(rx_sn));
	out.sample("virelan_tx_streams", l, static_cast<uint64_t>(tx_sn));
	registers(dh, l, out);
	receive_streams(dh, rx_sn, l, out);
	transmit_streams(dh, tx_sn, l, out);
	return true;
}

}  // namespace

std::string scrape(const std::vector<std::string> &cards)
{
	Exposition out;
	// The order of these three loops is the order of the output.
	for (const FamilyHead &f : kCardFamilies)
		out.family(f.name, f.type, f.help);
	for (size_t i = 0; i < kRegisterFamilyCount; i++)
		out.family(kRegisterFamilies[i].name, kRegisterFamilies[i].type, kRegisterFamilies[i].help);
	for (const FamilyHead &f : kStreamFamilies)
		out.family(f.name, f.type, f.help);
	const std::vector<std::string> names = cards.empty() ? vr::tool::card_names() : cards;
	for (const std::string &name : names) {
		const bool up = read_card(name, out);
		// Added for failed cards too, so each listed card has this sample. Although it comes after
		// the card's other samples, the family was declared first and is printed first.
		out.sample("virelan_card_up", {{"card", name}}, up ? 1 : 0);
	}
	return out.text();
}

}  // namespace vr::exporter

// How a program holds a card and a stream: one way to report what ends its
// run, one holder of the open card, one holder of a slot in a region.
//
//   vr::tool::Card card(dev, vr::tool::kSystemReport);
//   if (!card.open(dev_name, "\nError: can not open device %s\n"))
//           return card.report().fail_status;
//   ... map streams, show them ...
//   // the destructor unmaps every stream region and closes the device
//
//   vr::tool::HeldStream<vr::tool::RxKind> stream(dh, vr::tool::data_report("rxdump"));
//   if (!stream.open(dev_name, sid) || !stream.attach())
//           return stream.report().fail_status;
//   ... rx_get_pkt(stream.region(), stream.slot()) ...
//   // the destructor detaches, then closes
//
// The engine tools hold their handler the same way: HeldStream with a kind
// whose attach and detach are the engine's (rule, port, regex: one region;
// TCP: one per stream id).
#ifndef VR_TOOL_CARD_SESSION_H
#define VR_TOOL_CARD_SESSION_H

#include <cstdarg>
#include <cstdio>

#include "rx_utils.h"
#include "tx_utils.h"

namespace vr::tool {

// Where a program reports what ends its run, and the status it ends with.
// The system's tools print the texts the system gives them on standard
// output and end with -1; programs whose standard output may carry data
// (rxdump, txreplay) print on standard error, after their name, and end
// with 1.
struct Report {
	bool to_stderr;    // standard error rather than standard output
	const char *prog;  // printed as "<prog>: " before each line; NULL: nothing
	int fail_status;

	void error(const char *fmt, ...) const __attribute__((format(printf, 2, 3)));
};

inline constexpr Report kSystemReport {false, nullptr, -1};
inline constexpr Report data_report(const char *prog) { return {true, prog, 1}; }

// A card held open for as long as the holder lives, in the program's own
// dev_handler (a static one in most programs).
class Card {
public:
	Card(dev_handler &dh, const Report &report) : dh_(dh), report_(report) {}
	~Card() { close(); }
	Card(const Card &) = delete;
	Card &operator=(const Card &) = delete;

	// device_open; on failure reports open_fail (a format that takes the
	// name) after device_open's own messages, releases what the open
	// mapped, and returns false.
	bool open(char *dev_name, const char *open_fail);
	// Whether the open card has stream sid of the kind whose count `count`
	// reads ("receive" or "transmit"); reports and closes the card if not.
	bool has_stream(int sid, int (*count)(dev_handler *), const char *kind);
	// Unmaps every stream region the handle holds (sizes from driver_info)
	// and closes the device.  Nothing happens if it is closed.
	void close();

	bool is_open() const { return dh_.hw_vaddr != nullptr; }
	dev_handler &dh() const { return dh_; }
	const Report &report() const { return report_; }

private:
	dev_handler &dh_;
	Report report_;
};

// The kinds of region a program holds a slot in.
struct RxKind {
	using Region = rx_stream;
	using Entry = rx_app_entry;
	static constexpr const char *name = "receive";
	static Region *&mapping(dev_handler &dh, int sid) { return dh.rx[sid]; }
	static int count(dev_handler *dh) { return rx_get_stream_num(dh); }
	static int attach(dev_handler *dh, int sid) { return rx_attach_stream(dh, sid); }
	static int detach(dev_handler *dh, int sid) { return rx_detach_stream(dh, sid); }
};

struct TxKind {
	using Region = tx_stream;
	using Entry = tx_app_entry;
	static constexpr const char *name = "transmit";
	static Region *&mapping(dev_handler &dh, int sid) { return dh.tx[sid]; }
	static int count(dev_handler *dh) { return tx_get_stream_num(dh); }
	static int attach(dev_handler *dh, int sid) { return tx_attach_stream(dh, sid); }
	static int detach(dev_handler *dh, int sid) { return tx_detach_stream(dh, sid); }
};

// A card and a slot in one of its regions, held for as long as the holder
// lives: open() opens the card and checks the stream, attach() claims the
// slot; the destructor (or close()) detaches, then closes the card.  A
// kind names its region and slot records, where the handle keeps the
// region (mapping), and the library's attach and detach; a kind of region
// that comes per stream id also has count (the card's number of such
// streams) and name.
template <class Kind>
class HeldStream {
public:
	HeldStream(dev_handler &dh, const Report &report) : card_(dh, report) {}
	~HeldStream() { close(); }
	HeldStream(const HeldStream &) = delete;
	HeldStream &operator=(const HeldStream &) = delete;

	// Opens the card (open_fail: the program's text when that fails) and,
	// for a kind of region that comes per stream id, checks that the card
	// has stream sid.
	bool open(char *dev_name, int sid, const char *open_fail = "can not open device %s\n")
	{
		sid_ = sid;
		if (!card_.open(dev_name, open_fail))
			return false;
		if constexpr (requires { Kind::count; })
			return card_.has_stream(sid, Kind::count, Kind::name);
		return true;
	}
	// The library prints why a claim fails; the card stays open until close.
	bool attach()
	{
		slot_ = Kind::attach(&card_.dh(), sid_);
		return slot_ >= 0;
	}
	void close()
	{
		if (slot_ >= 0)
			Kind::detach(&card_.dh(), sid_);
		slot_ = -1;
		card_.close();
	}

	int sid() const { return sid_; }
	int slot() const { return slot_; }
	typename Kind::Region *region() const { return Kind::mapping(card_.dh(), sid_); }
	typename Kind::Entry *app() const { return &region()->app_entries[slot_]; }
	Card &card() { return card_; }
	const Report &report() const { return card_.report(); }

private:
	Card card_;
	int sid_ = -1;
	int slot_ = -1;
};

}  // namespace vr::tool

#endif  // VR_TOOL_CARD_SESSION_H

/*
 * Connects a port of the card model to what a PortSpec names: a traffic source, a sink, both, or a
 * loopback. attach_port chooses by kind; replay and generator first turn the spec's keys into a
 * config through each_key, while the other kinds refuse any key. A port is attached only after its
 * keys are checked and its source or sink has opened, so a failure in those steps leaves the card
 * as it was.
 */
#include "ports.h"

#include <cerrno>
#include <cstdlib>

#include "card_model.h"
#include "live_port.h"
#include "pcap_port.h"
#include "traffic_gen.h"

namespace vr::sim {
namespace {

bool number(const std::string &text, double lo, double hi, double *out)
{
	char *end = nullptr;
	errno = 0;
	const double v = std::strtod(text.c_str(), &end);
	// Written as a negated range so that "nan", which strtod accepts, is refused too: every
	// comparison with it is false.
	if (text.empty() || errno != 0 || *end != '\0' || !(v >= lo && v <= hi))
		return false;
	*out = v;
	return true;
}

// Reads key=value pairs through `take`, refusing keys it does not know.
template <typename Take>
bool each_key(const PortSpec &spec, Take take, std::string *error)
{
	// The map hands the keys out in alphabetical order, not as written, so `take` must not count
	// on the order of the spec.
	for (const auto &[k, v] : spec.keys) {
		std::string why;
		// An empty reason from `take` stands for a key it does not know.
		if (!take(k, v, &why)) {
			*error = "port \"" + spec.text + "\": " + (why.empty() ? "unknown key " + k : why);
			return false;
		}
	}
	return true;
}

bool replay(card::CardModel &c, const PortSpec &spec, std::string *error)
{
	card::ReplayConfig rc;
	rc.path = spec.arg;
	rc.timing = card::ReplayTiming::fast;
	bool ok = each_key(spec, [&](const std::string &k, const std::string &v, std::string *why) {
		double d;
		if (k == "rate") {
			if (!number(v, 1e-3, 1e9, &d)) {
				*why = "rate must be packets per second above 0";
				return false;
			}
			// Giving a rate also switches the timing away from the default, fast.
			rc.timing = card::ReplayTiming::rate;
			rc.pps = d;
		} else if (k == "timing") {
			if (v == "original")
				rc.timing = card::ReplayTiming::original;
			else if (v == "fast")
				rc.timing = card::ReplayTiming::fast;
			else {
				*why = "timing must be original or fast";
				return false;
			}
		} else if (k == "loops") {
			// The range test comes first so that the cast fits an unsigned; comparing with the
			// cast value then refuses fractions, as 2.5 would become 2.
			if (!number(v, 0, 4e9, &d) || d != static_cast<unsigned>(d)) {
				*why = "loops must be a count (0: until stopped)";
				return false;
			}
			rc.loops = static_cast<unsigned>(d);
		} else {
			return false;
		}
		return true;
	}, error);
	if (!ok)
		return false;
	auto src = card::PcapReplaySource::open(rc, error);
	if (!src)
		return false;
	c.attach_source(spec.port, std::move(src));
	return true;
}

bool generator(card::CardModel &c, const PortSpec &spec, std::string *error)
{
	card::TrafficConfig tc;
	bool ok = each_key(spec, [&](const std::string &k, const std::string &v, std::string *why) {
		double d;
		if (k == "flows" && number(v, 1, 1e6, &d))
			tc.flows = static_cast<unsigned>(d);
		else if (k == "udp" && number(v, 0, 1, &d))
			tc.udp_share = d;
		else if (k == "ipv6" && number(v, 0, 1, &d))
			tc.ipv6_share = d;
		else if (k == "rst" && number(v, 0, 1, &d))
			tc.rst_share = d;
		else if (k == "segments" && number(v, 0, 1e6, &d))
			tc.data_segments = static_cast<unsigned>(d);
		else if (k == "rate" && number(v, 1e-3, 1e9, &d))
			tc.pps = d;
		else if (k == "count" && number(v, 0, 1e18, &d))
			tc.count = static_cast<uint64_t>(d);
		else if (k == "seed" && number(v, 0, 4e9, &d))
			tc.seed = static_cast<uint32_t>(d);
		else if (k == "sizes") {
			// A comma would end the key in a port spec, so sizes are written with slashes:
			// 64:7/1500:1 becomes 64:7,1500:1 for parse_size_mix.
			std::string mix = v;
			for (char &ch : mix)
				if (ch == '/')
					ch = ',';
			return card::parse_size_mix(mix, &tc.sizes, why);
		} else {
			// A known key with a bad number falls through the chain to here: flows=0 gives "bad
			// value for flows: 0". A new numeric key must join this list, or its bad values are
			// reported as an unknown key.
			if (k == "flows" || k == "udp" || k == "ipv6" || k == "rst" || k == "segments" ||
			    k == "rate" || k == "count" || k == "seed")
				*why = "bad value for " + k + ": " + v;
			return false;
		}
		return true;
	}, error);
	if (!ok)
		return false;
	auto gen = card::TrafficGenerator::create(tc, error);
	if (!gen)
		return false;
	c.attach_source(spec.port, std::move(gen));
	return true;
}

bool no_keys(const PortSpec &spec, std::string *error)
{
	return each_key(spec, [](const std::string &, const std::string &, std::string *) { return false; },
			error);
}

}  // namespace

bool attach_port(card::CardModel &c, const PortSpec &spec, std::string *error)
{
	if (spec.kind == "replay")
		return replay(c, spec, error);
	if (spec.kind == "gen")
		return generator(c, spec, error);
	// Stands after the two kinds that take keys and covers all the rest.
	if (!no_keys(spec, error))
		return false;
	if (spec.kind == "capture") {
		auto sink = card::PcapCaptureSink::open(spec.arg, error);
		if (!sink)
			return false;
		c.attach_sink(spec.port, sink);
		return true;
	}
	if (spec.kind == "loopback") {
		c.attach_loopback(spec.port);
		return true;
	}
	if (spec.kind == "live") {
		card::LiveAttachment live;
		// One interface gives both directions, so it is opened once and then attached as source
		// and as sink.
		if (!card::open_live_port(spec.arg, &live, error))
			return false;
		c.attach_source(spec.port, std::move(live.source));
		c.attach_sink(spec.port, live.sink);
		return true;
	}
	*error = "port \"" + spec.text + "\": unknown kind " + spec.kind;
	return false;
}

}  // namespace vr::sim

// The card's counters as metric families.  The exporter reads a card the
// way the monitors do: it opens the card and maps its stream regions, never
// claims a slot, and writes nothing.
//
// Two kinds of family:
//   - a family of card registers, one line in kRegisterFamilies
//     (metric_families.cpp): its name, type, help, one label and the
//     register behind each of its values.  An engine's hit and drop
//     counters join this way when the engine lands.
//   - the stream and application families (card_metrics.cpp), which walk
//     the stream regions.
#ifndef VR_EXPORTER_CARD_METRICS_H
#define VR_EXPORTER_CARD_METRICS_H

#include <cstddef>
#include <string>
#include <vector>

#include "exposition.h"

namespace vr::exporter {

struct RegisterFamily {
	const char *name;
	MetricType type;
	const char *help;
	const char *label;          // NULL: one sample, from reg(0)
	int count;                  // the label's values: 0..count-1
	unsigned long (*reg)(int i);
	const char *const *names;   // the label's values by index, or NULL for the index itself
	const char *fixed_label;    // a label every sample of this line carries, or NULL
	const char *fixed_value;
};

extern const RegisterFamily kRegisterFamilies[];
extern const size_t kRegisterFamilyCount;

// One scrape: the given cards (every card this machine reaches when the
// list is empty), each sample labelled card="<interface>".  A card that
// cannot be read shows as virelan_card_up 0.
std::string scrape(const std::vector<std::string> &cards);

}  // namespace vr::exporter

#endif  // VR_EXPORTER_CARD_METRICS_H

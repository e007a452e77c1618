// What vr_rule, ruleview and ruledel share: a slot in the card's rule
// region held for as long as the holder lives, the hand-over of a load,
// dump or clear request to the serving application (or the work done in
// the tool's own process when none answers), and the private file a dump
// is written to and printed from.
//
//   vr::tool::RuleSlot rs(dev);
//   if (!rs.attach())
//           return;
//   vr::tool::hand_over(rs, &rs.rh()->clear_rule_type, type, nullptr,
//                       [&] { rule_clear(rs.rh(), type - 1, rs.slot()); });
#ifndef VR_TOOL_RULE_HANDOVER_H
#define VR_TOOL_RULE_HANDOVER_H

#include <cstdio>
#include <functional>
#include <string>

#include "rule_utils.h"

namespace vr::tool {

// How often, and how far apart, a tool looks whether its request was
// served: 3,000 times a millisecond apart.
inline constexpr int kHandOverPolls = 3000;
inline constexpr unsigned kHandOverPollMicros = 1000;

// A slot in the rule region of an open card; the destructor gives it back
// (and unmaps the region).
class RuleSlot {
public:
	explicit RuleSlot(dev_handler &dh) : dh_(dh) {}
	~RuleSlot();
	RuleSlot(const RuleSlot &) = delete;
	RuleSlot &operator=(const RuleSlot &) = delete;

	// rule_attach_handler (a second); on failure prints "\nError: can not
	// attach rule handler" and returns false.
	bool attach();
	rule_handler *rh() const { return dh_.rule_hdlr; }
	int slot() const { return slot_; }
	dev_handler &dh() const { return dh_; }

private:
	dev_handler &dh_;
	int slot_ = -1;
};

// Hands a request over to the serving application: when the tool is the
// only live process in the region it prints "Warning:no application is
// open\n" and runs itself(); otherwise it writes path (if path_field is
// given) and then value into field, and polls the field until the
// application clears it.  After the last poll it clears the field and runs
// itself().  Returns true when the application served the request.
bool hand_over(const RuleSlot &rs, int *field, int value, char *path_field, const char *path,
	       const std::function<void()> &itself);

// A file for one dump, private to this process: a fresh directory (mode
// 0700) in $TMPDIR or /tmp with one empty file in it, made without
// following any link.  The serving application writes the dump there by
// name; show() prints it from the descriptor taken at creation, and the
// file and its directory are removed when the holder goes.
class PrivateDump {
public:
	PrivateDump();
	~PrivateDump();
	PrivateDump(const PrivateDump &) = delete;
	PrivateDump &operator=(const PrivateDump &) = delete;

	// Whether it was made; if not, why has been printed.
	bool ok() const { return file_ != nullptr; }
	// The file's name, shorter than a request path field (128 bytes).
	char *path() { return path_.data(); }
	// Prints the file's content to standard output.
	void show();

private:
	std::string dir_;
	std::string path_;
	FILE *file_ = nullptr;
};

}  // namespace vr::tool

#endif  // VR_TOOL_RULE_HANDOVER_H

// The Prometheus text exposition format (version 0.0.4): families of
// samples, each family written once with its HELP and TYPE lines, label
// values escaped, in the order the families were first declared.
#ifndef VR_EXPORTER_EXPOSITION_H
#define VR_EXPORTER_EXPOSITION_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vr::exporter {

inline constexpr const char *kContentType = "text/plain; version=0.0.4; charset=utf-8";

enum class MetricType { counter, gauge };

using Labels = std::vector<std::pair<std::string, std::string>>;

// Whether name is a valid metric name ([a-zA-Z_:][a-zA-Z0-9_:]*) and, for
// a counter, ends in _total; label names: [a-zA-Z_][a-zA-Z0-9_]*, not
// starting with "__".
bool metric_name_ok(const std::string &name, MetricType type);
bool label_name_ok(const std::string &name);

// A label value as it stands between the quotes: backslash, double quote
// and line feed escaped.
std::string escape_label_value(const std::string &value);

class Exposition {
public:
	// Declares a family (again: nothing happens).  Returns false, and
	// declares nothing, for a name that breaks the naming rules.
	bool family(const std::string &name, MetricType type, const std::string &help);
	// Adds a sample to a declared family; false if it was never declared
	// or a label name breaks the rules.
	bool sample(const std::string &name, const Labels &labels, uint64_t value);

	// The whole text; families without samples are left out.
	std::string text() const;

private:
	struct Family {
		std::string name;
		MetricType type;
		std::string help;
		std::vector<std::string> lines;
	};
	Family *find(const std::string &name);
	std::vector<Family> families_;
};

}  // namespace vr::exporter

#endif  // VR_EXPORTER_EXPOSITION_H

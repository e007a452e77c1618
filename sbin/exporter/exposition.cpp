/*
 * Collects samples under declared families and prints them in the Prometheus text format. Each
 * sample is rendered to its final line when it is added, so text only joins the stored lines under
 * their HELP and TYPE heads. The naming rules are checked on the way in: family tests the metric
 * name, sample the label names.
 */
#include "exposition.h"

namespace vr::exporter {

namespace {

// A digit is refused only in first place; the colon is for metric names, not label names.
bool name_char(char c, bool first, bool colon)
{
	const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
	return alpha || (!first && c >= '0' && c <= '9');
}

bool name_ok(const std::string &name, bool colon)
{
	if (name.empty())
		return false;
	for (size_t i = 0; i < name.size(); i++) {
		if (!name_char(name[i], i == 0, colon))
			return false;
	}
	return true;
}

bool ends_with(const std::string &s, const std::string &tail)
{
	// The size test must come first, or the subtraction would wrap for a string shorter than the
	// tail.
	return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// HELP text: backslash and line feed escaped.
std::string escape_help(const std::string &help)
{
	std::string out;
	for (const char c : help) {
		if (c == '\\')
			out += "\\\\";
		else if (c == '\n')
			out += "\\n";
		else
			out += c;
	}
	return out;
}

}  // namespace

bool metric_name_ok(const std::string &name, MetricType type)
{
	return name_ok(name, true) && (type != MetricType::counter || ends_with(name, "_total"));
}

bool label_name_ok(const std::string &name)
{
	return name_ok(name, false) && name.compare(0, 2, "__") != 0;
}

std::string escape_label_value(const std::string &value)
{
	std::string out;
	for (const char c : value) {
		if (c == '\\')
			out += "\\\\";
		else if (c == '"')
			out += "\\\"";
		else if (c == '\n')
			out += "\\n";
		else
			out += c;
	}
	return out;
}

// The pointer refers into families_, so it is good only until the next family is added.
Exposition::Family *Exposition::find(const std::string &name)
{
	for (Family &f : families_) {
		if (f.name == name)
			return &f;
	}
	return nullptr;
}

bool Exposition::family(const std::string &name, MetricType type, const std::string &help)
{
	// A repeated declaration counts as success, and the first type and help stay.
	if (find(name) != nullptr)
		return true;
	if (!metric_name_ok(name, type))
		return false;
	families_.push_back({name, type, help, {}});
	return true;
}

bool Exposition::sample(const std::string &name, const Labels &labels, uint64_t value)
{
	Family *f = find(name);
	if (f == nullptr)
		return false;
	// Built aside and stored only after all label names pass, so a refused sample leaves the
	// family unchanged.
	std::string line = name;
	if (!labels.empty()) {
		line += '{';
		for (size_t i = 0; i < labels.size(); i++) {
			if (!label_name_ok(labels[i].first))
				return false;
			if (i > 0)
				line += ',';
			line += labels[i].first + "=\"" + escape_label_value(labels[i].second) + '"';
		}
		line += '}';
	}
	line += ' ' + std::to_string(value) + '\n';
	f->lines.push_back(std::move(line));
	return true;
}

std::string Exposition::text() const
{
	std::string out;
	for (const Family &f : families_) {
		if (f.lines.empty())
			continue;
		out += "# HELP " + f.name + ' ' + escape_help(f.help) + '\n';
		out += "# TYPE " + f.name + (f.type == MetricType::counter ? " counter\n" : " gauge\n");
		for (const std::string &l : f.lines)
			out += l;
	}
	return out;
}

}  // namespace vr::exporter

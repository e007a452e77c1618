/*
 * Turns a regex list file into a DFA file and reports what became of each entry. Control runs from
 * regex_main, which checks the arguments, to compile_list, which does the reading, reporting and
 * writing, and from there to compile_entries, which compiles, packs and builds the file in memory.
 * An entry's index in the list is its tag throughout, so per-entry results go back into vectors
 * parallel to the entries. The DFA file is written last, and the runs of compile_list that end
 * without one also delete an older one.
 */
#include "compile_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <set>

namespace vr::regexc {

namespace {

const char kUsage[] =
	"usage: regex compile <list file> [increment|balance|original]\n"
	"Compiles the regexes of <list file>, one \"<id>;<regex>\" a line, into DFAs for\n"
	"the card's regex engine and writes them to <list file>.dfa.\n"
	"  increment  each regex into the first DFA that still takes it, else a new one\n"
	"             (the default)\n"
	"  balance    two DFAs; regexes whose DFAs grow together are kept apart\n"
	"  original   one DFA of all regexes, or no file\n"
	"Exit status: 0 every regex placed; 1 the file written, some regexes left out\n"
	"(each reported); 2 no file written.\n";

// Relies on the accepting states being numbered last: with 10 states, 3 of them accepting,
// min_accept_state is 7 and the states 7, 8 and 9 report.
DfaFileGroup file_group(const PackedGroup &g, const std::vector<ListEntry> &entries)
{
	const Dfa &d = g.dfa;
	DfaFileGroup f;
	f.dfa_size = static_cast<int32_t>(d.size());
	f.min_accept_state = static_cast<int32_t>(d.size() - d.accepting());
	// The file has no byte classes, so each state gets a full row of 256 entries; state 2 on byte
	// 97 lands at 2 * 256 + 97 = 609.
	f.next.resize(d.size() * 256);
	for (uint32_t s = 0; s < d.size(); s++)
		for (int b = 0; b < 256; b++)
			f.next[s * 256 + static_cast<size_t>(b)] = static_cast<uint16_t>(d.step(s, static_cast<unsigned char>(b)));
	// The tag is an index into entries; the file needs the id the user gave, in state order from
	// min_accept_state on.
	for (size_t s = static_cast<size_t>(f.min_accept_state); s < d.size(); s++)
		f.accept.push_back(static_cast<uint16_t>(entries[static_cast<size_t>(d.tag[s])].id));
	return f;
}

// Prints "<stage>: <done> of <total> regexes" at most once a second, from
// the first second on.
class ProgressLines {
public:
	// Starting the clock here keeps a run of less than a second silent.
	explicit ProgressLines(std::ostream &out) : out_(out), last_(std::chrono::steady_clock::now()) {}

	void operator()(const char *stage, size_t done, size_t total)
	{
		const auto now = std::chrono::steady_clock::now();
		if (now - last_ < std::chrono::seconds(1))
			return;
		last_ = now;
		out_ << stage << ": " << done << " of " << total << " regexes" << std::endl;
	}

private:
	std::ostream &out_;
	std::chrono::steady_clock::time_point last_;
};

// Appends to content, which may hold part of the file when this returns false.
bool read_whole(const std::string &path, std::string &content, std::string &error)
{
	const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		error = std::strerror(errno);
		return false;
	}
	char buf[65536];
	for (;;) {
		const ssize_t n = ::read(fd, buf, sizeof(buf));
		// A signal before any byte arrived is no error; the read is tried again.
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			// Taken before close, which may change errno.
			error = std::strerror(errno);
			::close(fd);
			return false;
		}
		if (n == 0)
			break;
		content.append(buf, static_cast<size_t>(n));
	}
	::close(fd);
	return true;
}

// Writes `bytes` to a new file beside `path` and renames it over `path`:
// readers see the old file or the new one, and a link at `path` is
// replaced, not followed.
bool write_replacing(const std::string &path, const std::string &bytes, std::string &error)
{
	// The temporary file shares the directory of path, so the rename stays within one file system
	// and can replace the target in one step.
	std::string tmp = path + ".XXXXXX";
	const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
	if (fd < 0) {
		error = std::strerror(errno);
		return false;
	}
	// The umask can only be read by setting it, so it is set to 0 and put back at once.
	const mode_t mask = ::umask(0);
	::umask(mask);
	// mkostemp creates the file with mode 0600; this gives it the mode of an ordinary new file,
	// 0644 under a umask of 022.
	bool ok = ::fchmod(fd, 0666 & ~mask) == 0;
	// One write may take only part of the bytes, so the loop goes on from what is done.
	for (size_t done = 0; ok && done < bytes.size();) {
		const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			ok = false;
		else
			done += static_cast<size_t>(n);
	}
	if (!ok)
		error = std::strerror(errno);
	// close can still report a failed write; an error met earlier keeps its message.
	if (::close(fd) != 0 && ok) {
		error = std::strerror(errno);
		ok = false;
	}
	if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
		error = std::strerror(errno);
		ok = false;
	}
	// On failure only the temporary file goes; the file at path stays as it was.
	if (!ok)
		::unlink(tmp.c_str());
	return ok;
}

}  // namespace

ListOutcome compile_entries(std::vector<ListEntry> entries, const CompileOptions &options, const Progress &progress)
{
	ListOutcome o;
	o.entries = std::move(entries);
	const size_t n = o.entries.size();
	// Group -1 is the default, so an entry that fails on the way needs only its reason set.
	o.group.assign(n, -1);
	o.reason.assign(n, "");
	o.warning.assign(n, "");
	// With 250 entries and max_regexes 200, the first 200 are compiled and the last 50 only get a
	// reason.
	const size_t listed = std::min(n, options.max_regexes);

	std::vector<Compiled> compiled;
	for (size_t i = 0; i < listed; i++) {
		if (progress)
			progress("compiling", i, listed);
		Compiled c;
		// The index rather than the id: refusals, overflow and group members come back as tags and
		// index the entry vectors directly. Where two regexes accept together the lower tag wins,
		// so the earlier entry does.
		c.tag = static_cast<int32_t>(i);
		if (auto why = compile_regex(o.entries[i].text, c.tag, options.max_regex_states, options.limits, c.dfa))
			o.reason[i] = *why;
		else
			compiled.push_back(std::move(c));
	}
	for (size_t i = listed; i < n; i++)
		o.reason[i] = "a DFA file lists at most " + std::to_string(options.max_regexes) + " regexes";

	o.packing = pack(options.mode, compiled, options.limits, progress);
	// Here the whole run fails, not single regexes: o.file stays empty and the groups stay at -1.
	if (o.packing.overflow_at) {
		const size_t at = static_cast<size_t>(*o.packing.overflow_at);
		o.failure = "one DFA of all regexes no longer fits the card from id " + std::to_string(o.entries[at].id) +
			    " (line " + std::to_string(o.entries[at].line) + ") on; use increment or balance";
		return o;
	}
	for (const Refusal &r : o.packing.refused)
		o.reason[static_cast<size_t>(r.tag)] = r.reason;
	if (o.packing.groups.empty()) {
		o.failure = "no regex could be placed";
		return o;
	}

	DfaFile f;
	f.type = VR_REGEX_TYPE_APP_PROTO;
	f.group_num = static_cast<int>(o.packing.groups.size());
	f.group_split = o.packing.split;
	for (size_t k = 0; k < o.packing.groups.size(); k++) {
		const PackedGroup &g = o.packing.groups[k];
		// The tags still on some accepting state. Uniting two DFAs keeps only the lower tag where
		// both accept, so a member regex can lose its last accepting state; it stays in its group
		// and gets a warning.
		std::set<int32_t> reported;
		for (int32_t t : g.dfa.tag)
			if (t >= 0)
				reported.insert(t);
		for (int32_t t : g.tags) {
			o.group[static_cast<size_t>(t)] = static_cast<int>(k);
			if (!reported.count(t))
				o.warning[static_cast<size_t>(t)] = "never reported: an earlier regex of group " +
								    std::to_string(k) + " always matches first";
		}
		f.groups.push_back(file_group(g, o.entries));
	}
	// Entries that were not placed are listed too, with group -1; those past the limit are not.
	for (size_t i = 0; i < listed; i++)
		f.regexes.push_back(DfaFileRegex {o.entries[i].id, o.group[i], 0, o.entries[i].stored});
	f.regex_size = static_cast<int>(f.regexes.size());
	if (auto bad = check_dfa_limits(f)) {
		o.failure = "internal error, the file would break a limit: " + *bad;
		return o;
	}
	// Set only here, after the limit check, so a present file means the build succeeded.
	o.file = std::move(f);
	return o;
}

int compile_list(const std::string &list_path, const CompileOptions &options, std::ostream &out, std::ostream &err)
{
	const std::string dfa_path = list_path + ".dfa";
	// A load after a failed compile must not find an older file.
	auto no_file = [&]() {
		::unlink(dfa_path.c_str());
		return kNoFile;
	};

	std::string content, error;
	if (!read_whole(list_path, content, error)) {
		err << "regex: cannot read " << list_path << ": " << error << "\n";
		return no_file();
	}
	std::vector<ListProblem> problems;
	std::vector<ListEntry> entries = read_regex_list(content, problems);
	// Every bad line is printed before giving up, and one is enough to stop the run before
	// compiling.
	for (const ListProblem &p : problems)
		err << list_path << ":" << p.line << ": " << p.message << "\n";
	if (!problems.empty())
		return no_file();
	if (entries.empty()) {
		err << list_path << ": no regex in the list\n";
		return no_file();
	}

	ProgressLines progress(out);
	// std::ref hands over the object itself, so the time of the last line is kept in one place and
	// not in copies.
	ListOutcome o = compile_entries(std::move(entries), options, std::ref(progress));
	size_t left_out = 0;
	for (size_t i = 0; i < o.entries.size(); i++) {
		const ListEntry &e = o.entries[i];
		const std::string where = list_path + ":" + std::to_string(e.line) + ": id " + std::to_string(e.id);
		if (!o.reason[i].empty()) {
			err << where << " not placed: " << o.reason[i] << ": " << e.text << "\n";
			left_out++;
		}
		if (!o.warning[i].empty())
			err << where << " warning: " << o.warning[i] << "\n";
	}
	// Comes after the loop above, so the reasons of single regexes are printed even when no file
	// results.
	if (!o.file) {
		err << list_path << ": " << mode_name(options.mode) << ": " << o.failure << "\n";
		return no_file();
	}
	// write_replacing leaves an older file alone when it fails; no_file then removes it.
	if (!write_replacing(dfa_path, dfa_file_bytes(*o.file), error)) {
		err << "regex: cannot write " << dfa_path << ": " << error << "\n";
		return no_file();
	}

	out << dfa_path << ": " << (o.entries.size() - left_out) << " of " << o.entries.size() << " regexes in "
	    << o.packing.groups.size() << (o.packing.groups.size() == 1 ? " group" : " groups") << " ("
	    << mode_name(options.mode) << ")\n";
	for (size_t k = 0; k < o.packing.groups.size(); k++) {
		const PackedGroup &g = o.packing.groups[k];
		out << "group " << k << ": " << (g.qdr ? "QDR" : "block RAM") << ", " << g.dfa.size() << " states, "
		    << g.dfa.accepting() << " accepting, " << g.tags.size() << (g.tags.size() == 1 ? " regex" : " regexes")
		    << "\n";
	}
	return left_out == 0 ? kAllPlaced : kSomeNotPlaced;
}

int regex_main(int argc, char **argv)
{
	// An unknown mode name leaves this empty, which leads to the usage text.
	std::optional<Mode> mode = Mode::kIncrement;
	if (argc == 4)
		mode = mode_of(argv[3]);
	// The count is tested first, so argv[1] is compared only when it exists.
	if (argc < 3 || argc > 4 || std::strcmp(argv[1], "compile") != 0 || !mode) {
		std::cerr << kUsage;
		return kNoFile;
	}
	CompileOptions options;
	options.mode = *mode;
	return compile_list(argv[2], options, std::cout, std::cerr);
}

}  // namespace vr::regexc

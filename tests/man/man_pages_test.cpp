// The man pages against what they describe: each page passes mandoc's
// checks; every option (and command word) a program's usage text names
// appears in its page; every function a library's header declares appears
// in its section-3 page; every installed program and public library has a
// page.  The table comes from the build (MAN_TABLE): one line per page,
// installed program and public library.
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program.h"

namespace {

struct Entry {
	std::string kind;   // page, program or library
	std::string name;   // installed name (program, library) or page path
	std::string path;   // the program's binary, the library's header
	std::string page;   // its page, or "" if it has none
};

void PrintTo(const Entry &e, std::ostream *os)
{
	*os << e.kind << " " << e.name;
}

std::vector<Entry> table()
{
	std::vector<Entry> rows;
	std::ifstream in(MAN_TABLE);
	for (std::string line; std::getline(in, line);) {
		std::istringstream f(line);
		Entry e;
		f >> e.kind >> e.name >> e.path >> e.page;
		if (!e.kind.empty())
			rows.push_back(e);
	}
	return rows;
}

std::vector<Entry> rows_of(const std::string &kind)
{
	std::vector<Entry> out;
	for (const Entry &e : table()) {
		if (e.kind == kind)
			out.push_back(e);
	}
	return out;
}

std::string slurp(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

// A page's source with escapes dropped ("\-" reads "-", "\&?" reads "?").
std::string page_text(const std::string &path)
{
	std::string s = slurp(path);
	std::string out;
	for (size_t i = 0; i < s.size(); i++) {
		if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '-' || s[i + 1] == '&')) {
			if (s[i + 1] == '-')
				out += '-';
			i++;
			continue;
		}
		out += s[i];
	}
	return out;
}

// What a usage text names: its options (-x, --long-name) and, for the
// programs that take a command word, the words in angle brackets that
// begin the lines of its command list.
struct Named {
	std::set<std::string> options;
	std::set<std::string> commands;
};

Named usage_names(const std::string &usage)
{
	Named n;
	static const std::regex opt(R"((^|[\s\[(|])(--[a-z][a-z0-9-]*|-[A-Za-z0-9?])(?=[\s\]=,|):]|$))");
	for (auto it = std::sregex_iterator(usage.begin(), usage.end(), opt); it != std::sregex_iterator(); ++it)
		n.options.insert((*it)[2]);
	static const std::regex cmd(R"(^\s+<([a-z_]+)>)");
	std::istringstream in(usage);
	bool in_commands = false;
	for (std::string line; std::getline(in, line);) {
		if (line.find("-- cmd --") != std::string::npos) {
			in_commands = true;
			continue;
		}
		std::smatch m;
		if (in_commands && std::regex_search(line, m, cmd))
			n.commands.insert(m[1]);
	}
	return n;
}

// The functions a C header declares at the top level.
std::set<std::string> declared_functions(const std::string &header)
{
	std::string s = std::regex_replace(slurp(header), std::regex(R"(/\*[\s\S]*?\*/)"), "");
	std::set<std::string> names;
	static const std::regex decl(R"((^|\n)[a-zA-Z_][\w \*]*[\s\*](\w+)\([^;{]*\);)");
	for (auto it = std::sregex_iterator(s.begin(), s.end(), decl); it != std::sregex_iterator(); ++it)
		names.insert((*it)[2]);
	return names;
}

std::string entry_name(const ::testing::TestParamInfo<Entry> &info)
{
	std::string n;
	for (const char c : info.param.name.substr(info.param.name.rfind('/') + 1))
		n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
	return n;
}

class Page : public ::testing::TestWithParam<Entry> {};

TEST_P(Page, PassesMandocLint)
{
	const auto r = vr::test::run_program({"/usr/bin/mandoc", "-Tlint", "-W", "warning", GetParam().name});
	ASSERT_NE(r.status, -1) << "mandoc did not run (is Debian's mandoc installed?)";
	// mandoc also remarks on the system's own index of pages; only what
	// it says of this page counts.
	std::string ours;
	std::istringstream in(r.out + r.err);
	for (std::string line; std::getline(in, line);) {
		if (line.find(GetParam().name) != std::string::npos)
			ours += line + "\n";
	}
	EXPECT_EQ(ours, "");
}

INSTANTIATE_TEST_SUITE_P(Man, Page, ::testing::ValuesIn(rows_of("page")), entry_name);

class ProgramPage : public ::testing::TestWithParam<Entry> {};

TEST_P(ProgramPage, NamesEveryOptionOfTheUsageText)
{
	const Entry &e = GetParam();
	ASSERT_FALSE(e.page.empty()) << e.name << " has no page man/" << e.name << ".<section>";
	const auto r = vr::test::run_program({e.path, "-?"});
	const std::string usage = r.out + r.err;
	ASSERT_NE(usage.find("sage"), std::string::npos) << e.name << " -? printed no usage text:\n" << usage;
	const Named n = usage_names(usage);
	const std::string page = page_text(e.page);
	EXPECT_NE(page.find(".Nm " + e.name), std::string::npos) << e.page << " does not name " << e.name;
	for (const std::string &o : n.options) {
		if (o == "-?")
			continue;  // how the text was asked for
		// -x is ".Fl x", --long is ".Fl -long" in the page.
		const std::string flag = "Fl " + o.substr(1);
		const std::regex re(std::regex_replace(flag, std::regex(R"([?])"), R"(\?)") + R"((\s|$|=|\b))");
		EXPECT_TRUE(std::regex_search(page, re)) << e.page << " does not describe option " << o;
	}
	for (const std::string &c : n.commands)
		EXPECT_NE(page.find("Cm " + c), std::string::npos) << e.page << " does not describe command " << c;
}

INSTANTIATE_TEST_SUITE_P(Man, ProgramPage, ::testing::ValuesIn(rows_of("program")), entry_name);

class LibraryPage : public ::testing::TestWithParam<Entry> {};

TEST_P(LibraryPage, NamesEveryFunctionOfTheHeader)
{
	const Entry &e = GetParam();
	ASSERT_FALSE(e.page.empty()) << e.name << " has no page man/" << e.name << ".3";
	const std::set<std::string> functions = declared_functions(e.path);
	ASSERT_FALSE(functions.empty()) << e.path;
	const std::string page = page_text(e.page);
	for (const std::string &f : functions)
		EXPECT_TRUE(std::regex_search(page, std::regex("\\.Fn " + f + "(\\s|$)")))
			<< e.page << " does not describe " << f;
}

INSTANTIATE_TEST_SUITE_P(Man, LibraryPage, ::testing::ValuesIn(rows_of("library")), entry_name);

// The readers of usage texts and headers, on texts whose answers are known.
TEST(UsageNames, OptionsAndCommandWords)
{
	const Named a = usage_names("Usage:\n    p -i <dev_name> [-c] [-t <interval>]\n\n    -c : clear counters \n"
				    "    -- pkt_num: count\n    -sample_ratio : 0 - 100\n      -[0-3] bits\n"
				    "    p --extcap-interfaces [--fifo=<file>] -?\n");
	EXPECT_EQ(a.options, (std::set<std::string> {"-i", "-c", "-t", "--extcap-interfaces", "--fifo", "-?"}));
	const Named b = usage_names("Usage:\n    p <cmd> ...\n\n    -- cmd --: \n       <load> <device> <proto>\n"
				    "       <stat> <device> [interval]\nload  -load a file\n");
	EXPECT_EQ(b.commands, (std::set<std::string> {"load", "stat"}));
	EXPECT_TRUE(b.options.empty());
}

TEST(DeclaredFunctions, TopLevelDeclarationsOnly)
{
	const std::string path = ::testing::TempDir() + "man_pages_test_header.h";
	std::ofstream(path) << "/* int not_this(int a); */\n#define X 1\ntypedef struct s { int a; } s;\n"
			       "void *map_it(char *name, int sid);\nint two(dev_handler *dh);\n"
			       "__u32 split(__u32 a,\n\t\t__u64 b);\n";
	EXPECT_EQ(declared_functions(path), (std::set<std::string> {"map_it", "two", "split"}));
}

}  // namespace

// Finding and running the regex compiler: "./regex" when the current
// directory has one, else the compiler installed with the tools (beside
// the running program, as regex or under its installed name virelan-regex)
// or, in a build tree, in its regexc folder.  The
// compiler is started directly, never through a shell.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "regex_utils.h"

extern char **environ;

namespace {

bool is_file(const std::string &path)
{
	struct stat st;
	return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The folder of the running program, or "".
std::string program_dir()
{
	char buf[4096];
	const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
	if (n <= 0)
		return "";
	std::string path(buf, static_cast<size_t>(n));
	const size_t slash = path.rfind('/');
	return slash == std::string::npos ? "" : path.substr(0, slash);
}

// The compiler to run, or "" with the places looked at.
std::string find_compiler(std::string &looked)
{
	static const char kHere[] = "./regex";
	if (is_file(kHere))
		return kHere;
	looked = kHere;
	const std::string dir = program_dir();
	if (dir.empty())
		return "";
	for (const std::string &candidate : {dir + "/regex", dir + "/virelan-regex", dir + "/../regexc/regex"}) {
		if (is_file(candidate))
			return candidate;
		looked += ", " + candidate;
	}
	return "";
}

}  // namespace

extern "C" int regex_compile(const char *file, const char *mode)
{
	std::string looked;
	const std::string compiler = find_compiler(looked);
	if (compiler.empty()) {
		std::printf("### Error: no regex compiler found (looked for %s) ###\n", looked.c_str());
		return -1;
	}
	std::printf("regex compiler: %s\n", compiler.c_str());
	std::fflush(stdout);
	std::fflush(stderr);

	std::vector<char *> argv {const_cast<char *>(compiler.c_str()), const_cast<char *>("compile"),
				  const_cast<char *>(file != nullptr ? file : "")};
	if (mode != nullptr)
		argv.push_back(const_cast<char *>(mode));
	argv.push_back(nullptr);
	pid_t pid;
	const int err = ::posix_spawn(&pid, compiler.c_str(), nullptr, nullptr, argv.data(), environ);
	if (err != 0) {
		std::printf("### Error: cannot run %s: %s ###\n", compiler.c_str(), std::strerror(err));
		return -1;
	}
	int status = 0;
	while (::waitpid(pid, &status, 0) < 0) {
		if (errno != EINTR)
			return -1;
	}
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/*
 * Makes a uniquely named directory, reads and writes whole files in it, and removes it at the end.
 * If it cannot be made, the path stays empty. Check ok() first: with an empty path, file() names
 * an entry of the root directory.
 */
#include "scratch_dir.h"

#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vr::test {

namespace {

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
	std::remove(path);
	return 0;
}

}  // namespace

ScratchDir::ScratchDir()
{
	const char *tmp = std::getenv("TMPDIR");
	std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vr-regex-XXXXXX";
	if (::mkdtemp(templ.data()) != nullptr)
		path_ = templ;
}

ScratchDir::~ScratchDir()
{
	// Contents come before their directory, which must be empty to be removed; symbolic links are
	// not followed.
	if (!path_.empty())
		::nftw(path_.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS);
}

bool ScratchDir::write(std::string_view name, std::string_view content) const
{
	std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
	out.write(content.data(), static_cast<std::streamsize>(content.size()));
	return static_cast<bool>(out.flush());
}

bool ScratchDir::read(std::string_view name, std::string &content) const
{
	std::ifstream in(file(name), std::ios::binary);
	if (!in)
		return false;
	std::ostringstream s;
	s << in.rdbuf();
	content = s.str();
	return true;
}

}  // namespace vr::test

// The machine's physical memory: the sparse file in a private directory,
// the page allocator over its RAM, and what a dead machine of the same name
// left behind.
#include "machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace vr::sim {
namespace {

constexpr uint64_t kReservedLow = 4ull << 20;

}  // namespace

// The memory directory a dead machine of this name left, as its note
// names it, if it is one of ours.
void Machine::remove_stale_memory(const std::string &mem_note, const std::string &mem_dir, const std::string &name)
{
	std::ifstream in(mem_note);
	std::string path;
	if (!std::getline(in, path))
		return;
	const std::string prefix = mem_dir + "/virelan-" + name + ".";
	if (path.rfind(prefix, 0) != 0 || path.find("/..") != std::string::npos)
		return;
	const std::string dir = path.substr(0, path.rfind('/'));
	struct stat st {};
	if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
		return;
	::unlink(path.c_str());
	::rmdir(dir.c_str());
}

bool Machine::make_memory(std::string *error)
{
	// The file is sparse, but everything the machine's RAM ever holds must
	// fit where it lives.
	struct statvfs fs {};
	if (::statvfs(o_.mem_dir.c_str(), &fs) != 0) {
		*error = "cannot use " + o_.mem_dir + ": " + std::strerror(errno);
		return false;
	}
	const uint64_t room = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
	if (o_.ram > room) {
		*error = "--ram " + std::to_string(o_.ram >> 20) + "M is more than " + o_.mem_dir +
			 " can hold (" + std::to_string(room >> 20) + "M free)";
		return false;
	}
	std::string templ = o_.mem_dir + "/virelan-" + o_.name + ".XXXXXX";
	if (::mkdtemp(templ.data()) == nullptr) {
		*error = "cannot create a directory in " + o_.mem_dir + ": " + std::strerror(errno);
		return false;
	}
	mem_dir_ = templ;
	if (!mem_.create(mem_dir_ + "/physmem", o_.ram, o_.cards, error))
		return false;
	// A note names the memory, so that a later start can clean up after a
	// machine that died.
	const std::string note = mem_note_path(run_dir_, o_.name);
	const int fd = ::open(note.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
	const std::string text = mem_.path() + "\n";
	const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
	if (fd >= 0)
		::close(fd);
	if (!written) {
		*error = "cannot write " + note + ": " + std::strerror(errno);
		return false;
	}
	// Nothing is handed out below 4 MiB: no region may sit at address 0.
	pages_ = std::make_unique<BuddyAllocator>(kReservedLow, mem_.ram_size() - kReservedLow);
	if (o_.alloc_order == "descending")
		pages_->set_hand_out(BuddyAllocator::HandOut::highest_first);
	else if (o_.alloc_order == "shuffled")
		pages_->set_hand_out(BuddyAllocator::HandOut::shuffled, static_cast<uint32_t>(::getpid()));
	if (o_.alloc_fail_after >= 0)
		pages_->set_fail_after(static_cast<long>(o_.alloc_fail_after));
	if (o_.alloc_limit != 0)
		pages_->set_limit(o_.alloc_limit);
	kshim_set_memory(&mem_, pages_.get());
	return true;
}

}  // namespace vr::sim

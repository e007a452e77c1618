/*
 * Passes requests through fields of the mapped rule region: a nonzero field asks, and its return
 * to 0 is the answer. RuleSlot must be attached first, because hand_over works on the region it
 * maps. PrivateDump supplies a path fit for such a request and later prints what was written
 * there.
 */
#include "rule_handover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tool_support.h"

namespace vr::tool {

namespace {

constexpr size_t kPathField = sizeof(rule_handler::load_file_path);

// The directory dumps are made in: $TMPDIR when a fresh directory's file
// name fits a request path field, else /tmp.
std::string temp_base()
{
	const char *env = std::getenv("TMPDIR");
	const std::string dir = env != nullptr && *env == '/' ? env : "/tmp";
	// mkdtemp replaces the X's one for one, so this is the final length, 20 characters more than
	// dir. With a 128-byte field, 107 characters of dir still leave room for the terminating null;
	// 108 fall back to /tmp.
	const std::string longest = dir + "/vr_rule.XXXXXX/dump";
	return longest.size() < kPathField ? dir : "/tmp";
}

}  // namespace

RuleSlot::~RuleSlot()
{
	if (dh_.rule_hdlr != nullptr)
		rule_dettach_handler(&dh_);
}

bool RuleSlot::attach()
{
	slot_ = rule_attach_handler(&dh_);
	if (slot_ < 0) {
		std::puts("\nError: can not attach rule handler");
		return false;
	}
	return true;
}

bool hand_over(const RuleSlot &rs, int *field, int value, char *path_field, const char *path,
	       const std::function<void()> &itself)
{
	rule_handler *rh = rs.rh();
	if (__atomic_load_n(&rh->app_num, __ATOMIC_ACQUIRE) == 1) {
		std::printf("Warning:no application is open\n");
		itself();
		return false;
	}
	// The path first, then the field that makes it a request.
	if (path_field != nullptr) {
		std::strncpy(path_field, path, kPathField - 1);
		path_field[kPathField - 1] = '\0';
	}
	// An acquire load that sees this value also sees the path.
	__atomic_store_n(field, value, __ATOMIC_RELEASE);
	for (int n = 0; n < kHandOverPolls; n++) {
		::usleep(kHandOverPollMicros);
		if (__atomic_load_n(field, __ATOMIC_ACQUIRE) == 0)
			return true;
	}
	// Withdrawn after about three seconds unanswered, before the work is done here.
	__atomic_store_n(field, 0, __ATOMIC_RELEASE);
	itself();
	return false;
}

PrivateDump::PrivateDump()
{
	std::string dir = temp_base() + "/vr_rule.XXXXXX";
	if (::mkdtemp(dir.data()) == nullptr) {
		std::printf("\nError: can not create a directory for the dump: %s\n", std::strerror(errno));
		return;
	}
	// Set only once the directory exists, as the destructor removes whatever it names.
	dir_ = dir;
	path_ = dir + "/dump";
	const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (fd < 0 || (file_ = ::fdopen(fd, "r")) == nullptr) {
		std::printf("\nError: can not create the dump file %s: %s\n", path_.c_str(), std::strerror(errno));
		if (fd >= 0)
			::close(fd);
	}
}

PrivateDump::~PrivateDump()
{
	if (file_ != nullptr) {
		std::fclose(file_);
		::unlink(path_.c_str());
	}
	if (!dir_.empty())
		::rmdir(dir_.c_str());
}

void PrivateDump::show()
{
	if (file_ != nullptr)
		print_file(file_);
}

}  // namespace vr::tool

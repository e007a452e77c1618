// A private directory for a test's files, removed with everything in it.
#ifndef VR_TEST_SCRATCH_DIR_H
#define VR_TEST_SCRATCH_DIR_H

#include <string>
#include <string_view>

namespace vr::test {

class ScratchDir {
public:
	ScratchDir();
	~ScratchDir();
	ScratchDir(const ScratchDir &) = delete;
	ScratchDir &operator=(const ScratchDir &) = delete;

	bool ok() const { return !path_.empty(); }
	const std::string &path() const { return path_; }
	std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

	// Writes content to file(name); false on failure.
	bool write(std::string_view name, std::string_view content) const;
	// The content of file(name), or nothing when it cannot be read.
	bool read(std::string_view name, std::string &content) const;

private:
	std::string path_;
};

}  // namespace vr::test

#endif  // VR_TEST_SCRATCH_DIR_H

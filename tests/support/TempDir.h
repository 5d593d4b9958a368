/*
 * Ties a uniquely named directory under the system's temporary path to an object's lifetime.
 */
#ifndef KESTROVE_TESTS_TEMPDIR_H
#define KESTROVE_TESTS_TEMPDIR_H

#include <cstdlib>
#include <filesystem>
#include <string>

namespace KestroveTest {

// A scratch directory of its own, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrove-XXXXXX").string();
        // mkdtemp writes the chosen name over the Xs, so pattern must be writable.
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        // Owner access comes back first, so a directory made read-only can still be emptied; the
        // error codes keep the destructor from throwing.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string File(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace KestroveTest

#endif

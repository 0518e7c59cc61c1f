#pragma once
// One running program per data folder: two copies editing the same projects
// would silently overwrite each other's saves. The lock is an exclusive
// flock on a file inside the folder, so the kernel drops it when the holder
// ends in any way and a crash never leaves a stale lock behind.
#include <filesystem>
#include <optional>

namespace vantrel {

class DataFolderLock {
 public:
  static constexpr const char* FILE_NAME = "vantrel.lock";

  // Creates the folder when it does not exist yet and takes the lock. No
  // value when another process holds it; then nothing in the folder is
  // changed. Raises IoError when the lock file cannot be opened.
  static std::optional<DataFolderLock> acquire(const std::filesystem::path& data_folder);

  DataFolderLock(DataFolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DataFolderLock& operator=(DataFolderLock&& other) noexcept;
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;
  ~DataFolderLock();

 private:
  explicit DataFolderLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace vantrel

/*
 * Holds an exclusive, non-blocking flock on a file in the data folder for as long as one object
 * owns the open descriptor. acquire() hands that owner out, gives no value when the lock is taken
 * elsewhere, and throws for other failures. Moving passes the descriptor on, and closing it
 * releases the lock.
 */
#include "core/storage/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/model/errors.h"

namespace vantrel {

namespace {

IoError lock_error(const std::filesystem::path& path, const std::string& reason) {
  return IoError("Vantrel could not lock its data folder '" + path.parent_path().string() + "' (" +
                 reason + ").");
}

}  // namespace

std::optional<DataFolderLock> DataFolderLock::acquire(const std::filesystem::path& data_folder) {
  std::error_code ec;
  std::filesystem::create_directories(data_folder, ec);
  const std::filesystem::path path = data_folder / FILE_NAME;
  if (ec) throw lock_error(path, ec.message());
  // Never through a link: the lock must be this folder's own file.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) throw lock_error(path, std::strerror(errno));
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return DataFolderLock(fd);
  // Saved first, because close() may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (error == EWOULDBLOCK) return std::nullopt;
  throw lock_error(path, std::strerror(error));
}

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is released before the other is taken over; -1 marks an object that
    // owns nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vantrel

#pragma once
// Error types of the storage side. Each carries one finished sentence that the
// operator may read unchanged.
#include <stdexcept>
#include <string>

namespace vantrel {

// A value that cannot be used as given (a non-object project, a non-finite
// number on its way to disk, an unsafe id).
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file-system or input/output failure.
class IoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vantrel

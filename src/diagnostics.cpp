#include "diagnostics.h"

#include <iostream>

namespace vantrel {

int run_self_test(const std::string& report_path) {
  // Nothing is written: a report that claims a check ran would be a lie.
  std::cerr << "Vantrel self-test is not available in this build; no report was written to '"
            << report_path << "'." << std::endl;
  return 1;
}

}  // namespace vantrel

#pragma once
// The packaged self-test: an isolated end-to-end check of the program's parts
// against a throw-away data folder, reported as JSON.
#include <string>

namespace vantrel {

// Runs the self-test and writes its report to `report_path`; returns the
// process exit status (0 passed, 1 failed or not available).
int run_self_test(const std::string& report_path);

}  // namespace vantrel

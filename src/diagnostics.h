#pragma once
// The packaged self-test: an isolated end-to-end check of the program's parts
// against a throw-away data folder, reported as JSON.
#include <string>

namespace vantrel {

// Runs the self-test and writes its report to `report_path`; returns the
// process exit status: 0 passed, 1 failed (or the report could not be
// written, which is said on standard error).
int run_self_test(const std::string& report_path);

// Text of one caught failure: "{kind}: {message}" and up to `max_frames` call
// frames, one per line. Call from inside a catch block.
std::string describe_current_exception(int max_frames = 8);

}  // namespace vantrel

#pragma once
// Running the real program (or any tool) as a child process, the way an
// operator or a package script does: its own working folder, a chosen
// environment, a guard against hangs, and what it printed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/model/json_io.h"
#include "test_support.h"

extern char** environ;

namespace vantrel::testing {

inline std::filesystem::path built_program() {
  const char* build = std::getenv("VANTREL_BUILD_DIR");
  return std::filesystem::path(build ? build : ".") / "vantrel";
}

// Every file below `root` with its bytes, to prove a run left it unchanged.
inline std::map<std::string, std::string> snapshot_tree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    files[name] = entry.is_regular_file() ? read_file_bytes(entry.path()) : "<dir>";
  }
  return files;
}

inline std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

struct ProgramRun {
  int status = -1;     // exit code; -1 when killed by a signal or the guard
  std::string output;  // standard output and standard error together
};

// Runs `argv` (looked up on PATH when it has no slash) in `work` with the
// environment changed by `env` (an empty value unsets the variable). Leak
// reports are off: the programs run here keep Qt and PortAudio state until
// exit by design.
inline ProgramRun run_program(const std::vector<std::string>& argv_text, const std::filesystem::path& work,
                              const std::map<std::string, std::string>& env = {}) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string item = *e;
    const auto eq = item.find('=');
    if (eq != std::string::npos) vars[item.substr(0, eq)] = item.substr(eq + 1);
  }
  vars["ASAN_OPTIONS"] = "detect_leaks=0";
  for (const auto& [name, value] : env) {
    if (value.empty()) {
      vars.erase(name);
    } else {
      vars[name] = value;
    }
  }
  std::vector<std::string> env_text;
  for (const auto& [name, value] : vars) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& item : env_text) envp.push_back(item.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv_text;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // A name unique to this run: several runs may share one working folder.
  static int runs = 0;
  const auto output = work / ("output-" + std::to_string(++runs) + ".txt");
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  // posix_spawnp looks the program up on the PATH of this process, not of
  // `env`; the tools run here are on both.
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    throw std::runtime_error("could not start " + argv_text.front() + ": " + std::strerror(spawned));
  }

  // A guard against a hung run, not a speed check.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > limit) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << argv_text.front() << " did not end within three minutes";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ProgramRun run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.output = read_file_bytes(output);
  return run;
}

struct SelfTestRun {
  int status = -1;
  std::string report;  // raw bytes of the report file ("" when none)
  Json parsed;
  std::string report_path;
  std::string output;  // standard output and standard error together
};

// Runs `program --self-test <report>` (or `program args...`) in a fresh
// working folder, so nothing lands beside the caller.
inline SelfTestRun run_self_test_program(const std::filesystem::path& program,
                                         const std::map<std::string, std::string>& env,
                                         std::vector<std::string> args = {}) {
  TempDir work;
  const auto report = work / "report.json";
  if (args.empty()) args = {"--self-test", report.string()};
  args.insert(args.begin(), program.string());
  const ProgramRun ran = run_program(args, work.path(), env);
  SelfTestRun run;
  run.status = ran.status;
  run.report_path = report.string();
  run.output = ran.output;
  if (std::filesystem::exists(report)) {
    run.report = read_file_bytes(report);
    run.parsed = parse_json(run.report);
  }
  if (run.status != 0) std::cerr << ran.output;
  return run;
}

}  // namespace vantrel::testing

// Portable backup against the reference tools, measured side by side in one
// run: export vs `sha256sum` + `zip -0`, import vs `unzip -t` + `unzip` +
// `sha256sum`, and the peak memory of exporting and importing one 500 MB
// file (measured in a child process, so earlier work does not count).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/backup/portable_backup.h"

namespace fs = std::filesystem;
using vantrel::Project;

namespace {

// Lowest byte first whatever the host's byte order, as RIFF headers need; 16 gives 10 00 00 00.
// The braces build a string of exactly four chars, so zero bytes are kept.
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF), static_cast<char>((v >> 16) & 0xFF),
          static_cast<char>((v >> 24) & 0xFF)};
}

// A 16-bit stereo WAV of `bytes` bytes of noise: every file distinct.
void write_noise_wav(const fs::path& path, std::uint32_t bytes, std::uint64_t seed) {
  // The header takes 44 bytes, so `bytes` must be at least that or the unsigned subtraction wraps.
  // For 20,000,000 the data chunk holds 19,999,956 bytes and the RIFF size field says 19,999,992.
  const std::uint32_t data = bytes - 44;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The explicit length 16 matters: without it the format chunk's string would end at its first
  // zero byte.
  out << "RIFF" << le32(bytes - 8) << "WAVE" << "fmt " << le32(16)
      << std::string("\x01\x00\x02\x00\x44\xAC\x00\x00\x10\xB1\x02\x00\x04\x00\x10\x00", 16) << "data" << le32(data);
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> block(1 << 17);
  for (std::uint32_t left = data; left > 0;) {
    for (auto& v : block) v = rng();
    // Each block is 1 MiB (2^17 words of 8 bytes) and the last write is cut to what is left:
    // 19,999,956 bytes go out as 19 full blocks and 77,012 bytes.
    const std::uint32_t n = std::min<std::uint32_t>(left, static_cast<std::uint32_t>(block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    left -= n;
  }
}

// The process id in the folder's name keeps simultaneous runs apart.
struct Workspace {
  fs::path root;
  std::vector<fs::path> files;
  Workspace() {
    root = fs::temp_directory_path() / ("vantrel-bench-backup-" + std::to_string(::getpid()));
    fs::create_directories(root / "audio");
  }
  ~Workspace() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Built on first use and destroyed at normal process exit, so the benchmarks share one folder and
// its generated files.
Workspace& workspace() {
  static Workspace ws;
  return ws;
}

// The 600 MB of input is written on the first call only; both thirty-file benchmarks call this
// before they start timing.
const std::vector<fs::path>& thirty_files() {
  Workspace& ws = workspace();
  if (ws.files.empty())
    for (int i = 0; i < 30; ++i) {
      ws.files.push_back(ws.root / "audio" / ("cue" + std::to_string(i) + ".wav"));
      write_noise_wav(ws.files.back(), 20'000'000, i + 1);
    }
  return ws.files;
}

Project project_of(const std::vector<fs::path>& files) {
  Project project;
  project.name = "Benchmark";
  project.tile_count = static_cast<int>(files.size());
  project.ensure_tile_count();
  for (std::size_t i = 0; i < files.size(); ++i) project.tiles[i].file_path = files[i].string();
  return project;
}

// project_of stores full paths as references, so each one resolves to itself.
std::optional<fs::path> resolve(const std::string& ref) { return fs::path(ref); }

void import_into(const fs::path& archive, const fs::path& media) {
  vantrel::import_portable_project(archive, media, [](Project&) {}, [](const std::string&) { return false; });
}

// Throwing on a non-zero status stops a missing tool or failed step from passing as a very fast
// reference.
void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Keeps spaces in a path together for the shell; the path itself must not contain a single quote.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

template <typename F>
double seconds_of(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ExportThirtyFilesVsShaAndZip(benchmark::State& state) {
  const auto& files = thirty_files();
  const fs::path out = workspace().root / "export";
  fs::create_directories(out);
  std::string names;
  for (const auto& f : files) names += " " + f.filename().string();
  double ours = 0, reference = 0;
  for (auto _ : state) {
    // Both archives go before the clocks start; zip would otherwise update an existing ref.zip
    // instead of building a new one.
    fs::remove(out / "show.zip");
    fs::remove(out / "ref.zip");
    const double t = seconds_of([&] { vantrel::export_portable_project(project_of(files), out / "show.zip", resolve); });
    reference += seconds_of([&] {
      shell("cd " + quoted(files[0].parent_path()) + " && sha256sum" + names + " >/dev/null && zip -q -0 " +
            quoted(out / "ref.zip") + names);
    });
    ours += t;
    // Only our own time is reported as the benchmark's; the tools' time appears in the counters.
    // Totals of 6 s against 3 s give a ratio of 2.
    state.SetIterationTime(t);
  }
  state.counters["reference_s"] = reference / state.iterations();
  state.counters["ratio"] = ours / reference;
}
BENCHMARK(BM_ExportThirtyFilesVsShaAndZip)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ImportThirtyFilesVsUnzipAndSha(benchmark::State& state) {
  const auto& files = thirty_files();
  const fs::path dir = workspace().root / "import";
  fs::create_directories(dir);
  const fs::path archive = dir / "show.zip";
  if (!fs::exists(archive)) vantrel::export_portable_project(project_of(files), archive, resolve);
  double ours = 0, reference = 0;
  for (auto _ : state) {
    // Empty targets give every round the same work, and unzip would ask before overwriting files
    // left by the last one.
    fs::remove_all(dir / "media");
    fs::remove_all(dir / "extracted");
    const double t = seconds_of([&] { import_into(archive, dir / "media"); });
    reference += seconds_of([&] {
      shell("unzip -tq " + quoted(archive) + " >/dev/null && unzip -q " + quoted(archive) + " -d " +
            quoted(dir / "extracted") + " && sha256sum " + quoted(dir / "extracted") + "/media/* >/dev/null");
    });
    ours += t;
    state.SetIterationTime(t);
  }
  state.counters["reference_s"] = reference / state.iterations();
  state.counters["ratio"] = ours / reference;
}
BENCHMARK(BM_ImportThirtyFilesVsUnzipAndSha)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Peak resident memory of `work` run alone in a child process, in MiB.
template <typename F>
double child_peak_rss_mib(F&& work) {
  const pid_t pid = ::fork();
  // The child must leave through _exit: a normal exit would run the static Workspace's destructor
  // and delete the folder the parent is still using. An exception becomes status 1, which the
  // parent turns back into a throw.
  if (pid == 0) {
    try {
      work();
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("child failed");
  return usage.ru_maxrss / 1024.0;  // ru_maxrss is in KiB
}

void BM_PeakMemoryFiveHundredMegabytes(benchmark::State& state) {
  const fs::path dir = workspace().root / "rss";
  fs::create_directories(dir);
  const fs::path big = dir / "big.wav";
  if (!fs::exists(big)) write_noise_wav(big, 500'000'000, 99);
  double export_mib = 0, import_mib = 0;
  for (auto _ : state) {
    fs::remove(dir / "big.zip");
    fs::remove_all(dir / "media");
    // The order matters: the import child reads the big.zip that the export child left on disk,
    // since nothing in a child's memory reaches the parent.
    export_mib = child_peak_rss_mib([&] { vantrel::export_portable_project(project_of({big}), dir / "big.zip", resolve); });
    import_mib = child_peak_rss_mib([&] { import_into(dir / "big.zip", dir / "media"); });
  }
  state.counters["export_peak_rss_MiB"] = export_mib;
  state.counters["import_peak_rss_MiB"] = import_mib;
}
BENCHMARK(BM_PeakMemoryFiveHundredMegabytes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Reading and writing a full 30-tile project: the work behind every save,
// undo step and snapshot. nlohmann's own parse and dump of the same text are
// measured beside ours as the reference.
#include <benchmark/benchmark.h>

#include "core/model/json_io.h"
#include "core/model/models.h"

namespace {

using vantrel::Json;
using vantrel::parse_json;
using vantrel::Project;

Project full_project() {
  Project project;
  project.name = "Gala Evening \xE2\x80\x94 Main Hall";
  project.notes = std::string(2000, 'n') + "\nSecond line with caf\xC3\xA9 and \xF0\x9F\x8E\xB5";
  project.set_tile_count(vantrel::MAX_TILE_COUNT);
  for (int i = 0; i < vantrel::MAX_TILE_COUNT; ++i) {
    vantrel::AudioTile& tile = project.tiles[static_cast<std::size_t>(i)];
    tile.label = "Cue " + std::to_string(i + 1) + " Fanfare";
    tile.file_path = "managed://0123456789abcdef0123456789abcdef/" + std::string(64, 'a') + ".wav";
    tile.color_key = std::string(vantrel::TILE_COLOR_PRESETS[static_cast<std::size_t>(i) % 6].key);
    tile.clip_start = 1.25 * i;
    tile.clip_end = 1.25 * i + 30.5;
    tile.fade_in = 0.5;
    tile.fade_out = 1.75;
    if (i + 1 < vantrel::MAX_TILE_COUNT) tile.next_tile_index = i + 1;
  }
  return project;
}

void BM_ProjectFromDict(benchmark::State& state) {
  const Json data = full_project().to_dict();
  for (auto _ : state) benchmark::DoNotOptimize(Project::from_dict(data));
}
BENCHMARK(BM_ProjectFromDict);

void BM_ProjectToDict(benchmark::State& state) {
  Project project = full_project();
  for (auto _ : state) benchmark::DoNotOptimize(project.to_dict());
}
BENCHMARK(BM_ProjectToDict);

void BM_DumpJson(benchmark::State& state) {
  const Json data = full_project().to_dict();
  for (auto _ : state) benchmark::DoNotOptimize(vantrel::dump_json(data));
}
BENCHMARK(BM_DumpJson);

void BM_ReferenceNlohmannDump(benchmark::State& state) {
  const Json data = full_project().to_dict();
  for (auto _ : state) benchmark::DoNotOptimize(data.dump(2));
}
BENCHMARK(BM_ReferenceNlohmannDump);

void BM_ParseJson(benchmark::State& state) {
  const std::string text = vantrel::dump_json(full_project().to_dict());
  for (auto _ : state) benchmark::DoNotOptimize(vantrel::parse_json(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseJson);

void BM_ReferenceNlohmannParse(benchmark::State& state) {
  const std::string text = vantrel::dump_json(full_project().to_dict());
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReferenceNlohmannParse);

void BM_CanonicalDigest(benchmark::State& state) {
  const Json data = full_project().to_dict();
  for (auto _ : state) benchmark::DoNotOptimize(vantrel::sha256_hex(vantrel::canonical_json(data)));
}
BENCHMARK(BM_CanonicalDigest);

// The whole save-side round: record → JSON → text → JSON → record.
void BM_FullRoundTrip(benchmark::State& state) {
  Project project = full_project();
  for (auto _ : state) {
    benchmark::DoNotOptimize(Project::from_dict(vantrel::parse_json(vantrel::dump_json(project.to_dict()))));
  }
}
BENCHMARK(BM_FullRoundTrip);

}  // namespace

// A hostile object: ~1 MiB holding 96k distinct keys, against the same
// bytes as an array (each key a string element, ':' turned into ','), which
// needs no key look-ups at all.
std::string many_members(bool object) {
  std::string text(1, object ? '{' : '[');
  for (int i = 0; i < 96000; ++i) {
    if (i) text += ",";
    text += "\"k" + std::to_string(i) + (object ? "\":" : "\",");
    text += std::to_string(i % 10);
  }
  text += object ? '}' : ']';
  return text;
}

void BM_ParseManyKeyObject(benchmark::State& state) {
  const std::string text = many_members(true);
  for (auto _ : state) benchmark::DoNotOptimize(parse_json(text));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseManyKeyObject)->Unit(benchmark::kMillisecond);

void BM_ParseSameCountAsArray(benchmark::State& state) {
  const std::string text = many_members(false);  // same length as the object's text
  for (auto _ : state) benchmark::DoNotOptimize(parse_json(text));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseSameCountAsArray)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

// Throughput of the JSON reader and writer on documents shaped like the launcher's own:
// a large library file, a long task list and a catalog with localized texts. Prints MB/s
// (best of several runs, in processor time); never asserts a timing.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <variant>
#include <vector>

#include "../core/tests/json_colliding_keys.h"
#include "bench_run.h"
#include "json/json.h"

namespace {

// Processor time of the calling thread: the machines these run on are shared, and time
// spent waiting for a processor says nothing about the code.
double thread_seconds() {
  timespec ts{};
  // This clock counts only the calling thread, so work handed to other threads would be missing
  // from the figures. Its starting point has no meaning here; callers use differences between two
  // readings.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

using qm::json_object;
using qm::json_string;
using qm::JsonValue;

// Gives 64 hex digits in the shape of a SHA-256 text, but hashes nothing. The same seed yields the
// same digits, so the documents are identical from run to run. The unsigned arithmetic may wrap,
// which C++ defines.
std::string hex64(unsigned seed) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(64, '0');
  unsigned x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 19 of the state: the lowest bits of such a generator repeat after very few
    // steps (the last one just alternates) and would give a regular text.
    c = kHex[(x >> 16) & 0xF];
  }
  return s;
}

JsonValue library(int games, int files_per_game) {
  JsonValue list = JsonValue::array();
  for (int g = 0; g < games; ++g) {
    JsonValue files = JsonValue::array();
    for (int f = 0; f < files_per_game; ++f) {
      // The digest seed stays distinct per file as long as a game has at most 1000 files: game 3,
      // file 7 gives 3007. The size is a 32-bit product, which at 20 files reaches 20,000,060 and
      // does not wrap.
      files.push_element(json_object({
          {"path", json_string("data/niveau-" + std::to_string(f) + "/ressources.pak")},
          {"size", JsonValue::unsigned_int(1000003u * static_cast<unsigned>(f + 1))},
          {"sha256", json_string(hex64(static_cast<unsigned>(g * 1000 + f)))},
      }));
    }
    list.push_element(json_object({
        {"game_id", json_string("jeu-" + std::to_string(g))},
        {"version", json_string("1." + std::to_string(g % 17) + ".3")},
        {"install_dir", json_string("/home/joueur/Jeux/Games/jeu-" + std::to_string(g))},
        {"exe", json_string("bin/Jeu.exe")},
        {"installed_at", JsonValue::unsigned_int(1718000000u + static_cast<unsigned>(g))},
        {"size_bytes", JsonValue::unsigned_int(4200000000ull + static_cast<unsigned>(g))},
        {"security", json_object({{"sha256", json_string(hex64(static_cast<unsigned>(g)))},
                                  {"key_id", json_string("clé-2024")},
                                  {"verified", JsonValue::boolean(true)}})},
        {"files", std::move(files)},
    }));
  }
  return json_object({{"schema", JsonValue::unsigned_int(1)}, {"games", std::move(list)}});
}

// Varies the entries by the remainder of t: every third task is an update, and one in ten carries
// an error object with accented text, the others a default-constructed value.
JsonValue tasks(int count) {
  JsonValue list = JsonValue::array();
  for (int t = 0; t < count; ++t) {
    // Dividing by 7 gives speeds with long fractions, which cost more to print and read than short
    // ones: t = 0 gives about 176366.84157. Progress has three decimals at most, so both kinds of
    // number are covered.
    list.push_element(json_object({
        {"id", json_string("t" + std::to_string(t))},
        {"game_id", json_string("jeu-" + std::to_string(t % 300))},
        {"kind", json_string(t % 3 ? "install" : "update")},
        {"phase", json_string("download")},
        {"downloaded", JsonValue::unsigned_int(static_cast<unsigned>(t) * 65536u)},
        {"total", JsonValue::unsigned_int(1u << 30)},
        {"speed", JsonValue::floating(1234567.891 * (t % 13 + 1) / 7.0)},
        {"progress", JsonValue::floating((t % 1000) / 1000.0)},
        {"error", t % 10 ? JsonValue()
                         : json_object({{"code", json_string("network")},
                                        {"message", json_string("délai dépassé « réseau »")}})},
        {"created_at", JsonValue::unsigned_int(1718000000u + static_cast<unsigned>(t))},
    }));
  }
  return json_object({{"tasks", std::move(list)}});
}

JsonValue catalog(int games) {
  // Mixes multi-byte UTF-8 with a newline, quotes and a backslash that the writer must escape; the
  // English text is plain ASCII but for one tab.
  const std::string fr =
      "Un jeu d’aventure où l’on explore des îles flottantes.\nÉnigmes, « secrets » et "
      "musique originale. \"Citation\" et barre \\ oblique — fin.";
  const std::string en = "An adventure game exploring floating islands.\tPuzzles, secrets and an original score.";
  JsonValue list = JsonValue::array();
  for (int g = 0; g < games; ++g) {
    JsonValue releases = JsonValue::array();
    for (int r = 0; r < 4; ++r) {
      // With r below 4, the factor 7 keeps the digest seeds of different games apart: game 2,
      // release 3 gives 17.
      releases.push_element(json_object({
          {"version", json_string("1." + std::to_string(r) + ".0")},
          {"url", json_string("https://service.example/jeux/" + std::to_string(g) + "/" + std::to_string(r) + ".zip")},
          {"size", JsonValue::unsigned_int(123456789u + static_cast<unsigned>(r))},
          {"sha256", json_string(hex64(static_cast<unsigned>(g * 7 + r)))},
      }));
    }
    list.push_element(json_object({
        {"id", json_string("jeu-" + std::to_string(g))},
        {"title", json_object({{"fr", json_string("Îles " + std::to_string(g))}, {"en", json_string("Isles")}})},
        {"description", json_object({{"fr", json_string(fr)}, {"en", json_string(en)}})},
        {"tags", JsonValue::array({json_string("aventure"), json_string("énigmes")})},
        {"rating", JsonValue::floating(3.5 + (g % 15) / 10.0)},
        {"releases", std::move(releases)},
    }));
  }
  return json_object({{"generated_at", JsonValue::unsigned_int(1718000000)}, {"games", std::move(list)}});
}

// Returns the smallest of the measured times, since disturbances only add to a run. The callable
// is invoked again for each run, so it must be repeatable; with zero runs the result stays 1e100.
template <typename F>
double best_seconds(int runs, F&& f) {
  double best = 1e100;
  for (int i = 0; i < runs; ++i) {
    const double start = thread_seconds();
    f();
    best = std::min(best, thread_seconds() - start);
  }
  return best;
}

// Whether both texts read back as JSON: a reader that refuses them would make fast figures of
// nothing.
bool measure(const char* name, const JsonValue& doc) {
  constexpr int kRuns = 7;
  const std::string compact = qm::json_to_string(doc, false);
  const std::string pretty = qm::json_to_string(doc, true);
  // Checked before any timing. Only acceptance is tested: the value read back is not compared with
  // the document.
  for (const std::string* text : {&compact, &pretty}) {
    if (!std::holds_alternative<JsonValue>(qm::parse_json_bytes(*text))) {
      std::fprintf(stderr, "%s: the reader refuses what the writer wrote\n", name);
      return false;
    }
  }
  const double mb_compact = static_cast<double>(compact.size()) / 1e6;
  const double mb_pretty = static_cast<double>(pretty.size()) / 1e6;

  // Collects something from each result so that the optimizer cannot drop the timed work as
  // unused; the test after the figures makes the sum observable.
  std::size_t sink = 0;
  // The result dies inside the lambda, so the time includes freeing the parsed value.
  const double read_compact = best_seconds(kRuns, [&] {
    qm::JsonParseResult r = qm::parse_json_bytes(compact);
    sink += r.index();
  });
  const double read_pretty = best_seconds(kRuns, [&] {
    qm::JsonParseResult r = qm::parse_json_bytes(pretty);
    sink += r.index();
  });
  // The output string starts empty in each run, so its growth is part of the time.
  const double write_compact = best_seconds(kRuns, [&] {
    std::string out;
    qm::json_write(doc, out, false);
    sink += out.size();
  });
  const double write_pretty = best_seconds(kRuns, [&] {
    std::string out;
    qm::json_write(doc, out, true);
    sink += out.size();
  });
  // Each rate divides by the size of its own text, so a higher pretty figure need not mean a
  // shorter time: 10 MB in 0.05 s shows as 200 MB/s.
  std::printf(
      "%-8s compact %6.2f MB  pretty %6.2f MB | read %7.1f / %7.1f MB/s | write %7.1f / %7.1f MB/s"
      "  (compact / pretty)\n",
      name, mb_compact, mb_pretty, mb_compact / read_compact, mb_pretty / read_pretty, mb_compact / write_compact,
      mb_pretty / write_pretty);
  if (sink == 0) std::printf("(unreachable)\n");
  return true;
}

// One object of 65,536 members, with ordinary names and with names chosen to share one
// std::hash value: with keyed hashing of the duplicate check the two read alike.
void measure_flood() {
  constexpr std::size_t kKeys = 65536;
  const auto colliding = qm::testing::colliding_keys(kKeys);
  if (!colliding) {
    std::printf("flood    (skipped: this library hashes text otherwise)\n");
    return;
  }
  std::vector<std::string> ordinary;
  ordinary.reserve(kKeys);
  for (std::size_t i = 0; i < kKeys; ++i) {
    std::string key = "k" + std::to_string(i);
    // Padding never cuts a name, as the longest, "k65535", has 6 characters, and names stay
    // distinct because "_" is not a digit.
    key.resize(16, '_');  // the same length as the colliding keys
    ordinary.push_back(std::move(key));
  }
  std::size_t sink = 0;
  auto read = [&](const std::string& text) {
    // The added 1 keeps the sum above zero even when index() is 0, the first alternative.
    return best_seconds(3, [&] { sink += qm::parse_json_bytes(text).index() + 1; });
  };
  const std::string plain_text = qm::testing::json_object_with_keys(ordinary);
  const std::string flood_text = qm::testing::json_object_with_keys(*colliding);
  // Both reads run while the arguments are evaluated, in an order C++ leaves open.
  std::printf("flood    %zu members: ordinary names %7.1f ms (%.2f MB) | one-hash names %7.1f ms (%.2f MB)\n", kKeys,
              read(plain_text) * 1e3, static_cast<double>(plain_text.size()) / 1e6, read(flood_text) * 1e3,
              static_cast<double>(flood_text.size()) / 1e6);
  if (sink == 0) std::printf("(unreachable)\n");
}

}  // namespace

// "--small": documents of a few hundred KB, for the test suite's short run.
int main(int argc, char** argv) {
  // The short run has 40 games, 400 tasks and 100 catalog entries; the flood keeps its full size.
  const int scale = qm::bench::has_flag(argc, argv, "--small") ? 50 : 1;
  bool read_back = measure("library", library(2000 / scale, 20));
  // The call stands left of && so that it runs even after an earlier failure.
  read_back = measure("tasks", tasks(20000 / scale)) && read_back;
  read_back = measure("catalog", catalog(5000 / scale)) && read_back;
  measure_flood();
  return read_back ? 0 : 1;
}

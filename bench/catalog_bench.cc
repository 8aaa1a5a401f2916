// Catalog parsing throughput. Builds catalogs of 1,000, 10,000 and 100,000 games with the
// members a real service publishes (texts in two languages, poster, banner, screenshots,
// trailer, a release with its signed manifest, revoked revisions) and prints, for each, the
// time of a full JSON read into a tree (for comparison), of the check of the text alone
// (the first step of parse_catalog) and of the whole parse, the throughput, and the time per
// game: a flat time per game means the parse grows linearly with the catalog. Then the peak
// memory of parse_catalog, as a multiple of the input's size, on those catalogs and on inputs
// of about 16 MiB built to cost the most per byte (counted by a replaced global allocator:
// the bytes each allocation really holds, from malloc_usable_size, plus its 8-byte header).
// The allocator counts only while the memory figures are taken, never during the timings.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "catalog/catalog_parser.h"
#include "json/json.h"

// Live and peak bytes of the allocations made through operator new while g_counting is set.
// A block is counted on free only while counting too, so the switch is flipped only when no
// block allocated on the other side of it is freed in between (see peak_bytes).
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted_alloc(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (!g_counting.load(std::memory_order_relaxed)) return p;
  const std::size_t now = g_live.fetch_add(malloc_usable_size(p) + 8) + malloc_usable_size(p) + 8;
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  if (g_counting.load(std::memory_order_relaxed)) g_live.fetch_sub(malloc_usable_size(p) + 8);
  std::free(p);
}

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

// Processor time of the calling thread: the machines these run on are shared, and time
// spent waiting for a processor says nothing about the code.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

constexpr std::string_view kOrigin = "https://api.quelmoria.example";

std::string image(const std::string& path, int width, int height) {
  return R"({"url":")" + std::string(kOrigin) + "/media/" + path + R"(","width":)" + std::to_string(width) +
         R"(,"height":)" + std::to_string(height) + "}";
}

std::string game(int i) {
  const std::string id = "game-" + std::to_string(i);
  const std::string n = std::to_string(i);
  std::string g = "{";
  g += R"("id":")" + id + R"(",)";
  g += R"("title":{"fr":"Les Chroniques d'Aldébaran )" + n + R"(","en":"The Aldebaran Chronicles )" + n + R"("},)";
  g +=
      R"("short_description":{"fr":"Un jeu d'exploration spatiale en monde ouvert.","en":"An open-world space exploration game."},)";
  g +=
      R"("description":{"fr":"Explorez des systèmes stellaires générés, commercez avec des factions rivales et bâtissez votre flotte. Chaque partie raconte une histoire différente.","en":"Explore generated star systems, trade with rival factions and build your fleet. Every run tells a different story."},)";
  g += R"("categories":[)" + std::to_string(i % 12) + "," + std::to_string(12 + i % 5) + "],";
  g += R"("poster":{"small":)" + image(id + "/poster-small.webp", 300, 450) + R"(,"large":)" +
       image(id + "/poster-large.webp", 600, 900) + "},";
  g += R"("banner":{"medium":)" + image(id + "/banner-medium.webp", 1280, 400) + R"(,"large":)" +
       image(id + "/banner-large.webp", 2560, 800) + R"(,"focus":{"x":0.42,"y":0.3}},)";
  g += R"("screenshots":[)";
  for (int s = 0; s < 3; ++s) {
    const std::string k = std::to_string(s);
    g += (s ? "," : "") + std::string(R"({"thumb":)") + image(id + "/shot-" + k + "-thumb.webp", 320, 180) +
         R"(,"full":)" + image(id + "/shot-" + k + ".webp", 1920, 1080) + "}";
  }
  g += "],";
  g += R"("trailer_url":"https://video.example/watch?v=)" + id + R"(",)";
  g += R"("players":{"min":1,"max":4},"controller_support":"partial","age_rating":"PEGI 12",)";
  g += R"("min_requirements":{"fr":"Processeur 2 GHz, 4 Go de mémoire, 2 Go d'espace disque","en":null},)";
  g += R"("release_date":"2024-11-08","published_at":"2024-11-08T09:00:00Z","updated_at":"2025-02-14T17:30:00Z",)";
  g += R"("position":)" + n + ",";
  g += R"("release":{"id":"01JF8Q4Z3M5N6P7R8S9T0V1W2X","version":"1.4.)" + std::to_string(i % 10) + R"(","revision":)" +
       std::to_string(7 + i % 3) + R"(,"size":734003200,"unpacked_size":1468006400,)";
  g += R"("download_url":")" + std::string(kOrigin) + "/releases/" + id + R"(/1.4.0.zip",)";
  g +=
      R"("manifest":"{\n  \"schema\": 1,\n  \"release_id\": \"01JF8Q4Z3M5N6P7R8S9T0V1W2X\",\n  \"game_id\": \")" + id +
      R"(\",\n  \"platform\": \"windows-x64\",\n  \"version\": \"1.4.0\",\n  \"revision\": 7,\n  \"executable\": \"bin/Aldebaran.exe\",\n  \"unpacked_size\": 1468006400,\n  \"file_count\": 412,\n  \"created_at\": \"2025-02-14T17:00:00Z\",\n  \"key_id\": \"release-2025\",\n  \"archive\": {\"filename\": \")" +
      id +
      R"(-1.4.0.zip\", \"size\": 734003200, \"sha256\": \"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\"}\n}\n",)";
  g += R"("signature":"q8Xb0Zl8k3hV1r9sC2mQ7nJ4pT6wY5uE0aF3gH2iK1jL4mN7oP9qR8sT6uV5wX3yZ2aB1cD0eF9gH8iJ7kL6mA==",)";
  g +=
      R"("key_id":"release-2025","published_at":"2025-02-14T17:30:00Z","notes":{"fr":"Corrections de stabilité.","en":"Stability fixes."}},)";
  g += R"("revoked_revisions":[3,5])";
  g += "}";
  return g;
}

std::string catalog(int games) {
  std::string text = R"({"schema":1,"generated_at":"2025-02-14T18:00:00Z","new_badge_days":30,)"
                     R"("launcher":{"latest_version":"0.9.2"},"categories":[)";
  for (int c = 0; c < 17; ++c) {
    text += (c ? "," : "") + std::string(R"({"id":)") + std::to_string(c) + R"(,"slug":"cat-)" + std::to_string(c) +
            R"(","name":{"fr":"Catégorie","en":"Category"},"position":)" + std::to_string(c) + "}";
  }
  text += R"(],"featured_game_id":"game-0","games":[)";
  for (int i = 0; i < games; ++i) {
    if (i) text += ',';
    text += game(i);
  }
  return text + "]}";
}

// Median processor time of `f` over `runs` runs; `untimed` runs after each timing, outside it.
template <typename F, typename G = void (*)()>
double median_seconds(
    int runs, F&& f, G&& untimed = [] {}) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    const double start = thread_seconds();
    f();
    times.push_back(thread_seconds() - start);
    untimed();
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Bytes parse_catalog holds at its peak, the result included. Everything counted is
// allocated and freed while counting: the input was built before, the result is dropped
// before the count stops.
std::size_t peak_bytes(const std::string& text, const qm::MediaUrlRule& rule, const qm::ImageUrlBuilder& builder) {
  g_live.store(0);
  g_peak.store(0);
  g_counting.store(true);
  std::optional<qm::Catalog> parsed = qm::parse_catalog(text, rule, builder);
  const std::size_t peak = g_peak.load();
  const bool ok = parsed.has_value();
  parsed.reset();
  g_counting.store(false);
  if (!ok) std::abort();
  return peak;
}

// About `target` bytes of {"schema":1,"games":[ e,e,...,e ]} where `e` is one element.
std::string repeated(std::string_view element, std::size_t target) {
  std::string text = R"({"schema":1,"games":[)";
  text.reserve(target + element.size() + 2);
  while (text.size() + element.size() + 3 < target) {
    text += element;
    text += ',';
  }
  text += element;
  return text + "]}";
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + "0" + std::string(depth, ']'); }

void print_memory(const char* name, const std::string& text, const qm::MediaUrlRule& rule,
                  const qm::ImageUrlBuilder& builder) {
  const std::size_t peak = peak_bytes(text, rule, builder);
  const double mib = 1024.0 * 1024.0;
  std::printf("%-28s %8.2f MiB in %9.2f MiB peak %6.2fx\n", name, static_cast<double>(text.size()) / mib,
              static_cast<double>(peak) / mib, static_cast<double>(peak) / static_cast<double>(text.size()));
}

}  // namespace

// Sizes may be given on the command line (e.g. "catalog_bench 100000") to time one size in a
// fresh process, away from the allocator state the smaller runs leave behind.
int main(int argc, char** argv) {
  std::vector<int> sizes = {1'000, 10'000, 100'000};
  if (argc > 1) {
    sizes.clear();
    for (int a = 1; a < argc; ++a) sizes.push_back(std::atoi(argv[a]));
  }

  const qm::MediaUrlRule rule = [](std::string_view url) { return qm::media_url_allowed(kOrigin, url); };
  const qm::ImageUrlBuilder builder = [](std::string_view id) { return "qmasset://localhost/" + std::string(id); };

  std::printf("%8s %8s %13s %11s %10s %8s %9s %13s %9s\n", "games", "MB", "json read ms", "check ms", "parse ms",
              "MB/s", "us/game", "own us/game", "images");
  for (int games : sizes) {
    const std::string text = catalog(games);
    const double mb = static_cast<double>(text.size()) / (1024.0 * 1024.0);
    const int runs = games >= 100'000 ? 3 : 7;

    const double read = median_seconds(runs, [&] {
      qm::JsonParseResult r = qm::parse_json_bytes(text);
      if (!std::holds_alternative<qm::JsonValue>(r)) std::abort();
    });
    const double check = median_seconds(runs, [&] {
      if (qm::validate_json_bytes(text)) std::abort();
    });
    // The result is kept past the timer and dropped before the next run: tearing down the
    // page document and indexes is the cost of replacing a catalog, not of parsing one.
    std::optional<qm::Catalog> kept;
    std::size_t images = 0;
    const double parse = median_seconds(
        runs, [&] { kept = qm::parse_catalog(text, rule, builder); },
        [&] {
          if (!kept || kept->game_ids.size() != static_cast<std::size_t>(games)) std::abort();
          images = kept->images.size();
          kept.reset();
        });
    // "own": the whole parse minus the check of the text, i.e. the walk over the games, the
    // catalog rules, image ids, indexes and the page document.
    std::printf("%8d %8.1f %13.1f %11.1f %10.1f %8.1f %9.2f %13.2f %9zu\n", games, mb, read * 1e3, check * 1e3,
                parse * 1e3, mb / parse, parse * 1e6 / games, (parse - check) * 1e6 / games, images);
  }

  std::printf("\npeak memory of parse_catalog\n");
  for (int games : sizes) {
    print_memory(("catalog of " + std::to_string(games) + " games").c_str(), catalog(games), rule, builder);
  }
  if (argc > 1) return 0;
  constexpr std::size_t k16MiB = std::size_t{16} << 20;
  print_memory("array of zeros", repeated("0", k16MiB), rule, builder);
  print_memory("array of 1.5", repeated("1.5", k16MiB), rule, builder);
  print_memory("array of empty objects", repeated("{}", k16MiB), rule, builder);
  print_memory("array of {\"a\":0}", repeated(R"({"a":0})", k16MiB), rule, builder);
  print_memory("array of \"a\"", repeated(R"("a")", k16MiB), rule, builder);
  print_memory("array of 40-byte strings", repeated('"' + std::string(38, 'x') + '"', k16MiB), rule, builder);
  print_memory("arrays nested 62 deep", repeated(nested(62), k16MiB), rule, builder);
  print_memory("arrays nested 8 deep", repeated(nested(7), k16MiB), rule, builder);
  {
    // One object of distinct short keys.
    std::string text = R"({"schema":1,"games":[],"x":{)";
    for (std::size_t i = 0; text.size() < k16MiB - 32; ++i) {
      text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    }
    text += "}}";
    print_memory("one object of 2M members", text, rule, builder);
  }
  return 0;
}

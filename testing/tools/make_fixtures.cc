// qm_make_fixtures <folder> <base_url> [game.exe]
// qm_make_fixtures --demo <folder> <base_url> <exe_prefix> [game count] [--large]
// qm_make_fixtures --key-list
//
// Writes small signed sample games (archives and catalog.json) into <folder>, laid out for
// the loopback test service started with --root <folder>. <base_url> is the service's origin
// as the launcher will reach it (https://127.0.0.1:<port>): the catalog's download and image
// addresses are built from it, so the service must listen on that port. The games are signed
// with the test release key; --key-list prints the matching key list, the value a demo or
// test build of the launcher is configured with.
//
// Without --demo: three games. Without [game.exe] each game's executable is a stub that only
// looks like a Windows program; with it, every game runs that program.
//
// --demo: a catalog that fills every screen: eight games in four categories, with covers,
// banners and screenshots (PNG pictures drawn here, under "images/", each with the game's
// title in it: demo_art.h), trailers, player counts, ratings and requirements. The catalog is
// dated now: four games came out within its "new" window, the others long ago. A game whose
// "<exe_prefix><game id>.exe" exists runs that program (the build makes one window program per
// game, titled with the game's name). Each game carries a few MB of data that does not
// compress; with --large, 20 to 48 MB, enough to watch a download at the demo's rate. With a
// game count above eight, the further games (for benchmarks of large catalogs) share the
// pictures of the first eight and carry a few bytes of data.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "demo_art.h"
#include "ids/ids.h"
#include "json/json.h"
#include "support/release_builder.h"

namespace {

using qm::json_object;
using qm::json_string;
using qm::JsonValue;
using qm::demo::ArtKind;
using qm::demo::ArtStyle;
using qm::demo::Canvas;
using qm::demo::Rgb;
using qm::demo::Theme;
using qm::testing::ReleaseSpec;

// Bytes that neither compress away nor repeat, so that the download shows some progress.
std::string noise(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 0x2545F491u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

ReleaseSpec game(std::string id, std::string fr, std::string en, std::string version, std::uint64_t revision,
                 std::string executable) {
  ReleaseSpec spec;
  spec.game_id = std::move(id);
  spec.title_fr = std::move(fr);
  spec.title_en = std::move(en);
  spec.version = std::move(version);
  spec.revision = revision;
  spec.executable = std::move(executable);
  return spec;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_all(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// ---------------------------------------------------------------------------------------------
// The demo catalog

constexpr std::size_t kMiB = 1 << 20;
constexpr std::uint64_t kDay = 86400;

struct DemoGame {
  const char* id;
  const char* title_fr;
  const char* title_en;
  const char* version;
  std::uint64_t revision;
  std::vector<std::uint64_t> categories;
  Theme theme;
  Rgb sky_top, sky_bottom, accent, ground;
  std::size_t data_bytes;        // the game's data file: a short download for the tests
  std::size_t large_data_bytes;  // with --large: a download a person can watch
  std::uint64_t days_ago;        // when the game came out, before the catalog's generation
  std::uint64_t updated_after;   // days from its release to its current release
  bool trailer;
  const char* pitch_fr;
  const char* pitch_en;
};

// Four of the eight came out within the catalog's "new" window (kNewBadgeDays), the others
// long before; every current release is as old as its game or younger.
constexpr std::uint64_t kNewBadgeDays = 30;

const std::vector<DemoGame>& demo_games() {
  static const std::vector<DemoGame> games = {
      {"star-forge",
       "Forge stellaire",
       "Star Forge",
       "1.2.0",
       3,
       {1, 3},
       Theme::space,
       {8, 10, 32},
       {46, 22, 78},
       {255, 150, 40},
       {22, 26, 56},
       6 * kMiB,
       40 * kMiB,
       3,
       1,
       true,
       "Forgez des vaisseaux au cœur d'une étoile mourante.",
       "Forge ships in the heart of a dying star."},
      {"moss-garden",
       "Jardin de mousse",
       "Moss Garden",
       "0.9.2",
       4,
       {2},
       Theme::garden,
       {140, 196, 190},
       {232, 224, 176},
       {255, 236, 150},
       {28, 82, 42},
       3 * kMiB,
       24 * kMiB,
       120,
       95,
       true,
       "Un jardin paisible qui pousse au rythme de vos pas.",
       "A quiet garden that grows as you walk."},
      {"tide-runner",
       "Coureur des marées",
       "Tide Runner",
       "2.0.0",
       3,
       {1},
       Theme::sea,
       {36, 84, 160},
       {250, 172, 120},
       {255, 206, 96},
       {6, 38, 82},
       4 * kMiB,
       32 * kMiB,
       12,
       6,
       false,
       "Courez sur les vagues avant que la marée ne monte.",
       "Run the waves before the tide comes in."},
      {"ember-hollow",
       "Creux des braises",
       "Ember Hollow",
       "1.0.1",
       2,
       {3, 4},
       Theme::cave,
       {34, 9, 9},
       {74, 22, 12},
       {255, 140, 40},
       {14, 6, 6},
       2 * kMiB,
       48 * kMiB,
       400,
       380,
       true,
       "Une cave, une lanterne, mille secrets.",
       "One cave, one lantern, a thousand secrets."},
      {"paper-comets",
       "Comètes de papier",
       "Paper Comets",
       "1.4.0",
       7,
       {2, 4},
       Theme::paper,
       {30, 20, 72},
       {112, 62, 142},
       {255, 128, 204},
       {22, 14, 42},
       1 * kMiB,
       20 * kMiB,
       25,
       0,
       false,
       "Pliez le papier, lancez les comètes.",
       "Fold the paper, launch the comets."},
      {"iron-lullaby",
       "Berceuse de fer",
       "Iron Lullaby",
       "0.3.0",
       1,
       {3},
       Theme::machines,
       {70, 76, 96},
       {192, 160, 140},
       {120, 230, 255},
       {36, 36, 46},
       2 * kMiB,
       28 * kMiB,
       60,
       30,
       true,
       "Un robot apprend à chanter.",
       "A robot learns to sing."},
      {"lantern-keepers",
       "Gardiens des lanternes",
       "Lantern Keepers",
       "3.1.2",
       9,
       {1, 2},
       Theme::town,
       {20, 24, 62},
       {124, 72, 92},
       {255, 204, 96},
       {16, 16, 32},
       1 * kMiB,
       36 * kMiB,
       700,
       650,
       false,
       "Gardez la ville éclairée jusqu'à l'aube.",
       "Keep the town lit until dawn."},
      {"glass-orbit",
       "Orbite de verre",
       "Glass Orbit",
       "1.0.0",
       1,
       {4},
       Theme::orbit,
       {2, 6, 22},
       {12, 32, 64},
       {120, 220, 255},
       {30, 60, 112},
       1 * kMiB,
       44 * kMiB,
       8,
       2,
       true,
       "Des planètes fragiles, une gravité capricieuse.",
       "Fragile planets, fickle gravity."},
  };
  return games;
}

JsonValue text(std::string_view fr, std::string_view en) {
  return json_object({{"fr", json_string(fr)}, {"en", json_string(en)}});
}

// A picture's service object: its address under <base_url>/images/ and its size.
JsonValue image_object(std::string_view base_url, const std::string& name, int width, int height) {
  return json_object({{"url", json_string(std::string(base_url) + "/images/" + name)},
                      {"width", JsonValue::unsigned_int(static_cast<std::uint64_t>(width))},
                      {"height", JsonValue::unsigned_int(static_cast<std::uint64_t>(height))}});
}

// Draws one picture of the game's artwork, writes it under <folder>/images/ as "<name>.png"
// and its smaller copy as "<name><small_suffix>.png", and returns the two service objects
// (large, then small). Pictures shared by several games (the benchmarks' further games) are
// drawn once.
std::pair<JsonValue, JsonValue> image_pair(const std::filesystem::path& folder, std::string_view base_url,
                                           const std::string& name, const std::string& small_suffix,
                                           const ArtStyle& style, ArtKind kind, int variant, int width, int height,
                                           int small_width, int small_height) {
  const std::string large_name = name + ".png", small_name = name + small_suffix + ".png";
  if (!std::filesystem::exists(folder / "images" / small_name)) {
    const Canvas picture = art(style, kind, variant, width, height);
    write_all(folder / "images" / large_name, picture.png());
    write_all(folder / "images" / small_name, picture.scaled(small_width, small_height).png());
  }
  return {image_object(base_url, large_name, width, height),
          image_object(base_url, small_name, small_width, small_height)};
}

std::vector<DemoGame> demo_games(std::size_t count) {
  std::vector<DemoGame> games = demo_games();
  static std::vector<std::string> names;  // keeps the further games' texts alive
  names.reserve(3 * count);
  for (std::size_t i = games.size(); i < count; ++i) {
    DemoGame more = games[i % 8];
    names.push_back(std::string(more.id) + "-" + std::to_string(i));
    more.id = names.back().c_str();
    names.push_back(std::string(more.title_fr) + " " + std::to_string(i));
    more.title_fr = names.back().c_str();
    names.push_back(std::string(more.title_en) + " " + std::to_string(i));
    more.title_en = names.back().c_str();
    more.data_bytes = 1024;
    more.large_data_bytes = 1024;
    more.days_ago += i;  // spread over the years, most of them no longer new
    games.push_back(more);
  }
  games.resize(std::min(games.size(), count));
  return games;
}

ArtStyle style_of(const DemoGame& game) {
  return {game.title_en, game.theme, game.sky_top, game.sky_bottom, game.accent, game.ground};
}

// The game's cover, banner and screenshots; `art` names the pictures (the game's own id, or
// for the benchmarks' further games the id of the game whose pictures they share).
JsonValue artwork(const std::filesystem::path& folder, std::string_view base_url, const std::string& art,
                  const ArtStyle& style) {
  JsonValue screenshots = JsonValue::array();
  for (int i = 0; i < 4; ++i) {
    auto [full, thumb] = image_pair(folder, base_url, art + "-shot" + std::to_string(i), "-thumb", style,
                                    ArtKind::screenshot, i, 1280, 720, 320, 180);
    screenshots.push_element(json_object({{"thumb", std::move(thumb)}, {"full", std::move(full)}}));
  }
  auto [poster, poster_small] =
      image_pair(folder, base_url, art + "-poster", "-small", style, ArtKind::cover, 0, 400, 600, 200, 300);
  auto [banner, banner_medium] =
      image_pair(folder, base_url, art + "-banner", "-medium", style, ArtKind::banner, 0, 1600, 600, 960, 360);
  return json_object({
      {"poster", json_object({{"small", std::move(poster_small)}, {"large", std::move(poster)}})},
      {"banner",
       json_object({{"medium", std::move(banner_medium)},
                    {"large", std::move(banner)},
                    {"focus", json_object({{"x", JsonValue::floating(0.5)}, {"y", JsonValue::floating(0.4)}})}})},
      {"screenshots", std::move(screenshots)},
  });
}

// When the game came out and when its current release did (Unix seconds), never after `now`.
struct DemoDates {
  std::uint64_t released, updated;
};
DemoDates dates_of(const DemoGame& game, std::uint64_t now) {
  const std::uint64_t released = now - std::min(now, game.days_ago * kDay);
  return {released, std::min(now, released + game.updated_after * kDay)};
}

// Builds, signs and writes each game's release archive and returns the games' catalog
// entries, in order. Packing megabytes that do not compress is the slow part of the demo's
// set-up, so the games are packed on a few threads at once.
std::vector<JsonValue> build_demo_releases(const std::filesystem::path& folder, const std::string& base_url,
                                           const std::string& exe_prefix, const std::vector<DemoGame>& list, bool large,
                                           std::uint64_t now) {
  std::vector<JsonValue> entries(list.size());
  std::vector<std::exception_ptr> failures(list.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < list.size(); i = next++) {
      try {
        const DemoGame& demo = list[i];
        std::string executable;
        for (char c : std::string_view(demo.title_en)) {
          if (c != ' ') executable += c;
        }
        ReleaseSpec spec =
            game(demo.id, demo.title_fr, demo.title_en, demo.version, demo.revision, executable + ".exe");
        spec.created_at = qm::format_utc(dates_of(demo, now).updated);
        spec.files = {{"data/readme.txt", std::string(demo.pitch_fr) + "\n"},
                      {"data/world.dat", noise(large ? demo.large_data_bytes : demo.data_bytes)}};
        const std::filesystem::path exe = exe_prefix + demo.id + ".exe";
        if (!exe_prefix.empty() && std::filesystem::exists(exe)) spec.executable_bytes = read_all(exe);
        qm::testing::BuiltRelease release = qm::testing::build_release(std::move(spec));
        qm::testing::write_release_archives(folder, {release});
        entries[i] = release.catalog_entry(base_url);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    }
  };
  std::vector<std::thread> workers;
  for (unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u); n > 0; --n) workers.emplace_back(work);
  for (std::thread& t : workers) t.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  return entries;
}

// Writes the demo catalog. `now` (Unix seconds) dates it: the games' release dates are
// counted back from it, so the "new" ones stay new whenever the demo runs.
void write_demo(const std::filesystem::path& folder, std::string base_url, const std::string& exe_prefix,
                std::size_t count, bool large, std::uint64_t now) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  const std::vector<DemoGame> list = demo_games(count);
  std::vector<JsonValue> entries = build_demo_releases(folder, base_url, exe_prefix, list, large, now);
  JsonValue games = JsonValue::array();
  std::uint64_t position = 0;
  for (const DemoGame& demo : list) {
    const auto [released, updated] = dates_of(demo, now);
    JsonValue entry = std::move(entries[position]);
    JsonValue categories = JsonValue::array();
    for (std::uint64_t id : demo.categories) categories.push_element(JsonValue::unsigned_int(id));
    const std::string id = demo.id;
    // Further games show the artwork of the first eight (the same addresses, so one image each).
    const DemoGame& art = position < 8 ? demo : demo_games()[position % 8];
    JsonValue extra = artwork(folder, base_url, art.id, style_of(art));
    JsonValue details = json_object({
        {"short_description", text(demo.pitch_fr, demo.pitch_en)},
        {"description", text(std::string(demo.pitch_fr) + " Un jeu de démonstration livré par le service de test.",
                             std::string(demo.pitch_en) + " A demo game served by the test service.")},
        {"categories", std::move(categories)},
        {"players",
         json_object({{"min", JsonValue::unsigned_int(1)}, {"max", JsonValue::unsigned_int(1 + position % 4)}})},
        {"controller_support", json_string(position % 3 == 0   ? "full"
                                           : position % 3 == 1 ? "partial"
                                                               : "none")},
        {"age_rating", json_string(position % 2 == 0 ? "PEGI 7" : "PEGI 12")},
        {"min_requirements", text("Windows 10, 4 Go de mémoire", "Windows 10, 4 GB of memory")},
        {"release_date", json_string(qm::format_utc(released).substr(0, 10))},
        {"published_at", json_string(qm::format_utc(released))},
        {"updated_at", json_string(qm::format_utc(updated))},
        {"position", JsonValue::unsigned_int(position)},
    });
    for (auto& [key, value] : details.as_object()) extra.push_member(key, std::move(value));
    if (demo.trailer) extra.push_member("trailer_url", json_string("https://www.youtube.com/watch?v=" + id));
    // The builder's members first, replaced where the demo has richer ones.
    JsonValue merged = JsonValue::object();
    for (auto& [key, value] : entry.as_object()) {
      if (qm::json_get(extra, key) == nullptr) merged.push_member(key, std::move(value));
    }
    for (auto& [key, value] : extra.as_object()) merged.push_member(key, std::move(value));
    games.push_element(std::move(merged));
    ++position;
  }
  JsonValue categories = JsonValue::array();
  const char* names[][3] = {{"action", "Action", "Action"},
                            {"calme", "Jeux calmes", "Cozy games"},
                            {"aventure", "Aventure", "Adventure"},
                            {"reflexion", "Réflexion", "Puzzle"}};
  for (std::uint64_t i = 0; i < 4; ++i) {
    categories.push_element(json_object({{"id", JsonValue::unsigned_int(i + 1)},
                                         {"slug", json_string(names[i][0])},
                                         {"name", text(names[i][1], names[i][2])},
                                         {"position", JsonValue::unsigned_int(i)}}));
  }
  JsonValue catalog = json_object({
      {"schema", JsonValue::unsigned_int(1)},
      {"generated_at", json_string(qm::format_utc(now))},
      {"new_badge_days", JsonValue::unsigned_int(kNewBadgeDays)},
      {"launcher", json_object({{"latest_version", json_string("1.0.0")}})},
      {"categories", std::move(categories)},
      {"featured_game_id", json_string("star-forge")},
      {"games", std::move(games)},
  });
  write_all(folder / "catalog.json", qm::json_to_string(catalog, /*pretty=*/true) + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 2 && std::string_view(argv[1]) == "--key-list") {
      std::printf("%s\n", qm::testing::fixture_key_list_json().c_str());
      return 0;
    }
    if (argc >= 5 && std::string_view(argv[1]) == "--demo") {
      std::vector<std::string_view> rest(argv + 5, argv + argc);
      const bool large = std::erase(rest, "--large") > 0;
      if (rest.size() <= 1) {
        write_demo(argv[2], argv[3], argv[4], rest.empty() ? 8 : std::stoul(std::string(rest[0])), large,
                   qm::unix_now());
        return 0;
      }
    }
    if (argc < 3 || argc > 4) {
      std::fprintf(stderr,
                   "usage: %s <folder> <base_url> [game.exe]\n"
                   "       %s --demo <folder> <base_url> <exe_prefix> [game count] [--large]\n"
                   "       %s --key-list\n",
                   argv[0], argv[0], argv[0]);
      return 2;
    }
    std::vector<ReleaseSpec> specs = {
        game("star-forge", "Forge stellaire", "Star Forge", "1.0.0", 1, "StarForge.exe"),
        game("moss-garden", "Jardin de mousse", "Moss Garden", "0.9.2", 4, "bin/MossGarden.exe"),
        game("tide-runner", "Coureur des marées", "Tide Runner", "2.0.0", 3, "TideRunner.exe"),
    };
    specs[1].files.emplace_back("bin/assets/moss.dat", noise(256 * 1024));
    specs[2].files.emplace_back("levels/pack.dat", noise(4 * 1024 * 1024));
    if (argc == 4) {
      std::string exe = read_all(argv[3]);
      if (exe.rfind("MZ", 0) != 0) throw std::runtime_error(std::string(argv[3]) + " is not a Windows program");
      for (ReleaseSpec& spec : specs) spec.executable_bytes = exe;
    }

    std::vector<qm::testing::BuiltRelease> releases;
    for (ReleaseSpec& spec : specs) releases.push_back(qm::testing::build_release(std::move(spec)));
    qm::testing::write_release_fixture(argv[1], releases, argv[2]);
    for (const auto& r : releases) std::printf("%s\n", r.download_url(argv[2]).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qm_make_fixtures: %s\n", e.what());
    return 1;
  }
  return 0;
}

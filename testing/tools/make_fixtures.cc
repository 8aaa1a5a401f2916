// qm_make_fixtures <folder> <base_url> [game.exe]
// qm_make_fixtures --demo <folder> <base_url> <exe_prefix> [game count]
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
// --demo: a catalog that fills every screen: eight games in four categories, with posters,
// banners, screenshots (PNG images generated here, under "images/"), trailers, player
// counts, ratings and requirements. A game whose "<exe_prefix><game id>.exe" exists runs that
// program (the build makes one window program per game, titled with the game's name). With a
// game count above eight, the further games (for benchmarks of large catalogs) share the
// images of the first eight and carry a few bytes of data.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "support/release_builder.h"

namespace {

using qm::json_object;
using qm::json_string;
using qm::JsonValue;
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
// PNG images: a diagonal gradient between two colours with soft bands, enough to tell the
// games apart on screen.

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void put_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body.append(data);
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

struct Rgb {
  int r, g, b;
};

std::string gradient_png(int width, int height, Rgb from, Rgb to, int bands) {
  std::string raw;
  raw.reserve(static_cast<std::size_t>(height) * (1 + 3 * width));
  for (int y = 0; y < height; ++y) {
    raw += '\0';  // filter: none
    for (int x = 0; x < width; ++x) {
      double t = (static_cast<double>(x) / width + static_cast<double>(y) / height) / 2.0;
      const double band = ((x + 2 * y) * bands / (width + 2.0 * height));
      if (static_cast<int>(band) % 2 == 1) t = t * 0.85;
      raw += static_cast<char>(from.r + (to.r - from.r) * t);
      raw += static_cast<char>(from.g + (to.g - from.g) * t);
      raw += static_cast<char>(from.b + (to.b - from.b) * t);
    }
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 6) != Z_OK) {
    throw std::runtime_error("image compression failed");
  }
  packed.resize(size);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_u32(header, static_cast<std::uint32_t>(width));
  put_u32(header, static_cast<std::uint32_t>(height));
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  return png;
}

// ---------------------------------------------------------------------------------------------
// The demo catalog

struct DemoGame {
  const char* id;
  const char* title_fr;
  const char* title_en;
  const char* version;
  std::uint64_t revision;
  std::vector<std::uint64_t> categories;
  Rgb from, to;
  std::size_t data_bytes;  // the game's data file, to make its download last a little
  bool trailer;
  const char* pitch_fr;
  const char* pitch_en;
};

const std::vector<DemoGame>& demo_games() {
  static const std::vector<DemoGame> games = {
      {"star-forge",
       "Forge stellaire",
       "Star Forge",
       "1.2.0",
       3,
       {1, 3},
       {20, 40, 120},
       {220, 120, 40},
       6 << 20,
       true,
       "Forgez des vaisseaux au cœur d'une étoile mourante.",
       "Forge ships in the heart of a dying star."},
      {"moss-garden",
       "Jardin de mousse",
       "Moss Garden",
       "0.9.2",
       4,
       {2},
       {20, 80, 40},
       {160, 210, 120},
       3 << 20,
       true,
       "Un jardin paisible qui pousse au rythme de vos pas.",
       "A quiet garden that grows as you walk."},
      {"tide-runner",
       "Coureur des marées",
       "Tide Runner",
       "2.0.0",
       3,
       {1},
       {10, 50, 90},
       {80, 200, 220},
       4 << 20,
       false,
       "Courez sur les vagues avant que la marée ne monte.",
       "Run the waves before the tide comes in."},
      {"ember-hollow",
       "Creux des braises",
       "Ember Hollow",
       "1.0.1",
       2,
       {3, 4},
       {60, 10, 10},
       {240, 140, 60},
       2 << 20,
       true,
       "Une cave, une lanterne, mille secrets.",
       "One cave, one lantern, a thousand secrets."},
      {"paper-comets",
       "Comètes de papier",
       "Paper Comets",
       "1.4.0",
       7,
       {2, 4},
       {40, 30, 70},
       {230, 200, 240},
       1 << 20,
       false,
       "Pliez le papier, lancez les comètes.",
       "Fold the paper, launch the comets."},
      {"iron-lullaby",
       "Berceuse de fer",
       "Iron Lullaby",
       "0.3.0",
       1,
       {3},
       {30, 30, 35},
       {170, 170, 190},
       2 << 20,
       true,
       "Un robot apprend à chanter.",
       "A robot learns to sing."},
      {"lantern-keepers",
       "Gardiens des lanternes",
       "Lantern Keepers",
       "3.1.2",
       9,
       {1, 2},
       {50, 40, 10},
       {250, 220, 110},
       1 << 20,
       false,
       "Gardez la ville éclairée jusqu'à l'aube.",
       "Keep the town lit until dawn."},
      {"glass-orbit",
       "Orbite de verre",
       "Glass Orbit",
       "1.0.0",
       1,
       {4},
       {5, 20, 40},
       {120, 220, 255},
       1 << 20,
       true,
       "Des planètes fragiles, une gravité capricieuse.",
       "Fragile planets, fickle gravity."},
  };
  return games;
}

JsonValue text(std::string_view fr, std::string_view en) {
  return json_object({{"fr", json_string(fr)}, {"en", json_string(en)}});
}

// Writes one image under <folder>/images/ and returns its service object.
JsonValue image(const std::filesystem::path& folder, std::string_view base_url, const std::string& name, int width,
                int height, Rgb from, Rgb to, int bands) {
  // Shared artwork is written once.
  if (!std::filesystem::exists(folder / "images" / name)) {
    write_all(folder / "images" / name, gradient_png(width, height, from, to, bands));
  }
  return json_object({{"url", json_string(std::string(base_url) + "/images/" + name)},
                      {"width", JsonValue::unsigned_int(static_cast<std::uint64_t>(width))},
                      {"height", JsonValue::unsigned_int(static_cast<std::uint64_t>(height))}});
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
    games.push_back(more);
  }
  games.resize(std::min(games.size(), count));
  return games;
}

void write_demo(const std::filesystem::path& folder, std::string base_url, const std::string& exe_prefix,
                std::size_t count) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  JsonValue games = JsonValue::array();
  std::uint64_t position = 0;
  for (const DemoGame& demo : demo_games(count)) {
    std::string executable;
    for (char c : std::string_view(demo.title_en)) {
      if (c != ' ') executable += c;
    }
    ReleaseSpec spec = game(demo.id, demo.title_fr, demo.title_en, demo.version, demo.revision, executable + ".exe");
    spec.files = {{"data/readme.txt", std::string(demo.pitch_fr) + "\n"}, {"data/world.dat", noise(demo.data_bytes)}};
    const std::filesystem::path exe = exe_prefix + demo.id + ".exe";
    if (!exe_prefix.empty() && std::filesystem::exists(exe)) spec.executable_bytes = read_all(exe);
    qm::testing::BuiltRelease release = qm::testing::build_release(std::move(spec));
    qm::testing::write_release_archives(folder, {release});

    JsonValue entry = release.catalog_entry(base_url);
    JsonValue categories = JsonValue::array();
    for (std::uint64_t id : demo.categories) categories.push_element(JsonValue::unsigned_int(id));
    const std::string id = demo.id;
    // Further games show the artwork of the first eight (the same addresses, so one image each).
    const std::string art = position < 8 ? id : demo_games()[position % 8].id;
    JsonValue screenshots = JsonValue::array();
    for (int i = 0; i < 4; ++i) {
      const Rgb from = {demo.from.r + 10 * i, demo.from.g, demo.from.b + 5 * i};
      screenshots.push_element(json_object({
          {"thumb",
           image(folder, base_url, art + "-shot" + std::to_string(i) + "-thumb.png", 320, 180, from, demo.to, 3 + i)},
          {"full",
           image(folder, base_url, art + "-shot" + std::to_string(i) + ".png", 1280, 720, from, demo.to, 3 + i)},
      }));
    }
    JsonValue extra = json_object({
        {"short_description", text(demo.pitch_fr, demo.pitch_en)},
        {"description", text(std::string(demo.pitch_fr) + " Un jeu de démonstration livré par le service de test.",
                             std::string(demo.pitch_en) + " A demo game served by the test service.")},
        {"categories", std::move(categories)},
        {"poster",
         json_object({{"small", image(folder, base_url, art + "-poster-small.png", 200, 300, demo.from, demo.to, 5)},
                      {"large", image(folder, base_url, art + "-poster.png", 400, 600, demo.from, demo.to, 5)}})},
        {"banner",
         json_object({{"medium", image(folder, base_url, art + "-banner-medium.png", 960, 360, demo.to, demo.from, 7)},
                      {"large", image(folder, base_url, art + "-banner.png", 1600, 600, demo.to, demo.from, 7)},
                      {"focus", json_object({{"x", JsonValue::floating(0.5)}, {"y", JsonValue::floating(0.4)}})}})},
        {"screenshots", std::move(screenshots)},
        {"players",
         json_object({{"min", JsonValue::unsigned_int(1)}, {"max", JsonValue::unsigned_int(1 + position % 4)}})},
        {"controller_support", json_string(position % 3 == 0   ? "full"
                                           : position % 3 == 1 ? "partial"
                                                               : "none")},
        {"age_rating", json_string(position % 2 == 0 ? "PEGI 7" : "PEGI 12")},
        {"min_requirements", text("Windows 10, 4 Go de mémoire", "Windows 10, 4 GB of memory")},
        {"release_date", json_string("2026-0" + std::to_string(1 + position % 9) + "-15")},
        {"position", JsonValue::unsigned_int(position)},
    });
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
      {"generated_at", json_string("2026-12-01T12:00:00Z")},
      {"new_badge_days", JsonValue::unsigned_int(3650)},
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
    if ((argc == 5 || argc == 6) && std::string_view(argv[1]) == "--demo") {
      write_demo(argv[2], argv[3], argv[4], argc == 6 ? std::stoul(argv[5]) : 8);
      return 0;
    }
    if (argc < 3 || argc > 4) {
      std::fprintf(stderr,
                   "usage: %s <folder> <base_url> [game.exe]\n"
                   "       %s --demo <folder> <base_url> <exe_prefix> [game count]\n"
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

// qm_make_fixtures <folder> <base_url> [game.exe]
//
// Writes three small signed sample games (archives and catalog.json) into <folder>, laid out
// for the loopback test service started with --root <folder>. <base_url> is the service's
// origin as the launcher will reach it (https://127.0.0.1:<port>): the catalog's download
// addresses are built from it, so the service must listen on that port. The games are
// signed with the test release key (fixture_key_list_json() is the matching key list).
// Without [game.exe] each game's executable is a stub that only looks like a Windows program;
// with it, every game runs that program.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/release_builder.h"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s <folder> <base_url> [game.exe]\n", argv[0]);
    return 2;
  }
  try {
    std::vector<ReleaseSpec> specs = {
        game("star-forge", "Forge stellaire", "Star Forge", "1.0.0", 1, "StarForge.exe"),
        game("moss-garden", "Jardin de mousse", "Moss Garden", "0.9.2", 4, "bin/MossGarden.exe"),
        game("tide-runner", "Coureur des marées", "Tide Runner", "2.0.0", 3, "TideRunner.exe"),
    };
    specs[1].files.emplace_back("bin/assets/moss.dat", noise(256 * 1024));
    specs[2].files.emplace_back("levels/pack.dat", noise(4 * 1024 * 1024));
    if (argc == 4) {
      std::ifstream in(argv[3], std::ios::binary);
      if (!in) throw std::runtime_error(std::string("cannot read ") + argv[3]);
      std::string exe((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

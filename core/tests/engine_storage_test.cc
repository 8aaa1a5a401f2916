// Storage figures, cache clearing and the trailer look-up.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/catalog_sync.h"
#include "engine/storage.h"
#include "engine_fixture.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using engine_testing::EngineFixture;
using engine_testing::make_catalog;

using testing::write_file_making_folders;

// The key has to be present: json_get returns a pointer that is followed without a check.
std::uint64_t figure(const StorageInfo& info, std::string_view key) { return json_get(info, key)->as_unsigned(); }

// Sizes are chosen so that each total shows what was counted: 1000 + 24 = 1024 for games, 300 for
// downloads and 7 + 50 = 57 for the cache. Counting staging, trash or the link by mistake would
// change the games figure.
TEST(StorageTest, FiguresCountTheThreeFoldersOfTheRootInEffect) {
  EngineFixture fx;
  Engine& engine = fx.open();
  const fs::path data = fx.data_dir();
  write_file_making_folders(data / "Games" / "alpha" / "game.exe", std::string(1000, 'x'));
  write_file_making_folders(data / "Games" / "alpha" / "data" / "level.dat", std::string(24, 'x'));
  write_file_making_folders(data / "Downloads" / "R.zip.part", std::string(300, 'x'));
  write_file_making_folders(data / "Cache" / "catalog.json", std::string(7, 'x'));
  write_file_making_folders(data / "Cache" / "images" / "a.img", std::string(50, 'x'));
  // A job's staging and a set-aside folder are no installed game.
  write_file_making_folders(data / "Games" / ".staging" / "alpha-1@0123456789abcdef" / "game.exe",
                            std::string(500, 'x'));
  write_file_making_folders(data / "Games" / ".trash" / "alpha-2" / "game.exe", std::string(700, 'x'));
  // A link counts nothing, whatever it points to.
  fs::create_symlink(data / "Downloads" / "R.zip.part", data / "Games" / "alpha" / "link");

  StorageInfo info = storage_info(engine).value();
  std::vector<std::string> keys;
  // Member order is part of the check, so the names are gathered as they come and not looked up
  // one by one.
  for (const JsonMember& m : info.as_object()) keys.push_back(m.first);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"library_dir", "free_bytes", "games_bytes", "downloads_bytes", "cache_bytes"}));
  EXPECT_EQ(json_get_str(info, "library_dir"), path_text(data));
  // Free space depends on the machine running the test, so it can only be checked as more than
  // zero.
  EXPECT_GT(figure(info, "free_bytes"), 0u);
  EXPECT_EQ(figure(info, "games_bytes"), 1024u);
  EXPECT_EQ(figure(info, "downloads_bytes"), 300u);
  EXPECT_EQ(figure(info, "cache_bytes"), 57u);

  // A chosen library folder moves the games and downloads figures, not the cache.
  const fs::path elsewhere = fx.dir().path() / "elsewhere";
  {
    EngineLock lock(engine);
    // The setting names the folder that was chosen; the library itself is a fixed subfolder of it,
    // as the view below shows.
    lock->settings.library_dir = elsewhere;
  }
  // Not made yet: a library that is not there has no figures.
  Result<StorageInfo> missing = storage_info(engine);
  ASSERT_FALSE(missing.ok());
  // A missing library has its own recognisable error, so it cannot be mistaken for an empty one
  // with figures of zero.
  EXPECT_TRUE(is_library_missing_error(missing.error()));
  fs::create_directories(elsewhere / "QUELMORIA");
  // The test makes both the folder and its marker before asking again, and the figures are then
  // given.
  ASSERT_TRUE(write_library_marker(elsewhere / "QUELMORIA").ok());
  info = storage_info(engine).value();
  EXPECT_EQ(json_get_str(info, "library_dir"), path_text(fx.dir().path() / "elsewhere" / "QUELMORIA"));
  // The 1024 bytes in the data folder are still there but no longer counted, because the games
  // figure follows the library in effect.
  EXPECT_EQ(figure(info, "games_bytes"), 0u);
  EXPECT_EQ(figure(info, "cache_bytes"), 57u);
}

// Clearing removes what can be fetched again, the images and catalog.json, and forgets the
// catalog's tag. The .bak copy, the installed-meta files and the catalog in memory stay.
TEST(StorageTest, ClearingTheCacheEmptiesImagesDropsTheCatalogFileAndItsTag) {
  EngineFixture fx;
  Engine& engine = fx.open();
  const fs::path cache = fx.data_dir() / "Cache";
  write_file_making_folders(cache / "images" / "a.img", std::string(500, 'x'));
  // A nested folder, so that removing only the files at the top of the images folder would not be
  // enough.
  write_file_making_folders(cache / "images" / "sub" / "b.img", std::string(500, 'x'));
  write_file_making_folders(cache / "catalog.json", "{}");
  write_file_making_folders(cache / "catalog.json.bak", "{}");
  write_file_making_folders(cache / "installed-meta" / "alpha.json", "{}");
  {
    EngineLock lock(engine);
    lock->catalog = make_catalog({{"alpha", 1, {}}});
    lock->catalog_etag = "\"v1\"";
  }
  fx.sink().clear();

  StorageInfo info = clear_cache_blocking(engine).value();
  EXPECT_TRUE(fs::is_directory(images_cache_dir(fx.data_dir())));
  EXPECT_TRUE(fs::is_empty(images_cache_dir(fx.data_dir())));
  EXPECT_FALSE(fs::exists(cache / "catalog.json"));
  EXPECT_TRUE(fs::exists(cache / "catalog.json.bak"));
  EXPECT_TRUE(fs::exists(cache / "installed-meta" / "alpha.json"));
  // Two files of two bytes each, "{}" and "{}", make 4; the figures returned are those measured
  // after the clearing.
  EXPECT_EQ(figure(info, "cache_bytes"), 4u);  // the .bak and the installed-meta file
  {
    EngineLock lock(engine);
    // The tag has to go along with the file. If it stayed, the server could answer 304, which
    // carries no body, and there would be nothing to write the file from.
    EXPECT_FALSE(lock->catalog_etag.has_value());
    EXPECT_TRUE(lock->catalog.has_value());
  }
  EXPECT_EQ(fx.sink().size(), 0u);

  // The next catalog request is unconditional.
  testing::FakeResponse not_modified;
  // The reply's content does not matter here; it only lets the fetch finish so that the recorded
  // request can be examined.
  not_modified.status = 304;
  fx.transport().push_any(not_modified);
  catalog_fetch_once(engine);
  std::vector<testing::RecordedRequest> requests = fx.transport().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].header("If-None-Match").has_value());
}

// No address is found in two cases: before any catalog is applied, and for a game such as beta
// that the catalog lists without a trailer.
TEST(StorageTest, TrailerAddressComesFromTheAppliedCatalog) {
  EngineFixture fx;
  Engine& engine = fx.open();
  EXPECT_EQ(find_trailer_url(engine, "alpha"), std::nullopt);
  {
    EngineLock lock(engine);
    lock->catalog = make_catalog({{"alpha", 1, {}}, {"beta", 1, {}}});
    lock->catalog->trailers["alpha"] = "https://video.test/alpha";
  }
  EXPECT_EQ(find_trailer_url(engine, "alpha"), "https://video.test/alpha");
  EXPECT_EQ(find_trailer_url(engine, "beta"), std::nullopt);
  EXPECT_EQ(images_cache_dir("/d"), fs::path("/d/Cache/images"));
}

}  // namespace
}  // namespace qm

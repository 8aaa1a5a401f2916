// The image cache's bounds: the size cap with the least recently used images removed first,
// the images a refreshed catalog no longer lists, the free-space margin, the files a crash
// leaves behind, and many writers at once.
#include "images/image_cache.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "images/image_scheme.h"
#include "support/fault_platform.h"
#include "support/test_support.h"

namespace qm::images {
namespace {

namespace fs = std::filesystem;

// Runs an image cache over a temporary folder and checks after each action which images are left
// on disk. The fixture builds caches with a chosen cap and margin, and its free-space probe
// answers from a field that a test can set, so a full volume or a failing probe needs no special
// disk. Images go by small numbers: a number becomes a 64-digit id for the cache, and the folder
// is read back into a set of numbers. Expectations therefore rest on the files themselves, with
// the cache's own size count checked beside them.
std::string id_of(int n) {
  // Room for 64 hexadecimal digits and the terminating zero. The number is padded on the left, so
  // 10 becomes 63 zeros and an "a".
  char id[65];
  std::snprintf(id, sizeof id, "%064x", n);
  return id;
}

class ImageCacheTest : public ::testing::Test {
 protected:
  ImageCache make(std::uint64_t cap, std::uint64_t margin = 0) {
    // The probe holds this fixture and reads free_ when it is called, so the cache must not
    // outlive the test that made it.
    return ImageCache(folder(), ImageCacheLimits{cap, margin},
                      [this](const platform::Path&) -> IoResult<std::uint64_t> {
                        if (!free_) return platform::io_error_from_errno(EIO);
                        return *free_;
                      });
  }
  fs::path folder() const { return dir_.path() / "images"; }
  fs::path file_of(int n) const { return folder() / (id_of(n) + ".img"); }
  // The images on disk, by number.
  std::set<int> cached() const {
    std::set<int> numbers;
    // Iterating over a folder that does not exist throws, so a cache that has written nothing yet
    // counts as empty.
    if (!fs::exists(folder())) return numbers;
    for (const auto& entry : fs::directory_iterator(folder())) {
      const std::string name = entry.path().filename().string();
      // Temporary and foreign files are skipped here, even though they take up space. The number
      // must fit an int, as std::stoi throws on anything larger, so tests keep to small ids.
      if (image_id_of_file_name(name)) numbers.insert(std::stoi(name.substr(0, 64), nullptr, 16));
    }
    return numbers;
  }
  // Moves a file's last write time into the past, which lets a test make a file old without
  // waiting.
  void age(const fs::path& path, std::chrono::minutes by) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - by);
  }

  qm::testing::TempDir dir_;
  std::optional<std::uint64_t> free_ = 1ull << 40;  // none: the probe fails
};

TEST_F(ImageCacheTest, NeverHoldsMoreThanTheCapAndDropsTheLeastRecentlyUsedFirst) {
  ImageCache cache = make(100);
  struct Step {
    const char* what;
    int image;
    std::size_t size;  // 0: a read
    std::set<int> after;
  };
  // The steps share one cache, so their order matters. After the read of 1 the order of use is 2,
  // 3, 1; storing 4 would make 120 bytes, so 2 goes and 90 remain. Storing 5 would make 140:
  // dropping 3 leaves 110, still too much, and dropping 1 leaves 80.
  const Step steps[] = {
      {"three fit", 1, 30, {1}},
      {"", 2, 30, {1, 2}},
      {"", 3, 30, {1, 2, 3}},
      {"a read makes 1 the most recent", 1, 0, {1, 2, 3}},
      {"4 pushes out 2, the least recently used", 4, 30, {1, 3, 4}},
      {"rewriting 4 costs nothing", 4, 30, {1, 3, 4}},
      {"50 bytes push out 3, then 1", 5, 50, {4, 5}},
      {"bigger than the cap: refused, nothing removed", 6, 101, {4, 5}},
      {"exactly the cap: everything else goes", 7, 100, {7}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.size == 0) {
      EXPECT_TRUE(cache.read(id_of(step.image)).has_value());
    } else {
      // The result expected follows from the size alone: 100 bytes can fit once the others are
      // gone, 101 never can.
      EXPECT_EQ(cache.store(id_of(step.image), std::string(step.size, 'x')), step.size <= 100);
    }
    EXPECT_EQ(cached(), step.after);
    EXPECT_LE(cache.size_on_disk(), 100u);
  }
}

TEST_F(ImageCacheTest, ARefreshRemovesWhatTheCatalogNoLongerLists) {
  ImageCache cache = make(1000);
  for (int n : {1, 2, 0xab, 4}) ASSERT_TRUE(cache.store(id_of(n), "image"));
  // 0xab is used because its id has letters in it; the id of 1 or 2 would be the same in capitals.
  std::string in_capitals = id_of(0xab);
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char may hold.
  for (char& c : in_capitals) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Images anywhere in the document count, also those of an installed game the service
  // dropped (the engine keeps its entry).
  const nlohmann::json snapshot = {
      {"net", {{"online", true}}},
      {"catalog",
       {{"games",
         {{{"id", "a"}, {"media", {{"cover", "qmasset://localhost/" + id_of(1)}}}},
          {{"id", "b"},
           {"screenshots", {"https://elsewhere.test/" + id_of(2), "qmasset://localhost/" + in_capitals}}}}}}}};
  // No catalog (never applied): nothing is removed.
  prune_to_snapshot(cache, {{"catalog", nullptr}});
  EXPECT_EQ(cached(), (std::set<int>{1, 2, 0xab, 4}));
  prune_to_snapshot(cache, snapshot);
  // 4 goes because nothing names it, and 2 because its address is on another host. 0xab stays
  // although the document writes it in capitals.
  EXPECT_EQ(cached(), (std::set<int>{1, 0xab}));
}

TEST_F(ImageCacheTest, AfterARestartTheOldestWritesGoFirst) {
  {
    // The first cache is gone before the second is made, so the second can learn the order of use
    // only from the files.
    ImageCache first = make(1000);
    for (int n = 1; n <= 3; ++n) ASSERT_TRUE(first.store(id_of(n), std::string(40, 'x')));
  }
  age(file_of(1), std::chrono::minutes(5));
  age(file_of(2), std::chrono::minutes(30));
  age(file_of(3), std::chrono::minutes(1));
  ImageCache next = make(80);  // a smaller cap than the files hold: the prune brings them under it
  // The predicate keeps every id, so only the cap removes anything: three files of 40 bytes make
  // 120, and dropping 2, the oldest at 30 minutes, leaves exactly 80.
  next.prune([](std::string_view) { return true; });
  EXPECT_EQ(cached(), (std::set<int>{1, 3}));
}

TEST_F(ImageCacheTest, NothingIsWrittenWhenTheVolumeIsNearlyFull) {
  constexpr std::uint64_t kMargin = 1000;
  const std::string image(100, 'x');
  struct Case {
    const char* what;
    std::optional<std::uint64_t> free;
    bool written;
  };
  // What must remain free after the write is the margin. With 1099 bytes free, a 100-byte image
  // would leave 999 and is refused; with 1100 it leaves exactly 1000 and is written. A probe that
  // fails counts as no room.
  const Case cases[] = {
      {"the margin would be cut into by one byte", kMargin + 99, false},
      {"the margin itself", kMargin, false},
      {"the free space cannot be read", std::nullopt, false},
      {"the margin and the image fit exactly", kMargin + 100, true},
  };
  // The cases share one folder, so the one that writes comes last: its file would make the check
  // for a missing file fail in any case after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    free_ = c.free;
    ImageCache cache = make(1 << 20, kMargin);
    EXPECT_EQ(cache.store(id_of(1), image), c.written);
    EXPECT_EQ(fs::exists(file_of(1)), c.written);
  }
}

TEST_F(ImageCacheTest, FilesACrashLeftCountWhileRecentAndGoOnceStale) {
  ImageCache cache = make(100);
  fs::create_directories(folder());
  const fs::path recent_tmp = folder() / (id_of(1) + ".img.tmp");
  const fs::path stale_tmp = folder() / (id_of(2) + ".img.tmp");
  const fs::path stale_other = folder() / "notes.txt";
  qm::testing::write_file(recent_tmp, std::string(40, 't'));  // another process may be writing it
  qm::testing::write_file(stale_tmp, std::string(40, 't'));
  qm::testing::write_file(stale_other, std::string(40, 't'));
  age(stale_tmp, std::chrono::minutes(11));
  age(stale_other, std::chrono::hours(2));

  // The stale files hold 80 bytes between them, so this store fits under the cap of 100 only if
  // they are removed and no longer counted.
  EXPECT_TRUE(cache.store(id_of(3), std::string(60, 'x')));  // 40 + 60: just fits
  EXPECT_FALSE(fs::exists(stale_tmp));
  EXPECT_FALSE(fs::exists(stale_other));
  EXPECT_TRUE(fs::exists(recent_tmp));
  EXPECT_TRUE(cache.store(id_of(4), std::string(10, 'x')));  // 3 must make room
  EXPECT_EQ(cached(), (std::set<int>{4}));
  // The recent temporary file's 40 bytes and image 4's 10. The temporary file is counted here
  // though cached() does not list it.
  EXPECT_EQ(cache.size_on_disk(), 50u);
}

TEST_F(ImageCacheTest, AWriteThatFailsMidwayLeavesNothingBehind) {
  ImageCache cache = make(1000);
  {
    qm::testing::FaultInjectingPlatform faults(platform::posix());
    qm::testing::ScopedPlatform installed(faults);
    // Failing the sync, and not the opening of the file, means the store has already begun its
    // file when the error comes.
    faults.fail_always(qm::testing::Op::Sync, std::nullopt, qm::testing::errno_error(ENOSPC));
    EXPECT_FALSE(cache.store(id_of(1), std::string(100, 'x')));
  }
  // fs::is_empty throws when the folder does not exist, so this also shows that the store got as
  // far as creating it.
  EXPECT_TRUE(fs::is_empty(folder()));
  EXPECT_EQ(cache.size_on_disk(), 0u);
}

TEST_F(ImageCacheTest, ManyWritersAndReadersAtOnceStayWithinTheCap) {
  ImageCache cache = make(2000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 40; ++i) {
        // Each thread has its own 40 numbers, 1 to 320 over all eight, so no two writers store the
        // same id. At 100 to 160 bytes each, the images come to far more than the cap and removal
        // goes on throughout.
        const int n = 1 + t * 40 + i;
        (void)cache.store(id_of(n), std::string(100 + (n % 7) * 10, 'x'));
        (void)cache.read(id_of(n - 1));
      }
    });
  }
  std::thread pruner([&cache] {
    // The predicate says which ids to keep, so each prune drops those ending in 0 while the
    // writers are still adding more.
    for (int i = 0; i < 20; ++i) cache.prune([](std::string_view id) { return id.back() != '0'; });
  });
  // All threads must be joined before the checks, which look at a folder that nothing is changing
  // any more.
  for (std::thread& thread : threads) thread.join();
  pruner.join();
  EXPECT_LE(cache.size_on_disk(), 2000u);
  EXPECT_FALSE(cached().empty());
}

}  // namespace
}  // namespace qm::images

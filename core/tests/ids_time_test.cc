#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ids/ids.h"
#include "platform/platform.h"

namespace qm {
namespace {

// A platform whose clock and process id are fixed; nothing else is available.
class FixedClockPlatform : public platform::Platform {
 public:
  FixedClockPlatform(unsigned __int128 nanos, std::uint32_t pid) : nanos_(nanos), pid_(pid) {}

  std::uint32_t current_pid() override { return pid_; }
  unsigned __int128 now_unix_nanos() override { return nanos_; }

  IoResult<std::unique_ptr<platform::WritableFile>> open_for_write(const platform::Path&) override { return no(); }
  IoResult<std::unique_ptr<platform::WritableFile>> create_new(const platform::Path&) override { return no(); }
  IoResult<std::unique_ptr<platform::ReadableFile>> open_for_read(const platform::Path&) override { return no(); }
  IoStatus rename_replace(const platform::Path&, const platform::Path&) override { return no(); }
  IoStatus rename_noreplace(const platform::Path&, const platform::Path&) override { return no(); }
  IoStatus remove_file(const platform::Path&) override { return no(); }
  IoStatus remove_dir(const platform::Path&) override { return no(); }
  IoStatus copy_file(const platform::Path&, const platform::Path&) override { return no(); }
  IoStatus set_mode(const platform::Path&, std::uint32_t) override { return no(); }
  IoStatus create_dir(const platform::Path&) override { return no(); }
  IoStatus create_dir_all(const platform::Path&) override { return no(); }
  IoResult<std::vector<std::string>> list_dir(const platform::Path&) override { return no(); }
  IoResult<platform::FileInfo> symlink_metadata(const platform::Path&) override { return no(); }
  IoResult<platform::FileInfo> metadata(const platform::Path&) override { return no(); }
  IoResult<std::uint64_t> free_space(const platform::Path&) override { return no(); }
  IoResult<platform::DriveType> drive_type(const platform::Path&) override { return no(); }
  std::optional<std::string> getenv(std::string_view) override { return std::nullopt; }

 private:
  static IoError no() { return IoError::from_kind(IoErrorKind::Unsupported); }
  unsigned __int128 nanos_;
  std::uint32_t pid_;
};

// Installs a platform for the life of the object.
class ScopedPlatform {
 public:
  explicit ScopedPlatform(platform::Platform* p) : previous_(platform::set_current_for_testing(p)) {}
  ~ScopedPlatform() { platform::set_current_for_testing(previous_); }

 private:
  platform::Platform* previous_;
};

unsigned __int128 u128(std::uint64_t high, std::uint64_t low) {
  return (static_cast<unsigned __int128>(high) << 64) | low;
}

TEST(Time, FormatUtcCases) {
  struct {
    std::uint64_t seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {86399, "1970-01-01T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1709251199, "2024-02-29T23:59:59Z"},
      {4107542400, "2100-03-01T00:00:00Z"},  // 2100 has no February 29
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},  // the year grows past four digits
      // The last second, worked out by hand: the calendar repeats every 400 years
      // (146,097 days), which brings the date back into the range of ordinary tools.
      {UINT64_MAX, "584554051223-11-09T07:00:15Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc(c.seconds), c.text) << c.seconds;
}

TEST(Time, FormatUtcMatchesTheCLibraryAndPassesTheCheck) {
  // An independent calendar: glibc's gmtime_r. The step is prime so that the sweep lands on
  // every time of day, day of month and kind of year between 1970 and 9999.
  for (std::uint64_t s = 0; s <= 253402300799; s += 9999991) {
    std::time_t t = static_cast<std::time_t>(s);
    std::tm tm{};
    ASSERT_NE(gmtime_r(&t, &tm), nullptr);
    char expected[32];
    std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::string text = format_utc(s);
    ASSERT_EQ(text, expected) << s;
    ASSERT_TRUE(is_valid_utc_timestamp(text)) << text;
  }
}

TEST(Time, UnixNowTruncatesTheFixedClock) {
  FixedClockPlatform late(1'700'000'000'999'999'999ull, 1);
  ScopedPlatform a(&late);
  EXPECT_EQ(unix_now(), 1'700'000'000u);

  FixedClockPlatform before_1970(0, 1);  // the platform gives 0 for a time before 1970
  ScopedPlatform b(&before_1970);
  EXPECT_EQ(unix_now(), 0u);
}

TEST(Time, UnixNowFollowsTheSystemClock) {
  std::uint64_t before = static_cast<std::uint64_t>(std::time(nullptr));
  std::uint64_t now = unix_now();
  std::uint64_t after = static_cast<std::uint64_t>(std::time(nullptr));
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

// The counter of the running process is shared by every test, so the exact form with the
// counter at 0 is checked in a fresh copy of this program.
TEST(UniqueTempName, FirstNameOfAProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FixedClockPlatform fixed(31, 42);
        platform::set_current_for_testing(&fixed);
        std::string first = unique_temp_name();
        std::string second = unique_temp_name();
        std::fprintf(stderr, "[%s %s]", first.c_str(), second.c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "\\[1f2a0 1f2a1\\]");
}

TEST(UniqueTempName, HexFormWithoutSeparatorsOrLeadingZeros) {
  auto counter_of = [](const std::string& name, const std::string& head) {
    EXPECT_EQ(name.substr(0, head.size()), head);
    return std::stoull(name.substr(head.size()), nullptr, 16);
  };

  FixedClockPlatform wide(u128(0x0123456789abcdefull, 0x0123456789abcdefull), 0xffffffffu);
  ScopedPlatform a(&wide);
  std::string first = unique_temp_name();
  std::uint64_t count = counter_of(first, "123456789abcdef0123456789abcdefffffffff");

  FixedClockPlatform zero(0, 0);
  ScopedPlatform b(&zero);
  std::string second = unique_temp_name();
  EXPECT_EQ(counter_of(second, "00"), count + 1);  // a zero is one digit, not none
  for (char c : first + second) EXPECT_TRUE(std::isxdigit(c) && !std::isupper(c)) << first;
}

TEST(UniqueTempName, DistinctAcrossThreadsInTheSameNanosecond) {
  FixedClockPlatform frozen(31, 42);
  ScopedPlatform scoped(&frozen);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::mutex mutex;
  std::set<std::string> names;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < kPerThread; ++i) mine.push_back(unique_temp_name());
      std::lock_guard<std::mutex> lock(mutex);
      names.insert(mine.begin(), mine.end());
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(UniqueTempName, RealPlatform) {
  std::string a = unique_temp_name();
  std::string b = unique_temp_name();
  EXPECT_NE(a, b);
  EXPECT_GE(a.size(), 16u);  // nanoseconds since 1970 alone take 16 hex digits today
}

}  // namespace
}  // namespace qm

/*
 * Checks how Windows error numbers are sorted into portable kinds, and which of them count as a
 * full disk or as blocked. One table of kinds and numbers drives two complementary tests: every
 * number in it must give its kind, and the other numbers tried must give Uncategorized. The
 * remaining tests cover the error value built from a number and the two yes-or-no groups, which
 * work on the raw number and not on the kind.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <utility>

#include "platform/windows_rules.h"

namespace qm::windows {
namespace {

// The initializer_list only refers to its numbers. That holds up because kTable is static, so the
// arrays behind its rows live as long as the program.
struct KindRow {
  IoErrorKind kind;
  std::initializer_list<std::int32_t> codes;
};

// A number may stand in one row only, or the first test could not pass. Rows can mix system codes
// with Winsock codes from 10000 up, as 5 and 10013 do.
const KindRow kTable[] = {
    {IoErrorKind::NotFound, {2, 3, 15, 53, 67}},
    {IoErrorKind::PermissionDenied, {5, 10013}},
    {IoErrorKind::ConnectionRefused, {10061}},
    {IoErrorKind::ConnectionReset, {10054}},
    {IoErrorKind::HostUnreachable, {1232, 10065}},
    {IoErrorKind::NetworkUnreachable, {1231, 10051}},
    {IoErrorKind::ConnectionAborted, {10053}},
    {IoErrorKind::NotConnected, {10057}},
    {IoErrorKind::AddrInUse, {10048}},
    {IoErrorKind::AddrNotAvailable, {10049}},
    {IoErrorKind::NetworkDown, {10050}},
    {IoErrorKind::BrokenPipe, {109, 232, 10058}},
    {IoErrorKind::AlreadyExists, {80, 183}},
    {IoErrorKind::WouldBlock, {10035}},
    {IoErrorKind::NotADirectory, {267}},
    {IoErrorKind::IsADirectory, {336}},
    {IoErrorKind::DirectoryNotEmpty, {145}},
    {IoErrorKind::ReadOnlyFilesystem, {19}},
    {IoErrorKind::FilesystemLoop, {1921}},
    {IoErrorKind::InvalidInput, {87, 131, 10022}},
    {IoErrorKind::TimedOut,
     {121, 258, 594, 995, 1053, 1121, 1460, 5910, 7012, 7040, 8014, 8226, 9705, 10060, 13805, 15402, 15403}},
    {IoErrorKind::StorageFull, {39, 112}},
    {IoErrorKind::NotSeekable, {132}},
    {IoErrorKind::QuotaExceeded, {1295, 10069}},
    {IoErrorKind::FileTooLarge, {223}},
    {IoErrorKind::ResourceBusy, {170}},
    {IoErrorKind::Deadlock, {1131}},
    {IoErrorKind::CrossesDevices, {17}},
    {IoErrorKind::TooManyLinks, {1142}},
    {IoErrorKind::InvalidFilename, {123, 161, 206}},
    {IoErrorKind::Unsupported, {120}},
    {IoErrorKind::OutOfMemory, {8, 14}},
    {IoErrorKind::TooManyOpenFiles, {4, 10024}},
    {IoErrorKind::InputOutputError, {1117}},
};

TEST(WindowsErrorKind, EveryListedNumber) {
  for (const KindRow& row : kTable) {
    for (std::int32_t code : row.codes) {
      EXPECT_EQ(windows_error_kind(code), row.kind) << code << " should be " << io_error_kind_name(row.kind);
    }
  }
}

TEST(WindowsErrorKind, EveryOtherNumberIsUncategorized) {
  // Built from the table, so a number added there leaves this sweep by itself.
  std::set<std::int32_t> listed;
  for (const KindRow& row : kTable) listed.insert(row.codes.begin(), row.codes.end());
  // Sweep the whole range the table lives in, so a stray case label shows up as well as a
  // missing one; add the numbers the mappings single out and a few odd values.
  for (std::int32_t code = -2; code <= 16000; ++code) {
    if (listed.count(code) == 0) {
      // ASSERT stops at the first wrong number instead of printing thousands of failures.
      ASSERT_EQ(windows_error_kind(code), IoErrorKind::Uncategorized) << code;
    }
  }
  // The smallest value is written as a subtraction because 2147483648 does not fit an int, and the
  // list needs a single type.
  for (std::int32_t code : {32, 225, 1260, 4551, 0x7FFFFFFF, -2147483647 - 1}) {
    EXPECT_EQ(windows_error_kind(code), IoErrorKind::Uncategorized) << code;
  }
}

TEST(WindowsErrorKind, IoErrorCarriesTheNumber) {
  EXPECT_EQ(io_error_from_windows(112), (IoError{IoErrorKind::StorageFull, 112, std::nullopt}));
  // The number survives even without a kind, so callers can still tell 32 from other uncategorized
  // errors.
  EXPECT_EQ(io_error_from_windows(32), (IoError{IoErrorKind::Uncategorized, 32, std::nullopt}));
}

TEST(WindowsErrorGroups, DiskFullAndBlocked) {
  for (std::int32_t code : {112, 39}) EXPECT_TRUE(windows_code_is_disk_full(code)) << code;
  for (std::int32_t code : {225, 1260, 4551}) EXPECT_TRUE(windows_code_is_blocked(code)) << code;
  // Neighbours and the other group stay out: a quota (1295) is its own kind, not a full disk.
  for (std::int32_t code : {0, 5, 32, 38, 40, 111, 113, 1295, 225, 1260, 4551})
    EXPECT_FALSE(windows_code_is_disk_full(code)) << code;
  // Both neighbours of each blocked number are tried, such as 1259 and 1261 around 1260, so a
  // range check in place of exact matches would fail.
  for (std::int32_t code : {0, 5, 32, 39, 112, 224, 226, 1259, 1261, 4550, 4552})
    EXPECT_FALSE(windows_code_is_blocked(code)) << code;
}

}  // namespace
}  // namespace qm::windows

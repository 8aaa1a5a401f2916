// Errors are values. Every failure of the core is a CoreError: one of twenty stable codes and
// a French message. File and system failures arrive as IoError and are turned into a
// CoreError by the file-error mapping (core_error_from_io) with a context naming the action.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "json/json.h"

namespace qm {

// Numbered 0..19; the numbers are stable (the statistics categories index a table by them).
enum class ErrorCode : std::uint8_t {
  Network = 0,
  Server = 1,
  DiskSpace = 2,
  Io = 3,
  HashMismatch = 4,
  SignatureInvalid = 5,
  ManifestInvalid = 6,
  ArchiveUnsafe = 7,
  ArchiveCorrupt = 8,
  ExeMissing = 9,
  GameRunning = 10,
  NotInstalled = 11,
  Revoked = 12,
  RollbackRejected = 13,
  LauncherOutdated = 14,
  BlockedByWindows = 15,
  Busy = 16,
  InvalidPath = 17,
  Cancelled = 18,
  Unknown = 19,
};
inline constexpr int kErrorCodeCount = 20;

// "network", "server", ... "unknown".
std::string_view error_code_name(ErrorCode code);

struct CoreError {
  ErrorCode code = ErrorCode::Unknown;
  std::string message;
  friend bool operator==(const CoreError&, const CoreError&) = default;
};

CoreError core_error_new(ErrorCode code, std::string_view message);
// "<code name> : <message>"
std::string core_error_display(const CoreError& error);
// {"code": name, "message": text}, in that order.
JsonValue core_error_to_json(const CoreError& error);
// No error when the value is not an object or "code" is missing or not a string; an unknown
// name gives "unknown"; a missing or non-string "message" gives the empty text.
std::optional<CoreError> core_error_from_json(const JsonValue& value);

// The 44 kinds of a failed file or system operation, in their fixed order.
// clang-format off
enum class IoErrorKind : std::uint8_t {
  NotFound, PermissionDenied, ConnectionRefused, ConnectionReset, HostUnreachable,
  NetworkUnreachable, ConnectionAborted, NotConnected, AddrInUse, AddrNotAvailable,
  NetworkDown, BrokenPipe, AlreadyExists, WouldBlock, NotADirectory, IsADirectory,
  DirectoryNotEmpty, ReadOnlyFilesystem, FilesystemLoop, StaleNetworkFileHandle,
  InvalidInput, InvalidData, TimedOut, WriteZero, StorageFull, NotSeekable, QuotaExceeded,
  FileTooLarge, ResourceBusy, ExecutableFileBusy, Deadlock, CrossesDevices, TooManyLinks,
  InvalidFilename, ArgumentListTooLong, Interrupted, Unsupported, UnexpectedEof, OutOfMemory,
  InProgress, TooManyOpenFiles, InputOutputError, Other, Uncategorized,
};
// clang-format on
inline constexpr int kIoErrorKindCount = 44;

// "NotFound", "PermissionDenied", ...
std::string_view io_error_kind_name(IoErrorKind kind);

// A failed file or system operation. On this platform `os_code` holds errno and `kind` comes
// from the errno table (platform/errno_kinds.h); `text` is set only on failures the core
// builds itself ("chemin sans dossier parent", "cible invalide", ...).
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::optional<std::int32_t> os_code;
  std::optional<std::string> text;

  static IoError from_kind(IoErrorKind kind) { return IoError{kind, std::nullopt, std::nullopt}; }
  static IoError with_text(IoErrorKind kind, std::string text) { return IoError{kind, std::nullopt, std::move(text)}; }
  friend bool operator==(const IoError&, const IoError&) = default;
};

// Disk full: kind StorageFull (ENOSPC) or QuotaExceeded from EDQUOT; see error.cc.
bool is_disk_full(const IoError& error);
// File-error mapping: "disk_space", "blocked_by_windows" or "io" with "<context> : <cause>".
CoreError core_error_from_io(std::string_view context, const IoError& error);
// Launch-error mapping: "blocked_by_windows", "exe_missing", or the file-error mapping with
// the context "lancement du jeu". Kind NotFound always reads as a missing executable, so a
// launcher that cannot start at all (no Wine) must report another kind.
CoreError map_launch_error(const IoError& error);

// Result type used across the core: a value or a CoreError / IoError.
template <typename T, typename E = CoreError>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const E& error() const { return std::get<1>(v_); }
  E& error() { return std::get<1>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, E> v_;
};

// Success or an error, for operations that return nothing.
template <typename E = CoreError>
class Status {
 public:
  Status() = default;
  Status(E error) : error_(std::move(error)) {}
  static Status success() { return Status(); }
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const { return *error_; }

 private:
  std::optional<E> error_;
};

using IoStatus = Status<IoError>;
template <typename T>
using IoResult = Result<T, IoError>;

}  // namespace qm

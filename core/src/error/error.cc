#include "error/error.h"

#include <array>
#include <cerrno>

namespace qm {

namespace {

// Indexed by the code's number; the order is part of the statistics format.
// clang-format off
constexpr std::array<std::string_view, kErrorCodeCount> kCodeNames = {
    "network",          "server",           "disk_space",        "io",
    "hash_mismatch",    "signature_invalid", "manifest_invalid", "archive_unsafe",
    "archive_corrupt",  "exe_missing",      "game_running",      "not_installed",
    "revoked",          "rollback_rejected", "launcher_outdated", "blocked_by_windows",
    "busy",             "invalid_path",     "cancelled",         "unknown",
};
// clang-format on

// Indexed by the kind's position in IoErrorKind; these names are written into messages.
// clang-format off
constexpr std::array<std::string_view, kIoErrorKindCount> kKindNames = {
    "NotFound",           "PermissionDenied",    "ConnectionRefused",
    "ConnectionReset",    "HostUnreachable",     "NetworkUnreachable",
    "ConnectionAborted",  "NotConnected",        "AddrInUse",
    "AddrNotAvailable",   "NetworkDown",         "BrokenPipe",
    "AlreadyExists",      "WouldBlock",          "NotADirectory",
    "IsADirectory",       "DirectoryNotEmpty",   "ReadOnlyFilesystem",
    "FilesystemLoop",     "StaleNetworkFileHandle", "InvalidInput",
    "InvalidData",        "TimedOut",            "WriteZero",
    "StorageFull",        "NotSeekable",         "QuotaExceeded",
    "FileTooLarge",       "ResourceBusy",        "ExecutableFileBusy",
    "Deadlock",           "CrossesDevices",      "TooManyLinks",
    "InvalidFilename",    "ArgumentListTooLong", "Interrupted",
    "Unsupported",        "UnexpectedEof",       "OutOfMemory",
    "InProgress",         "TooManyOpenFiles",    "InputOutputError",
    "Other",              "Uncategorized",
};
// clang-format on

}  // namespace

// os_code holds errno here. The Windows numbers for a full disk (112, 39) and for a file the
// system refuses to run (225, 1260, 4551) live in platform/windows_rules.h and are never
// compared with errno (errno 112 is EHOSTDOWN). No errno means "blocked by policy", so on this
// platform neither mapping produces "blocked_by_windows".

std::string_view error_code_name(ErrorCode code) {
  auto index = static_cast<std::size_t>(code);
  return index < kCodeNames.size() ? kCodeNames[index] : "unknown";
}

std::string_view io_error_kind_name(IoErrorKind kind) {
  auto index = static_cast<std::size_t>(kind);
  return index < kKindNames.size() ? kKindNames[index] : "Uncategorized";
}

CoreError core_error_new(ErrorCode code, std::string_view message) { return CoreError{code, std::string(message)}; }

std::string core_error_display(const CoreError& error) {
  std::string out(error_code_name(error.code));
  out += " : ";
  out += error.message;
  return out;
}

JsonValue core_error_to_json(const CoreError& error) {
  JsonValue out = JsonValue::object();
  out.push_member("code", JsonValue::string(std::string(error_code_name(error.code))));
  out.push_member("message", JsonValue::string(error.message));
  return out;
}

std::optional<CoreError> core_error_from_json(const JsonValue& value) {
  if (!value.is_object()) return std::nullopt;
  const JsonValue* code = json_get(value, "code");
  if (code == nullptr || !code->is_string()) return std::nullopt;

  CoreError error;  // code Unknown unless a name matches
  for (std::size_t i = 0; i < kCodeNames.size(); ++i) {
    if (kCodeNames[i] == code->as_string()) {
      error.code = static_cast<ErrorCode>(i);
      break;
    }
  }
  const JsonValue* message = json_get(value, "message");
  if (message != nullptr && message->is_string()) error.message = std::string(message->as_string());
  return error;
}

bool is_disk_full(const IoError& error) {
  if (error.kind == IoErrorKind::StorageFull) return true;
  // An exhausted quota (EDQUOT) leaves this user no room, exactly like a full disk. The
  // numbers are tested as well as the kind so that the answer does not hang on which table
  // gave the kind.
  return error.os_code.has_value() && (*error.os_code == ENOSPC || *error.os_code == EDQUOT);
}

CoreError core_error_from_io(std::string_view context, const IoError& error) {
  ErrorCode code = is_disk_full(error) ? ErrorCode::DiskSpace : ErrorCode::Io;
  std::string message(context);
  message += " : ";
  if (error.text.has_value()) {
    message += *error.text;
  } else {
    message += io_error_kind_name(error.kind);
    if (error.os_code.has_value()) {
      message += " (code ";
      message += std::to_string(*error.os_code);
      message += ")";
    }
  }
  return CoreError{code, std::move(message)};
}

CoreError map_launch_error(const IoError& error) {
  if (error.kind == IoErrorKind::NotFound) {
    return core_error_new(ErrorCode::ExeMissing, "exécutable introuvable");
  }
  return core_error_from_io("lancement du jeu", error);
}

}  // namespace qm

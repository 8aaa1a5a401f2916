/*
 * Pins down how failures become the errors shown to the user and stored as JSON. The first tests
 * fix the names and numbers of the codes and kinds, the next ones the display text and the JSON
 * form, and the last ones the path from an IoError through core_error_from_io or map_launch_error
 * to a CoreError. The names checked early reappear later: a kind's name is part of the message
 * built from a system error. The expected errno values, such as 122 for EDQUOT, are the Linux
 * ones.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "error/error.h"
#include "platform/platform.h"

namespace qm {
namespace {

// Leaves the text empty, so the message has to be built from kind and number. The two are set
// independently, which lets a case pair Uncategorized with 32 without going through the errno
// table.
IoError os_error(IoErrorKind kind, std::int32_t code) { return IoError{kind, code, std::nullopt}; }

// The table is in numeric order: entry i is the name of code i, so "network" is 0 and "unknown" is
// 19. The static_assert stops the build when a code is added without its name here.
TEST(ErrorCodes, NamesAndStableNumbers) {
  // clang-format off
  const char* names[] = {"network",          "server",           "disk_space",
                         "io",               "hash_mismatch",    "signature_invalid",
                         "manifest_invalid", "archive_unsafe",   "archive_corrupt",
                         "exe_missing",      "game_running",     "not_installed",
                         "revoked",          "rollback_rejected", "launcher_outdated",
                         "blocked_by_windows", "busy",           "invalid_path",
                         "cancelled",        "unknown"};
  // clang-format on
  static_assert(sizeof(names) / sizeof(names[0]) == kErrorCodeCount);
  for (int i = 0; i < kErrorCodeCount; ++i) {
    auto code = static_cast<ErrorCode>(i);
    EXPECT_EQ(error_code_name(code), names[i]) << i;
    // Every name reads back as its own code.
    auto back = core_error_from_json(core_error_to_json(core_error_new(code, "m")));
    // Ends the test on an empty result, because the next line dereferences it.
    ASSERT_TRUE(back.has_value()) << i;
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(*back, (CoreError{code, "m"})) << i;
  }
  // The loop casts plain integers and so never mentions an enumerator. These two lines tie
  // enumerators to their numbers: a code inserted before BlockedByWindows would shift it from 15
  // to 16 and fail here.
  EXPECT_EQ(static_cast<int>(ErrorCode::BlockedByWindows), 15);
  EXPECT_EQ(static_cast<int>(ErrorCode::Unknown), 19);
}

// Same scheme as for the codes: position in the table is the enum value. Renaming a kind also
// changes messages, since "StorageFull (code 28)" is built from its name.
TEST(ErrorKinds, NamesInOrder) {
  // clang-format off
  const char* names[] = {
      "NotFound", "PermissionDenied", "ConnectionRefused", "ConnectionReset", "HostUnreachable",
      "NetworkUnreachable", "ConnectionAborted", "NotConnected", "AddrInUse", "AddrNotAvailable",
      "NetworkDown", "BrokenPipe", "AlreadyExists", "WouldBlock", "NotADirectory",
      "IsADirectory", "DirectoryNotEmpty", "ReadOnlyFilesystem", "FilesystemLoop",
      "StaleNetworkFileHandle", "InvalidInput", "InvalidData", "TimedOut", "WriteZero",
      "StorageFull", "NotSeekable", "QuotaExceeded", "FileTooLarge", "ResourceBusy",
      "ExecutableFileBusy", "Deadlock", "CrossesDevices", "TooManyLinks", "InvalidFilename",
      "ArgumentListTooLong", "Interrupted", "Unsupported", "UnexpectedEof", "OutOfMemory",
      "InProgress", "TooManyOpenFiles", "InputOutputError", "Other", "Uncategorized"};
  // clang-format on
  static_assert(sizeof(names) / sizeof(names[0]) == kIoErrorKindCount);
  for (int i = 0; i < kIoErrorKindCount; ++i) EXPECT_EQ(io_error_kind_name(static_cast<IoErrorKind>(i)), names[i]) << i;
}

TEST(CoreErrorText, DisplayAndJson) {
  CoreError error = core_error_new(ErrorCode::Revoked, "version « 1.0.0 » retirée");
  // The separator is " : " with a space on both sides, the same one that joins context and cause
  // inside a message.
  EXPECT_EQ(core_error_display(error), "revoked : version « 1.0.0 » retirée");
  EXPECT_EQ(json_to_string(core_error_to_json(error)), R"({"code":"revoked","message":"version « 1.0.0 » retirée"})");
}

// Only the code decides whether there is a result. It must be a string in an object; a string that
// matches no name, including "Revoked" with a capital, gives Unknown instead of a failure. A
// message that is absent or not a string becomes empty, and extra keys are ignored.
TEST(CoreErrorText, FromJson) {
  struct Case {
    const char* json;
    std::optional<CoreError> out;
  } cases[] = {
      {R"({"code":"revoked","message":"x"})", CoreError{ErrorCode::Revoked, "x"}},
      {R"({"message":"x","code":"busy","extra":1})", CoreError{ErrorCode::Busy, "x"}},
      {R"({"code":"nope","message":"x"})", CoreError{ErrorCode::Unknown, "x"}},
      {R"({"code":"Revoked"})", CoreError{ErrorCode::Unknown, ""}},
      {R"({"code":"io","message":5})", CoreError{ErrorCode::Io, ""}},
      {R"({"code":"io","message":null})", CoreError{ErrorCode::Io, ""}},
      {R"({"code":12,"message":"x"})", std::nullopt},
      {R"({"code":null})", std::nullopt},
      {R"({"message":"x"})", std::nullopt},
      {R"(["revoked","x"])", std::nullopt},
      {R"("revoked")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    JsonParseResult parsed = parse_json(c.json);
    // Every input here is valid JSON, even the bare null, so an empty result comes from
    // core_error_from_json and not from the parser.
    ASSERT_TRUE(std::holds_alternative<JsonValue>(parsed)) << c.json;
    EXPECT_EQ(core_error_from_json(std::get<JsonValue>(parsed)), c.out) << c.json;
  }
}

// StorageFull gives DiskSpace in all its forms: with a number, without one, or with its own text.
// QuotaExceeded gives it only with the system's number. The cause is the error's own text if it
// has one, otherwise the kind followed by "(code N)" when a number is known.
TEST(FileErrorMapping, CodeAndCause) {
  struct Case {
    IoError error;
    ErrorCode code;
    std::string cause;
  } cases[] = {
      {os_error(IoErrorKind::StorageFull, ENOSPC), ErrorCode::DiskSpace, "StorageFull (code 28)"},
      {os_error(IoErrorKind::QuotaExceeded, EDQUOT), ErrorCode::DiskSpace, "QuotaExceeded (code 122)"},
      {IoError::from_kind(IoErrorKind::StorageFull), ErrorCode::DiskSpace, "StorageFull"},
      // A quota the core did not get from the system says nothing about free space.
      {IoError::from_kind(IoErrorKind::QuotaExceeded), ErrorCode::Io, "QuotaExceeded"},
      {os_error(IoErrorKind::PermissionDenied, EACCES), ErrorCode::Io, "PermissionDenied (code 13)"},
      {os_error(IoErrorKind::Uncategorized, 32), ErrorCode::Io, "Uncategorized (code 32)"},
      // os_code is errno here: the Windows numbers for a full disk and a blocked file mean
      // nothing (errno 112 is EHOSTDOWN).
      {os_error(IoErrorKind::Uncategorized, 112), ErrorCode::Io, "Uncategorized (code 112)"},
      {os_error(IoErrorKind::Uncategorized, 39), ErrorCode::Io, "Uncategorized (code 39)"},
      {os_error(IoErrorKind::Uncategorized, 1260), ErrorCode::Io, "Uncategorized (code 1260)"},
      {os_error(IoErrorKind::Other, -1), ErrorCode::Io, "Other (code -1)"},
      // The core's own text replaces kind and number.
      {IoError::with_text(IoErrorKind::Other, "copie incomplète"), ErrorCode::Io, "copie incomplète"},
      {IoError{IoErrorKind::InvalidInput, EINVAL, "cible invalide"}, ErrorCode::Io, "cible invalide"},
      {IoError::with_text(IoErrorKind::StorageFull, "plus de place"), ErrorCode::DiskSpace, "plus de place"},
  };
  for (const Case& c : cases) {
    // The first argument says what was being done and goes in front of the cause: ENOSPC gives
    // "copie du jeu vers le nouveau dossier : StorageFull (code 28)".
    CoreError mapped = core_error_from_io("copie du jeu vers le nouveau dossier", c.error);
    EXPECT_EQ(mapped.code, c.code) << c.cause;
    EXPECT_EQ(mapped.message, "copie du jeu vers le nouveau dossier : " + c.cause);
  }

  // Displaying a mapped error puts the code's name in front as a third part, hence two separators
  // in the expected text.
  CoreError denied =
      core_error_from_io("enregistrement de l'état local", os_error(IoErrorKind::PermissionDenied, EACCES));
  EXPECT_EQ(core_error_display(denied), "io : enregistrement de l'état local : PermissionDenied (code 13)");
}

TEST(FileErrorMapping, FailuresFromThePlatform) {
  // The errno table and this mapping must agree on what a full disk is.
  EXPECT_EQ(core_error_from_io("c", platform::io_error_from_errno(ENOSPC)).code, ErrorCode::DiskSpace);
  // This holds only if the errno table keeps the number along with the kind, because a bare
  // QuotaExceeded maps to Io.
  EXPECT_EQ(core_error_from_io("c", platform::io_error_from_errno(EDQUOT)).code, ErrorCode::DiskSpace);
  EXPECT_EQ(core_error_from_io("c", platform::io_error_from_errno(EEXIST)),
            (CoreError{ErrorCode::Io, "c : AlreadyExists (code 17)"}));
}

// NotFound is the one special case here: with or without an errno it becomes ExeMissing with a
// fixed text, and kind and number are dropped. The other rows follow the file mapping with
// "lancement du jeu" as the context, so a full disk still gives DiskSpace.
TEST(LaunchErrorMapping, Cases) {
  const CoreError missing{ErrorCode::ExeMissing, "exécutable introuvable"};
  struct Case {
    IoError error;
    CoreError out;
  } cases[] = {
      {os_error(IoErrorKind::NotFound, ENOENT), missing},
      {IoError::from_kind(IoErrorKind::NotFound), missing},
      {os_error(IoErrorKind::PermissionDenied, EACCES),
       {ErrorCode::Io, "lancement du jeu : PermissionDenied (code 13)"}},
      {os_error(IoErrorKind::StorageFull, ENOSPC), {ErrorCode::DiskSpace, "lancement du jeu : StorageFull (code 28)"}},
      // No errno means "blocked by policy".
      {os_error(IoErrorKind::Uncategorized, 1260), {ErrorCode::Io, "lancement du jeu : Uncategorized (code 1260)"}},
      {IoError::with_text(IoErrorKind::Unsupported, "Wine est introuvable"),
       {ErrorCode::Io, "lancement du jeu : Wine est introuvable"}},
  };
  for (const Case& c : cases) EXPECT_EQ(map_launch_error(c.error), c.out) << c.out.message;
}

}  // namespace
}  // namespace qm

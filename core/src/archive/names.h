// Archive entry names: the one form in which a name from a release archive or a release
// manifest may become a path under a game folder.
//
// A normalised name is relative, uses "/" between at most 16 segments, has no trailing "/",
// is at most 200 UTF-16 code units long (100 per segment), holds no forbidden or
// direction-control character and no Windows device name, and is in Unicode NFC. These are
// the rules a name must meet to be created safely on a Windows file system as well as here:
// archives are built once and installed on both.
//
// Everything here is pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace qm {

struct NormalizedEntryName {
  std::string name;     // "/" between segments, never a trailing "/"
  bool is_dir = false;  // the raw name ended with "/" (or "\")
};

// The rule texts `normalize_entry_name` fails with (French, shown inside messages).
namespace entry_rule {
inline constexpr std::string_view kEmpty = "nom vide";
inline constexpr std::string_view kTooLong = "nom de plus de 200 caractères";
inline constexpr std::string_view kAbsolute = "chemin absolu";
inline constexpr std::string_view kDriveLetter = "lettre de lecteur";
inline constexpr std::string_view kTooManySegments = "plus de 16 segments";
inline constexpr std::string_view kDotSegment = "segment « . » ou « .. »";
inline constexpr std::string_view kEmptySegment = "segment vide";
inline constexpr std::string_view kSegmentTooLong = "segment de plus de 100 caractères";
inline constexpr std::string_view kForbiddenCharacter = "caractère interdit";
inline constexpr std::string_view kBlanksAndDots =
    "segment commençant par une espace ou finissant par une espace ou un point";
inline constexpr std::string_view kReservedName = "nom réservé de Windows";
inline constexpr std::string_view kNotNfc = "nom qui n'est pas en forme NFC";
}  // namespace entry_rule

inline constexpr std::size_t kMaxEntryNameUnits = 200;
inline constexpr std::size_t kMaxEntrySegmentUnits = 100;
inline constexpr std::size_t kMaxEntrySegments = 16;

// Applies the rules in their fixed order and returns the normalised name, or the text of the
// first rule that fails (one of entry_rule::*). "\" counts as "/". The name is expected to be
// UTF-8 (the reader checks that first); ill-formed UTF-8 is refused as kForbiddenCharacter
// rather than guessed at.
std::variant<NormalizedEntryName, std::string_view> normalize_entry_name(std::string_view name);

// Number of UTF-16 code units of a UTF-8 text: 2 for a code point above U+FFFF, else 1. Each
// ill-formed sequence counts as one replacement character.
std::size_t utf16_len(std::string_view text);

// The short, harmless form of a raw entry name used only inside messages: lossy UTF-8
// decoding (each maximal ill-formed subpart becomes U+FFFD), the first 80 code points, and
// every control or direction-control character replaced by "?".
std::string entry_display_name(std::string_view raw_name);

// True when `name` may name a game's executable inside an archive: a normalised file name,
// byte-identical to its normalised form, ending in ".exe" (ASCII case ignored).
bool is_valid_executable_path(std::string_view name);

// True for the code points no entry-name segment may hold: C0 and C1 controls, DEL,
// " * : < > ? |, and the bidirectional marks, embeddings, overrides and isolates.
bool is_forbidden_entry_char(char32_t c);

// "{message} : « {name} »": how every failure tied to one entry names it.
std::string entry_message(std::string_view message, std::string_view name);

}  // namespace qm

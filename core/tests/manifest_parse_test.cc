/*
 * Checks that a release manifest's text is either read into its fields or refused with an error
 * naming one field. The tests start from a valid sample, change it through the member helpers,
 * write it out as JSON and parse that text, so the writer and the JSON parser take part as well.
 * Errors are compared whole, which fixes the order of the checks: schema first, then the kinds of
 * the members, then their rules. Faults inside the archive object are reported under "archive".
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ids/ids.h"
#include "json/json.h"
#include "release/manifest.h"
#include "release/manifest_fields.h"

namespace qm {
namespace {

// The first integer refused for sizes, counts and the revision. The largest accepted is one less,
// 9007199254740991, and a double holds all whole numbers up to there exactly.
constexpr std::uint64_t k2p53 = 9007199254740992ULL;

// A manifest that passes all checks, so a test that makes one change knows what caused the error.
// It leaves out the optional min_launcher_version, which the test for its absence relies on.
JsonValue sample_manifest() {
  return json_object({
      {"schema", JsonValue::unsigned_int(1)},
      {"release_id", json_string("01HZX3KQ7T8V9W0ABCDEFGHJKM")},
      {"game_id", json_string("star-forge")},
      {"platform", json_string("windows-x64")},
      {"version", json_string("1.2.3")},
      {"revision", JsonValue::unsigned_int(7)},
      {"executable", json_string("bin/StarForge.exe")},
      {"unpacked_size", JsonValue::unsigned_int(123456)},
      {"file_count", JsonValue::unsigned_int(12)},
      {"created_at", json_string("2026-01-15T10:20:30Z")},
      {"key_id", json_string("qm-test-a")},
      {"archive", json_object({{"filename", json_string("star-forge-1.2.3.zip")},
                               {"size", JsonValue::unsigned_int(65536)},
                               {"sha256", json_string(std::string(64, 'a'))}})},
  });
}

// Replaces the member `key` of an object (or appends it when absent).
void set_member(JsonValue& object, std::string_view key, JsonValue value) {
  // Replacing in place keeps the member's position and avoids a duplicate key; a new member goes
  // to the end.
  for (auto& [k, v] : object.as_object()) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  object.push_member(std::string(key), std::move(value));
}

// Does nothing when the key is absent, so a misspelt name would leave the manifest valid.
void remove_member(JsonValue& object, std::string_view key) {
  auto& members = object.as_object();
  erase_if(members, [&](const JsonMember& m) { return m.first == key; });
}

// Returns a reference into the manifest, not a copy, so that set_member and remove_member applied
// to it change the manifest itself. The archive member must still be there, or this throws.
JsonValue& archive_of(JsonValue& manifest) {
  for (auto& [k, v] : manifest.as_object()) {
    if (k == "archive") return v;
  }
  throw std::logic_error("no archive");
}

// Builds the complete expected error, with code and message. A change to the parser's wording has
// to be made here too, or the failure tests that use it will break.
CoreError field_error(std::string_view field) {
  return CoreError{ErrorCode::ManifestInvalid, "manifeste invalide : champ « " + std::string(field) + " »"};
}

TEST(ParseReleaseManifest, ReadsEveryField) {
  JsonValue m = sample_manifest();
  set_member(m, "min_launcher_version", json_string("2.0.0-beta.1"));
  // Unknown members, here and inside the archive, must not make the manifest fail.
  set_member(m, "notes", json_string("ignored"));
  set_member(archive_of(m), "mirror", JsonValue::boolean(true));

  auto parsed = parse_release_manifest(json_to_string(m));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  const ReleaseManifest& r = parsed.value();
  EXPECT_EQ(r.release_id, "01HZX3KQ7T8V9W0ABCDEFGHJKM");
  EXPECT_EQ(r.game_id, "star-forge");
  EXPECT_EQ(r.platform, "windows-x64");
  EXPECT_EQ(r.version, "1.2.3");
  EXPECT_EQ(r.revision, 7u);
  EXPECT_EQ(r.executable, "bin/StarForge.exe");
  EXPECT_EQ(r.unpacked_size, 123456u);
  EXPECT_EQ(r.file_count, 12u);
  EXPECT_EQ(r.created_at, "2026-01-15T10:20:30Z");
  EXPECT_EQ(r.key_id, "qm-test-a");
  EXPECT_EQ(r.archive_filename, "star-forge-1.2.3.zip");
  EXPECT_EQ(r.archive_size, 65536u);
  EXPECT_EQ(r.archive_sha256, std::string(64, 'a'));
  // This is an optional, and an empty one never equals a text, so the line also checks that a
  // value is present.
  EXPECT_EQ(r.min_launcher_version, "2.0.0-beta.1");
}

TEST(ParseReleaseManifest, TextThatIsNotAManifestObjectFailsAsSchema) {
  const std::string texts[] = {
      "",
      "{",
      "not json",
      "[]",
      "\"text\"",
      "null",
      "{\"schema\":1,\"release_id\":\"\xff\"}",  // not UTF-8
      // "schema" missing or anything but the unsigned integer 1 (an exponent makes a float).
      "{}",
      "{\"schema\":1e0}",
  };
  // Text that is not JSON at all gets the same error as a wrong schema. "{}" lacks all members,
  // yet "schema" is the one named, because it is checked before the others.
  for (const std::string& text : texts) {
    auto parsed = parse_release_manifest(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error(), field_error("schema")) << text;
  }
  // The float 1.0 is written as "1.0" and read back as a float, so it is refused although it
  // equals 1.
  for (const JsonValue& schema : {JsonValue::unsigned_int(2), JsonValue::unsigned_int(0), JsonValue::floating(1.0),
                                  json_string("1"), JsonValue::null(), JsonValue::boolean(true)}) {
    JsonValue m = sample_manifest();
    set_member(m, "schema", schema);
    auto parsed = parse_release_manifest(json_to_string(m));
    ASSERT_FALSE(parsed.ok()) << json_to_string(schema);
    EXPECT_EQ(parsed.error(), field_error("schema"));
  }
}

TEST(ParseReleaseManifest, MissingMemberIsNamed) {
  // "schema" has its own test above, and min_launcher_version may be absent, so neither is listed.
  for (std::string_view name : {"release_id", "game_id", "platform", "version", "revision", "executable",
                                "unpacked_size", "file_count", "created_at", "key_id", "archive"}) {
    JsonValue m = sample_manifest();
    remove_member(m, name);
    auto parsed = parse_release_manifest(json_to_string(m));
    ASSERT_FALSE(parsed.ok()) << name;
    EXPECT_EQ(parsed.error(), field_error(name));
  }
  // A gap inside the archive is reported as "archive", not under the name of the missing inner
  // member.
  for (std::string_view name : {"filename", "size", "sha256"}) {
    JsonValue m = sample_manifest();
    remove_member(archive_of(m), name);
    auto parsed = parse_release_manifest(json_to_string(m));
    ASSERT_FALSE(parsed.ok()) << name;
    EXPECT_EQ(parsed.error(), field_error("archive")) << name;
  }
}

// One change to a fresh sample manifest, with the field that the resulting error must name. The
// change is a function, so that a case can alter several members at once.
struct FieldCase {
  const char* what;
  std::function<void(JsonValue&)> change;
  const char* field;  // nullptr: accepted
};

TEST(ParseReleaseManifest, MemberKindsAndRules) {
  // Makes a change that sets one top-level member. The key is kept as a view, which is fine for
  // the string literals passed here but would dangle for a temporary string. The value is captured
  // by copy and cloned at each call, because set_member takes its own value to move from.
  auto set = [](std::string_view key, const JsonValue& v) {
    return [key, v](JsonValue& m) { set_member(m, key, json_clone(v)); };
  };
  // Does the same inside the archive object, which is looked up when the change runs, not when the
  // table is built.
  auto set_archive = [](std::string_view key, const JsonValue& v) {
    return [key, v](JsonValue& m) { set_member(archive_of(m), key, json_clone(v)); };
  };
  // Limits are tested from both sides where possible: a revision of 9007199254740991 passes and
  // 9007199254740992 fails, a key id of 32 characters passes and one of 33 fails. Zero depends on
  // the field: it is fine for unpacked_size and the archive size, but refused for revision.
  const FieldCase cases[] = {
      // Kinds: text members given numbers, numbers given texts, floats, negatives, 2^53.
      {"release id as number", set("release_id", JsonValue::unsigned_int(5)), "release_id"},
      {"game id null", set("game_id", JsonValue::null()), "game_id"},
      {"revision as text", set("revision", json_string("7")), "revision"},
      {"revision negative", set("revision", JsonValue::negative_int(-1)), "revision"},
      {"revision float", set("revision", JsonValue::floating(7.0)), "revision"},
      {"revision 2^53", set("revision", JsonValue::unsigned_int(k2p53)), "revision"},
      {"revision 2^53-1", set("revision", JsonValue::unsigned_int(k2p53 - 1)), nullptr},
      {"unpacked size 2^53", set("unpacked_size", JsonValue::unsigned_int(k2p53)), "unpacked_size"},
      {"unpacked size 0", set("unpacked_size", JsonValue::unsigned_int(0)), nullptr},
      {"file count as text", set("file_count", json_string("12")), "file_count"},
      {"file count 2^53", set("file_count", JsonValue::unsigned_int(k2p53)), "file_count"},
      {"file count 2^53-1", set("file_count", JsonValue::unsigned_int(k2p53 - 1)), nullptr},
      {"executable as array", set("executable", JsonValue::array()), "executable"},
      {"archive as text", set("archive", json_string("x.zip")), "archive"},
      {"archive size 2^53", set_archive("size", JsonValue::unsigned_int(k2p53)), "archive"},
      {"archive size float", set_archive("size", JsonValue::floating(1.5)), "archive"},
      {"archive size 0", set_archive("size", JsonValue::unsigned_int(0)), nullptr},
      {"archive digest as number", set_archive("sha256", JsonValue::unsigned_int(1)), "archive"},
      // Rules.
      {"release id lower case", set("release_id", json_string("01hzx3kq7t8v9w0abcdefghjkm")), "release_id"},
      {"release id with I", set("release_id", json_string("01HZX3KQ7T8V9W0ABCDEFGHJKI")), "release_id"},
      {"release id with U", set("release_id", json_string("01HZX3KQ7T8V9W0ABCDEFGHJKU")), "release_id"},
      {"release id 25", set("release_id", json_string("01HZX3KQ7T8V9W0ABCDEFGHJK")), "release_id"},
      {"release id 27", set("release_id", json_string("01HZX3KQ7T8V9W0ABCDEFGHJKMN")), "release_id"},
      {"game id capital", set("game_id", json_string("Star-forge")), "game_id"},
      {"game id device name", set("game_id", json_string("con")), "game_id"},
      {"platform x86", set("platform", json_string("windows-x86")), "platform"},
      {"platform case", set("platform", json_string("Windows-x64")), "platform"},
      {"platform linux", set("platform", json_string("linux-x64")), "platform"},
      {"version two parts", set("version", json_string("1.0")), "version"},
      {"revision 0", set("revision", JsonValue::unsigned_int(0)), "revision"},
      {"archive name capitals", set_archive("filename", json_string("game.ZIP")), "archive"},
      {"archive name path", set_archive("filename", json_string("../a.zip")), "archive"},
      {"archive digest capitals", set_archive("sha256", json_string(std::string(64, 'A'))), "archive"},
      {"archive digest 63", set_archive("sha256", json_string(std::string(63, 'a'))), "archive"},
      {"executable backslash", set("executable", json_string("bin\\StarForge.exe")), "executable"},
      {"executable not exe", set("executable", json_string("bin/StarForge.ex")), "executable"},
      {"executable absolute", set("executable", json_string("/bin/game.exe")), "executable"},
      {"executable parent", set("executable", json_string("../game.exe")), "executable"},
      {"executable upper EXE", set("executable", json_string("Game.EXE")), nullptr},
      {"created_at lower case", set("created_at", json_string("2026-01-15t10:20:30z")), "created_at"},
      {"created_at Feb 30", set("created_at", json_string("2026-02-30T10:20:30Z")), "created_at"},
      {"key id too short", set("key_id", json_string("qm")), "key_id"},
      {"key id capital", set("key_id", json_string("QM-test-a")), "key_id"},
      {"key id 33", set("key_id", json_string(std::string(33, 'k'))), "key_id"},
      {"key id 32", set("key_id", json_string(std::string(32, 'k'))), nullptr},
      // min_launcher_version: absent or null is none, text must pass the version rule.
      {"min version null", set("min_launcher_version", JsonValue::null()), nullptr},
      {"min version number", set("min_launcher_version", JsonValue::unsigned_int(2)), "min_launcher_version"},
      {"min version bad text", set("min_launcher_version", json_string("2.0")), "min_launcher_version"},
      // Kinds are all checked before any rule: a late wrong kind wins over an early bad rule.
      {"rule then kind",
       [](JsonValue& m) {
         // "bad" breaks the rule for release_id, the earlier member, but the number in key_id is a
         // wrong kind and is reported instead.
         set_member(m, "release_id", json_string("bad"));
         set_member(m, "key_id", JsonValue::unsigned_int(1));
       },
       "key_id"},
      {"rule then bad min version",
       [](JsonValue& m) {
         // The optional member takes part in the kind checks too: its boolean wins over the bad
         // platform, although set_member adds it at the very end.
         set_member(m, "platform", json_string("mac"));
         set_member(m, "min_launcher_version", JsonValue::boolean(false));
       },
       "min_launcher_version"},
      // Rule order: the archive's rules come before the executable's.
      {"executable and archive rules",
       [](JsonValue& m) {
         // The executable stands before the archive in the sample, yet the archive is named, so
         // the order of the rules does not follow the order in the document.
         set_member(m, "executable", json_string("game.ex"));
         set_member(archive_of(m), "sha256", json_string("00"));
       },
       "archive"},
      {"release id and platform rules",
       [](JsonValue& m) {
         // The order of these two calls does not matter, since both members are replaced in place.
         // The rule for release_id is checked before the one for platform.
         set_member(m, "platform", json_string("mac"));
         set_member(m, "release_id", json_string("bad"));
       },
       "release_id"},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new sample for each case keeps one change from leaking into the next.
    JsonValue m = sample_manifest();
    c.change(m);
    auto parsed = parse_release_manifest(json_to_string(m));
    // No field means that the manifest must be accepted; the parser's message is printed if it is
    // not.
    if (c.field == nullptr) {
      EXPECT_TRUE(parsed.ok()) << parsed.error().message;
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error(), field_error(c.field));
    }
  }
}

TEST(ParseReleaseManifest, MinLauncherVersionAbsentOrNullIsNone) {
  JsonValue m = sample_manifest();
  auto absent = parse_release_manifest(json_to_string(m));
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->min_launcher_version.has_value());
  // The sample has no such member, so this appends an explicit null, which must read the same as
  // leaving it out.
  set_member(m, "min_launcher_version", JsonValue::null());
  auto null = parse_release_manifest(json_to_string(m));
  ASSERT_TRUE(null.ok());
  EXPECT_FALSE(null->min_launcher_version.has_value());
}

TEST(ReleaseIdRule, AlphabetAndLength) {
  // Together these two ids use all 32 allowed characters: the digits and A to S without I, L and
  // O, then T and V to Z.
  EXPECT_TRUE(is_valid_release_id("0123456789ABCDEFGHJKMNPQRS"));
  EXPECT_TRUE(is_valid_release_id("TVWXYZ00000000000000000000"));
  for (char c : std::string("ILOUa-_ ")) {
    // The other 25 characters are valid zeros and the length stays 26, so a refusal can come only
    // from the character put at index 13. The list has the four left-out capitals, a lower-case
    // letter, two punctuation marks and a blank.
    std::string id(26, '0');
    id[13] = c;
    EXPECT_FALSE(is_valid_release_id(id)) << c;
  }
}

}  // namespace
}  // namespace qm

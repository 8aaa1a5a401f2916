// The three state files: exact bytes written, what the loaders accept and refuse, the size
// limit, and the task-list save that only warns.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.h"
#include "support/fault_platform.h"
#include "support/test_support.h"

namespace qm {
namespace {

using testing::FaultInjectingPlatform;
using testing::LogCapture;
using testing::Op;
using testing::read_file;
using testing::ScopedPlatform;
using testing::TempDir;
using testing::write_file;

// The check is non-fatal: bad text is reported with its content and the caller goes on with a
// default `JsonValue`. Testing the variant before `std::get` keeps a parse error from turning into
// a `std::bad_variant_access` exception.
JsonValue parse(std::string_view text) {
  JsonParseResult r = parse_json(text);
  EXPECT_TRUE(std::holds_alternative<JsonValue>(r)) << text;
  return std::holds_alternative<JsonValue>(r) ? std::get<JsonValue>(r) : JsonValue();
}

// Several fields derive from `revision`, and the byte comparisons below spell them out:
// `game("a0", 3)` gives "a0-r3", "1.0.3" and a size of 1003. `last_played_at` stays unset, so a
// test that needs it assigns it afterwards.
InstalledGame game(const std::string& id, std::uint64_t revision) {
  InstalledGame g;
  g.game_id = id;
  g.release_id = id + "-r" + std::to_string(revision);
  g.version = "1.0." + std::to_string(revision);
  g.revision = revision;
  g.install_dir = "/lib/QUELMORIA/Games/" + id;
  g.size_bytes = 1000 + revision;
  g.installed_at = "2024-06-10T08:00:00Z";
  g.manifest = "{\"m\":1}";
  g.signature = "c2ln";
  g.key_id = "k1";
  g.archive_sha256 = "ab";
  return g;
}

// --- writers -------------------------------------------------------------------------------

TEST(StoreWriters, SettingsFileBytes) {
  TempDir dir;
  Settings s;
  s.language = "fr";
  s.library_dir = Path("/media/Jeux \xff");  // invalid UTF-8 travels as U+FFFD
  ASSERT_TRUE(save_json(dir / "settings.json", settings_to_json(s)).ok());
  // The whole file is compared, so member order, the two-space indent, the space after each colon
  // and the final newline are all part of the format. The single byte 0xFF comes out as the three
  // bytes EF BF BD.
  EXPECT_EQ(read_file(dir / "settings.json"),
            "{\n"
            "  \"language\": \"fr\",\n"
            "  \"auto_update_games\": true,\n"
            "  \"minimize_on_launch\": false,\n"
            "  \"library_dir\": \"/media/Jeux \xEF\xBF\xBD\"\n"
            "}\n");

  // The same value in compact form, with no final newline. An unset `library_dir` is written as
  // null rather than left out.
  EXPECT_EQ(json_to_string(settings_to_json(Settings::defaults())),
            R"({"language":"system","auto_update_games":true,"minimize_on_launch":false,"library_dir":null})");
}

TEST(StoreWriters, LibraryFileBytesInGameIdByteOrder) {
  TempDir dir;
  LibraryState lib;
  // Installed in this order; '-' < '0' < 'z' byte-wise.
  for (const char* id : {"zeta", "a0", "a-b"}) lib.games[id] = game(id, 2);
  // Only this entry gets a play time; the other two keep it unset, so the read-back at the end
  // covers both cases.
  lib.games["a0"].last_played_at = "2024-06-11T09:30:00Z";
  lib.security["zeta"] = GameSecurity{"zeta", 2, "ab", {1}};
  // The recorded revision 7 is above the installed revision 2, and the hash and revoked list are
  // empty. The round trip must return all of it as stored, without bringing security into line
  // with games.
  lib.security["a0"] = GameSecurity{"a0", 7, "", {}};
  lib.roots = {Path("/data"), Path("/media/x/QUELMORIA")};
  ASSERT_TRUE(save_json(dir / "library.json", library_to_json(lib)).ok());

  const std::string text = read_file(dir / "library.json");
  // `find` gives the offset of the first match. "a0" and "zeta" also occur under "security", but
  // "games" is written first, so the offsets compared are those of the game entries.
  const auto at = [&](std::string_view needle) { return text.find(needle); };
  EXPECT_LT(at("\"game_id\": \"a-b\""), at("\"game_id\": \"a0\""));
  EXPECT_LT(at("\"game_id\": \"a0\""), at("\"game_id\": \"zeta\""));

  // A second library with one entry per list, small enough to compare in full.
  LibraryState one;
  one.games["a0"] = game("a0", 3);
  one.games["a0"].last_played_at = "2024-06-11T09:30:00Z";
  one.security["a0"] = GameSecurity{"a0", 3, "ab", {1, 2}};
  one.roots = {Path("/data")};
  ASSERT_TRUE(save_json(dir / "one.json", library_to_json(one)).ok());
  // The manifest is stored as text, not as a nested object, so its own quotes are escaped:
  // `{"m":1}` becomes `{\"m\":1}`. Array elements take a line each, even plain numbers such as the
  // revoked revisions.
  EXPECT_EQ(read_file(dir / "one.json"),
            "{\n"
            "  \"format\": 1,\n"
            "  \"games\": [\n"
            "    {\n"
            "      \"game_id\": \"a0\",\n"
            "      \"release_id\": \"a0-r3\",\n"
            "      \"version\": \"1.0.3\",\n"
            "      \"revision\": 3,\n"
            "      \"install_dir\": \"/lib/QUELMORIA/Games/a0\",\n"
            "      \"size_bytes\": 1003,\n"
            "      \"installed_at\": \"2024-06-10T08:00:00Z\",\n"
            "      \"last_played_at\": \"2024-06-11T09:30:00Z\",\n"
            "      \"manifest\": \"{\\\"m\\\":1}\",\n"
            "      \"signature\": \"c2ln\",\n"
            "      \"key_id\": \"k1\",\n"
            "      \"archive_sha256\": \"ab\"\n"
            "    }\n"
            "  ],\n"
            "  \"security\": [\n"
            "    {\n"
            "      \"game_id\": \"a0\",\n"
            "      \"max_revision\": 3,\n"
            "      \"max_revision_sha256\": \"ab\",\n"
            "      \"revoked\": [\n"
            "        1,\n"
            "        2\n"
            "      ]\n"
            "    }\n"
            "  ],\n"
            "  \"roots\": [\n"
            "    \"/data\"\n"
            "  ]\n"
            "}\n");

  // Empty lists are written as [] rather than omitted. For "games" and "security" this matters,
  // since the loader refuses a file that lacks either one.
  EXPECT_EQ(json_to_string(library_to_json(LibraryState{})), R"({"format":1,"games":[],"security":[],"roots":[]})");

  // What is written reads back as the same library.
  auto back = load_library(dir / "library.json");
  // Fatal on purpose: the next line reads the value, which is there only when the state is loaded.
  ASSERT_TRUE(back.is_loaded());
  EXPECT_EQ(back.value(), lib);
}

TEST(StoreWriters, TasksFileBytes) {
  // Initialised by position, so the values must follow the order in which `Task` declares its
  // members. This task has every optional part filled in: an error, byte counts and the auto flag.
  Task t{"a0",
         "a0-r3",
         "1.0.3",
         "update",
         "paused",
         10,
         20,
         CoreError{ErrorCode::DiskSpace, "espace insuffisant"},
         "2024-06-10T08:00:00Z",
         "2024-06-10T08:05:00Z",
         true};
  // The opposite case, with no error, zero counts and auto off, shows that these members are still
  // written instead of being dropped.
  Task plain{
      "b",  "b-r1", "0.1.0", "install", "queued", 0, 0, std::nullopt, "2024-06-10T08:00:00Z", "2024-06-10T08:00:00Z",
      false};
  TempDir dir;
  // `save_tasks` takes the data folder and adds Config/tasks.json itself. The test never creates
  // Config, so the save has to.
  save_tasks(dir.path(), {t, plain});
  // The top level is a bare list with no "format" member, unlike the library file. The error code
  // is written by name, "disk_space", and a missing error as null.
  EXPECT_EQ(read_file(dir / "Config" / "tasks.json"),
            "[\n"
            "  {\n"
            "    \"game_id\": \"a0\",\n"
            "    \"release_id\": \"a0-r3\",\n"
            "    \"version\": \"1.0.3\",\n"
            "    \"kind\": \"update\",\n"
            "    \"phase\": \"paused\",\n"
            "    \"bytes_done\": 10,\n"
            "    \"bytes_total\": 20,\n"
            "    \"error\": {\n"
            "      \"code\": \"disk_space\",\n"
            "      \"message\": \"espace insuffisant\"\n"
            "    },\n"
            "    \"created_at\": \"2024-06-10T08:00:00Z\",\n"
            "    \"updated_at\": \"2024-06-10T08:05:00Z\",\n"
            "    \"auto\": true\n"
            "  },\n"
            "  {\n"
            "    \"game_id\": \"b\",\n"
            "    \"release_id\": \"b-r1\",\n"
            "    \"version\": \"0.1.0\",\n"
            "    \"kind\": \"install\",\n"
            "    \"phase\": \"queued\",\n"
            "    \"bytes_done\": 0,\n"
            "    \"bytes_total\": 0,\n"
            "    \"error\": null,\n"
            "    \"created_at\": \"2024-06-10T08:00:00Z\",\n"
            "    \"updated_at\": \"2024-06-10T08:00:00Z\",\n"
            "    \"auto\": false\n"
            "  }\n"
            "]\n");
  auto back = load_tasks(dir / "Config" / "tasks.json");
  ASSERT_TRUE(back.is_loaded());
  EXPECT_EQ(back.value(), (std::vector<Task>{t, plain}));
}

// The expected count follows the usual Unicode practice of one U+FFFD per maximal ill-formed
// subpart. E2 82 is the valid start of a longer sequence, so both bytes share one mark; C0 can
// never start a sequence, so C0 and AF get one each.
TEST(StoreWriters, PathTextReplacesEachIllFormedSubpart) {
  struct Case {
    std::string in, out;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // The literal with 0xFF is split in two because a hex escape takes every hex digit that follows:
  // written in one piece, the "b" would be read as part of the escape.
  const std::vector<Case> cases = {
      {"/jeux/é", "/jeux/é"},
      {"/\xF0\x9F\x98\x80", "/\xF0\x9F\x98\x80"},  // U+1F600 kept
      {"/a\xff"
       "b",
       "/a" + fffd + "b"},
      {"/\xE2\x82", "/" + fffd},                               // truncated 3-byte form: one U+FFFD
      {"/\xC0\xAF", "/" + fffd + fffd},                        // overlong '/'
      {"/\xED\xA0\x80", "/" + fffd + fffd + fffd},             // encoded surrogate
      {"/\xF4\x90\x80\x80", "/" + fffd + fffd + fffd + fffd},  // above U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(path_text(Path(c.in)), c.out) << c.in;
}

// --- loaders -------------------------------------------------------------------------------

struct SettingsCase {
  const char* name;
  std::string text;
  LoadState state;
  // Compared only for rows that expect `Loaded`; the `Invalid` rows leave it at its default.
  Settings expected = {};
};

TEST(StoreLoadSettings, ContentRules) {
  // A fragment without braces or a language, which each row completes. Both flags are the reverse
  // of the defaults (true and false), so a loader that fell back to defaults would not match the
  // expected values.
  const std::string base = R"("auto_update_games":false,"minimize_on_launch":true)";
  Settings chosen{"fr", false, true, Path("/media/jeux")};
  // Expected wherever `library_dir` is a number, null or absent: an unusable folder counts as none
  // chosen and does not cost the user the other settings.
  Settings none{"en", false, true, std::nullopt};
  // An empty string stays an empty path, distinct from `nullopt`. The loader does not interpret
  // it; `effective_library_root` is what treats it as no folder chosen.
  Settings empty_dir{"system", false, true, Path("")};
  // An unknown member such as "extra" is ignored. The language and both flags are required with
  // the right type, and one fault there refuses the whole file: "true" as text is not accepted for
  // true, and "de" is not an accepted language.
  const std::vector<SettingsCase> cases = {
      {"full", R"({"language":"fr",)" + base + R"(,"library_dir":"/media/jeux","extra":[1]})", LoadState::Loaded,
       chosen},
      {"library_dir number", R"({"language":"en",)" + base + R"(,"library_dir":5})", LoadState::Loaded, none},
      {"library_dir null", R"({"language":"en",)" + base + R"(,"library_dir":null})", LoadState::Loaded, none},
      {"library_dir absent", R"({"language":"en",)" + base + "}", LoadState::Loaded, none},
      {"library_dir empty kept", R"({"language":"system",)" + base + R"(,"library_dir":""})", LoadState::Loaded,
       empty_dir},
      {"language de", R"({"language":"de",)" + base + "}", LoadState::Invalid},
      {"language missing", "{" + base + "}", LoadState::Invalid},
      {"auto_update string", R"({"language":"fr","auto_update_games":"true","minimize_on_launch":true})",
       LoadState::Invalid},
      {"minimize missing", R"({"language":"fr","auto_update_games":true})", LoadState::Invalid},
      {"not an object", "[]", LoadState::Invalid},
      {"not JSON", "{", LoadState::Invalid},
      {"not UTF-8", "{\"language\":\"\xff\"}", LoadState::Invalid},
      {"empty file", "", LoadState::Invalid},
  };
  TempDir dir;
  for (const SettingsCase& c : cases) {
    write_file(dir / "settings.json", c.text);
    auto out = load_settings(dir / "settings.json");
    EXPECT_EQ(out.state(), c.state) << c.name;
    // The value is read only when the file both loaded and was expected to. On a mismatch, the
    // state check above has already reported the row.
    if (out.is_loaded() && c.state == LoadState::Loaded) {
      EXPECT_EQ(out.value(), c.expected) << c.name;
    }
  }
}

TEST(StoreLoadSettings, WhatIsNotARegularFile) {
  TempDir dir;
  // Missing and invalid are separate answers. An absent parent folder counts as missing too, just
  // like an absent file.
  EXPECT_TRUE(load_settings(dir / "absent.json").is_missing());
  EXPECT_TRUE(load_settings(dir / "no-folder" / "settings.json").is_missing());

  // Something does exist at this path, so the answer is invalid rather than missing.
  std::filesystem::create_directory(dir / "folder.json");
  EXPECT_TRUE(load_settings(dir / "folder.json").is_invalid());

  // A FIFO would block the read until a writer came; it is refused from its metadata.
  ASSERT_EQ(mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  EXPECT_TRUE(load_settings(dir / "fifo.json").is_invalid());

  // Read with the next test: what decides is the target of the link, not the link itself. A link
  // to a folder is refused as the folder is, and a link to a regular file loads.
  std::filesystem::create_directory_symlink(dir / "folder.json", dir / "dirlink.json");
  EXPECT_TRUE(load_settings(dir / "dirlink.json").is_invalid());
}

TEST(StoreLoadSettings, ALinkToAFileIsFollowed) {
  TempDir dir;
  testing::write_file(dir / "real.json", R"({"language":"en","auto_update_games":false,"minimize_on_launch":true})");
  std::filesystem::create_symlink(dir / "real.json", dir / "settings.json");
  auto loaded = load_settings(dir / "settings.json");
  ASSERT_TRUE(loaded.is_loaded());
  EXPECT_EQ(loaded.value().language, "en");
}

// `revision` is pasted in as raw JSON, so callers can pass -1, 1.0 or a quoted "1". `extra` goes
// after the last member and must therefore begin with a comma. The optional size, play time and
// archive hash are left out unless `extra` adds them.
std::string game_json(std::string_view id, std::string_view revision, std::string_view extra = "") {
  std::string s = R"({"game_id":")" + std::string(id) + R"(","release_id":"r","version":"1.0.0","revision":)" +
                  std::string(revision) +
                  R"(,"install_dir":"/g","installed_at":"t","manifest":"m","signature":"s","key_id":"k")";
  return s + std::string(extra) + "}";
}

// "format" is never read: a value other than 1 changes nothing.
std::string library_json(const std::string& games, const std::string& security = "[]", const std::string& tail = "") {
  // `games` is the inside of the list, without brackets, whereas `security` is the complete value
  // and can be something other than a list. `tail` must begin with a comma when it is not empty.
  return R"({"format":"x","games":[)" + games + R"(],"security":)" + security + tail + "}";
}

TEST(StoreLoadLibrary, WholeFileInvalidOnOneBadEntry) {
  // Valid on its own, so in the first two rows only the second entry can cause the refusal. A bad
  // game is not skipped the way a bad task is: the whole library is refused.
  const std::string good = game_json("a", "1");
  // The revision must be written as a non-negative integer: 1.0 is refused although it equals 1.
  // Ids are checked in both lists: uppercase, a leading '-' and "con", a Windows device name, all
  // fail. "games" and "security" must both be present and be lists.
  const std::vector<std::pair<const char*, std::string>> invalid = {
      {"second revision -1", library_json(good + "," + game_json("b", "-1"))},
      {"second revision 1.0", library_json(good + "," + game_json("b", "1.0"))},
      {"revision as text", library_json(game_json("a", "\"1\""))},
      {"bad game id", library_json(game_json("A", "1"))},
      {"reserved game id", library_json(game_json("con", "1"))},
      {"missing key_id", library_json(R"({"game_id":"a","release_id":"r","version":"v","revision":1,)"
                                      R"("install_dir":"/g","installed_at":"t","manifest":"m","signature":"s"})")},
      {"game not an object", library_json("5")},
      {"games missing", R"({"security":[]})"},
      {"games an object", R"({"games":{},"security":[]})"},
      {"security missing", R"({"games":[]})"},
      {"security null", R"({"games":[],"security":null})"},
      {"security without max_revision", library_json("", R"([{"game_id":"a"}])")},
      {"security bad id", library_json("", R"([{"game_id":"-a","max_revision":1}])")},
      {"top level array", "[]"},
  };
  TempDir dir;
  for (const auto& [name, text] : invalid) {
    write_file(dir / "library.json", text);
    EXPECT_TRUE(load_library(dir / "library.json").is_invalid()) << name;
  }
}

TEST(StoreLoadLibrary, OptionalMembersAndReplacement) {
  // Optional members of the wrong type fall back instead of refusing the file: for "a", the size
  // "12" becomes 0 and the hash 5 becomes empty. "b" appears twice to show which entry wins.
  const std::string games = game_json("b", "1") + "," +
                            game_json("a", "4", R"(,"size_bytes":"12","last_played_at":"","archive_sha256":5)") + "," +
                            game_json("b", "2", R"(,"size_bytes":99,"last_played_at":null,"archive_sha256":"cd")");
  // In `revoked`, only non-negative integers survive: [3,"x",-1,2.0,7] becomes {3, 7}. A value
  // that is not a list at all, as in the first "b", is accepted too.
  const std::string security = R"([{"game_id":"a","max_revision":4,"revoked":[3,"x",-1,2.0,7]},)"
                               R"({"game_id":"b","max_revision":1,"max_revision_sha256":"ab","revoked":"x"},)"
                               R"({"game_id":"b","max_revision":2}])";
  TempDir dir;
  // Entries of "roots" that are not strings, here 5 and null, are skipped, and the rest keep their
  // order.
  write_file(dir / "library.json", library_json(games, security, R"(,"roots":[5,"/data",null,"/media/x/QUELMORIA"])"));
  auto out = load_library(dir / "library.json");
  ASSERT_TRUE(out.is_loaded());
  const LibraryState& lib = out.value();

  // Three entries in the file, two games in the map, because the id is the key.
  ASSERT_EQ(lib.games.size(), 2u);
  const InstalledGame& a = lib.games.at("a");
  EXPECT_EQ(a.size_bytes, 0u);
  // An empty play time is kept as an empty string, while the null on "b" reads as unset.
  EXPECT_EQ(a.last_played_at, std::optional<std::string>(""));
  EXPECT_EQ(a.archive_sha256, "");
  const InstalledGame& b = lib.games.at("b");  // the later entry replaced the first
  EXPECT_EQ(b.revision, 2u);
  EXPECT_EQ(b.size_bytes, 99u);
  EXPECT_EQ(b.last_played_at, std::nullopt);
  EXPECT_EQ(b.archive_sha256, "cd");
  EXPECT_EQ(b.install_dir, Path("/g"));

  EXPECT_EQ(lib.security.at("a").revoked, (std::vector<std::uint64_t>{3, 7}));
  // The later entry replaces the earlier one whole. The hash "ab" from the first "b" is not
  // carried over, so it ends up empty beside revision 2.
  EXPECT_EQ(lib.security.at("b"), (GameSecurity{"b", 2, "", {}}));
  EXPECT_EQ(lib.roots, (std::vector<Path>{"/data", "/media/x/QUELMORIA"}));

  // "roots" absent and "roots" of the wrong type both load as an empty list, unlike "games" and
  // "security", which are required.
  for (const char* roots : {"", R"(,"roots":"/data")"}) {
    write_file(dir / "library.json", library_json("", "[]", roots));
    auto none = load_library(dir / "library.json");
    ASSERT_TRUE(none.is_loaded()) << roots;
    EXPECT_EQ(none.value(), LibraryState{}) << roots;
  }
}

TEST(StoreLoadTasks, TaskFromJson) {
  // Holds the required members except "kind", which each row adds or leaves out.
  const std::string base = R"("game_id":"a","release_id":"r","version":"1.0.0","phase":"queued",)"
                           R"("created_at":"c","updated_at":"u")";
  struct Case {
    const char* name;
    std::string text;
    std::optional<Task> expected;
  };
  // The result when no optional member is usable: zero counts, no error, auto off. The other
  // expected tasks are copies of it with only the fields under test changed.
  const Task minimal{"a", "r", "1.0.0", "repair", "queued", 0, 0, std::nullopt, "c", "u", false};
  Task with_error = minimal;
  with_error.kind = "install";
  with_error.error = CoreError{ErrorCode::DiskSpace, ""};
  Task odd_error = minimal;
  odd_error.kind = "update";
  // An error object is kept even when its contents are not understood: the code "boom" maps to
  // `Unknown`, and the number given as message becomes empty text.
  odd_error.error = CoreError{ErrorCode::Unknown, ""};
  Task full = minimal;
  full.bytes_done = 5;
  full.bytes_total = 9;
  full.is_auto = true;
  // Odd optional values fall back one by one: -1 and 1.5 give 0, "yes" gives false, and an error
  // that is plain text gives none. A bad required member gives `nullopt` for the whole task, as
  // does a kind other than install, update or repair.
  const std::vector<Case> cases = {
      {"minimal", "{" + base + R"(,"kind":"repair"})", minimal},
      {"defaults for odd optionals",
       "{" + base + R"(,"kind":"repair","bytes_done":-1,"bytes_total":1.5,"auto":"yes","error":"x"})", minimal},
      {"error code only", "{" + base + R"(,"kind":"install","error":{"code":"disk_space"}})", with_error},
      {"unknown error code", "{" + base + R"(,"kind":"update","error":{"code":"boom","message":3}})", odd_error},
      {"error null", "{" + base + R"(,"kind":"repair","error":null})", minimal},
      {"counts and auto", "{" + base + R"(,"kind":"repair","bytes_done":5,"bytes_total":9,"auto":true})", full},
      {"kind verify", "{" + base + R"(,"kind":"verify"})", std::nullopt},
      {"kind missing", "{" + base + "}", std::nullopt},
      {"phase missing",
       R"({"game_id":"a","release_id":"r","version":"v","kind":"install","created_at":"c","updated_at":"u"})",
       std::nullopt},
      {"bad game id",
       R"({"game_id":"A","release_id":"r","version":"v","phase":"p","kind":"install",)"
       R"("created_at":"c","updated_at":"u"})",
       std::nullopt},
      {"not an object", "[]", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(task_from_json(parse(c.text)), c.expected) << c.name;
}

TEST(StoreLoadTasks, ListRules) {
  const std::string valid = R"({"game_id":"a","release_id":"r","version":"1.0.0","kind":"install",)"
                            R"("phase":"queued","created_at":"c","updated_at":"u"})";
  // Well formed except for its kind. It comes first in the list, so the valid task after it shows
  // that the loader skips a bad entry and carries on.
  const std::string verify = R"({"game_id":"b","release_id":"r","version":"1.0.0","kind":"verify",)"
                             R"("phase":"queued","created_at":"c","updated_at":"u"})";
  TempDir dir;
  write_file(dir / "tasks.json", "[" + verify + "," + valid + "]");
  auto out = load_tasks(dir / "tasks.json");
  ASSERT_TRUE(out.is_loaded());
  // Fatal, because the next line indexes the first element.
  ASSERT_EQ(out.value().size(), 1u);
  EXPECT_EQ(out.value()[0].game_id, "a");

  // Whitespace around and inside the list is accepted, and an empty list counts as loaded, not as
  // missing or invalid.
  write_file(dir / "tasks.json", " [ ] ");
  out = load_tasks(dir / "tasks.json");
  ASSERT_TRUE(out.is_loaded());
  EXPECT_TRUE(out.value().empty());

  write_file(dir / "tasks.json", valid);  // an object, not a list
  EXPECT_TRUE(load_tasks(dir / "tasks.json").is_invalid());
}

// --- size limit ----------------------------------------------------------------------------

TEST(StoreLoadLimit, SixtyFourMebibytesIsReadOneMoreByteIsNot) {
  TempDir dir;
  const std::string json = R"({"language":"fr","auto_update_games":true,"minimize_on_launch":false})";
  // Trailing spaces are legal JSON whitespace, so the padded file is exactly at the limit and
  // still parses to the same settings.
  std::string padded = json;
  padded.resize(kMaxStateFileBytes, ' ');
  write_file(dir / "exact.json", padded);
  // One byte more, sparse: it is never opened, so its content does not matter.
  write_file(dir / "over.json", json);
  // Growing the file fills it with zero bytes; only the reported size, one past the limit, is
  // meant to count.
  std::filesystem::resize_file(dir / "over.json", kMaxStateFileBytes + 1);

  // Put in place after the files are written, around the two loads being measured. `os` is
  // declared before `installed`, so it is destroyed after it and outlives its use as the current
  // platform.
  FaultInjectingPlatform os(platform::posix());
  ScopedPlatform installed(os);
  auto exact = load_settings(dir / "exact.json");
  auto over = load_settings(dir / "over.json");

  ASSERT_TRUE(exact.is_loaded());
  EXPECT_EQ(exact.value().language, "fr");
  EXPECT_TRUE(over.is_invalid());
  // One open for the accepted file also shows that the loads go through the installed platform,
  // which gives the zero below its meaning.
  EXPECT_EQ(os.calls(Op::OpenForRead, dir / "exact.json"), 1);
  EXPECT_EQ(os.calls(Op::OpenForRead, dir / "over.json"), 0);  // refused without being read
}

TEST(StoreLoadLimit, ReadFailureIsInvalid) {
  TempDir dir;
  write_file(dir / "tasks.json", "[]");
  FaultInjectingPlatform os(platform::posix());
  ScopedPlatform installed(os);
  // The count of 1 makes only the first read fail, so each injected error is spent by the load
  // that follows it.
  os.fail_first(Op::Read, dir / "tasks.json", 1, testing::errno_error(EIO));
  EXPECT_TRUE(load_tasks(dir / "tasks.json").is_invalid());
  // Failing to learn about a file is not the same as its absence: a denied metadata call gives
  // invalid, not missing.
  os.fail_first(Op::Metadata, dir / "tasks.json", 1, testing::errno_error(EACCES));
  EXPECT_TRUE(load_tasks(dir / "tasks.json").is_invalid());
  // Both failures are used up and the same file now loads, so its content was not the cause of the
  // refusals.
  EXPECT_TRUE(load_tasks(dir / "tasks.json").is_loaded());
}

// --- save_tasks failure --------------------------------------------------------------------

TEST(StoreSaveTasks, FailureOnlyWarnsAndTheNextSaveTriesAgain) {
  TempDir dir;
  const Path target = dir / "Config" / "tasks.json";
  // Compared again at the end, once the second save has gone through.
  const std::vector<Task> tasks = {Task{"a", "r", "1.0.0", "install", "queued", 0, 0, std::nullopt, "c", "u", false}};
  FaultInjectingPlatform os(platform::posix());
  ScopedPlatform installed(os);
  // What a read-only folder does to the temporary file, once.
  os.fail_first(Op::OpenForWrite, path_with_suffix(target, ".tmp"), 1, testing::errno_error(EACCES));

  {
    // Each save gets its own capture in its own scope, so the second one sees only the records of
    // the retry.
    LogCapture logs;
    save_tasks(dir.path(), tasks);
    // Fatal, because the message of the next check indexes the first record.
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_TRUE(logs.contains(log::Level::Warn, "quelmoria_core::engine",
                              "file des tâches non enregistrée : io : enregistrement de l'état local : "
                              "PermissionDenied (code 13)"))
        << logs.records()[0].message;
  }
  // The error struck while opening the temporary file, so nothing was put at the real path.
  EXPECT_FALSE(std::filesystem::exists(target));

  {
    LogCapture logs;
    // Same arguments, and the failure is spent: this save writes the list without any warning,
    // which shows that the first failure left nothing behind that blocks a retry.
    save_tasks(dir.path(), tasks);
    EXPECT_TRUE(logs.records().empty());
  }
  auto back = load_tasks(target);
  ASSERT_TRUE(back.is_loaded());
  EXPECT_EQ(back.value(), tasks);
}

}  // namespace
}  // namespace qm

// Images, trailer, release and revoked revisions of catalog games, and the index entries they
// leave in the Catalog.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "catalog/catalog_parser.h"
#include "digest/digest.h"
#include "ids/ids.h"
#include "json/json.h"
#include "support/test_support.h"

namespace qm {
namespace {

using testing::kServiceOrigin;

// Parses a catalog with one game made of `members` (after "id" and "title"), counting the
// builder's calls.
struct OneGame {
  // Empty when parse_catalog refuses the text. game() and member() dereference it without a check,
  // so they may be called only on an accepted catalog.
  std::optional<Catalog> catalog;
  std::vector<std::string> built;  // ids handed to the image-URL builder, in order

  // Wraps `members`, which is raw JSON text, into a schema 1 catalog and parses it at once. When
  // `members` is empty the joining comma goes too, since a comma with nothing after it would make
  // the whole text invalid JSON.
  explicit OneGame(std::string_view members, std::string_view id = "g") {
    MediaUrlRule rule = [](std::string_view url) { return media_url_allowed(kServiceOrigin, url); };
    // Records the id before returning the address, so `built` shows how often the parser asked for
    // an address and in which order. The fixed qmasset prefix lets a test tell a built address
    // from the source one.
    ImageUrlBuilder builder = [this](std::string_view image_id) {
      built.emplace_back(image_id);
      return "qmasset://localhost/" + std::string(image_id);
    };
    std::string text = R"({"schema":1,"games":[{"id":")" + std::string(id) + R"(","title":{"fr":"T"})" +
                       (members.empty() ? "" : ",") + std::string(members) + "}]}";
    catalog = parse_catalog(text, rule, builder);
  }
  const JsonValue& game() const { return json_get(catalog->document, "games")->as_array().at(0); }
  // Gives a member of the parsed game as compact JSON text. The "<absent>" marker keeps a missing
  // member apart from one that is present with the value null, which prints as "null".
  std::string member(std::string_view key) const {
    const JsonValue* v = json_get(game(), key);
    return v ? json_to_string(*v) : "<absent>";
  }
};

std::string image(std::string_view url) { return R"({"url":")" + std::string(url) + R"("})"; }
// Recomputes the expected image id from the source address, independently of catalog_image_id, so
// the tests don't use the parser's own helper to check the parser.
std::string id_of(std::string_view url) { return hex_lower(sha256(url)); }

// The origin must match byte for byte and be followed at once by a slash. The bare origin has no
// slash, ".evil" and ":8443" put another character in its place, and the upper-case host fails
// because no case folding is done.
TEST(CatalogMediaRule, AddressMustContinueTheOriginWithASlash) {
  EXPECT_TRUE(media_url_allowed(kServiceOrigin, "https://svc.example/a.png"));
  EXPECT_TRUE(media_url_allowed(kServiceOrigin, "https://svc.example/"));
  EXPECT_FALSE(media_url_allowed(kServiceOrigin, "https://svc.example"));
  EXPECT_FALSE(media_url_allowed(kServiceOrigin, "https://svc.example.evil/a.png"));
  EXPECT_FALSE(media_url_allowed(kServiceOrigin, "https://svc.example:8443/a.png"));
  EXPECT_FALSE(media_url_allowed(kServiceOrigin, "https://SVC.example/a.png"));
  EXPECT_FALSE(media_url_allowed(kServiceOrigin, "http://svc.example/a.png"));
  EXPECT_FALSE(media_url_allowed(kServiceOrigin, ""));
}

// Follows one poster from source address to page. The id is the SHA-256 of the address text, the
// page member carries only the builder's address, and the index maps the id back to the source.
// The large image has a negative width and a text height; both become 0 and the image is still
// accepted.
TEST(CatalogImages, IdIsTheHexSha256OfTheSourceAndThePageGetsTheBuilderAddress) {
  const std::string small = "https://svc.example/media/poster-s.png";
  const std::string large = "https://svc.example/media/poster-l.png";
  OneGame g(R"("poster":{"small":{"url":")" + small +
            R"(","width":200,"height":300},)"
            R"("large":{"url":")" +
            large + R"(","width":-1,"height":"600"}})");
  ASSERT_TRUE(g.catalog);
  // Written out as a literal so that one id is pinned to a fixed value. If the hash or its hex
  // form changed, id_of would change with it and the other comparisons alone would not notice.
  const std::string small_id = "71ae5364c07cda1ac28884cf31a21ad67e6fc04a2c3dc5ebb704595eacba1095";
  EXPECT_EQ(catalog_image_id(small), small_id);
  EXPECT_EQ(g.member("poster"), R"({"small":{"url":"qmasset://localhost/)" + small_id +
                                    R"(","width":200,"height":300},)"
                                    R"("large":{"url":"qmasset://localhost/)" +
                                    id_of(large) + R"(","width":0,"height":0}})");
  EXPECT_EQ(g.built, (std::vector<std::string>{small_id, id_of(large)}));
  EXPECT_EQ(g.catalog->images, (ImageIndex{{small_id, small}, {id_of(large), large}}));
}

// Each address differs from the allowed origin in one respect: another host, no slash after the
// origin, a longer host name, upper case, plain http, or a port. Since "large" is valid in every
// round, a null poster can only come from the refused "small".
TEST(CatalogImages, AddressesOutsideTheOriginDropTheImageAndItsHolder) {
  const char* refused[] = {
      "https://cdn.example/p.png", "https://svc.example",      "https://svc.examplex/p.png",
      "https://SVC.EXAMPLE/p.png", "http://svc.example/p.png", "https://svc.example:1/p.png",
  };
  for (const char* url : refused) {
    OneGame g(R"("poster":{"small":)" + image(url) + R"(,"large":)" + image("https://svc.example/l") + "}");
    ASSERT_TRUE(g.catalog) << url;
    EXPECT_EQ(g.member("poster"), "null") << url;
    EXPECT_TRUE(g.catalog->images.empty()) << url;  // "large" is not parsed after "small" fails
    EXPECT_TRUE(g.built.empty()) << url;
  }
}

// Indexing happens as each image is accepted, before its holder is known to be complete, so a
// dropped holder can leave entries behind. Anyone relying on the index must not assume that the
// page shows every image in it.
TEST(CatalogImages, AcceptedImagesStayIndexedWhenTheirHolderIsDropped) {
  const std::string ok = "https://svc.example/ok.png";
  // Poster: small valid, large missing. Banner: medium valid, large with a number as url.
  // Screenshots: thumb valid + full invalid; thumb invalid + full valid; both valid.
  OneGame g(R"("poster":{"small":)" + image(ok) +
            R"(},)"
            R"("banner":{"medium":)" +
            image("https://svc.example/m.png") +
            R"(,"large":{"url":3}},)"
            R"("screenshots":[{"thumb":)" +
            image("https://svc.example/t1.png") + R"(,"full":)" + image("https://elsewhere.example/f1.png") +
            R"(},)"
            R"({"thumb":{},"full":)" +
            image("https://svc.example/f2.png") +
            R"(},)"
            R"({"thumb":)" +
            image("https://svc.example/t3.png") + R"(,"full":)" + image("https://svc.example/f3.png") +
            R"(}, 5, null])");
  ASSERT_TRUE(g.catalog);
  EXPECT_EQ(g.member("poster"), "null");
  EXPECT_EQ(g.member("banner"), "null");
  // Only the third screenshot has two valid images, so it alone survives. The first two are
  // dropped for one bad half each, and the elements 5 and null are skipped without spoiling the
  // list.
  EXPECT_EQ(g.member("screenshots"), R"([{"thumb":{"url":"qmasset://localhost/)" + id_of("https://svc.example/t3.png") +
                                         R"(","width":0,"height":0},"full":{"url":"qmasset://localhost/)" +
                                         id_of("https://svc.example/f3.png") + R"(","width":0,"height":0}}])");
  std::vector<std::string> indexed;
  for (const auto& [id, source] : g.catalog->images) {
    // Each key must be the hash of the source stored beside it. The sources are then sorted
    // because the map's order follows the hashes, not the addresses.
    EXPECT_EQ(id, id_of(source));
    indexed.push_back(source);
  }
  std::sort(indexed.begin(), indexed.end());
  // Both f2 and t1 are here although their screenshots were dropped. The presence of f2 shows that
  // "full" is read even after "thumb" was refused, unlike posters and banners, which stop at the
  // first refused image.
  EXPECT_EQ(indexed, (std::vector<std::string>{"https://svc.example/f2.png", "https://svc.example/f3.png",
                                               "https://svc.example/m.png", "https://svc.example/ok.png",
                                               "https://svc.example/t1.png", "https://svc.example/t3.png"}));
  // Six builder calls for six entries: ok, m, t1, f2, t3 and f3. The refused f1, the number used
  // as a url and the empty thumb never reach the builder.
  EXPECT_EQ(g.built.size(), 6u);
}

// The text lists the holders, and the images inside each one, in the reverse of the expected
// order. The builder must still be called for small, large, medium, large, thumb, full, so the
// order comes from the parser and not from the document.
TEST(CatalogImages, TakenPosterThenBannerThenScreenshotsWhateverTheMemberOrder) {
  const std::string ps = "https://svc.example/ps", pl = "https://svc.example/pl";
  const std::string bm = "https://svc.example/bm", bl = "https://svc.example/bl";
  const std::string st = "https://svc.example/st", sf = "https://svc.example/sf";
  OneGame g(R"("screenshots":[{"full":)" + image(sf) + R"(,"thumb":)" + image(st) +
            R"(}],)"
            R"("banner":{"large":)" +
            image(bl) + R"(,"medium":)" + image(bm) +
            R"(},)"
            R"("poster":{"large":)" +
            image(pl) + R"(,"small":)" + image(ps) + "}");
  ASSERT_TRUE(g.catalog);
  EXPECT_EQ(g.built, (std::vector<std::string>{id_of(ps), id_of(pl), id_of(bm), id_of(bl), id_of(st), id_of(sf)}));
}

// Here the first image is refused and the second is valid, for posters and for banners. An empty
// index and no builder call prove that the second image was never taken, not merely that the
// holder was dropped.
TEST(CatalogImages, AHolderStopsAtItsFirstRefusedImage) {
  struct Case {
    std::string holder, first, second;
  } cases[] = {{"poster", "small", "large"}, {"banner", "medium", "large"}};
  for (const Case& k : cases) {
    OneGame g("\"" + k.holder + R"(":{")" + k.first + R"(":)" + image("https://cdn.example/a") + ",\"" + k.second +
              "\":" + image("https://svc.example/b") + "}");
    ASSERT_TRUE(g.catalog) << k.holder;
    EXPECT_EQ(g.member(k.holder), "null") << k.holder;
    EXPECT_TRUE(g.catalog->images.empty()) << k.holder;
    EXPECT_TRUE(g.built.empty()) << k.holder;
  }
}

// The index is keyed by id, so the same address for both sizes collapses into one entry. The
// builder is still called once per image, twice here, which means a builder must accept a repeated
// id.
TEST(CatalogImages, OneAddressUsedTwiceGivesOneIdAndOneEntry) {
  const std::string url = "https://svc.example/same.png";
  OneGame g(R"("poster":{"small":)" + image(url) + R"(,"large":)" + image(url) + "}");
  ASSERT_TRUE(g.catalog);
  EXPECT_EQ(g.catalog->images, (ImageIndex{{id_of(url), url}}));
  EXPECT_EQ(g.built, (std::vector<std::string>{id_of(url), id_of(url)}));
}

// Absent, null and wrongly typed holders all give the same page members: null for poster and
// banner, an empty list for screenshots. The page can therefore rely on the three members being
// there. The third input also shows that a single screenshot object is not taken for a list.
TEST(CatalogImages, MissingOrNullHoldersAreNullAndScreenshotsEmpty) {
  for (const char* members : {"", R"("poster":null,"banner":null,"screenshots":null)",
                              R"("poster":5,"banner":"x","screenshots":{"thumb":1})"}) {
    OneGame g(members);
    ASSERT_TRUE(g.catalog) << members;
    EXPECT_EQ(g.member("poster"), "null") << members;
    EXPECT_EQ(g.member("banner"), "null") << members;
    EXPECT_EQ(g.member("screenshots"), "[]") << members;
  }
}

// Each coordinate is handled on its own: a number is clamped to the range 0 to 1, and anything
// else falls back to 0.5. With {"x":2,"y":-3} the result is 1.0 and 0.0; with only a text x, both
// are 0.5. Integers come out as floats, so 0 prints as 0.0.
TEST(CatalogImages, BannerFocusIsReadAsFloatsAndClamped) {
  struct Case {
    std::string focus;  // the banner's "focus" member, or empty for none
    std::string expected;
  } cases[] = {
      {"", R"({"x":0.5,"y":0.5})"},
      {R"("focus":{"x":2,"y":-3})", R"({"x":1.0,"y":0.0})"},
      {R"("focus":{"x":"left"})", R"({"x":0.5,"y":0.5})"},
      {R"("focus":{"x":0.25,"y":1})", R"({"x":0.25,"y":1.0})"},
      {R"("focus":{"x":0,"y":1e300})", R"({"x":0.0,"y":1.0})"},
      {R"("focus":{"x":null,"y":true})", R"({"x":0.5,"y":0.5})"},
      {R"("focus":null)", R"({"x":0.5,"y":0.5})"},
      {R"("focus":[0.1,0.2])", R"({"x":0.5,"y":0.5})"},
  };
  const std::string m = "https://svc.example/m.png";
  const std::string l = "https://svc.example/l.png";
  for (const Case& k : cases) {
    // "focus" comes first in the input but last in the expected output, so the page's member order
    // does not depend on the catalog's. A bad focus never drops the banner.
    OneGame g(R"("banner":{)" + k.focus + (k.focus.empty() ? "" : ",") + R"("medium":)" + image(m) + R"(,"large":)" +
              image(l) + "}");
    ASSERT_TRUE(g.catalog) << k.focus;
    EXPECT_EQ(g.member("banner"), R"({"medium":{"url":"qmasset://localhost/)" + id_of(m) +
                                      R"(","width":0,"height":0},"large":{"url":"qmasset://localhost/)" + id_of(l) +
                                      R"(","width":0,"height":0},"focus":)" + k.expected + "}")
        << k.focus;
  }
}

TEST(CatalogTrailer, OnlyLowerCaseHttpsIsAcceptedAnyHost) {
  struct Case {
    std::string value;
    bool accepted;
  } cases[] = {
      {R"("https://video.example/t.mp4")", true},
      {R"("https://")", true},
      {R"("http://video.example/t.mp4")", false},
      {R"("HTTPS://video.example/t")", false},
      {R"("https:/")", false},
      {"5", false},
      {"null", false},
  };
  for (const Case& k : cases) {
    OneGame g(R"("trailer_url":)" + k.value);
    ASSERT_TRUE(g.catalog) << k.value;
    EXPECT_EQ(g.member("has_trailer"), k.accepted ? "true" : "false") << k.value;
    EXPECT_EQ(g.catalog->trailers.contains("g"), k.accepted) << k.value;
    if (k.accepted) {
      // k.value is JSON text with its quotes, so the stored address is encoded again before
      // comparing. This shows that the address is kept unchanged.
      EXPECT_EQ(json_to_string(json_string(g.catalog->trailers.at("g"))), k.value);
    }
  }
}

// A release every field of which is valid; mutations below break one field at a time.
constexpr std::string_view kReleaseId = "01HV3K8Z9QW4X5Y6Z7A8B9C0DE";

// Builds the JSON text of a release with one member changed. `value` is raw JSON, so a string must
// bring its own quotes. An empty `value` leaves the member out, a key not in the table is
// appended, and two empty arguments give the valid release untouched.
std::string release_with(std::string_view key, std::string_view value) {
  struct Field {
    std::string_view key;
    std::string_view value;
  };
  const Field fields[] = {
      {"id", R"("01HV3K8Z9QW4X5Y6Z7A8B9C0DE")"},
      {"version", R"("1.2.0")"},
      {"revision", "7"},
      {"size", "1048576"},
      {"unpacked_size", "4194304"},
      {"download_url", R"("https://svc.example/dl/g-7.zip")"},
      {"manifest", R"("{\"schema\":1}\n")"},
      {"signature", R"("c2lnbmF0dXJl")"},
      {"key_id", R"("main-2025")"},
      {"published_at", R"("2025-03-01T10:00:00Z")"},
      {"notes", R"({"fr":"Corrections","en":"Fixes"})"},
  };
  std::string out = "{";
  bool first = true;
  bool replaced = false;
  for (const Field& f : fields) {
    std::string_view v = f.value;
    if (f.key == key) {
      replaced = true;
      if (value.empty()) continue;  // empty: the member is left out
      v = value;
    }
    // The parentheses around the key part matter: they make it a std::string before the comma is
    // joined on. `first` rather than the loop position decides the comma, so leaving out "id" does
    // not start the object with one.
    out += (first ? "" : ",") + ("\"" + std::string(f.key) + "\":") + std::string(v);
    first = false;
  }
  if (!replaced && !value.empty()) out += ",\"" + std::string(key) + "\":" + std::string(value);
  return out + "}";
}

// One release is split in two. The page summary leaves out the download address, manifest,
// signature and key id, while the engine record leaves out the publication date and notes. The
// record also holds the manifest decoded: the escapes in the JSON text become real quotes and a
// real line feed.
TEST(CatalogRelease, ValidReleaseGivesThePageSummaryAndTheEngineRecord) {
  OneGame g(R"("release":)" + release_with("", ""));
  ASSERT_TRUE(g.catalog);
  EXPECT_EQ(g.member("release"), R"({"id":"01HV3K8Z9QW4X5Y6Z7A8B9C0DE","version":"1.2.0","revision":7,"size":1048576,)"
                                 R"("unpacked_size":4194304,"published_at":"2025-03-01T10:00:00Z",)"
                                 R"("notes":{"fr":"Corrections","en":"Fixes"}})");
  ASSERT_EQ(g.catalog->releases.size(), 1u);
  CatalogRelease expected{"g",
                          std::string(kReleaseId),
                          "1.2.0",
                          "https://svc.example/dl/g-7.zip",
                          "{\"schema\":1}\n",
                          "c2lnbmF0dXJl",
                          "main-2025",
                          7,
                          1048576,
                          4194304};
  EXPECT_EQ(g.catalog->releases.at("g"), expected);
}

// A bad optional field is replaced and the release kept: sizes become 0, a date becomes empty
// text, notes become null. In notes, French is required and English is not, so a bad "en" gives
// null inside the object while a missing "fr" makes the whole member null.
TEST(CatalogRelease, OptionalFieldsFallBack) {
  struct Case {
    std::string key, value, expected_member;
    std::uint64_t expected_unpacked;
  } cases[] = {
      {"unpacked_size", "", R"("unpacked_size":0,)", 0},
      {"unpacked_size", "-1", R"("unpacked_size":0,)", 0},
      {"unpacked_size", R"("12")", R"("unpacked_size":0,)", 0},
      {"published_at", "", R"("published_at":"",)", 4194304},
      {"published_at", "12", R"("published_at":"",)", 4194304},
      {"notes", "", R"("notes":null})", 4194304},
      {"notes", R"({"fr":"n","en":5})", R"("notes":{"fr":"n","en":null}})", 4194304},
      {"notes", R"({"en":"only"})", R"("notes":null})", 4194304},
  };
  for (const Case& k : cases) {
    OneGame g(R"("release":)" + release_with(k.key, k.value));
    ASSERT_TRUE(g.catalog);
    ASSERT_TRUE(g.catalog->releases.contains("g")) << k.key << "=" << k.value;
    // The expected fragments include the comma or brace that follows the value. Without it, a
    // search for a size of 0 would also match a longer number that starts with 0.
    EXPECT_NE(g.member("release").find(k.expected_member), std::string::npos)
        << k.key << "=" << k.value << " -> " << g.member("release");
    EXPECT_EQ(g.catalog->releases.at("g").unpacked_size, k.expected_unpacked);
  }
}

// The id must be 26 characters of upper-case letters and digits without I, L, O or U; the cases
// cover lower case, each of those letters, 25 and 27 characters, and a number. Revision and size
// must be written as integers, so 7.0 is refused although it equals 7.
TEST(CatalogRelease, AnyBrokenRequiredFieldDropsTheReleaseButNotTheGame) {
  struct Case {
    std::string key, value;  // empty value: member left out
  } cases[] = {
      {"id", R"("01hv3k8z9qw4x5y6z7a8b9c0de")"},
      {"id", R"("01HV3K8Z9QW4X5Y6Z7A8B9C0DI")"},
      {"id", R"("01HV3K8Z9QW4X5Y6Z7A8B9C0DL")"},
      {"id", R"("01HV3K8Z9QW4X5Y6Z7A8B9C0DO")"},
      {"id", R"("01HV3K8Z9QW4X5Y6Z7A8B9C0DU")"},
      {"id", R"("01HV3K8Z9QW4X5Y6Z7A8B9C0D")"},
      {"id", R"("01HV3K8Z9QW4X5Y6Z7A8B9C0DEF")"},
      {"id", "26"},
      {"id", ""},
      {"version", R"("1.2")"},
      {"version", ""},
      {"revision", "0"},
      {"revision", "7.0"},
      {"revision", "-7"},
      {"revision", ""},
      {"size", "1048576.0"},
      {"size", R"("1048576")"},
      {"size", ""},
      {"download_url", R"("https://cdn.example/g.zip")"},
      {"download_url", R"("https://svc.example")"},
      {"download_url", ""},
      {"manifest", "{}"},
      {"manifest", ""},
      {"signature", "null"},
      {"key_id", ""},
      {"key_id", "5"},
  };
  for (const Case& k : cases) {
    OneGame g(R"("release":)" + release_with(k.key, k.value));
    ASSERT_TRUE(g.catalog) << k.key << "=" << k.value;
    ASSERT_EQ(g.catalog->game_ids, std::vector<std::string>{"g"}) << k.key << "=" << k.value;
    // The release goes from both outputs together: null for the page and no record for the engine.
    // One without the other would offer an install the engine could not find.
    EXPECT_EQ(g.member("release"), "null") << k.key << "=" << k.value;
    EXPECT_TRUE(g.catalog->releases.empty()) << k.key << "=" << k.value;
  }
  for (const char* absent : {"", R"("release":null)", R"("release":"01HV")"}) {
    OneGame g(absent);
    EXPECT_EQ(g.member("release"), "null") << absent;
    EXPECT_TRUE(g.catalog->releases.empty()) << absent;
  }
}

TEST(CatalogRevoked, EveryAcceptedGameHasItsListOfUnsignedRevisions) {
  MediaUrlRule rule = [](std::string_view url) { return media_url_allowed(kServiceOrigin, url); };
  ImageUrlBuilder builder = [](std::string_view id) { return std::string(id); };
  std::optional<Catalog> c = parse_catalog(R"({"schema":1,"games":[
      {"id":"a","title":{"fr":"A"},"revoked_revisions":[4,"5",6,-1,2.0,6]},
      {"id":"b","title":{"fr":"B"}},
      {"id":"c","title":{"fr":"C"},"revoked_revisions":"4"},
      {"id":"d","revoked_revisions":[1]}
    ]})",
                                           rule, builder);
  ASSERT_TRUE(c);
  using Revs = std::vector<std::uint64_t>;
  // Only unsigned integers are kept, in their order and with repeats, so [4,"5",6,-1,2.0,6] gives
  // 4, 6, 6. Games b and c get an empty list instead of no entry, while d has no title, is
  // refused, and is missing from the map.
  EXPECT_EQ(c->revoked, (GameIdMap<Revs>{{"a", {4, 6, 6}}, {"b", {}}, {"c", {}}}));
}

// Three elements are refused for different reasons: a repeated id, an id with an upper-case
// letter, and a missing title. The accepted game carries none of the extras, so any index entry
// would have leaked from a refused one.
TEST(CatalogIndexes, RefusedAndRepeatedGamesLeaveNoEntry) {
  // Every refused element below carries media, a trailer, a release and revoked revisions.
  const std::string extras =
      R"("poster":{"small":)" + image("https://svc.example/s") + R"(,"large":)" + image("https://svc.example/l") +
      R"(},"trailer_url":"https://video.example/t","release":)" + release_with("", "") + R"(,"revoked_revisions":[3])";
  MediaUrlRule rule = [](std::string_view url) { return media_url_allowed(kServiceOrigin, url); };
  std::size_t built = 0;
  ImageUrlBuilder builder = [&built](std::string_view id) {
    ++built;
    return std::string(id);
  };
  std::optional<Catalog> c = parse_catalog(R"({"schema":1,"games":[{"id":"g","title":{"fr":"T"}},)"
                                           R"({"id":"g","title":{"fr":"Copie"},)" +
                                               extras + "}," + R"({"id":"Bad","title":{"fr":"T"},)" + extras + "}," +
                                               R"({"id":"no-title",)" + extras + "}]}",
                                           rule, builder);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->game_ids, std::vector<std::string>{"g"});
  // Zero calls show that a game is refused before its images are looked at; an empty index alone
  // would not prove that.
  EXPECT_EQ(built, 0u);
  EXPECT_TRUE(c->images.empty());
  EXPECT_TRUE(c->trailers.empty());
  EXPECT_TRUE(c->releases.empty());
  // The repeated "g" lists revision 3, yet the entry stays empty: a later duplicate is not merged
  // into the first.
  EXPECT_EQ(c->revoked, (GameIdMap<std::vector<std::uint64_t>>{{"g", {}}}));
}

TEST(CatalogParserHooks, EmptyRuleOrBuilderAcceptsNoMedia) {
  const std::string game = R"({"schema":1,"games":[{"id":"g","title":{"fr":"T"},"poster":{"small":)" +
                           image("https://svc.example/s") + R"(,"large":)" + image("https://svc.example/l") +
                           R"(},"release":)" + release_with("", "") + "}]}";
  MediaUrlRule rule = [](std::string_view url) { return media_url_allowed(kServiceOrigin, url); };
  ImageUrlBuilder builder = [](std::string_view id) { return std::string(id); };
  // The rule also decides on the release's download address, so without it the release disappears
  // along with the images.
  std::optional<Catalog> no_rule = parse_catalog(game, MediaUrlRule{}, builder);
  ASSERT_TRUE(no_rule);
  EXPECT_TRUE(no_rule->images.empty() && no_rule->releases.empty());
  // Without a builder only the images are lost. The release needs no page address, so it is still
  // recorded.
  std::optional<Catalog> no_builder = parse_catalog(game, rule, ImageUrlBuilder{});
  ASSERT_TRUE(no_builder);
  EXPECT_TRUE(no_builder->images.empty());
  EXPECT_EQ(no_builder->releases.size(), 1u);
}

}  // namespace
}  // namespace qm

/*
 * Checks how a JSON list of release keys becomes a set of usable keys and a list of revoked ids.
 * Key texts are built from fixed seed bytes, so a test can derive the same public key again for
 * its expected value. The cases separate two outcomes: a structural error empties the whole
 * result, while a malformed id or key value costs just its own entry.
 */
#include <gtest/gtest.h>

#include <string>

#include "release/manifest_keys.h"
#include "support/signing.h"

namespace qm {
namespace {

// Gives the base64 form of the public key derived from this seed byte. Equal bytes give equal
// keys, so different entries need different bytes.
std::string key_b64(std::uint8_t fill) {
  return testing::base64_encode(testing::key_pair_from_seed_byte(fill).public_key);
}

TEST(ParseReleaseKeys, ReadsTrustedAndRevokedKeysInOrder) {
  const std::string text = "[{\"key_id\":\"qm-2026-a\",\"public_key\":\"" + key_b64(1) +
                           "\"},{\"key_id\":\"qm-2025-z\",\"revoked\":true},"
                           "{\"key_id\":\"qm-2026-b\",\"revoked\":false,\"public_key\":\"" +
                           key_b64(2) + "\"},{\"key_id\":\"qm-old\",\"revoked\":true,\"public_key\":\"" + key_b64(3) +
                           "\"}]";
  const ReleaseKeySet set = parse_release_keys(text);
  ASSERT_EQ(set.keys.size(), 2u);
  EXPECT_EQ(set.keys[0], (ReleaseKey{"qm-2026-a", testing::key_pair_from_seed_byte(1).public_key}));
  EXPECT_EQ(set.keys[1], (ReleaseKey{"qm-2026-b", testing::key_pair_from_seed_byte(2).public_key}));
  // A revoked entry needs no public key, and "qm-old" shows that having one does not put it among
  // the usable keys.
  EXPECT_EQ(set.revoked, (std::vector<std::string>{"qm-2025-z", "qm-old"}));
}

TEST(ParseReleaseKeys, BadEntriesAreSkippedAndBadStructureTrustsNothing) {
  const std::string good = "{\"key_id\":\"qm-good\",\"public_key\":\"" + key_b64(1) + "\"}";
  // The counts tell the outcomes apart, since most lists start with one good entry: 0 keys means
  // that the good entry was lost too, 1 means that just its neighbour was skipped. For example, a
  // missing public_key gives 0, but a 31-byte one gives 1. A "revoked" of "yes" is not true, so
  // that entry still needs a key and its absence empties the set.
  struct Case {
    const char* what;
    std::string text;
    std::size_t keys;
    std::size_t revoked;
  } cases[] = {
      {"not JSON", "[", 0, 0},
      {"not an array", "{\"key_id\":\"qm-good\"}", 0, 0},
      {"empty list", "[]", 0, 0},
      {"entry without key_id drops all", "[" + good + ",{\"public_key\":\"" + key_b64(2) + "\"}]", 0, 0},
      {"entry not an object drops all", "[" + good + ",3]", 0, 0},
      {"key_id not text drops all", "[" + good + ",{\"key_id\":5,\"revoked\":true}]", 0, 0},
      {"missing public_key drops all", "[" + good + ",{\"key_id\":\"qm-x\"}]", 0, 0},
      {"revoked not true needs a key", "[" + good + ",{\"key_id\":\"qm-x\",\"revoked\":\"yes\"}]", 0, 0},
      {"capital in key id skipped", "[" + good + ",{\"key_id\":\"Qm-x\",\"public_key\":\"" + key_b64(2) + "\"}]", 1, 0},
      {"underscore in key id skipped", "[" + good + ",{\"key_id\":\"qm_x\",\"public_key\":\"" + key_b64(2) + "\"}]", 1,
       0},
      {"short key id skipped", "[" + good + ",{\"key_id\":\"qm\",\"public_key\":\"" + key_b64(2) + "\"}]", 1, 0},
      {"31-byte key skipped",
       "[" + good + ",{\"key_id\":\"qm-x\",\"public_key\":\"" + testing::base64_encode(std::string(31, 'k')) + "\"}]",
       1, 0},
      {"loose base64 skipped", "[" + good + ",{\"key_id\":\"qm-x\",\"public_key\":\"" + key_b64(2) + "\\n\"}]", 1, 0},
      {"revoked without key", "[" + good + ",{\"key_id\":\"qm-x\",\"revoked\":true}]", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ReleaseKeySet set = parse_release_keys(c.text);
    EXPECT_EQ(set.keys.size(), c.keys);
    EXPECT_EQ(set.revoked.size(), c.revoked);
  }
}

// Ties the two test helpers together: the JSON list must parse to exactly the set that other tests
// can use directly.
TEST(ParseReleaseKeys, TestKeyListTrustsTheTestKey) {
  EXPECT_EQ(parse_release_keys(testing::test_key_list_json()), testing::test_key_set());
}

}  // namespace
}  // namespace qm

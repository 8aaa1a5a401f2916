/*
 * Checks how verify_release_signature judges a manifest text, its base64 signature and an
 * announced key id against a set of trusted and revoked keys. The tests sign generated manifests,
 * mostly with one test key, then spoil an input and compare the whole error. Together they pin the
 * order of the checks: the key id, the form of the signature, the signature over the exact text
 * behind a header, and then the manifest's own content. An input with two faults must therefore
 * report the earlier one.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/json.h"
#include "release/manifest.h"
#include "support/signing.h"

namespace qm {
namespace {

using testing::kTestKeyId;
using testing::sign_manifest;
using testing::test_key_pair;
using testing::test_key_set;

constexpr std::string_view kUnknownKey = "clé de signature inconnue ou révoquée";
constexpr std::string_view kMalformed = "signature mal formée";
constexpr std::string_view kMismatch = "la signature ne correspond pas au manifeste";
constexpr std::string_view kKeyIdMismatch = "clé annoncée différente de celle du manifeste";

// With the default arguments this gives a manifest that the parser accepts. Another key_id or
// revision 0 gives a text that can still be signed properly but fails a later check. No archive
// stands behind the size and digest, which need only a valid form here.
std::string manifest_text(std::string_view key_id = kTestKeyId, std::uint64_t revision = 3) {
  JsonValue m = json_object({
      {"schema", JsonValue::unsigned_int(1)},
      {"release_id", json_string("01HZX3KQ7T8V9W0ABCDEFGHJKM")},
      {"game_id", json_string("star-forge")},
      {"platform", json_string("windows-x64")},
      {"version", json_string("1.2.3")},
      {"revision", JsonValue::unsigned_int(revision)},
      {"executable", json_string("StarForge.exe")},
      {"unpacked_size", JsonValue::unsigned_int(1000)},
      {"file_count", JsonValue::unsigned_int(3)},
      {"created_at", json_string("2026-01-15T10:20:30Z")},
      {"key_id", json_string(key_id)},
      {"archive", json_object({{"filename", json_string("star-forge.zip")},
                               {"size", JsonValue::unsigned_int(500)},
                               {"sha256", json_string(std::string(64, '0'))}})},
  });
  // Pretty form with its line feeds: the signature covers the text byte for byte.
  return json_to_string(m, /*pretty=*/true);
}

CoreError signature_error(std::string_view message) {
  return CoreError{ErrorCode::SignatureInvalid, std::string(message)};
}

// Compares code and message together. A failed ASSERT leaves only this helper, so the calling test
// goes on; in the loops SCOPED_TRACE tells which case failed.
void expect_error(const Result<ReleaseManifest>& result, const CoreError& expected) {
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), expected);
}

TEST(VerifyReleaseSignature, GoodSignatureGivesTheParsedManifest) {
  const std::string text = manifest_text();
  auto verified = verify_release_signature(text, sign_manifest(text), kTestKeyId, test_key_set());
  ASSERT_TRUE(verified.ok()) << verified.error().message;
  auto parsed = parse_release_manifest(text);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(verified.value(), parsed.value());
}

TEST(VerifyReleaseSignature, SignedMessageIsHeaderLineFeedThenText) {
  // The text's carriage return and line feed stay as they are: line ends may not be normalized
  // before signing. The header is 20 characters, and its own line feed makes the 21 below.
  EXPECT_EQ(release_signed_message("{}\r\n"), std::string("QUELMORIA-RELEASE-V1\n{}\r\n"));
  EXPECT_EQ(kReleaseSignaturePrefix.size(), 21u);
}

TEST(VerifyReleaseSignature, KeyMustBeTrustedAndNotRevoked) {
  const std::string text = manifest_text();
  const std::string signature = sign_manifest(text);

  // One copy gets the id at the end of the revoked list and the other at the front: being revoked
  // must win over being trusted, wherever the id stands.
  ReleaseKeySet revoked_too = test_key_set();
  revoked_too.revoked.emplace_back(kTestKeyId);
  ReleaseKeySet revoked_first = test_key_set();
  revoked_first.revoked.insert(revoked_first.revoked.begin(), std::string(kTestKeyId));

  struct Case {
    const char* what;
    std::string key_id;
    ReleaseKeySet keys;
  } cases[] = {
      {"unknown id", "qm-other", test_key_set()},
      {"id differs by case", "QM-TEST-A", test_key_set()},
      {"id with trailing space", std::string(kTestKeyId) + " ", test_key_set()},
      {"prefix of the id", "qm-test", test_key_set()},
      {"empty id", "", test_key_set()},
      {"trusted and revoked", std::string(kTestKeyId), revoked_too},
      {"revoked listed first", std::string(kTestKeyId), revoked_first},
      {"empty key set", std::string(kTestKeyId), ReleaseKeySet{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The signature is good in each case, so the refusal comes from the key id, which must match
    // exactly.
    expect_error(verify_release_signature(text, signature, c.key_id, c.keys), signature_error(kUnknownKey));
  }
}

TEST(VerifyReleaseSignature, SignatureMustBeStrictBase64Of64Bytes) {
  const std::string text = manifest_text();
  const std::string good = sign_manifest(text);
  // 64 bytes make 21 full groups of three and one byte over: 22 groups of 4 characters are 88, and
  // the last ends in two padding signs.
  ASSERT_EQ(good.size(), 88u);
  ASSERT_EQ(good.substr(86), "==");

  const auto sig = testing::sign_bytes(release_signed_message(text));
  // 63 bytes encode to 84 characters without padding, while 65 encode to 88 with one padding sign.
  // The text length alone cannot tell 65 from 64, so the decoded length has to be checked.
  const std::string cases[] = {
      good + "\n",
      good.substr(0, 40) + " " + good.substr(40),
      good.substr(0, 87),  // one "=" missing
      good.substr(0, 86),  // both missing
      "",
      testing::base64_encode(sig.data(), 63),                                                    // 63 bytes
      testing::base64_encode(std::string(reinterpret_cast<const char*>(sig.data()), 64) + "x"),  // 65
  };
  for (const std::string& signature : cases) {
    SCOPED_TRACE(signature);
    expect_error(verify_release_signature(text, signature, kTestKeyId, test_key_set()), signature_error(kMalformed));
  }
}

TEST(VerifyReleaseSignature, SignatureOverOtherBytesDoesNotVerify) {
  const std::string text = manifest_text();
  const std::string signature = sign_manifest(text);
  std::string one_byte_changed = text;
  // Offset 4 is the last digit, so the version becomes 1.2.4: still a well-formed manifest, which
  // the signature has to refuse.
  one_byte_changed[text.find("1.2.3") + 4] = '4';

  const std::string other_key_signature = sign_manifest(text, testing::key_pair_from_seed_byte(7));
  const std::string without_header = testing::base64_encode(testing::sign_bytes(text));

  struct Case {
    const char* what;
    std::string text;
    std::string signature;
  } cases[] = {
      {"one byte changed", one_byte_changed, signature},
      {"trailing line feed added", text + "\n", signature},
      {"line ends changed",
       [&] {
         std::string crlf;
         for (char c : text) {
           if (c == '\n') crlf += '\r';
           crlf += c;
         }
         return crlf;
       }(),
       signature},
      {"signed by another key", text, other_key_signature},
      {"signed without the header", text, without_header},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_error(verify_release_signature(c.text, c.signature, kTestKeyId, test_key_set()), signature_error(kMismatch));
  }
}

// Each crafted signature satisfies the bare group equation (a lax verifier would take it);
// the strict check must refuse it all the same.
TEST(VerifyReleaseSignature, StrictFormRefusesWhatALaxVerifierAccepts) {
  const std::string text = manifest_text();
  const std::string message = release_signed_message(text);

  const auto good = testing::sign_bytes(message);
  // Shows that lax_verify accepts an ordinary signature. The lax checks below then prove that each
  // crafted input satisfies the equation, so its refusal is due to strictness and not to broken
  // test data.
  ASSERT_TRUE(testing::lax_verify(good, message, test_key_pair().public_key));

  // The scalar s is not reduced modulo the group order, so the equation still holds with other
  // bytes. Accepting it would give one message several valid signatures.
  const auto non_canonical = testing::with_non_canonical_s(good);
  ASSERT_NE(non_canonical, good);
  ASSERT_TRUE(testing::lax_verify(non_canonical, message, test_key_pair().public_key));
  expect_error(verify_release_signature(text, testing::base64_encode(non_canonical), kTestKeyId, test_key_set()),
               signature_error(kMismatch));

  const auto small_r = testing::small_order_r_signature(message);
  ASSERT_TRUE(testing::lax_verify(small_r, message, test_key_pair().public_key));
  expect_error(verify_release_signature(text, testing::base64_encode(small_r), kTestKeyId, test_key_set()),
               signature_error(kMismatch));

  const auto forgery = testing::small_order_key_forgery(message);
  ASSERT_TRUE(testing::lax_verify(forgery.signature, message, forgery.public_key));
  ReleaseKeySet small_order_keys;
  // The forged key is trusted here under the announced id, so the key lookup succeeds and the
  // refusal must come from the signature check itself.
  small_order_keys.keys.push_back(ReleaseKey{std::string(kTestKeyId), forgery.public_key});
  expect_error(verify_release_signature(text, testing::base64_encode(forgery.signature), kTestKeyId, small_order_keys),
               signature_error(kMismatch));
}

// A trusted key with unusable bytes must end in the ordinary mismatch error, not in a crash or an
// error of its own.
TEST(VerifyReleaseSignature, KeyThatIsNotACurvePointDoesNotVerify) {
  const std::string text = manifest_text();
  ReleaseKeySet keys;
  ReleaseKey key{std::string(kTestKeyId), {}};
  key.public_key.fill(0xff);  // y above the field prime
  keys.keys.push_back(key);
  key.public_key.fill(0);
  key.public_key[0] = 2;  // y = 2: not a point of the prime-order group
  ReleaseKeySet keys2;
  keys2.keys.push_back(key);
  for (const ReleaseKeySet& set : {keys, keys2}) {
    expect_error(verify_release_signature(text, sign_manifest(text), kTestKeyId, set), signature_error(kMismatch));
  }
}

// Two entries share one id. When the first holds the wrong key, the right one behind it is not
// tried; after the swap the same signature passes.
TEST(VerifyReleaseSignature, FirstKeyWithTheIdIsUsed) {
  const std::string text = manifest_text();
  ReleaseKeySet keys;
  keys.keys.push_back(ReleaseKey{std::string(kTestKeyId), testing::key_pair_from_seed_byte(9).public_key});
  keys.keys.push_back(ReleaseKey{std::string(kTestKeyId), test_key_pair().public_key});
  expect_error(verify_release_signature(text, sign_manifest(text), kTestKeyId, keys), signature_error(kMismatch));

  std::swap(keys.keys[0], keys.keys[1]);
  EXPECT_TRUE(verify_release_signature(text, sign_manifest(text), kTestKeyId, keys).ok());
}

TEST(VerifyReleaseSignature, ManifestIsCheckedOnlyAfterTheSignature) {
  // A signed manifest that breaks a rule: its own field error, unchanged.
  const std::string revision_zero = manifest_text(kTestKeyId, 0);
  expect_error(verify_release_signature(revision_zero, sign_manifest(revision_zero), kTestKeyId, test_key_set()),
               CoreError{ErrorCode::ManifestInvalid, "manifeste invalide : champ « revision »"});
  const std::string not_json = "not a manifest";
  expect_error(verify_release_signature(not_json, sign_manifest(not_json), kTestKeyId, test_key_set()),
               CoreError{ErrorCode::ManifestInvalid, "manifeste invalide : champ « schema »"});

  // The same broken manifests without a valid signature never reach the parser.
  expect_error(verify_release_signature(revision_zero, sign_manifest(not_json), kTestKeyId, test_key_set()),
               signature_error(kMismatch));
  expect_error(verify_release_signature(revision_zero, "bad", kTestKeyId, test_key_set()), signature_error(kMalformed));
  // Both the signature and the key id are wrong here; the key id is reported because it is judged
  // first.
  expect_error(verify_release_signature(revision_zero, "bad", "qm-nobody", test_key_set()),
               signature_error(kUnknownKey));
}

TEST(VerifyReleaseSignature, ManifestMustNameTheAnnouncedKey) {
  // Validly signed by the trusted key, but the manifest claims another key id.
  const std::string text = manifest_text("qm-2026-b");
  expect_error(verify_release_signature(text, sign_manifest(text), kTestKeyId, test_key_set()),
               signature_error(kKeyIdMismatch));

  // Announcing the key the manifest names does not help when that key is not the signer.
  ReleaseKeySet both = test_key_set();
  // The id is now trusted, but with a key that did not sign the text, so the lookup succeeds and
  // the signature fails.
  both.keys.push_back(ReleaseKey{"qm-2026-b", testing::key_pair_from_seed_byte(3).public_key});
  expect_error(verify_release_signature(text, sign_manifest(text), "qm-2026-b", both), signature_error(kMismatch));
}

}  // namespace
}  // namespace qm

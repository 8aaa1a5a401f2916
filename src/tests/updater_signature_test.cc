// Update signatures: minisign keys and signatures made by the real tool, checked in memory and
// from a file; every altered part of a signature is refused.
#include "update/updater_signature.h"

#include <gtest/gtest.h>

#include "release/base64.h"
#include "support/test_support.h"
#include "updater_minisign.h"

namespace qm::updater {
namespace {

using qm::testing::MinisignKey;

// Signs short byte strings with the real minisign tool and checks that the parser and the
// verifiers take them as they are and refuse them once altered. The fixture reads the shared
// public key into key_ before each of its tests, which then go from setting text to parsed
// signature to verification of bytes or of a file. The two suites without the fixture need no
// tool: they put together trusted comments, key lines and signature lines by hand, to reach forms
// that the tool does not write.
class UpdateSignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MinisignKey::shared().ok()) << "minisign is needed to sign test updates";
    auto key = parse_update_public_key(MinisignKey::shared().public_key_setting());
    ASSERT_TRUE(key.ok()) << key.error().message;
    key_ = key.value();
  }

  // The ".minisig" text of a signature as the document carries it, to be altered.
  static std::string minisig_text(const std::string& setting) {
    auto bytes = base64_decode(setting);
    return std::string(bytes->begin(), bytes->end());
  }

  UpdatePublicKey key_;
};

TEST_F(UpdateSignatureTest, HashedAndLegacySignaturesOfTheToolVerify) {
  const std::string program = "#!/bin/sh\necho new\n";
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "hashed");
    auto signature = parse_update_signature(MinisignKey::shared().sign(program, std::nullopt, legacy));
    ASSERT_TRUE(signature.ok()) << signature.error().message;
    // A legacy signature covers the bytes themselves and the default one their digest, so the flag
    // is the opposite of the option given to sign().
    EXPECT_EQ(signature.value().prehashed, !legacy);
    EXPECT_TRUE(verify_update_bytes(program, signature.value(), key_).ok());

    qm::testing::TempDir dir;
    qm::testing::write_file(dir / "program", program);
    EXPECT_TRUE(verify_update_file(dir / "program", signature.value(), key_, 1 << 20).ok());
    // The cap applies even when the signature is good: the program is 19 bytes long, so a cap of
    // 18 refuses the very file that the larger cap above lets through.
    EXPECT_FALSE(verify_update_file(dir / "program", signature.value(), key_, program.size() - 1).ok());

    const auto altered = verify_update_bytes(program + " ", signature.value(), key_);
    ASSERT_FALSE(altered.ok());
    EXPECT_EQ(altered.error().code, ErrorCode::SignatureInvalid);
  }
}

TEST_F(UpdateSignatureTest, AnotherKeyIsRefusedByItsId) {
  ASSERT_TRUE(MinisignKey::other().ok());
  auto signature = parse_update_signature(MinisignKey::other().sign("program", std::nullopt));
  ASSERT_TRUE(signature.ok());
  const auto refused = check_signature_key(signature.value(), key_);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find(key_id_text(key_.key_id)), std::string::npos) << refused.error().message;
  EXPECT_FALSE(verify_update_bytes("program", signature.value(), key_).ok());
}

TEST_F(UpdateSignatureTest, AlteredTrustedCommentOrGlobalSignatureIsRefused) {
  const std::string text = minisig_text(MinisignKey::shared().sign("program", std::nullopt));
  // The leading newline matters: without it the search would stop inside "untrusted comment: " on
  // the first line. The searched text is 18 characters long, newline included, so the position is
  // the first character of the comment's value.
  const auto comment = text.find("\ntrusted comment: ") + 18;
  std::string other_comment = text;
  other_comment.insert(comment, "x");
  auto forged = parse_update_signature(qm::testing::base64_encode(other_comment));
  // Parsing looks at the form alone, so the changed comment still reads. The signature of the
  // bytes is untouched as well; what no longer fits is the global signature, which covers the
  // comment.
  ASSERT_TRUE(forged.ok());
  EXPECT_FALSE(verify_update_bytes("program", forged.value(), key_).ok());
}

TEST(UpdateSignatureBinding, TheTrustedCommentMustNameTheOfferedVersionAndThisTarget) {
  EXPECT_EQ(update_trusted_comment("1.1.0"), "quelmoria 1.1.0 linux x86_64");
  const std::pair<const char*, bool> comments[] = {
      {"quelmoria 1.1.0 linux x86_64", true},
      {"quelmoria 1.0.0 linux x86_64", false},  // an older build offered as 1.1.0
      {"quelmoria 1.1.0 windows x86_64", false},
      {"quelmoria 1.1.0 linux aarch64", false},
      {"QUELMORIA 1.1.0", false},
      {"timestamp:1767225600\tfile:quelmoria\thashed", false},  // the tool's default
      {"quelmoria 1.1.0 linux x86_64 ", false},
      {"quelmoria 1.1.0+1 linux x86_64", false},
      {"", false},
  };
  for (const auto& [comment, accepted] : comments) {
    SCOPED_TRACE(comment);
    // Nothing but the comment is filled in, because check_signed_version compares texts and needs
    // neither a key nor signed bytes.
    UpdateSignature signature;
    signature.trusted_comment = comment;
    const auto checked = check_signed_version(signature, "1.1.0");
    EXPECT_EQ(checked.ok(), accepted);
    if (!checked.ok()) {
      EXPECT_EQ(checked.error().code, ErrorCode::SignatureInvalid);
      EXPECT_NE(checked.error().message.find("quelmoria 1.1.0 linux x86_64"), std::string::npos);
    }
  }
}

TEST(UpdateSignatureForms, UnreadableKeysAndSignaturesAreRefused) {
  using qm::testing::base64_encode;
  // A key line decodes to 42 bytes: the two letters "Ed", 8 bytes of key id and 32 of key. The
  // accepted setting comes first, so the refusals below can be put down to what each one changes,
  // such as 39 filler bytes in place of 40.
  const std::string key_line = base64_encode(std::string("Ed") + std::string(40, '\x01'));
  EXPECT_TRUE(parse_update_public_key(base64_encode("untrusted comment: k\n" + key_line + "\n")).ok());
  for (const std::string& setting : {
           std::string("not base64!"),
           base64_encode(key_line),                   // one line only
           base64_encode("comment: k\n" + key_line),  // not a minisign comment
           base64_encode("untrusted comment: k\n" + base64_encode(std::string("Ed") + std::string(39, 'a'))),
           base64_encode("untrusted comment: k\n" + base64_encode(std::string("RS") + std::string(40, 'a'))),
       }) {
    SCOPED_TRACE(setting);
    const auto parsed = parse_update_public_key(setting);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message, "clé de mise à jour illisible");
  }
  // Here the line decodes to 74 bytes: two letters for the algorithm, 8 of key id and 64 of
  // signature. The global signature is another 64.
  const std::string sig_line = base64_encode(std::string("ED") + std::string(72, 'a'));
  const std::string global = base64_encode(std::string(64, 'g'));
  EXPECT_TRUE(parse_update_signature(
                  base64_encode("untrusted comment: s\n" + sig_line + "\ntrusted comment: t\n" + global + "\n"))
                  .ok());
  const std::string unreadable[] = {
      std::string("####"),
      base64_encode("untrusted comment: s\n" + sig_line + "\ntrusted comment: t\n"),  // no global line
      base64_encode("untrusted comment: s\n" + sig_line + "\ncomment: t\n" + global),
      base64_encode("untrusted comment: s\n" + base64_encode(std::string("Xx") + std::string(72, 'a')) +
                    "\ntrusted comment: t\n" + global),
  };
  for (const std::string& text : unreadable) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_update_signature(text).ok());
  }
}

}  // namespace
}  // namespace qm::updater

// Update-signing keys made at test time with the minisign tool: no private key is kept in the
// tree. Each key pair lives in a temporary folder for the life of the test process.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/signing.h"
#include "support/test_support.h"
#include "support/wine_prefix.h"

namespace qm::testing {

class MinisignKey {
 public:
  // A fresh key pair without a password; `ok()` is false when the tool is missing or failed.
  MinisignKey() {
    ok_ = !tool().empty() &&
          run({tool(), "-G", "-W", "-f", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()}) == 0;
  }

  bool ok() const { return ok_; }

  // The build setting: base64 of the two-line public key text.
  std::string public_key_setting() const { return base64_encode(read_file(dir_ / "key.pub")); }

  // The update document's "signature" for `bytes`: base64 of the ".minisig" text, with
  // `trusted_comment` ("quelmoria <version> linux x86_64" for an update the launcher takes;
  // none: the tool's own, a time stamp). `legacy` signs the bytes themselves rather than their
  // digest.
  std::string sign(std::string_view bytes, std::optional<std::string> trusted_comment, bool legacy = false) const {
    const auto message = dir_ / "message";
    const auto signature = dir_ / "message.minisig";
    write_file(message, bytes);
    std::vector<std::string> command = {
        tool(), "-S", "-s", (dir_ / "key.sec").string(), "-m", message.string(), "-x", signature.string()};
    if (trusted_comment) command.insert(command.end(), {"-t", *trusted_comment});
    if (legacy) command.emplace_back("-l");
    EXPECT_EQ(run(command), 0) << "minisign -S" << (legacy ? " -l" : "");
    return base64_encode(read_file(signature));
  }

  // A key pair shared by a test process (key generation takes a moment).
  static const MinisignKey& shared() {
    static const MinisignKey key;
    return key;
  }
  static const MinisignKey& other() {
    static const MinisignKey key;
    return key;
  }

 private:
  static std::string tool() {
#ifdef QM_MINISIGN
    return QM_MINISIGN;
#else
    return "minisign";
#endif
  }
  // The tool started directly, without a shell, its output thrown away; its exit code.
  static int run(const std::vector<std::string>& argv) { return run_bounded(argv, std::chrono::seconds(60)); }

  TempDir dir_;
  bool ok_ = false;
};

}  // namespace qm::testing

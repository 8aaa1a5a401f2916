// Update-signing keys made at test time with the minisign tool: no private key is kept in the
// tree. Each key pair lives in a temporary folder for the life of the test process.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/signing.h"
#include "support/test_support.h"

namespace qm::testing {

class MinisignKey {
 public:
  // A fresh key pair without a password; `ok()` is false when the tool is missing or failed.
  MinisignKey() {
    const std::string command = tool() + " -G -W -f -p " + quoted(dir_ / "key.pub") + " -s " +
                                quoted(dir_ / "key.sec") + " >/dev/null 2>&1";
    ok_ = !tool().empty() && std::system(command.c_str()) == 0;
  }

  bool ok() const { return ok_; }

  // The build setting: base64 of the two-line public key text.
  std::string public_key_setting() const { return base64_encode(read_file(dir_ / "key.pub")); }

  // The update document's "signature" for `bytes`: base64 of the ".minisig" text. `legacy`
  // signs the bytes themselves rather than their digest.
  std::string sign(std::string_view bytes, bool legacy = false) const {
    const auto message = dir_ / "message";
    const auto signature = dir_ / "message.minisig";
    write_file(message, bytes);
    const std::string command = tool() + " -S" + (legacy ? " -l" : "") + " -s " + quoted(dir_ / "key.sec") +
                                " -m " + quoted(message) + " -x " + quoted(signature) + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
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
  static std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

  TempDir dir_;
  bool ok_ = false;
};

}  // namespace qm::testing

// Arbitrary bytes as a release manifest, and as a manifest with a signature, a key id and a
// key list taken from the same bytes. Nothing may crash, and whatever is accepted must keep
// the promises callers rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "release/manifest.h"
#include "release/manifest_keys.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void check_manifest(const qm::ReleaseManifest& m) {
  check(m.release_id.size() == 26);
  check(m.platform == "windows-x64");
  check(m.revision != 0 && m.revision < qm::kManifestUintLimit);
  check(m.unpacked_size < qm::kManifestUintLimit);
  check(m.file_count < qm::kManifestUintLimit);
  check(m.archive_size < qm::kManifestUintLimit);
  check(m.archive_sha256.size() == 64);
  check(!m.executable.empty() && m.executable.front() != '/');
  check(m.executable.find('\\') == std::string::npos);
  check(m.key_id.size() >= 3 && m.key_id.size() <= 32);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto parsed = qm::parse_release_manifest(bytes);
  if (parsed.ok()) {
    check_manifest(parsed.value());
  } else {
    check(parsed.error().code == qm::ErrorCode::ManifestInvalid);
  }

  // Split as key list | signature | key id | manifest on the first three 0x00 bytes.
  std::string_view parts[4];
  std::string_view rest = bytes;
  for (int i = 0; i < 3; ++i) {
    const std::size_t cut = rest.find('\0');
    if (cut == std::string_view::npos) return 0;
    parts[i] = rest.substr(0, cut);
    rest.remove_prefix(cut + 1);
  }
  parts[3] = rest;
  const qm::ReleaseKeySet keys = qm::parse_release_keys(parts[0]);
  auto verified = qm::verify_release_signature(parts[3], parts[1], parts[2], keys);
  if (verified.ok()) {
    check_manifest(verified.value());
    check(verified->key_id == parts[2]);
  }
  return 0;
}

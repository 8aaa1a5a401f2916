// The release-signing key list compiled into the program, read into a ReleaseKeySet.
//
// The list is data the caller passes in (the shell's built-in text, or a test's own list);
// only public keys ever appear in it.
#pragma once

#include <string_view>

#include "release/manifest.h"

namespace qm {

// Reads a key list: a JSON array of objects, each either {"key_id", "public_key"} (a trusted
// key, padded standard base64 of 32 bytes) or {"key_id", "revoked": true} (a revoked id).
// Never fails:
//   - text that is not a JSON array, or an entry without a text "key_id", or a non-revoked
//     entry without a text "public_key", gives the empty set (nothing trusted);
//   - an entry whose key does not decode to 32 bytes, or whose key id breaks the key-id rule
//     (3..32 of "a"-"z", "0"-"9", "-"), is skipped.
// Entries keep list order; duplicates are kept. Pure and thread-safe.
ReleaseKeySet parse_release_keys(std::string_view key_list_text);

}  // namespace qm

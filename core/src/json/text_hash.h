// The hash for hash sets and maps keyed by text that comes from outside (documents read from
// disk, answers of the service).
//
// std::hash over text is not keyed: whoever writes the text can choose many keys that share
// one hash, and every insert into the table then walks one ever-longer bucket, so a document
// of a few megabytes costs minutes. TextHash is SipHash-2-4 (libsodium's crypto_shorthash)
// under a key drawn at random once per process, so no such keys can be prepared.
//
// Transparent: a table keyed by std::string (with std::equal_to<>) can be searched with a
// std::string_view. Thread-safe; values differ from one process to the next, so never store
// or send them.
#pragma once

#include <cstddef>
#include <string_view>

namespace qm {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept;
};

}  // namespace qm

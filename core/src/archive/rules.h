// The name tree of one archive reading: refuses two names that differ only by letter case
// (they would be one file on Windows, where the same archive is installed), a name used both
// as a file and as a folder, and a file named twice. Names given to it have already passed
// `normalize_entry_name`.
//
// One tree belongs to one reading of one archive; it is not thread-safe. Memory and time are
// linear in the total length of the registered names (a hash map keyed by the folded name).
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "error/error.h"
#include "json/text_hash.h"

namespace qm {

enum class EntryKind { File, Folder };

class EntryNameTree {
 public:
  // Records `name` with its kind. Fails with the French refusal message, which names the
  // normalised names involved:
  //   "« {registered} » et « {name} » ne diffèrent que par la casse"
  //   "« {name} » est à la fois un fichier et un dossier"
  //   "« {name} » apparaît deux fois"
  // A folder may be registered any number of times.
  Status<std::string> register_name(std::string_view name, EntryKind kind);

 private:
  struct Registered {
    std::string name;
    EntryKind kind;
  };
  // Keyed hashing: entry names come from the archive, whose author could otherwise choose
  // names that share one bucket.
  std::unordered_map<std::string, Registered, TextHash, std::equal_to<>> by_folded_name_;
};

inline Status<std::string> register_entry_name(EntryNameTree& tree, std::string_view name, EntryKind kind) {
  return tree.register_name(name, kind);
}

// The tree's key: each character replaced by the first character of its full Unicode
// lower-case mapping (U+0130 becomes "i"); characters without one stay. Ill-formed bytes are
// kept as they are.
std::string fold_entry_name(std::string_view name);

}  // namespace qm

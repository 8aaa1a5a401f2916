/*
 * Builds case-insensitive keys for entry names and uses them to detect clashes within one archive.
 * register_name folds the name and tries to insert it; when the key is taken, the first
 * registration stays and decides which refusal, if any, applies.
 */
#include "archive/rules.h"

#include <utf8proc.h>

#include "json/utf8.h"

namespace qm {

namespace {

std::string in_quotes(std::string_view name) {
  std::string out = "« ";
  out.append(name);
  out.append(" »");
  return out;
}

}  // namespace

std::string fold_entry_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const utf8::Step step = utf8::decode_at(name, i);
    if (!step.valid) {
      out.append(name.substr(i, step.length));
    } else if (step.code_point < 0x80) {
      char c = static_cast<char>(step.code_point);
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      out.push_back(c);
    } else {
      // utf8proc's simple mapping is the first character of the full mapping: the only
      // unconditional multi-character lower-case mapping (U+0130) starts with its simple one.
      utf8::append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(step.code_point))));
    }
    i += step.length;
  }
  return out;
}

Status<std::string> EntryNameTree::register_name(std::string_view name, EntryKind kind) {
  auto [it, inserted] = by_folded_name_.try_emplace(fold_entry_name(name), Registered{std::string(name), kind});
  if (inserted) return Status<std::string>::success();
  const Registered& registered = it->second;
  // Spelling is compared before kind: "Data" after "data" shares the key "data" and is refused for
  // its case, even if one is a file and the other a folder. Past this test both names are
  // identical.
  if (registered.name != name) {
    return in_quotes(registered.name) + " et " + in_quotes(name) + " ne diffèrent que par la casse";
  }
  if (registered.kind != kind) return in_quotes(name) + " est à la fois un fichier et un dossier";
  if (kind == EntryKind::Folder) return Status<std::string>::success();
  return in_quotes(name) + " apparaît deux fois";
}

}  // namespace qm

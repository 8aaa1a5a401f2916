// Path comparison by text (POSIX grammar, byte-exact) and the free-space look-up.
#include <string>

#include "fsutil/fsutil.h"

namespace qm {

std::optional<std::vector<std::string>> path_components(const Path& path) {
  const std::string& text = path.native();
  std::vector<std::string> out;
  std::size_t i = 0;
  if (!text.empty() && text[0] == '/') {
    out.emplace_back("/");
    while (i < text.size() && text[i] == '/') ++i;
  }
  while (i < text.size()) {
    std::size_t end = text.find('/', i);
    if (end == std::string::npos) end = text.size();
    std::string_view name(text.data() + i, end - i);
    i = end;
    while (i < text.size() && text[i] == '/') ++i;
    if (name == "..") return std::nullopt;
    if (name == ".") {
      // "./x" names something relative to a folder nobody wrote down: it compares equal to
      // nothing. After the first component it adds nothing.
      if (out.empty()) return std::nullopt;
      continue;
    }
    out.emplace_back(name);
  }
  return out;
}

bool paths_equal(const Path& a, const Path& b) {
  auto ca = path_components(a);
  auto cb = path_components(b);
  return ca && cb && !ca->empty() && *ca == *cb;
}

bool path_is_inside(const Path& path, const Path& folder) {
  auto cp = path_components(path);
  auto cf = path_components(folder);
  if (!cp || !cf || cf->empty() || cf->size() >= cp->size()) return false;
  for (std::size_t i = 0; i < cf->size(); ++i) {
    if ((*cf)[i] != (*cp)[i]) return false;
  }
  return true;
}

bool path_is_within(const Path& path, const Path& folder) {
  return paths_equal(path, folder) || path_is_inside(path, folder);
}

std::optional<Path> nearest_existing_ancestor(const Path& path) {
  platform::Platform& os = platform::current();
  Path candidate = path;
  for (;;) {
    if (candidate.empty()) return std::nullopt;
    if (os.metadata(candidate).ok()) return candidate;
    Path parent = candidate.parent_path();
    if (parent == candidate) return std::nullopt;  // the root, and it cannot be read
    candidate = std::move(parent);
  }
}

std::optional<std::uint64_t> free_space(const Path& path) {
  // A NUL would cut the path short in the system call, naming another folder.
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  std::optional<Path> existing = nearest_existing_ancestor(path);
  if (!existing) return std::nullopt;
  auto bytes = platform::current().free_space(*existing);
  if (!bytes.ok()) return std::nullopt;
  return bytes.value();
}

}  // namespace qm

// The library folder: the root in effect, the page's view of the settings, and the checks a
// folder must pass before the library may move there.
#include <memory>
#include <string>

#include "ids/ids.h"
#include "json/utf8.h"
#include "platform/platform.h"
#include "store/store.h"

namespace qm {

namespace {

constexpr std::string_view kNotLocalDisk = "choisissez un dossier d'un disque de cet ordinateur";
constexpr std::string_view kNotAcceptedDrive = "les lecteurs réseau et optiques ne sont pas acceptés";
constexpr std::string_view kProgramFolder = "ce dossier appartient au programme QUELMORIA";
constexpr std::string_view kSystemFolder = "le dossier de Windows n'est pas accepté";
constexpr std::string_view kNotPlainFolder = "le dossier choisi n'est pas un dossier ordinaire";

// Absolute, not "//..." (a form POSIX leaves to the implementation), and free of "." and ".."
// components, which would let a path name the launcher's or the system's folder while
// comparing unequal to it.
bool is_plain_absolute(const std::string& text) {
  if (text.empty() || text[0] != '/') return false;
  if (text.size() > 1 && text[1] == '/') return false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// The path survives the trip to the page and back unchanged, and no one could take it for a
// path that did not.
bool readable_as_text(const std::string& text) {
  return utf8::is_valid(text) && text.find("\xEF\xBF\xBD") == std::string::npos;  // U+FFFD
}

bool is_accepted_drive(platform::DriveType type) {
  switch (type) {
    case platform::DriveType::Fixed:
    case platform::DriveType::Removable:
    case platform::DriveType::RamDisk: return true;
    case platform::DriveType::Remote:
    case platform::DriveType::Optical:
    case platform::DriveType::Unknown: return false;
  }
  return false;
}

bool on_accepted_drive(const Path& chosen) {
  // A NUL would cut the path short in every system call, naming another folder.
  if (chosen.native().find('\0') != std::string::npos) return false;
  std::optional<Path> existing = nearest_existing_ancestor(chosen);
  if (!existing) return false;
  auto type = platform::current().drive_type(*existing);
  return type.ok() && is_accepted_drive(type.value());
}

// Creates the probe, writes "ok" and closes it; the probe is removed whatever happened, so a
// failed check leaves nothing but the root behind.
std::optional<IoError> write_probe(const Path& root) {
  platform::Platform& os = platform::current();
  const Path probe = root / (".ecriture-" + unique_temp_name());
  auto opened = os.open_for_write(probe);
  if (!opened.ok()) return opened.error();
  std::unique_ptr<platform::WritableFile> file = std::move(opened).value();
  IoStatus written = file->write("ok");
  IoStatus closed = file->close();
  file.reset();
  (void)os.remove_file(probe);  // a probe left behind harms nothing
  if (!written.ok()) return written.error();
  if (!closed.ok()) return closed.error();
  return std::nullopt;
}

}  // namespace

Path effective_library_root(const Settings& settings, const Path& data_dir) {
  if (!settings.library_dir) return data_dir;
  const Path& chosen = *settings.library_dir;
  // A relative folder would follow the working folder; one holding a NUL would be cut short by
  // every system call, so that "Games", "Downloads" and ".staging" all named the same folder.
  if (!chosen.is_absolute() || chosen.native().find('\0') != std::string::npos) return data_dir;
  return chosen / kLibraryFolderName;
}

SettingsView settings_view(const Settings& settings, const Path& data_dir) {
  JsonValue view = settings_to_json(settings);
  for (JsonMember& member : view.as_object()) {
    if (member.first == "library_dir") {
      member.second = JsonValue::string(path_text(effective_library_root(settings, data_dir)));
    }
  }
  view.push_member("default_library_dir", JsonValue::string(path_text(data_dir)));
  return view;
}

CoreError invalid_path_error(std::string_view text) { return core_error_new(ErrorCode::InvalidPath, text); }

std::optional<CoreError> create_dir_error(const std::optional<IoError>& error) {
  if (!error) return std::nullopt;
  return core_error_from_io("création du dossier", *error);
}

std::optional<CoreError> write_probe_error(const std::optional<IoError>& error) {
  if (!error) return std::nullopt;
  return core_error_from_io("écriture dans le dossier", *error);
}

Result<LibraryDirChoice> validate_library_dir(const std::optional<Path>& exe_dir, const Path& chosen) {
  if (!is_plain_absolute(chosen.native())) return invalid_path_error(kNotLocalDisk);
  if (!readable_as_text(chosen.native())) return invalid_path_error(kUnreadableFolderName);
  if (!on_accepted_drive(chosen)) return invalid_path_error(kNotAcceptedDrive);
  if (exe_dir && path_is_within(chosen, *exe_dir)) return invalid_path_error(kProgramFolder);
  if (std::optional<std::string> windir = platform::current().getenv("WINDIR")) {
    if (path_is_within(chosen, Path(*windir))) return invalid_path_error(kSystemFolder);
  }

  const Path root = chosen / kLibraryFolderName;
  IoStatus created = platform::current().create_dir_all(root);
  if (!created.ok()) return *create_dir_error(created.error());
  // A link would let the library live wherever the link points, and trees are never walked
  // through links, so the root itself must be a real folder.
  if (!is_plain_dir(root)) return invalid_path_error(kNotPlainFolder);
  if (std::optional<CoreError> error = write_probe_error(write_probe(root))) return *error;
  // The root is made here: it carries its marker from now on, so that a later job can tell it
  // from an empty folder its drive left behind.
  if (!is_plain_file(library_marker_file(root))) {
    if (IoStatus marked = write_library_marker(root); !marked.ok()) return *write_probe_error(marked.error());
  }

  return LibraryDirChoice{root, free_space(root).value_or(0)};
}

}  // namespace qm

/*
 * Replaces GLib's log writer with one that copies warnings and worse into the program's log, then
 * passes the untouched record to GLib's default writer. Lesser levels skip the copying.
 */
#include "app/glib_log.h"

#include <glib.h>

#include <mutex>
#include <optional>
#include <string>

#include "log/log.h"

namespace qm {
namespace {

struct LevelWords {
  log::Level level;
  std::string_view words;
};

// The flags are a bit mask that can carry more than the level: g_error arrives as error plus the
// fatal flag and still maps to Error with "erreur".
std::optional<LevelWords> program_level(GLogLevelFlags flags) {
  if ((flags & G_LOG_LEVEL_ERROR) != 0) return LevelWords{log::Level::Error, "erreur"};
  if ((flags & G_LOG_LEVEL_CRITICAL) != 0) return LevelWords{log::Level::Error, "critique"};
  if ((flags & G_LOG_LEVEL_WARNING) != 0) return LevelWords{log::Level::Warn, "avertissement"};
  return std::nullopt;
}

// A negative length marks a NUL-terminated string. The view borrows the field's memory, so it must
// not outlive the writer call.
std::string_view field_text(const GLogField& field) {
  if (field.value == nullptr) return {};
  const char* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput write_to_program_log(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer data) {
  if (std::optional<LevelWords> level = program_level(flags)) {
    std::string_view domain = "?";
    std::string_view message;
    for (gsize i = 0; i < count; ++i) {
      const std::string_view key = fields[i].key != nullptr ? fields[i].key : "";
      if (key == "GLIB_DOMAIN") domain = field_text(fields[i]);
      if (key == "MESSAGE") message = field_text(fields[i]);
    }
    try {
      std::string text;
      text.append(domain).append(" (").append(level->words).append(") : ").append(message);
      log::write(level->level, kGlibLogTarget, text);
    } catch (...) {
      // Nothing may unwind into GLib's C frames; the standard error below still has it.
    }
  }
  // The result tells GLib how its own writer fared, whatever happened to our copy.
  return g_log_writer_default(flags, fields, count, data);
}

}  // namespace

void install_glib_log_bridge() {
  static std::once_flag installed;
  std::call_once(installed, [] { g_log_set_writer_func(write_to_program_log, nullptr, nullptr); });
}

}  // namespace qm

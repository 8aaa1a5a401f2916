// The commands that do not act on one game's task: bootstrap, folders, links, settings, the
// library folder, storage and the two self-update commands.
#include <string>

#include "commands/commands.h"
#include "engine/library_move.h"
#include "engine/settings_change.h"
#include "engine/storage.h"
#include "engine/views.h"
#include "fsutil/fsutil.h"
#include "log/log.h"
#include "platform/shell_open.h"
#include "store/store.h"

namespace qm::shell {
namespace {

constexpr std::string_view kLogTarget = "quelmoria";

CoreError unknown(std::string_view message) { return core_error_new(ErrorCode::Unknown, message); }

// A target the system could not open, as the log shows it: the page shows only its code's
// text, so the reason (no browser, no file manager, the handler's own message) is kept here.
CoreError open_failure(std::string_view context, std::string_view target, const IoError& error) {
  CoreError failure = core_error_from_io(context, error);
  log::warn(kLogTarget, core_error_display(failure) + " (« " + std::string(target) + " »)");
  return failure;
}

CommandReply from_status(const Status<CoreError>& status) {
  if (!status.ok()) return CommandReply::fail(status.error());
  return CommandReply::ok(nullptr);
}

}  // namespace

Status<CoreError> open_folder(const platform::Path& folder) {
  if (!is_plain_dir(folder)) return invalid_path_error("dossier introuvable");
  const IoStatus opened = platform::shell_open(folder.string());
  if (!opened.ok()) return open_failure("ouverture du dossier", folder.string(), opened.error());
  return {};
}

bool trailer_allowed(std::string_view url, std::string_view origin) {
  bool allowed = is_under_origin(origin, url);
  for (std::string_view prefix : kTrailerPrefixes) allowed = allowed || url.starts_with(prefix);
  return allowed && url.find_first_of("\"<> \\") == std::string_view::npos;
}

CommandReply bootstrap_command(const ShellContext& context) {
  // Each read takes the engine lock on its own, so the reply is not one atomic picture; an
  // event for a change in between reaches the page after this reply.
  const nlohmann::json updater = updater::updater_status_json(*context.updater);
  Engine& engine = *context.state->engine;
  nlohmann::json reply = nlohmann::json::object();
  reply["app_version"] = engine.config().launcher_version;
  reply["system_locale"] = context.system_locale ? context.system_locale() : std::string();
  reply["settings"] = to_framework_json(settings_view_locked(engine));
  {
    EngineLock lock = engine.lock();
    reply["catalog"] = lock->catalog ? to_framework_json(lock->catalog->document) : nlohmann::json(nullptr);
  }
  reply["net"] = to_framework_json(net_status_locked(engine));
  nlohmann::json games = nlohmann::json::array();
  {
    JsonArray views;
    {
      EngineLock lock = engine.lock();
      for (const std::string& id : listed_game_ids(lock.state())) views.push_back(game_view(lock.state(), id));
    }
    for (const JsonValue& view : views) games.push_back(to_framework_json(view));
  }
  reply["games"] = std::move(games);
  reply["updater"] = updater;
  return CommandReply::ok(std::move(reply));
}

CommandReply open_game_folder_command(const ShellContext& context, const std::string& game_id) {
  std::optional<platform::Path> folder;
  {
    EngineLock lock = context.state->engine->lock();
    auto found = lock->library.games.find(game_id);
    if (found != lock->library.games.end()) folder = found->second.install_dir;
  }
  if (!folder) return CommandReply::fail(core_error_new(ErrorCode::NotInstalled, "jeu non installé"));
  return from_status(open_folder(*folder));
}

CommandReply open_library_folder_command(const ShellContext& context) {
  Engine& engine = *context.state->engine;
  const Path root = library_root_locked(engine);
  // Never made here: a root is made once, with its marker, and one not in place is a drive
  // not connected, whose path must not come back on the system disk.
  if (Status<CoreError> there = require_library_root(root, engine.config().data_dir); !there.ok()) {
    return CommandReply::fail(there.error());
  }
  return from_status(open_folder(root));
}

CommandReply open_logs_folder_command(const ShellContext& context) {
  return from_status(open_folder(context.state->data_dir / "Logs"));
}

CommandReply refresh_catalog_command(const ShellContext& context) {
  Engine& engine = *context.state->engine;
  engine.request_catalog_refresh();
  return CommandReply::ok(to_framework_json(net_status_locked(engine)));
}

CommandReply open_link_command(const ShellContext& context, const std::string& target,
                               const std::optional<std::string>& game_id) {
  const std::string site = context.state->base_url + "/";
  std::string address;
  if (target == "legal") {
    address = site + "mentions-legales/";
  } else if (target == "privacy") {
    address = site + "confidentialite/";
  } else if (target == "website") {
    address = site;
  } else if (target == "trailer") {
    if (!game_id) return CommandReply::fail(unknown("jeu manquant"));
    std::optional<std::string> trailer = find_trailer_url(*context.state->engine, *game_id);
    if (!trailer) return CommandReply::fail(unknown("aucune bande-annonce"));
    if (!trailer_allowed(*trailer, context.state->origin)) {
      return CommandReply::fail(unknown("adresse de bande-annonce refusée"));
    }
    address = std::move(*trailer);
  } else {
    return CommandReply::fail(unknown("lien inconnu"));
  }
  const IoStatus opened = platform::shell_open(address);
  if (!opened.ok()) return CommandReply::fail(open_failure("ouverture du lien", address, opened.error()));
  return CommandReply::ok(nullptr);
}

CommandReply get_settings_command(const ShellContext& context) {
  return CommandReply::ok(to_framework_json(settings_view_locked(*context.state->engine)));
}

CommandReply update_settings_command(const ShellContext& context, const nlohmann::json& patch) {
  // The page's value goes through text into the core's reader, whose limits (nesting depth)
  // then hold for it too.
  const std::string text = patch.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  JsonParseResult parsed = parse_json(text);
  const JsonValue* value = std::get_if<JsonValue>(&parsed);
  if (value == nullptr) return CommandReply::fail(unknown("réglages invalides"));
  return CommandReply::from(update_settings_blocking(*context.state->engine, *value));
}

CommandReply chosen_library_dir_reply(const ShellContext& context, const std::optional<platform::Path>& chosen) {
  if (!chosen) return CommandReply::ok(nullptr);
  Result<LibraryDirChoice> checked = validate_library_dir(context.state->engine->config().exe_dir, *chosen);
  if (!checked.ok()) return CommandReply::fail(checked.error());
  // The folder the user chose, not the library root derived from it.
  return CommandReply::ok({{"path", path_text(*chosen)}, {"free_bytes", checked.value().free_bytes}});
}

CommandReply set_library_dir_command(const ShellContext& context, const std::string& path, bool move_games) {
  return CommandReply::from(move_library_blocking(*context.state->engine, platform::Path(path), move_games));
}

CommandReply get_storage_info_command(const ShellContext& context) {
  return CommandReply::from(storage_info(*context.state->engine));
}

CommandReply clear_cache_command(const ShellContext& context) {
  return CommandReply::from(clear_cache_blocking(*context.state->engine));
}

CommandReply updater_check_command(const ShellContext& context) {
  return CommandReply::ok(context.updater->updater_check());
}

CommandReply updater_install_command(const ShellContext& context) {
  return CommandReply::ok(context.updater->updater_install());
}

}  // namespace qm::shell

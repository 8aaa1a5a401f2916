// The bodies of the page's commands. Each runs on a blocking-pool thread (the router puts it
// there after checking the arguments) and returns the reply or the error it is rejected with.
// The engine lock is taken only for short reads inside the engine's own functions; nothing
// here holds it across a shell call, an event or the answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/command_router.h"
#include "commands/page_json.h"
#include "error/error.h"

namespace qm::shell {

// A reply value, or the core error that rejects the command.
struct CommandReply {
  nlohmann::json value;
  std::optional<CoreError> error;

  static CommandReply ok(nlohmann::json value) { return {std::move(value), std::nullopt}; }
  static CommandReply fail(CoreError error) { return {nullptr, std::move(error)}; }
  template <typename T>
  static CommandReply from(const Result<T>& result);
};

// The folder picker's title.
inline constexpr std::string_view kLibraryDialogTitle = "Dossier de la bibliothèque QUELMORIA";

// The trailer hosts a trailer address may point to, besides the service itself, tried in this
// order: YouTube (with and without "www."), its short links, Vimeo and Vimeo's player.
inline constexpr std::string_view kTrailerPrefixes[] = {"https://www.youtube.com/", "https://youtube.com/",
                                                        "https://youtu.be/", "https://vimeo.com/",
                                                        "https://player.vimeo.com/"};

// The seven game commands: "install_game", "resume_task", "pause_task", "cancel_task",
// "launch_game", "uninstall_game", "verify_game".
CommandReply run_game_command(const ShellContext& context, std::string_view command, const std::string& game_id);
// "uninstall_game": `forget` true forgets the game when its library is not in place, instead
// of refusing with the missing-library error (uninstall.h).
CommandReply uninstall_command(const ShellContext& context, const std::string& game_id, bool forget);

CommandReply bootstrap_command(const ShellContext& context);
CommandReply open_game_folder_command(const ShellContext& context, const std::string& game_id);
CommandReply open_library_folder_command(const ShellContext& context);
CommandReply open_logs_folder_command(const ShellContext& context);
CommandReply refresh_catalog_command(const ShellContext& context);
CommandReply open_link_command(const ShellContext& context, const std::string& target,
                               const std::optional<std::string>& game_id);
CommandReply get_settings_command(const ShellContext& context);
CommandReply update_settings_command(const ShellContext& context, const nlohmann::json& patch);
// The check of a folder the picker returned: ChosenFolder {"free_bytes", "path"}, or the
// validation's error. `chosen` none (cancelled): null.
CommandReply chosen_library_dir_reply(const ShellContext& context, const std::optional<platform::Path>& chosen);
CommandReply set_library_dir_command(const ShellContext& context, const std::string& path, bool move_games);
CommandReply get_storage_info_command(const ShellContext& context);
CommandReply clear_cache_command(const ShellContext& context);
CommandReply updater_check_command(const ShellContext& context);
CommandReply updater_install_command(const ShellContext& context);

// Opens a folder with the desktop's file manager: null, or invalid_path "dossier introuvable"
// when it is not a plain folder (nothing is created), or the file-error form with
// "ouverture du dossier".
Status<CoreError> open_folder(const platform::Path& folder);
// Whether a trailer address may be opened: under one of kTrailerPrefixes or under `origin`
// followed by "/", byte for byte, and without any of the characters " < > space \.
bool trailer_allowed(std::string_view url, std::string_view origin);

template <typename T>
CommandReply CommandReply::from(const Result<T>& result) {
  if (!result.ok()) return fail(result.error());
  return ok(to_framework_json(result.value()));
}

}  // namespace qm::shell

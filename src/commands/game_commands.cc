// The seven commands that act on one game ("uninstall_game" may also forget a game whose
// library is not in place). The shell adds nothing to the engine's checks:
// the id goes on as the page sent it, and every engine operation begins with its own id
// check. The one step of the shell's own is minimising the window after a launch.
#include <string>

#include "commands/commands.h"
#include "engine/launch.h"
#include "engine/task_queue.h"
#include "engine/uninstall.h"
#include "engine/verify.h"

namespace qm::shell {

CommandReply run_game_command(const ShellContext& context, std::string_view command, const std::string& game_id) {
  Engine& engine = *context.state->engine;
  if (command == "install_game" || command == "resume_task") {
    // A paused task is resumed; a game without one gets a new task: the same operation.
    return CommandReply::from(request_install(engine, game_id));
  }
  if (command == "pause_task") return CommandReply::from(control_task(engine, game_id, JobControlValue::Pause));
  if (command == "cancel_task") return CommandReply::from(control_task(engine, game_id, JobControlValue::Cancel));
  if (command == "uninstall_game") return uninstall_command(context, game_id, false);
  if (command == "verify_game") return CommandReply::from(verify_game_blocking(engine, game_id));
  if (command == "launch_game") {
    // Read before the launch: a settings change while the game starts does not change what
    // this launch does.
    const bool minimize = engine.lock()->settings.minimize_on_launch;
    Result<GameView> launched = launch_game_blocking(engine, game_id);
    if (launched.ok() && minimize && context.host != nullptr) context.host->minimize_main_window();
    return CommandReply::from(launched);
  }
  return CommandReply::fail(core_error_new(ErrorCode::Unknown, "commande inconnue"));
}

CommandReply uninstall_command(const ShellContext& context, const std::string& game_id, bool forget) {
  return CommandReply::from(uninstall_game_blocking(*context.state->engine, game_id,
                                                    forget ? MissingLibrary::Forget : MissingLibrary::Refuse));
}

}  // namespace qm::shell

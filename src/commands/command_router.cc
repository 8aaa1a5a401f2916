/*
 * Takes a command name and JSON arguments from the page and sees that the responder gets its
 * answer. invoke_handler looks the name up in a fixed table, checks the state and arguments the
 * row asks for, and passes the call to dispatch, which packs the work into a body owning all its
 * data. run_body puts that body on the row's lane and turns its outcome, an exception included,
 * into a reply. The checks must come before dispatch, which reads the arguments without testing
 * them again.
 */
#include "commands/command_router.h"

#include <array>
#include <exception>
#include <utility>

#include "commands/commands.h"
#include "commands/page_json.h"

namespace qm::shell {
namespace {

constexpr ArgSpec kGameId[] = {{"game_id", ArgKind::Text}};
// "forget": true after the page was told the game's library is not in place and the player
// chose to forget the game (uninstall.h).
constexpr ArgSpec kUninstall[] = {{"game_id", ArgKind::Text}, {"forget", ArgKind::OptionalBoolean}};
constexpr ArgSpec kOpenLink[] = {{"target", ArgKind::Text}, {"game_id", ArgKind::OptionalText}};
// ArgKind::Any asks only that the key be there: null and every type pass, and the body gets the
// patch as it was sent.
constexpr ArgSpec kPatch[] = {{"patch", ArgKind::Any}};
constexpr ArgSpec kLibraryDir[] = {{"path", ArgKind::Text}, {"move_games", ArgKind::Boolean}};
// With an empty span the argument check loops zero times, so these commands accept whatever args
// holds, even a value that is no object.
constexpr std::span<const ArgSpec> kNone;

// The lanes: Quick for whatever only reads or steers the state, Long for file work that grows
// with the library, Fetch for the page's images, Update for the self-update (job_lanes.h).
constexpr JobLane Q = JobLane::Quick;
constexpr JobLane L = JobLane::Long;
constexpr JobLane U = JobLane::Update;

// A new command needs a row here for its checks and lane, and a branch in dispatch for its work.
// The size is written out, so a row beyond it does not compile until the number is raised.
constexpr std::array<CommandSpec, 21> kCommands = {{
    {"bootstrap", Q, true, true, kNone},
    {"install_game", Q, true, false, kGameId},  // queues the task; the worker does the install
    {"pause_task", Q, true, false, kGameId},
    {"resume_task", Q, true, false, kGameId},
    {"cancel_task", Q, true, false, kGameId},
    {"launch_game", Q, true, false, kGameId},
    {"uninstall_game", L, true, false, kUninstall},  // removes the whole game folder
    {"verify_game", L, true, false, kGameId},        // hashes every file
    {"open_game_folder", Q, true, false, kGameId},
    {"open_library_folder", Q, true, false, kNone},
    {"open_logs_folder", Q, true, false, kNone},
    {"refresh_catalog", Q, true, false, kNone},  // only wakes the catalog thread
    {"open_link", Q, true, false, kOpenLink},
    {"get_settings", Q, true, false, kNone},
    {"update_settings", Q, true, false, kPatch},
    {"choose_library_dir", L, true, false, kNone},  // creates and probes a folder on the chosen drive
    {"set_library_dir", L, true, false, kLibraryDir},
    {"get_storage_info", L, true, false, kNone},  // walks the library and the cache
    {"clear_cache", L, true, false, kNone},
    {"updater_check", U, false, true, kNone},
    {"updater_install", U, true, true, kNone},  // downloads the new program
}};

// Dumping as JSON adds the surrounding quotes and escapes quotes and line breaks inside the
// message.
std::string json_text(const std::string& message) { return nlohmann::json(message).dump(); }

std::string invalid_argument(std::string_view command, std::string_view key, std::string_view why) {
  return json_text("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                   "`: " + std::string(why));
}

// The command's one reply, from its body run on a pool thread.
void answer(const Responder& responder, const CommandReply& reply) {
  // The error decides: value is read only when no error is set, so one of the two calls is made,
  // not both.
  if (reply.error) {
    responder.reject(rejection_text(*reply.error));
  } else {
    responder.resolve(reply.value);
  }
}

// Runs `body` on the blocking pool's `lane` and answers with what it returns.
void run_body(const ShellContext& context, JobLane lane, std::function<CommandReply()> body,
              const Responder& responder) {
  // The job owns the body and a copy of the responder, because the caller's reference may be gone
  // when a pool thread runs it.
  auto job = [body = std::move(body), responder] {
    // Starts as a failure so that a body that throws still leaves a reply; the assignment below
    // replaces it only when the body returns.
    CommandReply reply = CommandReply::fail(interrupted_error());
    try {
      reply = body();
    } catch (...) {
      // The job failed midway: the page gets "interrupted", the pool thread goes on.
    }
    answer(responder, reply);
  };
  // Without a host, or when run_job returns false, the answer is given here; otherwise the job
  // gives it. Doing both would answer twice.
  if (context.host == nullptr || !context.host->run_job(lane, std::move(job))) {
    responder.reject(rejection_text(interrupted_error()));
  }
}

// A missing key and a null both give none. Any other type than a string would throw in get, so the
// key must have passed the OptionalText check first.
std::optional<std::string> optional_text(const nlohmann::json& args, std::string_view key) {
  auto found = args.find(key);
  if (found == args.end() || found->is_null()) return std::nullopt;
  return found->get<std::string>();
}

// Missing, null and non-boolean values read as false, so only an explicit true sets the flag.
bool optional_flag(const nlohmann::json& args, std::string_view key) {
  auto found = args.find(key);
  return found != args.end() && found->is_boolean() && found->get<bool>();
}

// The command's work, once its arguments passed the checks.
void dispatch(const ShellContext& context, const CommandSpec& spec, const nlohmann::json& args,
              const Responder& responder) {
  // Copies: the job outlives this call.
  const ShellContext ctx = context;
  const std::string command(spec.name);
  const JobLane lane = spec.lane;
  // Throws on a missing key or a non-string, which argument_rejection has ruled out for Text keys.
  // It reads args by reference, so call it in a body's capture list, which runs now, and not
  // inside the body, which runs later.
  auto text = [&args](std::string_view key) { return args.at(key).get<std::string>(); };

  if (command == "uninstall_game") {
    return run_body(
        ctx, lane,
        [ctx, id = text("game_id"), forget = optional_flag(args, "forget")] {
          return uninstall_command(ctx, id, forget);
        },
        responder);
  }
  // These share one body, which tells them apart by the command name it is given. The lane still
  // comes from each row: verify_game runs on Long, the others on Quick.
  if (command == "install_game" || command == "resume_task" || command == "pause_task" || command == "cancel_task" ||
      command == "launch_game" || command == "verify_game") {
    return run_body(
        ctx, lane, [ctx, command, id = text("game_id")] { return run_game_command(ctx, command, id); }, responder);
  }
  if (command == "choose_library_dir") {
    // Tested here as well as in run_body, because pick_folder is called on the host before any job
    // is made.
    if (ctx.host == nullptr) return responder.reject(rejection_text(interrupted_error()));
    // The picker lives on the UI thread; the check of the chosen folder (which creates and
    // probes the library root) is a job.
    ctx.host->pick_folder(std::string(kLibraryDialogTitle), [ctx, lane,
                                                             responder](std::optional<platform::Path> chosen) {
      // An empty choice is passed on too, and chosen_library_dir_reply makes the reply for it. No
      // job is queued while the picker is open.
      run_body(
          ctx, lane, [ctx, chosen = std::move(chosen)] { return chosen_library_dir_reply(ctx, chosen); }, responder);
    });
    // Nothing is answered yet: the responder travels with the callback.
    return;
  }
  std::function<CommandReply()> body;
  if (command == "bootstrap") {
    body = [ctx] { return bootstrap_command(ctx); };
  } else if (command == "open_game_folder") {
    body = [ctx, id = text("game_id")] { return open_game_folder_command(ctx, id); };
  } else if (command == "open_library_folder") {
    body = [ctx] { return open_library_folder_command(ctx); };
  } else if (command == "open_logs_folder") {
    body = [ctx] { return open_logs_folder_command(ctx); };
  } else if (command == "refresh_catalog") {
    body = [ctx] { return refresh_catalog_command(ctx); };
  } else if (command == "open_link") {
    body = [ctx, target = text("target"), id = optional_text(args, "game_id")] {
      return open_link_command(ctx, target, id);
    };
  } else if (command == "get_settings") {
    body = [ctx] { return get_settings_command(ctx); };
  } else if (command == "update_settings") {
    // Copies the patch out of args, which is only borrowed for this call.
    body = [ctx, patch = args.at("patch")] { return update_settings_command(ctx, patch); };
  } else if (command == "set_library_dir") {
    // move_games is a required Boolean, so after the checks neither at nor get throws here.
    body = [ctx, path = text("path"), move = args.at("move_games").get<bool>()] {
      return set_library_dir_command(ctx, path, move);
    };
  } else if (command == "get_storage_info") {
    body = [ctx] { return get_storage_info_command(ctx); };
  } else if (command == "clear_cache") {
    body = [ctx] { return clear_cache_command(ctx); };
  } else if (command == "updater_check") {
    body = [ctx] { return updater_check_command(ctx); };
  } else if (command == "updater_install") {
    body = [ctx] { return updater_install_command(ctx); };
  }
  // A row without a branch above arrives with an empty body; calling it throws inside the job, and
  // the page gets the interrupted rejection.
  run_body(ctx, lane, std::move(body), responder);
}

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

// The match is exact, case included. The pointer leads into the constant table and stays valid for
// the whole run; an unknown name gives null.
const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& spec : kCommands) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

std::string command_not_found_rejection(std::string_view command) {
  return json_text("command " + std::string(command) + " not found");
}

std::string missing_state_rejection(std::string_view command, std::string_view state_key) {
  return json_text("state not managed for field `" + std::string(state_key) + "` on command `" + std::string(command) +
                   "`");
}

// Checks the arguments in the row's order and reports the first bad one. Keys the row does not
// name are ignored.
std::optional<std::string> argument_rejection(const CommandSpec& spec, const nlohmann::json& args) {
  for (const ArgSpec& arg : spec.args) {
    // Stays null when args is no object, so every required key then counts as missing.
    const nlohmann::json* value = nullptr;
    if (args.is_object()) {
      auto found = args.find(arg.key);
      if (found != args.end()) value = &*found;
    }
    const bool absent = value == nullptr || value->is_null();
    switch (arg.kind) {
      case ArgKind::Any:
        if (value == nullptr)
          return invalid_argument(spec.name, arg.key, "missing required key " + std::string(arg.key));
        break;
      case ArgKind::Boolean:
      case ArgKind::OptionalBoolean:
        if (absent && arg.kind == ArgKind::OptionalBoolean) break;
        // Tests for a missing key, not for absent: a required flag sent as null is there but has
        // the wrong type, and gets the message below.
        if (value == nullptr)
          return invalid_argument(spec.name, arg.key, "missing required key " + std::string(arg.key));
        if (!value->is_boolean()) return invalid_argument(spec.name, arg.key, "invalid type, expected a boolean");
        break;
      case ArgKind::Text:
      case ArgKind::OptionalText:
        if (absent && arg.kind == ArgKind::OptionalText) break;
        if (value == nullptr)
          return invalid_argument(spec.name, arg.key, "missing required key " + std::string(arg.key));
        if (!value->is_string()) return invalid_argument(spec.name, arg.key, "invalid type, expected a string");
        // The size is in bytes, not characters, and a text of exactly kMaxTextArgument bytes still
        // passes. Optional texts are held to the same limit.
        if (value->get_ref<const std::string&>().size() > kMaxTextArgument) {
          return invalid_argument(spec.name, arg.key, "value too long");
        }
        break;
    }
  }
  return std::nullopt;
}

// Each failed check rejects at once and ends the call. The name comes first because the other
// checks read its row; a command needing both state and updater reports the missing state first.
void invoke_handler(const ShellContext& context, const std::string& command, const nlohmann::json& args,
                    const Responder& responder) {
  const CommandSpec* spec = find_command(command);
  if (spec == nullptr) return responder.reject(command_not_found_rejection(command));
  if (spec->needs_state && !context.state) return responder.reject(missing_state_rejection(command, "state"));
  if (spec->needs_updater && !context.updater) return responder.reject(missing_state_rejection(command, "updater"));
  if (std::optional<std::string> bad = argument_rejection(*spec, args)) return responder.reject(std::move(*bad));
  dispatch(context, *spec, args, responder);
}

// Gives work outside the command table the same handling as a command: a throwing job or a refused
// lane is answered as interrupted.
void run_blocking(const ShellContext& context, JobLane lane, std::function<Result<JsonValue>()> job,
                  const Responder& responder) {
  run_body(
      context, lane, [job = std::move(job)] { return CommandReply::from(job()); }, responder);
}

}  // namespace qm::shell

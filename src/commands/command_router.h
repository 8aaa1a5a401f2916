// The page's 21 commands: their table, the reading and checking of their arguments, and the
// place where each one's work runs.
//
// The router is called on the UI thread with the command's name, its argument object and a
// responder. It checks, before any work: the name (byte for byte, else the router's own
// not-found text), the managed state the command needs ("state", "updater"), then each page
// argument by its snake_case key and type (missing, mistyped or oversized: the router's own
// text naming the command and the key). Members the command does not read are ignored. Those
// rejections are JSON strings; every other rejection is {"code", "message"} (page_json.h).
//
// Every accepted command then runs as one job on the blocking pool, never on the UI thread:
// even the "inline" commands take the engine lock, which a running job may hold for a file
// write. The job goes to the lane its table entry names (job_lanes.h), so a pause never waits
// behind verifies. The job answers exactly once; a job that throws, or that the pool cannot
// take, is answered with unknown "opération interrompue". The folder picker alone runs on the
// UI thread (GTK's rule) and hands the chosen folder's check to a job.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "commands/job_lanes.h"
#include "error/error.h"
#include "json/json.h"
#include "update/updater.h"

namespace qm::shell {

// What the router needs from the window layer; tests put a fake in its place.
class ShellHost {
 public:
  virtual ~ShellHost() = default;
  // Queues `job` on the blocking pool's `lane`; false (the job dropped) when the pool cannot
  // take it.
  virtual bool run_job(JobLane lane, std::function<void()> job) = 0;
  // Any thread: asks the window "main" to minimise itself; a failure is ignored.
  virtual void minimize_main_window() = 0;
  // UI thread: shows the folder picker titled `title`; `done` is called once, on the UI
  // thread, with the chosen folder, or none when the user cancelled or the picker failed.
  virtual void pick_folder(std::string title, std::function<void(std::optional<platform::Path>)> done) = 0;
};

// Answers one command once: `resolve` with the reply, or `reject` with the rejection text.
struct Responder {
  std::function<void(const nlohmann::json&)> resolve;
  std::function<void(std::string)> reject;
};

// Everything a command may use. `state` and `updater` are null until the set-up registered
// them; a command that needs one is rejected meanwhile.
struct ShellContext {
  std::shared_ptr<const AppState> state;
  std::shared_ptr<updater::SelfUpdateState> updater;
  ShellHost* host = nullptr;
  // The user's locale tag for "bootstrap" (system_locale_tag in the program).
  std::function<std::string()> system_locale;
};

// Optional kinds: absent or null means none.
enum class ArgKind { Text, OptionalText, Boolean, OptionalBoolean, Any };

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

struct CommandSpec {
  std::string_view name;
  // Where its work runs. Second in the entry, with no default, so a new command's entry does
  // not compile until it has chosen.
  JobLane lane;
  bool needs_state;
  bool needs_updater;
  std::span<const ArgSpec> args;
};

// A text argument longer than this is refused before any work (no id, link target or folder
// path is anywhere near it).
inline constexpr std::size_t kMaxTextArgument = 32 * 1024;

// The 21 commands, in the router's order.
std::span<const CommandSpec> command_table();
// The entry of exactly `name`, or null.
const CommandSpec* find_command(std::string_view name);

// The router's own rejection texts, as JSON strings.
std::string command_not_found_rejection(std::string_view command);
std::string missing_state_rejection(std::string_view command, std::string_view state_key);
// None when every argument the command reads is present with its type and size.
std::optional<std::string> argument_rejection(const CommandSpec& spec, const nlohmann::json& args);

// The router: checks, then starts the command's work and returns at once.
void invoke_handler(const ShellContext& context, const std::string& command, const nlohmann::json& args,
                    const Responder& responder);

// Runs `job` on the blocking pool's `lane` and answers with its value (converted) or its error
// ({"code", "message"}); a job that throws or cannot start: unknown "opération interrompue".
void run_blocking(const ShellContext& context, JobLane lane, std::function<Result<JsonValue>()> job,
                  const Responder& responder);

}  // namespace qm::shell

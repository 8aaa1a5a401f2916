/*
 * Applies a settings patch to a copy of the engine's settings, saves that copy to disk, and only
 * then moves it into the shared state. Validation, save, swap and view share one hold of the
 * engine lock, so two concurrent patches cannot overwrite each other's members. The automatic
 * update pass is queued last.
 */
#include "engine/settings_change.h"

#include <string>
#include <utility>

#include "engine/task_queue.h"
#include "fsutil/fsutil.h"
#include "store/store.h"

namespace qm {
namespace {

// Applies the patch to `settings`; the first bad member ends it (the caller drops the copy).
Status<CoreError> apply_patch(Settings& settings, const JsonValue& patch) {
  if (const JsonValue* language = json_get(patch, "language")) {
    const bool known = language->is_string() && (language->as_string() == "fr" || language->as_string() == "en" ||
                                                 language->as_string() == "system");
    if (!known) return core_error_new(ErrorCode::Unknown, "langue invalide");
    settings.language = std::string(language->as_string());
  }
  // Pointers to members let one loop check and write both booleans; a key absent from the patch
  // leaves its field as it was.
  for (auto [key, field] : {std::pair{"auto_update_games", &Settings::auto_update_games},
                            std::pair{"minimize_on_launch", &Settings::minimize_on_launch}}) {
    if (const JsonValue* value = json_get(patch, key)) {
      if (!value->is_bool()) return core_error_new(ErrorCode::Unknown, "valeur invalide");
      settings.*field = value->as_bool();
    }
  }
  return Status<CoreError>::success();
}

}  // namespace

Result<SettingsView> update_settings_blocking(Engine& engine, const JsonValue& patch) {
  const Path& data_dir = engine.config().data_dir;
  SettingsView view;
  bool auto_updates_switched_on = false;
  {
    EngineLock lock(engine);
    EngineState& state = lock.state();
    Settings changed = state.settings;
    if (Status<CoreError> applied = apply_patch(changed, patch); !applied.ok()) return applied.error();
    if (Status<CoreError> saved = save_json(settings_file(data_dir), settings_to_json(changed)); !saved.ok()) {
      return saved.error();
    }
    // Must be computed before the move below, while state.settings still holds the old values: off
    // to on gives true, on to on gives false.
    auto_updates_switched_on = !state.settings.auto_update_games && changed.auto_update_games;
    state.settings = std::move(changed);
    view = settings_view(state.settings, data_dir);
  }
  // queue_auto_updates takes an EngineLock of its own and rereads the setting from the state, so
  // it runs after the swap and outside the block.
  if (auto_updates_switched_on) queue_auto_updates(engine);
  return view;
}

}  // namespace qm

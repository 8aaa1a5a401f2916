// Changing the user's settings from the settings screen.
//
// A patch is a JSON object naming any of "language" ("fr", "en" or "system"),
// "auto_update_games" and "minimize_on_launch" (booleans). Every other member, "library_dir"
// included, is ignored: the library folder changes only through a library move
// (library_move.h), which moves the games with it.
#pragma once

#include "engine/engine.h"
#include "json/json.h"

namespace qm {

// Checks the members in the order above; the first bad one fails with nothing changed:
// unknown "langue invalide" for a language other than the three, unknown "valeur invalide"
// for a boolean setting that is not a boolean. A patch that is not an object, or names none
// of the three, still saves the settings unchanged. The new settings replace the old ones
// only once settings.json holds them (a failed save returns its error and changes nothing in
// memory). When "auto_update_games" went from off to on, the automatic update pass runs
// after the engine lock is released. Returns the settings view; emits nothing itself.
Result<SettingsView> update_settings_blocking(Engine& engine, const JsonValue& patch);

}  // namespace qm

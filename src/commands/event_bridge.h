// The engine's events as page events.
//
//   CatalogUpdated -> "catalog-updated"   the catalog snapshot
//   NetStatus      -> "net-status"        the network status
//   GameChanged    -> "game-changed"      the game's view
//   GameExited     -> "game-exited"       {"exit_code": signed 32-bit or null, "game_id"}
//   LibraryMove    -> "library-move"      the move's progress
//
// The sixth page event, "updater-status", comes from the self-update itself.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/engine.h"

namespace qm::shell {

struct PageEvent {
  std::string name;
  nlohmann::json payload;  // null when the core value does not convert
};

PageEvent page_event(const EngineEvent& event);

// The engine's sink. For a game that exited, `present_main_window` runs first (the window
// comes back from its minimised state before the page hears of the exit); then `emit`. Keeps
// no state and takes no lock, so the engine may call it from several threads; the desktop
// layer delivers what one thread emits in that thread's order. Never throws.
EventSink make_event_sink(std::function<void(std::string name, const nlohmann::json& payload)> emit,
                          std::function<void()> present_main_window);

}  // namespace qm::shell

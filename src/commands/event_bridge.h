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

using PageEmitter = std::function<void(std::string name, const nlohmann::json& payload)>;

// Sends one engine event to the page. For a game that exited, `present_main_window` runs
// first (the window comes back from its minimised state before the page hears of the exit);
// then `emit`. Keeps no state and takes no lock, so the engine may call it from several
// threads; the desktop layer delivers what one thread emits in that thread's order. Never
// throws: an event that cannot be sent is dropped.
void emit_core_event(const EngineEvent& event, const PageEmitter& emit,
                     const std::function<void()>& present_main_window);

// The engine's sink: emit_core_event over `emit` and `present_main_window`.
EventSink make_event_sink(PageEmitter emit, std::function<void()> present_main_window);

}  // namespace qm::shell

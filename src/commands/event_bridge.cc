/*
 * Turns each engine event into a named JSON payload and hands it to the page's emitter on the
 * calling thread; the sink binds the two callbacks to that path.
 */
#include "commands/event_bridge.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "commands/page_json.h"

namespace qm::shell {

PageEvent page_event(const EngineEvent& event) {
  return std::visit(
      [](const auto& e) -> PageEvent {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, EngineEvent::CatalogUpdated>) {
          return {"catalog-updated", to_framework_json(e.snapshot)};
        } else if constexpr (std::is_same_v<E, EngineEvent::NetStatus>) {
          return {"net-status", to_framework_json(e.status)};
        } else if constexpr (std::is_same_v<E, EngineEvent::GameChanged>) {
          return {"game-changed", to_framework_json(e.view)};
        } else if constexpr (std::is_same_v<E, EngineEvent::GameExited>) {
          // The key is there even without a code: an exit with 3 sends 3, one without a code keeps
          // the null.
          nlohmann::json payload = {{"game_id", e.game_id}, {"exit_code", nullptr}};
          if (e.exit_code) payload["exit_code"] = *e.exit_code;
          return {"game-exited", std::move(payload)};
        } else {
          // Takes whatever alternative the branches above do not name, so a new event type needs
          // its own branch before this one.
          return {"library-move", to_framework_json(e.progress)};
        }
      },
      event.value);
}

void emit_core_event(const EngineEvent& event, const PageEmitter& emit,
                     const std::function<void()>& present_main_window) {
  try {
    // Shares the try block with the emit: if presenting throws, the exit event is not sent either.
    if (std::holds_alternative<EngineEvent::GameExited>(event.value) && present_main_window) present_main_window();
    PageEvent page = page_event(event);
    if (emit) emit(std::move(page.name), page.payload);
  } catch (...) {
    // An event that cannot be sent is dropped; the engine never hears of it.
  }
}

EventSink make_event_sink(PageEmitter emit, std::function<void()> present_main_window) {
  // The sink owns both callables; anything they capture by reference must outlive it and its
  // copies.
  return [emit = std::move(emit), present = std::move(present_main_window)](const EngineEvent& event) {
    emit_core_event(event, emit, present);
  };
}

}  // namespace qm::shell

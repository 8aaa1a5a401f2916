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
          nlohmann::json payload = {{"game_id", e.game_id}, {"exit_code", nullptr}};
          if (e.exit_code) payload["exit_code"] = *e.exit_code;
          return {"game-exited", std::move(payload)};
        } else {
          return {"library-move", to_framework_json(e.progress)};
        }
      },
      event.value);
}

EventSink make_event_sink(std::function<void(std::string name, const nlohmann::json& payload)> emit,
                          std::function<void()> present_main_window) {
  return [emit = std::move(emit), present = std::move(present_main_window)](const EngineEvent& event) {
    try {
      if (std::holds_alternative<EngineEvent::GameExited>(event.value) && present) present();
      PageEvent page = page_event(event);
      if (emit) emit(std::move(page.name), page.payload);
    } catch (...) {
      // An event that cannot be sent is dropped; the engine never hears of it.
    }
  };
}

}  // namespace qm::shell

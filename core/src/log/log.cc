#include "log/log.h"

#include <mutex>
#include <utility>

namespace qm::log {
namespace {

// The sink is swapped rarely (start-up, tests) and read on every record; a mutex keeps a
// swap from tearing a std::function that another thread is calling.
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
Sink& current_sink() {
  static Sink s;
  return s;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
  }
  return "INFO";
}

Sink set_sink(Sink sink) {
  std::lock_guard<std::mutex> lock(sink_mutex());
  return std::exchange(current_sink(), std::move(sink));
}

void write(Level level, std::string_view target, std::string_view message) {
  std::lock_guard<std::mutex> lock(sink_mutex());
  if (current_sink()) current_sink()(Record{level, std::string(target), std::string(message)});
}

}  // namespace qm::log

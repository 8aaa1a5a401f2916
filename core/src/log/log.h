// The logging facade the core writes through. Records carry a level, a target naming the
// module ("quelmoria_core::store", ...) and a French message. The sink is installed once by
// the program (the file logger) or by a test (to capture records); with no sink installed,
// records are dropped. Installing a sink is not meant to race with logging.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qm::log {

enum class Level { Error, Warn, Info };

// "ERROR", "WARN", "INFO"
std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string target;
  std::string message;
};

using Sink = std::function<void(const Record&)>;

// Replaces the process-wide sink; returns the previous one so a test can put it back.
Sink set_sink(Sink sink);

void write(Level level, std::string_view target, std::string_view message);
inline void error(std::string_view target, std::string_view message) { write(Level::Error, target, message); }
inline void warn(std::string_view target, std::string_view message) { write(Level::Warn, target, message); }
inline void info(std::string_view target, std::string_view message) { write(Level::Info, target, message); }

inline constexpr std::string_view kEngine = "quelmoria_core::engine";
inline constexpr std::string_view kStore = "quelmoria_core::store";
inline constexpr std::string_view kFsutil = "quelmoria_core::fsutil";

}  // namespace qm::log

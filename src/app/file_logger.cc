#include "app/file_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "ids/ids.h"

namespace qm {

// The logger talks to the system directly rather than through the core's platform seam: it
// needs an append-mode file, which the seam does not offer, and a fault injected into the
// seam by a test must not turn into a failure inside the sink that reports it.

namespace {

constexpr std::string_view kProgramPrefix = "quelmoria";

void append_hex(std::string& out, const char* prefix, unsigned value, int digits) {
  static const char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::filesystem::path log_file_name(const std::filesystem::path& logs_dir, int index) {
  if (index == 0) return logs_dir / "launcher.log";
  return logs_dir / ("launcher." + std::to_string(index) + ".log");
}

bool is_program_target(std::string_view target) { return target.starts_with(kProgramPrefix); }

std::string escape_log_message(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (std::size_t i = 0; i < message.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(message[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      append_hex(out, "\\x", c, 2);
    } else if (c == 0xC2 && i + 1 < message.size() && static_cast<unsigned char>(message[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(message[i + 1]) <= 0x9F) {
      // C1 controls (U+0080..U+009F): NEL among them ends a line for some readers.
      append_hex(out, "\\u", static_cast<unsigned char>(message[i + 1]), 4);
      ++i;
    } else if (c == 0xE2 && i + 2 < message.size() && static_cast<unsigned char>(message[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(message[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(message[i + 2]) == 0xA9)) {
      // U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR.
      append_hex(out, "\\u", 0x2000u + static_cast<unsigned char>(message[i + 2]) - 0x80u, 4);
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string format_log_line(std::string_view utc_time, log::Level level, std::string_view message) {
  std::string line;
  line.reserve(utc_time.size() + message.size() + 8);
  line += utc_time;
  line += ' ';
  std::string_view name = log::level_name(level);
  line += name;
  for (std::size_t i = name.size(); i < 5; ++i) line += ' ';
  line += ' ';
  line += escape_log_message(message);
  line += '\n';
  return line;
}

FileLogger::FileLogger(std::filesystem::path logs_dir) : logs_dir_(std::move(logs_dir)) {}

FileLogger::~FileLogger() {
  if (file_ >= 0) ::close(file_);
}

bool file_logger_enabled(log::Level level, std::string_view target) {
  switch (level) {
    case log::Level::Error:
    case log::Level::Warn:
    case log::Level::Info: return true;
  }
  return false;
}

void FileLogger::rotate_locked() {
  ::close(file_);
  file_ = -1;
  // Oldest first, so each rename frees the name the next one needs. A missing source (the
  // usual case while fewer than five files exist) is not an error worth reporting.
  for (int i = kLogFileCount - 2; i >= 0; --i) {
    std::filesystem::path from = log_file_name(logs_dir_, i);
    std::filesystem::path to = log_file_name(logs_dir_, i + 1);
    (void)::rename(from.c_str(), to.c_str());
  }
}

void file_logger_log(FileLogger& logger, const log::Record& record) {
  if (!file_logger_enabled(record.level, record.target) || !is_program_target(record.target)) return;
  std::string line = format_log_line(format_utc(unix_now()), record.level, record.message);

  std::lock_guard<std::mutex> lock(logger.mutex_);
  if (logger.file_ >= 0) {
    struct stat st {};
    // A size that cannot be read keeps the file: losing rotation once beats losing lines.
    if (::fstat(logger.file_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kLogRotateBytes)
      logger.rotate_locked();
  }
  if (logger.file_ < 0) {
    std::filesystem::path path = log_file_name(logger.logs_dir_, 0);
    logger.file_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (logger.file_ < 0) return;  // dropped; the next record tries again
  }
  (void)write_all(logger.file_, line);
}

void file_logger_flush(FileLogger& logger) { std::lock_guard<std::mutex> lock(logger.mutex_); }

std::shared_ptr<FileLogger> install_file_logger(const std::filesystem::path& logs_dir) {
  auto logger = std::make_shared<FileLogger>(logs_dir);
  log::Sink previous = log::set_sink([logger](const log::Record& record) { file_logger_log(*logger, record); });
  if (previous) {
    log::set_sink(std::move(previous));
    return nullptr;
  }
  return logger;
}

}  // namespace qm

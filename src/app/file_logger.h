// The program's one log sink: a rotating "launcher.log" in the data folder's "Logs".
//
// Keeps only records whose target begins with "quelmoria" (the program's and the core's own
// targets); records of libraries and of the desktop layer are dropped, except the warnings and
// errors of GLib, GTK and WebKit, which come in as the program's own (glib_log.h). One line per record:
// UTC time stamp, the level padded to five characters, the message. Control characters in a
// message are escaped ("\n", "\r", "\t", "\xHH", "\uHHHH"), so a message built from outside
// text cannot start a line of its own that would read as another record.
//
// Before each record the current file's size is checked: above 2 MiB it becomes
// "launcher.1.log" (older files shift up to "launcher.4.log"; the oldest is lost) and a new
// "launcher.log" is opened. Every failure is silent: a record that cannot be written is lost,
// and the next record tries again. One mutex serialises check, rotation and write, so lines
// never interleave; nothing else is locked while it is held, so callers may hold their own
// locks. The file is opened close-on-exec, so a restarted program does not inherit it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "log/log.h"

namespace qm {

inline constexpr std::uint64_t kLogRotateBytes = 2 * 1024 * 1024;
inline constexpr int kLogFileCount = 5;  // "launcher.log" and four older files

class FileLogger {
 public:
  explicit FileLogger(std::filesystem::path logs_dir);
  ~FileLogger();
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  const std::filesystem::path& logs_dir() const { return logs_dir_; }

 private:
  friend void file_logger_log(FileLogger& logger, const log::Record& record);
  friend void file_logger_flush(FileLogger& logger);
  void rotate_locked();

  const std::filesystem::path logs_dir_;
  std::mutex mutex_;
  int file_ = -1;  // descriptor of "launcher.log"; -1 before the first record, after a
                   // rotation or an open failure
};

// The three operations of the log facade's sink.
// Every level the facade has (error, warning, information) is written; the target is looked
// at only by file_logger_log.
bool file_logger_enabled(log::Level level, std::string_view target);
// Writes the record's line or drops it; never reports anything.
void file_logger_log(FileLogger& logger, const log::Record& record);
// Lines go straight to the file with no buffer of our own: taking the mutex waits for a line
// being written by another thread to be complete.
void file_logger_flush(FileLogger& logger);

// "launcher.log" for 0, "launcher.{n}.log" for 1..4, inside `logs_dir`.
std::filesystem::path log_file_name(const std::filesystem::path& logs_dir, int index);
// True when the target begins with the nine characters "quelmoria".
bool is_program_target(std::string_view target);
// The message with every control character escaped (C0, DEL, C1 and the two Unicode line
// separators); every other byte, invalid UTF-8 included, is kept as it is.
std::string escape_log_message(std::string_view message);
// "<time> <LEVEL padded to 5> <escaped message>\n".
std::string format_log_line(std::string_view utc_time, log::Level level, std::string_view message);

// Installs a logger over `logs_dir` as the process's sink, unless a sink is already
// installed: then nothing changes and nullptr is returned. The logger lives as long as the
// sink holds it (for the process, once installed by the program).
std::shared_ptr<FileLogger> install_file_logger(const std::filesystem::path& logs_dir);

}  // namespace qm

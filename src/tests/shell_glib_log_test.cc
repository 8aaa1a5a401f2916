// GLib's, GTK's and WebKit's messages in the launcher's log file, a fatal one included.
#include "app/glib_log.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <memory>
#include <string>

#include "app/file_logger.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace qm {
namespace {

// The process's log sink is a file logger over `logs_dir` for the life of this object.
class LogFileSink {
 public:
  explicit LogFileSink(const std::filesystem::path& logs_dir) : logger_(std::make_shared<FileLogger>(logs_dir)) {
    previous_ = log::set_sink([logger = logger_](const log::Record& record) { file_logger_log(*logger, record); });
  }
  ~LogFileSink() { log::set_sink(std::move(previous_)); }
  LogFileSink(const LogFileSink&) = delete;
  LogFileSink& operator=(const LogFileSink&) = delete;

 private:
  std::shared_ptr<FileLogger> logger_;
  log::Sink previous_;
};

std::string log_text(const testing::TempDir& dir) {
  std::error_code missing;
  if (!std::filesystem::exists(log_file_name(dir.path(), 0), missing)) return {};
  return testing::read_file(log_file_name(dir.path(), 0));
}

TEST(GlibLog, WarningsCriticalsAndErrorsOfEveryInterfaceReachTheLogFile) {
  testing::TempDir dir;
  {
    LogFileSink sink(dir.path());
    install_glib_log_bridge();
    install_glib_log_bridge();  // a second call changes nothing (GLib takes one writer)
    g_log("Gtk", G_LOG_LEVEL_WARNING, "gtk_widget_show: assertion '%s' failed", "GTK_IS_WIDGET (widget)");
    g_log_structured("WebKit", G_LOG_LEVEL_CRITICAL, "MESSAGE", "page process: %s", "no reply");
    g_log(nullptr, G_LOG_LEVEL_WARNING, "line one\nline two");
    g_log("GLib-GIO", G_LOG_LEVEL_MESSAGE, "a message, not a warning");
    g_log("GLib-GIO", G_LOG_LEVEL_INFO, "an information");
  }
  g_log("Gtk", G_LOG_LEVEL_WARNING, "after the sink is gone");
  const std::string text = log_text(dir);
  for (const char* expected : {
           "WARN  Gtk (avertissement) : gtk_widget_show: assertion 'GTK_IS_WIDGET (widget)' failed\n",
           "ERROR WebKit (critique) : page process: no reply\n",
           "WARN  ? (avertissement) : line one\\nline two\n",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " in:\n" << text;
  }
  for (const char* absent : {"a message, not a warning", "an information", "after the sink is gone"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
}

// GLib ends the program right after a fatal message (WebKit's when a process it starts dies at
// once): the message is in the file by then.
TEST(GlibLog, AFatalErrorIsInTheLogFileWhenTheProgramEnds) {
  testing::TempDir dir;
  std::optional<std::string> outcome = testing::in_child_process(
      [] { return true; },
      [&]() -> std::string {
        LogFileSink sink(dir.path());
        install_glib_log_bridge();
        g_log_structured("WebKit", G_LOG_LEVEL_ERROR, "MESSAGE", "readPIDFromPeer: %s", "no PID from the peer");
        return "the program went on after a fatal message";
      });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_NE(outcome->find("child ended abnormally"), std::string::npos) << *outcome;
  EXPECT_NE(log_text(dir).find("ERROR WebKit (erreur) : readPIDFromPeer: no PID from the peer\n"), std::string::npos)
      << log_text(dir);
}

}  // namespace
}  // namespace qm

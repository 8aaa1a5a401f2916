// What the window does when its page's web process dies (the out-of-memory killer, a crash).
//
// Each death reloads the page after a delay that grows with the deaths of the last minute, so
// a page that dies at once is not restarted in a tight loop. The third death within a minute
// reloads nothing: the window shows a native notice with a reload button instead (a page
// that keeps dying must never leave a window that ignores clicks). The player's reload
// forgets the earlier deaths: it is a fresh start, and the automatic reloads apply again.
//
// Pure: the caller gives the monotonic time; the UI thread is its only user.
#pragma once

#include <cstdint>
#include <deque>
#include <string_view>

namespace qm::desktop {

inline constexpr std::int64_t kDeathWindowUs = 60'000'000;  // one minute
inline constexpr int kDeathsBeforeNotice = 3;
inline constexpr int kFirstReloadDelayMs = 500;  // then doubled per earlier death of the window

struct RecoveryStep {
  bool show_notice = false;
  int reload_delay_ms = 0;  // when !show_notice
  friend bool operator==(const RecoveryStep&, const RecoveryStep&) = default;
};

class WebProcessRecovery {
 public:
  // A death at `now_us` (monotonic microseconds): reload after a delay, or show the notice.
  RecoveryStep on_death(std::int64_t now_us);
  // The player asked for the page again.
  void on_player_reload() { deaths_.clear(); }

 private:
  std::deque<std::int64_t> deaths_;  // within the last minute, oldest first
};

// The notice's texts, in the system's own words.
struct NoticeText {
  std::string_view title;
  std::string_view body;
  std::string_view button;
};

// French for a language tag or locale name whose language is French ("fr", "fr-CA",
// "fr_FR.UTF-8"), English for anything else, as the page chooses its own language.
const NoticeText& notice_text(std::string_view language);

}  // namespace qm::desktop

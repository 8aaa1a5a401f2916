/*
 * Replays lists of web process deaths against the recovery policy and compares the steps it
 * returns: a delayed reload, or the notice. Times are passed in as numbers, so minutes of deaths
 * run without any waiting.
 */
#include "desktop/web_process_recovery.h"

#include <gtest/gtest.h>

#include <vector>

namespace qm::desktop {
namespace {

// The policy takes microseconds while the table is in seconds: a death at 3 is passed as
// 3,000,000.
constexpr std::int64_t kSecond = 1'000'000;

RecoveryStep reload(int ms) { return {.show_notice = false, .reload_delay_ms = ms}; }
const RecoveryStep kNotice{.show_notice = true, .reload_delay_ms = 0};

// Deaths at the given seconds (-1: the player reloads from the notice), and what each death
// gives.
TEST(WebProcessRecovery, ReloadsAfterGrowingDelaysAndShowsTheNoticeOnTheThirdDeathOfAMinute) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> deaths;
    std::vector<RecoveryStep> steps;
  };
  // At 60 the death at 0 is exactly a minute old and no longer counts, so the one at 60 is the
  // second after 30 and waits 1000 ms.
  const std::vector<Case> cases = {
      {"two deaths 3 s apart both reload", {0, 3}, {reload(500), reload(1000)}},
      {"the third within a minute shows the notice", {0, 3, 6}, {reload(500), reload(1000), kNotice}},
      {"and so does every later one", {0, 3, 6, 7}, {reload(500), reload(1000), kNotice, kNotice}},
      {"a death a minute old is forgotten", {0, 30, 60}, {reload(500), reload(1000), reload(1000)}},
      {"deaths far apart each reload at once", {0, 100, 200}, {reload(500), reload(500), reload(500)}},
      {"the player's reload starts afresh",
       {0, 1, 2, -1, 3, 4, 5},
       {reload(500), reload(1000), kNotice, reload(500), reload(1000), kNotice}},
  };
  for (const Case& c : cases) {
    WebProcessRecovery recovery;
    std::vector<RecoveryStep> steps;
    for (std::int64_t at : c.deaths) {
      // A player's reload yields no step, so that case has seven entries but six steps.
      if (at < 0) {
        recovery.on_player_reload();
      } else {
        steps.push_back(recovery.on_death(at * kSecond));
      }
    }
    EXPECT_EQ(steps, c.steps) << c.name;
  }
}

TEST(WebProcessRecovery, TheNoticeSpeaksFrenchOnlyToAFrenchSpeaker) {
  for (const char* french : {"fr", "fr-CA", "FR", "fr_FR.UTF-8", "fr_BE@euro"}) {
    EXPECT_EQ(notice_text(french).button, "Recharger") << french;
  }
  // Starting with "fr" is not enough: "fra" and "frisian" get English, as do an empty locale and
  // "C".
  for (const char* other : {"en", "en-GB", "de_DE.UTF-8", "", "C", "f", "fra", "frisian"}) {
    EXPECT_EQ(notice_text(other).button, "Reload") << other;
  }
}

}  // namespace
}  // namespace qm::desktop

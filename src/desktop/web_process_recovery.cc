/*
 * Keeps the times of recent web process deaths in a sliding window and turns their count into a
 * delayed reload or a notice; also picks the notice's language.
 */
#include "desktop/web_process_recovery.h"

namespace qm::desktop {

RecoveryStep WebProcessRecovery::on_death(std::int64_t now_us) {
  while (!deaths_.empty() && now_us - deaths_.front() >= kDeathWindowUs) deaths_.pop_front();
  deaths_.push_back(now_us);
  const int recent = static_cast<int>(deaths_.size());
  if (recent >= kDeathsBeforeNotice) return {.show_notice = true, .reload_delay_ms = 0};
  // The count includes this death, so the shift is 0 or 1: deaths at 0 s and 10 s give 500 ms and
  // 1000 ms, and one at 20 s shows the notice.
  return {.show_notice = false, .reload_delay_ms = kFirstReloadDelayMs << (recent - 1)};
}

const NoticeText& notice_text(std::string_view language) {
  static const NoticeText kFrench{
      "La page de QUELMORIA s'est arrêtée plusieurs fois",
      "QUELMORIA continue de fonctionner. Rechargez la page pour la retrouver.",
      "Recharger",
  };
  static const NoticeText kEnglish{
      "The QUELMORIA page stopped several times",
      "QUELMORIA is still running. Reload the page to get it back.",
      "Reload",
  };
  // "French" is not matched: a third character must be a separator.
  const bool french =
      language.size() >= 2 && (language[0] == 'f' || language[0] == 'F') &&
      (language[1] == 'r' || language[1] == 'R') &&
      (language.size() == 2 || language[2] == '-' || language[2] == '_' || language[2] == '.' || language[2] == '@');
  return french ? kFrench : kEnglish;
}

}  // namespace qm::desktop

// Opening a folder or an address: the NUL refusal and the hand-off to the installed opener.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/shell_open.h"

namespace qm::platform {
namespace {

// Copies each target into a string, because the view it is given need not outlive the call, and
// answers with whatever `result` holds at that moment.
class RecordingOpener final : public ShellOpener {
 public:
  std::vector<std::string> targets;
  IoStatus result;
  IoStatus open(std::string_view target) override {
    targets.emplace_back(target);
    return result;
  }
};

// SetUp swaps `fake_` in as the process-wide opener and TearDown puts back the one it replaced, so
// no later test is left with a pointer to a destroyed fake.
class ShellOpen : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = set_shell_opener_for_testing(&fake_); }
  void TearDown() override { set_shell_opener_for_testing(previous_); }
  RecordingOpener fake_;
  ShellOpener* previous_ = nullptr;
};

TEST_F(ShellOpen, HandsTheTargetToTheOpenerUnchanged) {
  EXPECT_TRUE(shell_open("/home/u/Jeux/QUELMORIA").ok());
  EXPECT_TRUE(shell_open("https://example.test/a b?x=é").ok());
  EXPECT_EQ(fake_.targets, (std::vector<std::string>{"/home/u/Jeux/QUELMORIA", "https://example.test/a b?x=é"}));

  // The opener's own text must come back unaltered, since core_error_from_io then puts the
  // caller's context and " : " in front of it.
  fake_.result = IoError::with_text(IoErrorKind::Other, "ouverture par le système a échoué : non");
  IoStatus failed = shell_open("/nowhere");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), fake_.result.error());
  EXPECT_EQ(core_error_from_io("ouverture du dossier", failed.error()).message,
            "ouverture du dossier : ouverture par le système a échoué : non");
}

TEST_F(ShellOpen, NulTargetFailsWithoutCallingAnything) {
  const IoError expected = IoError::with_text(IoErrorKind::InvalidInput, "cible invalide");
  // The lengths are given because a view built from the bare literal would stop at the NUL:
  // "/tmp\0/x" would become "/tmp", a valid target, instead of its 7 bytes.
  for (std::string_view target : {std::string_view("/tmp\0/x", 7), std::string_view("\0", 1)}) {
    IoStatus r = shell_open(target);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), expected);
  }
  EXPECT_TRUE(fake_.targets.empty());

  // The GIO opener refuses it too, before reaching the desktop.
  IoStatus gio = gio_shell_opener().open(std::string_view("https://x\0y", 11));
  ASSERT_FALSE(gio.ok());
  EXPECT_EQ(gio.error(), expected);
}

// A null pointer selects the GIO opener rather than leaving none.
TEST(ShellOpenerSetter, RestoresTheGioOpener) {
  RecordingOpener fake;
  ShellOpener* previous = set_shell_opener_for_testing(&fake);
  EXPECT_EQ(&current_shell_opener(), &fake);
  set_shell_opener_for_testing(nullptr);
  EXPECT_EQ(&current_shell_opener(), &gio_shell_opener());
  set_shell_opener_for_testing(previous);
}

}  // namespace
}  // namespace qm::platform

// "launch_game" and the window: minimised after a launch that worked when the setting asks for
// it, untouched otherwise. A real release is installed into a temporary library; the fake
// process launcher stands in for Wine.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "commands/command_router.h"
#include "engine_game_fixture.h"

namespace qm::shell {
namespace {

class CountingHost final : public ShellHost {
 public:
  bool run_job(JobLane, std::function<void()> job) override {
    job();
    return true;
  }
  void minimize_main_window() override { ++minimized; }
  void pick_folder(std::string, std::function<void(std::optional<platform::Path>)> done) override { done({}); }
  int minimized = 0;
};

class ShellLaunchTest : public qm::testing::GameFixture {
 protected:
  nlohmann::json launch(bool minimize_on_launch) {
    engine_->lock()->settings.minimize_on_launch = minimize_on_launch;
    ShellContext context;
    context.state = std::make_shared<AppState>(AppState{"https://x.test", "https://x.test", data_dir(), engine_});
    context.host = &host_;
    nlohmann::json answer;
    invoke_handler(context, "launch_game", {{"game_id", "star-forge"}},
                   Responder{[&answer](const nlohmann::json& value) {
                               answer = {{"reply", value}};
                             },
                             [&answer](const std::string& text) {
                               answer = {{"rejected", nlohmann::json::parse(text)}};
                             }});
    return answer;
  }
  CountingHost host_;
};

TEST_F(ShellLaunchTest, TheWindowIsMinimisedOnlyAfterALaunchThatWorked) {
  install({qm::testing::game("star-forge")});
  nlohmann::json first = launch(true);
  ASSERT_TRUE(first.contains("reply")) << first.dump();
  EXPECT_EQ(first["reply"]["state"], "running");
  EXPECT_EQ(host_.minimized, 1);

  // Already running: refused, and the window stays as it is.
  nlohmann::json second = launch(true);
  EXPECT_EQ(second["rejected"]["code"], "game_running") << second.dump();
  EXPECT_EQ(host_.minimized, 1);

  engine_->lock()->running.clear();
  nlohmann::json third = launch(false);
  ASSERT_TRUE(third.contains("reply")) << third.dump();
  EXPECT_EQ(host_.minimized, 1) << "minimize_on_launch off";
}

}  // namespace
}  // namespace qm::shell

// The command router without a window: the table, the router's own rejections, and the
// replies and rejections of the command bodies against an engine on a temporary folder.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/command_router.h"
#include "commands/commands.h"
#include "commands/page_json.h"
#include "desktop/job_pool.h"
#include "engine_fixture.h"
#include "platform/shell_open.h"
#include "store/store.h"

namespace qm::shell {
namespace {

using engine_testing::EngineFixture;

// Runs jobs in place (or refuses them), records minimise requests and answers the picker
// with a preset folder.
class FakeHost final : public ShellHost {
 public:
  // The job runs on the caller's thread, so the answer of a command is there when invoke_handler
  // returns; RouterTest::invoke depends on that. The count goes up before the refusal, so jobs ==
  // 0 proves that the router did not even ask for a job.
  bool run_job(JobLane lane, std::function<void()> job) override {
    ++jobs;
    lanes.push_back(lane);
    // A refused job is dropped without being called, so its command body cannot answer and the
    // router has to reject on its own.
    if (refuse_jobs) return false;
    job();
    return true;
  }
  void minimize_main_window() override { ++minimized; }
  // Calls back before returning, with the folder the test put in chosen; an empty optional stands
  // for a cancelled picker.
  void pick_folder(std::string title, std::function<void(std::optional<platform::Path>)> done) override {
    picker_title = title;
    done(chosen);
  }
  int jobs = 0;
  std::vector<JobLane> lanes;
  int minimized = 0;
  bool refuse_jobs = false;
  std::string picker_title;
  std::optional<platform::Path> chosen;
};

// Stands in for the system's opener, so no browser or file manager starts during the tests. The
// target is noted before the failure is returned, which means a refused open is listed in opened
// as well. The mutex covers calls that come from different threads.
class RecordingOpener final : public platform::ShellOpener {
 public:
  IoStatus open(std::string_view target) override {
    std::lock_guard<std::mutex> guard(mutex);
    // The target comes as a view, so its text is copied to be still readable once the call is
    // over.
    opened.emplace_back(target);
    if (failure) return *failure;
    return {};
  }
  std::mutex mutex;
  std::vector<std::string> opened;
  std::optional<IoError> failure;  // every open fails with it when set
};

// One answer of a command.
// NOLINTNEXTLINE(bugprone-exception-escape): the throw it sees is in nlohmann::json's own noexcept members
struct Answer {
  // Set by a reply and by a rejection alike; false means that neither callback ran.
  bool answered = false;
  // True for a reply only. A rejected command has answered true and resolved false, and its value
  // stays null.
  bool resolved = false;
  nlohmann::json value;     // the reply
  std::string rejection;    // the rejection text
  nlohmann::json rejected;  // the rejection text parsed
};

// Gives each test its own engine on a temporary folder, a self-update state without network, and a
// host and an opener that only record. Tests change these members directly, then send commands
// with invoke and compare the answers.
class RouterTest : public ::testing::Test {
 protected:
  // The engine is opened first because the shell state is built from its folder and handle. The
  // hooks and the context are complete before a command can use them.
  void SetUp() override {
    engine_.open();
    state_ = std::make_shared<AppState>(
        AppState{"https://service.test", "https://service.test", engine_.data_dir(), engine_.handle()});
    updater::UpdaterConfig config;
    config.current_version = "1.0.0";
    config.endpoint = "https://service.test/api/v1/launcher/update?current_version={{current_version}}";
    updater::UpdaterHooks hooks;
    // Making a transport fails at once, so an update check ends in a network error without a
    // request leaving the machine. SelfUpdateCommandsAlwaysReplyWithTheSnapshot builds on this.
    hooks.transports = [](const std::string&, std::string_view) -> Result<HttpTransportHandle> {
      return network_error("requête", "hors ligne");
    };
    // The hook reads the member at the time of the call, not at set-up, so a test can block the
    // install later by assigning install_block_value_.
    hooks.install_block = [this] { return install_block_value_; };
    updater_ = std::make_shared<updater::SelfUpdateState>(config, hooks);
    context_.state = state_;
    context_.updater = updater_;
    context_.host = &host_;
    context_.system_locale = [] { return std::string("fr-FR"); };
    // The opener is set for the whole process. The earlier one is kept so that TearDown can put it
    // back; otherwise the process would go on pointing at opener_ after this fixture is destroyed.
    previous_opener_ = platform::set_shell_opener_for_testing(&opener_);
  }
  void TearDown() override { platform::set_shell_opener_for_testing(previous_opener_); }

  // Sends one command through the router and returns its answer. Both callbacks check that nothing
  // was answered before, so a second answer fails the test. It fits only hosts that run the job
  // before run_job returns; tests with real threads call invoke_handler themselves and wait in
  // their own way.
  Answer invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    // The callbacks share ownership of the answer, so one that is called after this function has
    // returned still writes to a live object.
    auto answer = std::make_shared<Answer>();
    Responder responder{[answer](const nlohmann::json& value) {
                          EXPECT_FALSE(answer->answered);
                          answer->answered = answer->resolved = true;
                          answer->value = value;
                        },
                        [answer](const std::string& text) {
                          EXPECT_FALSE(answer->answered);
                          answer->answered = true;
                          answer->rejection = text;
                          // Parsing without exceptions: a rejection that is not JSON gives a
                          // discarded value, and the comparison in the test fails instead of a
                          // throw from inside the callback.
                          answer->rejected = nlohmann::json::parse(text, nullptr, false);
                        }};
    invoke_handler(context_, command, args, responder);
    EXPECT_TRUE(answer->answered) << command;
    return *answer;
  }

  // The form in which command bodies reject: an object with a code and a text. The router's own
  // rejections are a bare JSON string instead, so comparing with this also tells which of the two
  // layers refused.
  static nlohmann::json error(std::string_view code, std::string_view message) {
    return {{"code", code}, {"message", message}};
  }

  EngineFixture engine_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<updater::SelfUpdateState> updater_;
  updater::InstallBlock install_block_value_ = updater::InstallBlock::None;
  FakeHost host_;
  RecordingOpener opener_;
  platform::ShellOpener* previous_opener_ = nullptr;
  ShellContext context_;
};

// Compares the whole list, so adding, removing or moving a command in the table needs the same
// change here.
TEST(CommandTable, ListsTheTwentyOneCommandsInOrder) {
  const std::vector<std::string> expected = {
      "bootstrap",          "install_game",    "pause_task",       "resume_task",      "cancel_task",
      "launch_game",        "uninstall_game",  "verify_game",      "open_game_folder", "open_library_folder",
      "open_logs_folder",   "refresh_catalog", "open_link",        "get_settings",     "update_settings",
      "choose_library_dir", "set_library_dir", "get_storage_info", "clear_cache",      "updater_check",
      "updater_install"};
  std::vector<std::string> names;
  for (const CommandSpec& spec : command_table()) names.emplace_back(spec.name);
  EXPECT_EQ(names, expected);
  // Only the two self-update commands go without the shell state; bootstrap and the
  // install take the self-update state as well.
  for (const CommandSpec& spec : command_table()) {
    // updater_check is the one command expected to do without the shell state; updater_install
    // needs both the shell state and the updater.
    EXPECT_EQ(spec.needs_state, spec.name != "updater_check") << spec.name;
    EXPECT_EQ(spec.needs_updater, spec.name == "bootstrap" || spec.name.starts_with("updater_")) << spec.name;
  }
}

// The lane decides what a command may have to wait behind. open_library_folder, open_logs_folder
// and choose_library_dir are in neither set, so this test leaves their lane open; the two updater
// commands are checked apart, at the end.
TEST(CommandTable, QuickCommandsStayOutOfTheCappedLanes) {
  // What the page needs at once (steering a task, its start, the settings, reads of the state)
  // runs in the quick lane; what may take minutes in a capped one.
  const std::set<std::string_view> quick = {"bootstrap",       "install_game", "pause_task",      "resume_task",
                                            "cancel_task",     "launch_game",  "get_settings",    "update_settings",
                                            "refresh_catalog", "open_link",    "open_game_folder"};
  const std::set<std::string_view> long_work = {"verify_game", "uninstall_game", "get_storage_info", "set_library_dir",
                                                "clear_cache"};
  for (const CommandSpec& spec : command_table()) {
    if (quick.contains(spec.name)) {
      EXPECT_EQ(spec.lane, JobLane::Quick) << spec.name;
    }
    if (long_work.contains(spec.name)) {
      EXPECT_EQ(spec.lane, JobLane::Long) << spec.name;
    }
  }
  // The self-update has a lane of its own, so that full Long and Fetch lanes do not hold it back;
  // APauseAnswersAtOnceWhileLongWorkFillsThePool tries that with real threads.
  EXPECT_EQ(find_command("updater_check")->lane, JobLane::Update);
  EXPECT_EQ(find_command("updater_install")->lane, JobLane::Update);
}

// Another case, a space on either side, an empty name and a hyphen for the underscore are all
// refused: the router does not trim or normalise.
TEST_F(RouterTest, NamesMatchByteForByteOnly) {
  for (const std::string name : {"Bootstrap", "bootstrap ", " bootstrap", "", "install-game", "plugin:event|emit"}) {
    Answer answer = invoke(name);
    EXPECT_FALSE(answer.resolved) << name;
    // The name is put into the text as received. An empty one gives "command  not found", with two
    // spaces.
    EXPECT_EQ(answer.rejected, nlohmann::json("command " + name + " not found")) << name;
  }
  EXPECT_EQ(host_.jobs, 0) << "no job for a name the router does not know";
}

// Each case is refused for one argument, and the expected text names that argument, the command
// and the reason. A launch_game without arguments gives "invalid args `game_id` for command
// `launch_game`: missing required key game_id".
TEST_F(RouterTest, ArgumentsAreCheckedBeforeAnyWork) {
  // One character above the limit, the shortest text that must be refused.
  const std::string long_text(kMaxTextArgument + 1, 'a');
  struct Case {
    std::string command;
    nlohmann::json args;
    std::string key;
    std::string why;  // empty: accepted
  };
  std::vector<Case> cases;
  // The same seven faults are tried on the eight commands that require game_id, which makes 56
  // cases before the special ones below.
  for (const std::string command : {"install_game", "pause_task", "resume_task", "cancel_task", "launch_game",
                                    "uninstall_game", "verify_game", "open_game_folder"}) {
    cases.push_back({command, nlohmann::json::object(), "game_id", "missing required key game_id"});
    // Null in place of the argument object counts as an object without members, so the key is
    // reported as missing.
    cases.push_back({command, nullptr, "game_id", "missing required key game_id"});
    // The key has to match exactly: the camel-case spelling is not taken for game_id.
    cases.push_back({command, {{"gameId", "star-forge"}}, "game_id", "missing required key game_id"});
    // A required key that is present but null is a wrong type, not a missing key. Optional
    // arguments differ: a null there is accepted as if absent.
    cases.push_back({command, {{"game_id", nullptr}}, "game_id", "invalid type, expected a string"});
    cases.push_back({command, {{"game_id", 7}}, "game_id", "invalid type, expected a string"});
    cases.push_back({command, {{"game_id", {"a"}}}, "game_id", "invalid type, expected a string"});
    cases.push_back({command, {{"game_id", long_text}}, "game_id", "value too long"});
  }
  cases.push_back(
      {"uninstall_game", {{"game_id", "star-forge"}, {"forget", "yes"}}, "forget", "invalid type, expected a boolean"});
  // Numbers are not turned into booleans, so 1 does not pass for true.
  cases.push_back(
      {"uninstall_game", {{"game_id", "star-forge"}, {"forget", 1}}, "forget", "invalid type, expected a boolean"});
  cases.push_back({"open_link", nlohmann::json::object(), "target", "missing required key target"});
  cases.push_back({"open_link", {{"target", true}}, "target", "invalid type, expected a string"});
  cases.push_back({"open_link", {{"target", "trailer"}, {"game_id", 3}}, "game_id", "invalid type, expected a string"});
  cases.push_back({"update_settings", nlohmann::json::object(), "patch", "missing required key patch"});
  // The settings under another key do not count: the page has to wrap them in "patch".
  cases.push_back({"update_settings", {{"settings", {{"language", "fr"}}}}, "patch", "missing required key patch"});
  cases.push_back({"set_library_dir", {{"move_games", true}}, "path", "missing required key path"});
  cases.push_back({"set_library_dir", {{"path", 1}, {"move_games", true}}, "path", "invalid type, expected a string"});
  cases.push_back({"set_library_dir", {{"path", "/x"}}, "move_games", "missing required key move_games"});
  cases.push_back(
      {"set_library_dir", {{"path", "/x"}, {"move_games", "yes"}}, "move_games", "invalid type, expected a boolean"});
  // move_games is required, so null is refused, unlike the optional "forget" of uninstall_game.
  cases.push_back(
      {"set_library_dir", {{"path", "/x"}, {"move_games", nullptr}}, "move_games", "invalid type, expected a boolean"});
  cases.push_back({"set_library_dir", {{"path", long_text}, {"move_games", false}}, "path", "value too long"});
  for (const Case& c : cases) {
    // Reset for each case, so that a job started by mistake is reported against the command that
    // caused it.
    host_.jobs = 0;
    Answer answer = invoke(c.command, c.args);
    EXPECT_FALSE(answer.resolved) << c.command << " " << c.args.dump();
    EXPECT_EQ(answer.rejected, nlohmann::json("invalid args `" + c.key + "` for command `" + c.command + "`: " + c.why))
        << c.command << " " << c.args.dump();
    EXPECT_EQ(host_.jobs, 0) << c.command << ": the body must not run";
  }
}

TEST_F(RouterTest, ExtraMembersAndMissingOptionalArgumentsAreAccepted) {
  // "open_link" without "game_id", or with it null: the handler runs and decides.
  EXPECT_EQ(invoke("open_link", {{"target", "trailer"}}).rejected, error("unknown", "jeu manquant"));
  EXPECT_EQ(invoke("open_link", {{"target", "trailer"}, {"game_id", nullptr}}).rejected,
            error("unknown", "jeu manquant"));
  // Commands without page arguments take any argument object, or none.
  EXPECT_TRUE(invoke("get_settings", nullptr).resolved);
  // Unknown members are ignored, not refused, so a page that sends more than a command reads still
  // gets its reply.
  EXPECT_TRUE(invoke("get_settings", {{"unused", 1}}).resolved);
  // "patch" takes any JSON value, null included.
  EXPECT_TRUE(invoke("update_settings", {{"patch", nullptr}}).resolved);
}

// With both states gone, each command in the table must be refused before a job is requested. The
// router names the missing state in its answer.
TEST_F(RouterTest, CommandsWaitForTheStateTheyNeed) {
  context_.state.reset();
  context_.updater.reset();
  for (const CommandSpec& spec : command_table()) {
    // One object carries the required arguments of all the commands, so no command can be refused
    // for its arguments and the missing state is the only reason left.
    Answer answer =
        invoke(std::string(spec.name),
               {{"game_id", "a"}, {"target", "legal"}, {"patch", {}}, {"path", "/x"}, {"move_games", false}});
    // A command that needs both states reports "state", so "updater" is expected from
    // updater_check alone.
    const std::string key = spec.needs_state ? "state" : "updater";
    EXPECT_EQ(answer.rejected,
              nlohmann::json("state not managed for field `" + key + "` on command `" + std::string(spec.name) + "`"));
  }
  EXPECT_EQ(host_.jobs, 0);
}

TEST_F(RouterTest, GameCommandsPassTheEngineErrorOn) {
  for (const std::string command :
       {"install_game", "pause_task", "resume_task", "cancel_task", "launch_game", "uninstall_game", "verify_game"}) {
    // The value is a proper string and so passes the router's argument check; the refusal comes
    // from the engine's rule for game identifiers, which shows in the object with a code.
    Answer answer = invoke(command, {{"game_id", "../Star Forge"}});
    EXPECT_EQ(answer.rejected, error("invalid_path", "identifiant de jeu invalide")) << command;
  }
  // Not installed: nothing to launch, verify or uninstall; the window stays as it is.
  engine_.engine().lock()->settings.minimize_on_launch = true;
  // minimize_on_launch has just been turned on, so a refused launch that was treated as a success
  // would show up in the host's count below.
  for (const std::string command : {"launch_game", "verify_game", "uninstall_game"}) {
    EXPECT_EQ(invoke(command, {{"game_id", "star-forge"}}).rejected, error("not_installed", "jeu non installé"))
        << command;
  }
  EXPECT_EQ(host_.minimized, 0);
  // Without a catalog there is no release to install.
  EXPECT_EQ(invoke("install_game", {{"game_id", "star-forge"}}).rejected["code"], "server");
  // Pausing a game without a task replies with its unchanged view.
  Answer paused = invoke("pause_task", {{"game_id", "star-forge"}});
  ASSERT_TRUE(paused.resolved);
  EXPECT_EQ(paused.value["game_id"], "star-forge");
  // The view still describes the game that was asked for, with a null task: pausing nothing is a
  // reply, not an error.
  EXPECT_EQ(paused.value["task"], nullptr);
}

// "forget" (optional) lets a game whose library is not in place leave: without it, or false
// or null, the uninstall refuses as before; true forgets the game and touches no file.
TEST_F(RouterTest, UninstallForgetsAGameWhoseLibraryIsGoneOnlyWhenAsked) {
  // The folder lies beside the data folder and stays empty: the library root below it is
  // registered but not created, as when a disk is unplugged and only its mount point remains.
  const std::filesystem::path drive = engine_.data_dir().parent_path() / "drive";
  const std::filesystem::path root = drive / "QUELMORIA";
  std::filesystem::create_directories(drive);  // the mount point, empty
  {
    // The inner block releases the engine lock before the commands below run, since they need the
    // engine themselves.
    EngineLock lock = engine_.engine().lock();
    InstalledGame game = engine_testing::installed_game("star-forge", 1);
    // The install folder lies under the absent root, which makes this a missing library and not
    // just a game folder deleted by hand.
    game.install_dir = root / "Games" / "star-forge";
    lock->library.roots.push_back(root);
    lock->library.games["star-forge"] = game;
  }
  const nlohmann::json missing =
      error("io", "le dossier de la bibliothèque est introuvable : le disque est-il branché ?");
  // Absent, false and null must give the same refusal, so only an explicit true can drop the
  // game's record.
  for (const nlohmann::json& args :
       {nlohmann::json{{"game_id", "star-forge"}}, nlohmann::json{{"game_id", "star-forge"}, {"forget", false}},
        nlohmann::json{{"game_id", "star-forge"}, {"forget", nullptr}}}) {
    EXPECT_EQ(invoke("uninstall_game", args).rejected, missing) << args.dump();
  }
  Answer forgotten = invoke("uninstall_game", {{"game_id", "star-forge"}, {"forget", true}});
  ASSERT_TRUE(forgotten.resolved) << forgotten.rejection;
  // The reply is the game's view after the change, with nothing installed any more. The engine's
  // library is then checked as well, to show that the record itself is gone.
  EXPECT_EQ(forgotten.value["installed"], nullptr);
  EXPECT_FALSE(engine_.engine().lock()->library.games.contains("star-forge"));
  // Neither the refusals nor the forgetting created the library root on the mount point.
  EXPECT_TRUE(std::filesystem::is_empty(drive));
}

TEST_F(RouterTest, BootstrapReplyHoldsEverythingSortedByKey) {
  Answer answer = invoke("bootstrap");
  ASSERT_TRUE(answer.resolved) << answer.rejection;
  const nlohmann::json& reply = answer.value;
  std::vector<std::string> keys;
  // nlohmann::json keeps the members of an object in key order, so walking the reply gives the
  // names sorted, and the serialised text must begin with app_version.
  for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app_version", "catalog", "games", "net", "settings", "system_locale",
                                            "updater"}));
  EXPECT_EQ(reply.dump().find("{\"app_version\""), 0u);
  EXPECT_EQ(reply["app_version"], "1.0.0");
  EXPECT_EQ(reply["system_locale"], "fr-FR");
  EXPECT_EQ(reply["catalog"], nullptr);
  EXPECT_EQ(reply["games"], nlohmann::json::array());
  EXPECT_EQ(reply["net"]["online"], false);
  EXPECT_EQ(reply["settings"]["language"], "system");
  // No check has run yet, so the updater is idle, yet it already reports the current version given
  // in SetUp.
  EXPECT_EQ(reply["updater"]["state"], "idle");
  EXPECT_EQ(reply["updater"]["current_version"], "1.0.0");
  // The settings view's members come sorted too, whatever order the core wrote them in.
  EXPECT_EQ(reply["settings"].begin().key(), "auto_update_games");
}

TEST_F(RouterTest, BootstrapListsCatalogGamesThenInstalledOnes) {
  {
    EngineLock lock = engine_.engine().lock();
    // The catalog and the library share no game here, so zeta-game can only come from the library
    // and the other two only from the catalog.
    lock->catalog = engine_testing::make_catalog({{"moss-garden", 1}, {"star-forge", 2}});
    lock->library.games["zeta-game"] = engine_testing::installed_game("zeta-game", 1);
  }
  Answer answer = invoke("bootstrap");
  ASSERT_TRUE(answer.resolved);
  std::vector<std::string> ids;
  for (const auto& game : answer.value["games"]) ids.push_back(game["game_id"]);
  // The catalog's games come first, then an installed game that the catalog does not list: it must
  // not vanish from the page.
  EXPECT_EQ(ids, (std::vector<std::string>{"moss-garden", "star-forge", "zeta-game"}));
  EXPECT_EQ(answer.value["catalog"]["schema"], 1);
}

// The page sends a short name, not an address; the command turns it into an address on the service
// or into the game's trailer from the catalog.
TEST_F(RouterTest, OpenLink) {
  struct Case {
    std::string target;
    std::optional<std::string> opened;  // none: rejected with `message`
    std::string message;
  };
  const std::vector<Case> cases = {
      {"legal", "https://service.test/mentions-legales/", ""},
      {"privacy", "https://service.test/confidentialite/", ""},
      {"website", "https://service.test/", ""},
      {"Legal", std::nullopt, "lien inconnu"},
      {"website ", std::nullopt, "lien inconnu"},
  };
  for (const Case& c : cases) {
    opener_.opened.clear();
    // The game_id names no known game, which shows that it plays no part for targets other than
    // the trailer.
    Answer answer = invoke("open_link", {{"target", c.target}, {"game_id", "ignored"}});
    if (c.opened) {
      EXPECT_TRUE(answer.resolved) << c.target;
      EXPECT_EQ(answer.value, nullptr);
      // Comparing the whole list also proves that the link was opened once, not twice.
      EXPECT_EQ(opener_.opened, std::vector<std::string>{*c.opened});
    } else {
      EXPECT_EQ(answer.rejected, error("unknown", c.message)) << c.target;
      EXPECT_TRUE(opener_.opened.empty());
    }
  }
  // No catalog is loaded at this point, so there is no trailer to find. The catalog set below adds
  // one address that is accepted and one that holds a space.
  EXPECT_EQ(invoke("open_link", {{"target", "trailer"}, {"game_id", "star-forge"}}).rejected,
            error("unknown", "aucune bande-annonce"));
  {
    EngineLock lock = engine_.engine().lock();
    lock->catalog = engine_testing::make_catalog({{"star-forge", 1}, {"moss-garden", 1}});
    lock->catalog->trailers["star-forge"] = "https://www.youtube.com/watch?v=abc";
    lock->catalog->trailers["moss-garden"] = "https://www.youtube.com/watch?v=a b";
  }
  opener_.opened.clear();
  EXPECT_TRUE(invoke("open_link", {{"target", "trailer"}, {"game_id", "star-forge"}}).resolved);
  EXPECT_EQ(opener_.opened, std::vector<std::string>{"https://www.youtube.com/watch?v=abc"});
  // The host of this address is a permitted one; the space alone gets it refused. The text differs
  // from that of a game without a trailer.
  EXPECT_EQ(invoke("open_link", {{"target", "trailer"}, {"game_id", "moss-garden"}}).rejected,
            error("unknown", "adresse de bande-annonce refusée"));
}

// An address is accepted when it begins with one of the listed video sites or with the service's
// origin followed by a slash, and holds none of the refused characters: space, angle brackets,
// double quote and backslash.
TEST(TrailerRule, PrefixesOriginAndRefusedCharacters) {
  const std::string origin = "https://service.test";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://www.youtube.com/watch?v=x", true},
      {"https://youtube.com/watch?v=x", true},
      {"https://youtu.be/x", true},
      {"https://vimeo.com/1", true},
      {"https://player.vimeo.com/video/1", true},
      {"https://youtu.be/", true},  // equal to a prefix
      {"https://service.test/trailers/a.mp4", true},
      {"https://service.test", false},         // the origin alone
      {"https://service.test.evil/a", false},  // the origin followed by another character
      {"https://service.test:444/a", false},
      {"https://WWW.YOUTUBE.COM/watch", false},  // the comparison is exact
      {"http://www.youtube.com/watch", false},
      {"https://www.youtube.com.evil/x", false},
      {"https://www.youtube.com/a b", false},
      {"https://www.youtube.com/<x>", false},
      {"https://www.youtube.com/\"x", false},
      {"https://www.youtube.com/a\\b", false},
      {"https://service.test/a>b", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(trailer_allowed(url, origin), allowed) << url;
}

TEST_F(RouterTest, Folders) {
  // "Logs" is not created by the command.
  std::filesystem::remove_all(engine_.data_dir() / "Logs");
  // The folder was just removed, so a refusal here shows that the command reports a missing folder
  // and does not create it.
  EXPECT_EQ(invoke("open_logs_folder").rejected, error("invalid_path", "dossier introuvable"));
  std::filesystem::create_directories(engine_.data_dir() / "Logs");
  EXPECT_TRUE(invoke("open_logs_folder").resolved);
  // A single entry: the refused call before it did not reach the opener.
  EXPECT_EQ(opener_.opened, std::vector<std::string>{(engine_.data_dir() / "Logs").string()});

  EXPECT_EQ(invoke("open_game_folder", {{"game_id", "star-forge"}}).rejected,
            error("not_installed", "jeu non installé"));
  // A game whose folder was deleted by hand.
  engine_.engine().lock()->library.games["star-forge"] = engine_testing::installed_game("star-forge", 1);
  // The record says installed but its folder does not exist, so the code is invalid_path and not
  // not_installed; the page can tell the two situations apart.
  EXPECT_EQ(invoke("open_game_folder", {{"game_id", "star-forge"}}).rejected,
            error("invalid_path", "dossier introuvable"));

  // The library folder in effect (the data folder here) is opened.
  opener_.opened.clear();
  EXPECT_TRUE(invoke("open_library_folder").resolved);
  ASSERT_EQ(opener_.opened.size(), 1u);

  // A chosen library whose drive is not connected is never made again here, and neither
  // are its figures measured.
  const std::filesystem::path drive = engine_.data_dir().parent_path() / "drive";
  // The mount point exists but holds no QUELMORIA folder, which is how a library on an unplugged
  // drive looks.
  std::filesystem::create_directories(drive);
  engine_.engine().lock()->settings.library_dir = drive;
  const nlohmann::json missing =
      error("io", "le dossier de la bibliothèque est introuvable : le disque est-il branché ?");
  EXPECT_EQ(invoke("open_library_folder").rejected, missing);
  // The figures are refused with the same error: zero bytes for a missing disk would read as an
  // empty library.
  EXPECT_EQ(invoke("get_storage_info").rejected, missing);
  EXPECT_TRUE(std::filesystem::is_empty(drive));
  // Still the one open from before, so the refused command did not pass a folder to the opener.
  EXPECT_EQ(opener_.opened.size(), 1u);
}

// No browser or file manager: the rejection says what could not be opened and why, and the
// log keeps the reason with the target (the page shows only the code's text).
TEST_F(RouterTest, AnOpenTheSystemRefusesSaysWhatAndWhy) {
  // The folder has to exist, otherwise open_logs_folder would stop at "dossier introuvable" and
  // not reach the opener's failure.
  std::filesystem::create_directories(engine_.data_dir() / "Logs");
  opener_.failure = IoError::with_text(IoErrorKind::Other, "ouverture par le système a échoué : aucun navigateur");
  // Installed before the commands run, so that it catches the warnings they write while failing.
  testing::LogCapture logs;
  // The text for the page is what was being opened, then the system's reason. The logged line adds
  // the error code in front and the target in quotes at the end.
  EXPECT_EQ(invoke("open_link", {{"target", "website"}}).rejected,
            error("io", "ouverture du lien : ouverture par le système a échoué : aucun navigateur"));
  EXPECT_EQ(invoke("open_logs_folder").rejected,
            error("io", "ouverture du dossier : ouverture par le système a échoué : aucun navigateur"));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "quelmoria",
                            "io : ouverture du lien : ouverture par le système a échoué : aucun navigateur "
                            "(« https://service.test/ »)"));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "quelmoria",
                            "io : ouverture du dossier : ouverture par le système a échoué : aucun navigateur (« " +
                                (engine_.data_dir() / "Logs").string() + " »)"));
}

TEST_F(RouterTest, SettingsCommands) {
  Answer read = invoke("get_settings");
  ASSERT_TRUE(read.resolved);
  // No library was chosen, and the default one is the data folder itself.
  EXPECT_EQ(read.value["default_library_dir"], engine_.data_dir().string());

  // A patch names only the settings to change, and the reply is the full view after the change.
  Answer changed = invoke("update_settings", {{"patch", {{"language", "en"}, {"minimize_on_launch", true}}}});
  ASSERT_TRUE(changed.resolved) << changed.rejection;
  EXPECT_EQ(changed.value["language"], "en");
  EXPECT_EQ(changed.value["minimize_on_launch"], true);
  EXPECT_EQ(invoke("update_settings", {{"patch", {{"language", "de"}}}}).rejected, error("unknown", "langue invalide"));

  // Nested deeper than the core reader takes: refused, nothing changes.
  nlohmann::json deep = 1;
  // Each turn wraps the value in one more array, 1000 levels in all. json::array is used because
  // plain braces around a single json value may copy it instead of wrapping it.
  for (int i = 0; i < 1000; ++i) deep = nlohmann::json::array({deep});
  // The patch also holds a valid language. It must not be applied on its own: a patch is taken
  // whole or not at all, so the language read back below is still "en".
  EXPECT_EQ(invoke("update_settings", {{"patch", {{"language", "fr"}, {"x", deep}}}}).rejected,
            error("unknown", "réglages invalides"));
  EXPECT_EQ(invoke("get_settings").value["language"], "en");
}

TEST_F(RouterTest, ChooseLibraryDir) {
  host_.chosen.reset();
  Answer cancelled = invoke("choose_library_dir");
  // Closing the picker without a choice is a normal outcome: the reply is null and nothing is
  // rejected.
  EXPECT_TRUE(cancelled.resolved);
  EXPECT_EQ(cancelled.value, nullptr);
  EXPECT_EQ(host_.picker_title, "Dossier de la bibliothèque QUELMORIA");

  host_.chosen = engine_.dir().path() / "games here";
  std::filesystem::create_directories(*host_.chosen);
  Answer chosen = invoke("choose_library_dir");
  ASSERT_TRUE(chosen.resolved) << chosen.rejection;
  EXPECT_EQ(chosen.value["path"], host_.chosen->string()) << "the chosen folder, not the library root";
  EXPECT_TRUE(chosen.value["free_bytes"].is_number_unsigned());
  // The library root is a subfolder made inside the chosen folder. The reply still gives the
  // chosen folder, which the page can hand back to set_library_dir.
  EXPECT_TRUE(std::filesystem::is_directory(*host_.chosen / "QUELMORIA"));

  // A relative path would depend on the directory the program was started in; it is refused.
  host_.chosen = platform::Path("relative/folder");
  EXPECT_EQ(invoke("choose_library_dir").rejected["code"], "invalid_path");
}

// "Jeux-été" named in Latin-1, as an older system or a copied disk leaves it: the page would get
// it back with U+FFFD in place of the two bytes, and a move would create and use that other
// folder. The folder is refused at each door, with nothing created.
TEST_F(RouterTest, AFolderWhosePathIsNotUtf8IsRefusedAndNothingIsMade) {
  // Byte E9 is é in Latin-1 but begins a multi-byte sequence in UTF-8. The "t" after it does not
  // continue one, so the name is not valid UTF-8.
  const platform::Path latin1 = engine_.dir().path() / "Jeux-\xe9t\xe9";
  const platform::Path lossy = engine_.dir().path() / "Jeux-\xEF\xBF\xBDt\xEF\xBF\xBD";  // U+FFFD twice
  // Only the Latin-1 folder is created. The other one must still be absent at the end.
  std::filesystem::create_directories(latin1);
  const nlohmann::json refused = error("invalid_path", kUnreadableFolderName);
  // Taken before the first attempt, so that the comparison at the end covers all the settings and
  // not only the library folder.
  const nlohmann::json before = invoke("get_settings").value;

  host_.chosen = latin1;
  EXPECT_EQ(invoke("choose_library_dir").rejected, refused);
  // The subfolder's own name is plain ASCII, so this shows that the whole path is examined and not
  // just its last part.
  host_.chosen = latin1 / "sous-dossier";
  EXPECT_EQ(invoke("choose_library_dir").rejected, refused);
  // The second path is valid UTF-8, yet it is refused because it contains U+FFFD, the mark of a
  // name that was already damaged on its way. Both paths are tried with and without moving the
  // games.
  for (const platform::Path& path : {latin1, lossy}) {
    for (bool move_games : {false, true}) {
      EXPECT_EQ(invoke("set_library_dir", {{"path", path.string()}, {"move_games", move_games}}).rejected, refused)
          << path.string();
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(latin1)) << "no library root made in the chosen folder";
  EXPECT_FALSE(std::filesystem::exists(lossy)) << "the folder the page's text names is never made";
  EXPECT_EQ(invoke("get_settings").value, before);
}

TEST_F(RouterTest, StorageAndCache) {
  Answer info = invoke("get_storage_info");
  ASSERT_TRUE(info.resolved);
  // Only the presence of the members is checked, since the free space depends on the machine that
  // runs the test.
  for (const char* key : {"cache_bytes", "downloads_bytes", "free_bytes", "games_bytes", "library_dir"}) {
    EXPECT_TRUE(info.value.contains(key)) << key;
  }
  Answer cleared = invoke("clear_cache");
  ASSERT_TRUE(cleared.resolved);
  EXPECT_EQ(cleared.value["cache_bytes"], 0);
}

// A failed check and a blocked install are states of the updater, not errors of the command: both
// come back as replies, and the page reads the outcome from the snapshot.
TEST_F(RouterTest, SelfUpdateCommandsAlwaysReplyWithTheSnapshot) {
  Answer checked = invoke("updater_check");
  ASSERT_TRUE(checked.resolved);
  EXPECT_EQ(checked.value["state"], "error");
  EXPECT_EQ(checked.value["error"], "Impossible de vérifier les mises à jour pour le moment.");
  // The hook from SetUp reads this value when the install is requested, so the change takes effect
  // without building a new updater.
  install_block_value_ = updater::InstallBlock::GameRunning;
  Answer install = invoke("updater_install");
  ASSERT_TRUE(install.resolved);
  EXPECT_EQ(install.value["blocked_reason"], "game_running");
}

TEST_F(RouterTest, JobsThatCannotRunOrThrowAnswerInterrupted) {
  const nlohmann::json interrupted = error("unknown", "opération interrompue");
  // The host returns false without running the job, so the answer has to come from the router
  // itself.
  host_.refuse_jobs = true;
  EXPECT_EQ(invoke("get_settings").rejected, interrupted);
  host_.refuse_jobs = false;

  // run_blocking is called directly here, below the command table, so the test brings its own
  // responder. It has no check for a second answer, because the same answer object is used for
  // both calls.
  auto answer = std::make_shared<Answer>();
  Responder responder{[answer](const nlohmann::json&) { answer->resolved = true; },
                      [answer](const std::string& text) { answer->rejected = nlohmann::json::parse(text); }};
  // The exception must not escape to the caller. The page gets the general text, and "midway" does
  // not appear in it.
  run_blocking(
      context_, JobLane::Quick, []() -> Result<JsonValue> { throw std::runtime_error("midway"); }, responder);
  EXPECT_EQ(answer->rejected, interrupted);
  // The next command works with whatever the failed job left.
  EXPECT_TRUE(invoke("get_settings").resolved);

  // An error returned by the body is passed on with its own code and text; only a throw or a
  // refused job becomes "opération interrompue".
  run_blocking(
      context_, JobLane::Long, []() -> Result<JsonValue> { return core_error_new(ErrorCode::Busy, "occupé"); },
      responder);
  EXPECT_EQ(answer->rejected, error("busy", "occupé"));
}

TEST_F(RouterTest, APauseAnswersAtOnceWhileLongWorkFillsThePool) {
  // The program's pool and lanes; every long and image lane job blocks, as verifies of large
  // games on a stalled drive and images from a stalled service would. Neither steering a task
  // nor the self-update waits behind them.
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool gate_open = false;
  // Holds a pool thread until the gate opens. The predicate covers a wake-up without cause and a
  // job that starts only after the gate was opened.
  auto blocked = [&] {
    std::unique_lock<std::mutex> lock(gate_mutex);
    gate_changed.wait(lock, [&] { return gate_open; });
  };
  auto open_gate = [&] {
    {
      // The flag changes under the mutex, so a job between its test of the flag and its wait
      // cannot miss the notification.
      std::lock_guard<std::mutex> lock(gate_mutex);
      gate_open = true;
    }
    gate_changed.notify_all();
  };
  // Uses the real pool with the program's own thread count and lane limits, because the limits are
  // what this test is about; a host that runs jobs in place could not show them.
  class PoolHost final : public ShellHost {
   public:
    bool run_job(JobLane lane, std::function<void()> job) override {
      // The result tells whether the pool took the job, which is what run_job has to report to the
      // router.
      return pool.submit(lane_index(lane), std::move(job));
    }
    void minimize_main_window() override {}
    void pick_folder(std::string, std::function<void(std::optional<platform::Path>)> done) override { done({}); }
    desktop::JobPool pool{kJobThreads, "qm-test", job_lane_limits()};
  };
  // Held by pointer so that the pool can be emptied and joined at a chosen point, after the gate
  // opens and while the gate's variables are still alive. The checks until then are EXPECT and not
  // ASSERT: an early return would destroy the pool with its jobs still blocked, and the join would
  // not end.
  auto host = std::make_unique<PoolHost>();
  context_.host = host.get();
  // Each of the two lanes gets as many blocked jobs as the pool has threads. Without a cap per
  // lane, the first lane alone would occupy them all.
  for (std::size_t i = 0; i < kJobThreads; ++i) {
    EXPECT_TRUE(host->run_job(JobLane::Long, blocked));
    EXPECT_TRUE(host->run_job(JobLane::Fetch, blocked));
  }
  // Eight verifies queued behind them as well.
  for (int i = 0; i < 8; ++i) {
    // Sent through invoke_handler because invoke expects the answer on return, while these wait in
    // the queue until the gate opens. Their answers are ignored.
    invoke_handler(context_, "verify_game", {{"game_id", "star-forge"}},
                   Responder{[](const nlohmann::json&) {}, [](const std::string&) {}});
  }

  for (const char* command : {"pause_task", "cancel_task", "resume_task"}) {
    // Shared with the callbacks, so an answer that arrives after the wait has run out still finds
    // its promise. A second answer would throw from set_value.
    auto answered = std::make_shared<std::promise<bool>>();
    const auto start = std::chrono::steady_clock::now();
    invoke_handler(context_, command, {{"game_id", "star-forge"}},
                   Responder{[answered](const nlohmann::json&) { answered->set_value(true); },
                             [answered](const std::string&) { answered->set_value(false); }});
    auto reply = answered->get_future();
    // Only the arrival of an answer counts here, whether reply or rejection, so the boolean is not
    // looked at. The five seconds are a wide margin for a slow machine.
    EXPECT_EQ(reply.wait_for(std::chrono::seconds(5)), std::future_status::ready) << command << " waited";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << command;
  }
  // The first two use the quick lane and the last two the update lane, so both must keep a free
  // thread while the others are full.
  for (const char* command : {"bootstrap", "get_settings", "updater_check", "updater_install"}) {
    auto answered = std::make_shared<std::promise<void>>();
    invoke_handler(context_, command, nlohmann::json::object(),
                   Responder{[answered](const nlohmann::json&) { answered->set_value(); },
                             [answered](const std::string&) { answered->set_value(); }});
    EXPECT_EQ(answered->get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready) << command;
  }
  // Has to come before the reset: the pool waits for its jobs, and they wait for the gate.
  open_gate();
  host.reset();  // lets the queued work run, then joins
  // The context holds a plain pointer, which would otherwise still point at the destroyed host.
  context_.host = &host_;
}

TEST_F(RouterTest, ManyCommandsAtOnceFromSeveralThreadsAllAnswer) {
  // A pool of real threads: every command is answered exactly once, nothing deadlocks.
  class ThreadHost final : public ShellHost {
   public:
    // Starts a new thread for each job, with no lanes or limits, so that commands overlap as much
    // as the machine allows. The threads are kept to be joined by the test.
    bool run_job(JobLane, std::function<void()> job) override {
      std::lock_guard<std::mutex> guard(mutex);
      threads.emplace_back(std::move(job));
      return true;
    }
    void minimize_main_window() override {}
    void pick_folder(std::string, std::function<void(std::optional<platform::Path>)> done) override { done({}); }
    std::mutex mutex;
    std::vector<std::thread> threads;
  } host;
  context_.host = &host;
  // Atomic because the callbacks run on many threads at once. They hold it by reference, which is
  // valid since the threads are joined before the test ends.
  std::atomic<int> answered{0};
  // Commands that only read are mixed with ones that act on a game, so that they compete for the
  // engine. The empty braces give null arguments, which commands without page arguments accept.
  const std::vector<std::pair<std::string, nlohmann::json>> mix = {{"bootstrap", {}},
                                                                   {"get_settings", {}},
                                                                   {"get_storage_info", {}},
                                                                   {"refresh_catalog", {}},
                                                                   {"pause_task", {{"game_id", "star-forge"}}},
                                                                   {"verify_game", {{"game_id", "star-forge"}}}};
  for (int i = 0; i < 300; ++i) {
    // 300 commands over six entries make 50 of each, interleaved.
    const auto& [command, args] = mix[i % mix.size()];
    invoke_handler(
        context_, command, args,
        Responder{[&answered](const nlohmann::json&) { ++answered; }, [&answered](const std::string&) { ++answered; }});
  }
  // Joining comes before the count is read, so no answer is still on its way, and before the host
  // is destroyed, because destroying a std::thread that was not joined ends the program.
  for (std::thread& thread : host.threads) thread.join();
  EXPECT_EQ(answered.load(), 300);
}

}  // namespace
}  // namespace qm::shell

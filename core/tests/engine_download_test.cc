// The resumable download against the fake transport: what is asked for (Range, If-Range),
// what the partial archive and its side file hold after each answer, the retries and their
// waits, and the refusals.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "engine/download.h"
#include "engine_install_fixture.h"
#include "net_service_fixture.h"
#include "support/fault_platform.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Runs `download_archive` directly on the test's thread, against scripted answers from a fake
// transport or against the loopback service. Each fixture opens an engine, queues an install to
// get the control byte, and hands both to the download with a release's id, size and URL. A test
// first prepares the answers and the files on disk, then downloads, then compares the result, the
// bytes of the partial archive, its side file and the requests recorded. The files on disk carry
// the state from one attempt to the next, so cases that share a fixture must reset them.
class DownloadTest : public EngineJobTest {
 protected:
  void SetUp() override {
    ReleaseSpec spec;
    // Tests cut the archive at offsets up to 100000, and `substr` throws when the offset lies past
    // the end, so these files must keep the archive longer than that.
    spec.files = {{"data/big.bin", noise_bytes(300000, 1)}, {"data/more.bin", noise_bytes(1000, 2)}};
    release_ = build_release(spec);
    open({release_});
    url_ = release_.download_url(kTestOrigin);
    control_ = queue(release_.spec.game_id, TaskKind::Install);
    fs::create_directories(root() / "Downloads");
  }

  Result<DownloadEnd> download() {
    return download_archive(
        *engine_, *control_,
        DownloadRequest{release_.spec.game_id, root(), release_.spec.release_id, release_.archive.size(), url_});
  }
  // Keeps only download requests, in recorded order, so index 0 is the first attempt and other
  // traffic of the engine does not disturb the counts.
  std::vector<RecordedRequest> downloads() const {
    std::vector<RecordedRequest> out;
    for (RecordedRequest& r : transport_->requests()) {
      if (r.operation == FakeOperation::Download) out.push_back(std::move(r));
    }
    return out;
  }
  // With `drop_after` the transfer breaks after that many bytes, and exactly that many end up on
  // disk even when it is less than one 16 KiB chunk. Without it the whole archive is delivered.
  FakeResponse whole(std::optional<std::uint64_t> drop_after = std::nullopt) const {
    FakeResponse r = FakeResponse::ok(release_.archive, "\"v1\"");
    r.drop_after = drop_after;
    r.chunk_size = 16 * 1024;
    return r;
  }
  std::string side_text() const { return read_file(side_file(release_)); }
  // A new engine over the current transport and tuning (the files on disk stay).
  void reset_engine_transport() {
    // The engine and the control byte are passed to the download together, so a new engine needs a
    // newly queued task as well.
    open({release_});
    control_ = queue(release_.spec.game_id, TaskKind::Install);
  }

  BuiltRelease release_;
  std::string url_;
  std::shared_ptr<ControlByte> control_;
};

TEST_F(DownloadTest, ABrokenTransferResumesWithRangeAndIfRange) {
  transport_->push(url_, whole(100000));
  // The second answer starts at byte 100000, where the first one broke, and carries the same
  // entity tag. Only then do the two pieces join into the original archive.
  transport_->push(url_, [&] {
    FakeResponse r = FakeResponse::partial(release_.archive.substr(100000), 100000, "\"v1\"");
    return r;
  }());
  auto end = download();
  ASSERT_TRUE(end.ok()) << end.error().message;
  EXPECT_EQ(end.value(), DownloadEnd::Complete);
  EXPECT_EQ(read_file(partial(release_)), release_.archive);
  EXPECT_EQ(side_text(), R"({"etag":"\"v1\"","size":)" + std::to_string(release_.archive.size()) + "}");
  auto sent = downloads();
  ASSERT_EQ(sent.size(), 2u);
  // Nothing is on disk at the first attempt, so there is no range to ask for. The second attempt
  // takes its offset from the partial archive and its condition from the side file.
  EXPECT_FALSE(sent[0].header("Range"));
  EXPECT_EQ(sent[1].header("Range"), "bytes=100000-");
  EXPECT_EQ(sent[1].header("If-Range"), "\"v1\"");
  // "downloading" was shown at each attempt with where it started.
  auto views = events_.views(release_.spec.game_id);
  std::vector<std::uint64_t> starts;
  for (const JsonValue& v : views) {
    const JsonValue* task = json_get(v, "task");
    if (task && json_get_str(*task, "phase") == "downloading")
      starts.push_back(json_get(*task, "bytes_done")->as_unsigned());
  }
  // Progress views may also say "downloading", so the count is only a lower bound and 100000 is
  // searched for rather than expected at a fixed position.
  ASSERT_GE(starts.size(), 2u);
  EXPECT_EQ(starts.front(), 0u);
  EXPECT_NE(std::find(starts.begin(), starts.end(), 100000u), starts.end());
}

// Where the next attempt starts, for each state of the partial archive and side file.
TEST_F(DownloadTest, ThePartialArchiveIsResumedOnlyWhenItsEntityTagIsUsable) {
  struct Case {
    std::string name;
    std::string partial;
    // `nullopt` means that the side file does not exist, which is a different case from one with
    // unusable content.
    std::optional<std::string> side;
    std::uint64_t expected_offset;
  };
  const std::string head = release_.archive.substr(0, 100);
  // The row with a line break in the tag matters because the tag is sent back as the If-Range
  // header. The last row resumes at 100 although its recorded size is 1, so that size does not
  // decide whether to resume. The "longer" row has a usable tag but two bytes too many on disk,
  // and starts again at 0.
  const std::vector<Case> cases = {
      {"no side file", head, std::nullopt, 0},
      {"side file not JSON", head, "{etag", 0},
      {"etag not a string", head, R"({"etag":5,"size":1})", 0},
      {"etag null", head, R"({"etag":null,"size":1})", 0},
      {"etag that could end the header line", head, R"({"etag":"\"a\"\r\nX-Evil: 1","size":1})", 0},
      {"longer than the archive", release_.archive + "xx", R"({"etag":"\"v1\"","size":1})", 0},
      {"usable", head, R"({"etag":"\"v1\"","size":1})", 100},
  };
  transport_->serve_file(url_, release_.archive, "\"v1\"");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(partial(release_), c.partial);
    // A finished download leaves its side file behind, so it is removed here to keep one row from
    // lending its tag to the next.
    fs::remove(side_file(release_));
    if (c.side) write_file(side_file(release_), *c.side);
    // Requests accumulate over all rows, so the count taken before the download is the index of
    // this row's first request.
    const std::size_t before = downloads().size();
    auto end = download();
    ASSERT_TRUE(end.ok()) << end.error().message;
    EXPECT_EQ(read_file(partial(release_)), release_.archive);
    const RecordedRequest sent = downloads().at(before);
    EXPECT_EQ(sent.resume_offset, c.expected_offset);
    if (c.expected_offset == 0) {
      EXPECT_FALSE(sent.header("Range"));
      EXPECT_FALSE(sent.header("If-Range"));
    }
  }
}

TEST_F(DownloadTest, AWholeArchiveInAnswerToARangeStartsOverInTheSameAttempt) {
  // This text is not a prefix of the archive, so keeping it and appending the answer would show up
  // in the comparison below.
  write_file(partial(release_), "octets d'une archive qui a changé depuis");
  write_file(side_file(release_), R"({"etag":"\"old\"","size":1})");
  transport_->serve_file(url_, release_.archive, "\"new\"");  // If-Range differs: 200
  auto end = download();
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(read_file(partial(release_)), release_.archive);
  // One request is enough because the body of the 200 answer is itself written from offset 0,
  // rather than dropped and asked for again.
  EXPECT_EQ(downloads().size(), 1u);
  EXPECT_EQ(downloads()[0].header("If-Range"), "\"old\"");
  // The new tag must replace the old one, or a later resume would present a tag that does not
  // belong to the bytes on disk.
  EXPECT_NE(side_text().find("new"), std::string::npos);
}

TEST_F(DownloadTest, RefusedAnswersFailAndKeepOrDropThePartialFiles) {
  struct Case {
    std::string name;
    FakeResponse response;
    CoreError expected;
    bool files_stay;
  };
  // The answer starts at 50 while 100 bytes are already on disk. Appending it would repeat bytes
  // 50 to 99, so it is refused and the partial archive stays as it was.
  FakeResponse lying = FakeResponse::partial(release_.archive.substr(50), 50, "\"v1\"");  // asked from 100
  // This one starts at the right offset but runs 7 bytes past the announced size. It is the only
  // row after which both files are gone.
  FakeResponse longer = FakeResponse::partial(release_.archive.substr(100) + "de trop", 100, "\"v1\"");
  const std::vector<Case> cases = {
      {"404",
       FakeResponse::with_status(404),
       {ErrorCode::Server, "l'archive n'est plus disponible sur le serveur"},
       true},
      {"410",
       FakeResponse::with_status(410),
       {ErrorCode::Server, "l'archive n'est plus disponible sur le serveur"},
       true},
      {"500", FakeResponse::with_status(500), {ErrorCode::Server, "réponse inattendue du serveur (500)"}, true},
      {"lying range", lying, {ErrorCode::Server, "réponse inattendue du serveur (206)"}, true},
      {"longer than announced", longer, {ErrorCode::HashMismatch, "l'archive reçue dépasse la taille annoncée"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are written again for each row, so every request asks from offset 100 whatever
    // the previous row kept or removed.
    const std::string head = release_.archive.substr(0, 100);
    write_file(partial(release_), head);
    write_file(side_file(release_), R"({"etag":"\"v1\"","size":1})");
    transport_->push(url_, c.response);
    auto end = download();
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error(), c.expected);
    EXPECT_EQ(fs::exists(partial(release_)), c.files_stay);
    EXPECT_EQ(fs::exists(side_file(release_)), c.files_stay);
    if (c.files_stay) {
      EXPECT_EQ(read_file(partial(release_)), head);  // nothing spliced in
    }
  }
}

TEST_F(DownloadTest, RetriesWaitLongerEachTimeThenGiveUp) {
  // Two breaks, then the rest: two waits (20 + 40 ms).
  transport_->push(url_, whole(1000));
  // This attempt delivers no bytes, so the third request still starts at 1000, where the first
  // attempt stopped.
  transport_->push(url_, FakeResponse::network_failure());
  transport_->serve_file(url_, release_.archive, "\"v1\"");
  auto start = Clock::now();
  auto end = download();
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(end.value(), DownloadEnd::Complete);
  EXPECT_GE(Clock::now() - start, milliseconds(60));
  EXPECT_EQ(downloads().size(), 3u);
  EXPECT_EQ(downloads()[2].resume_offset, 1000u);
  EXPECT_EQ(read_file(partial(release_)), release_.archive);

  // Six broken attempts in a row: the five waits, then a network error; the files stay.
  fs::remove(partial(release_));
  // A fresh transport forgets the file served above and the three recorded requests. It must be in
  // place before the engine is reopened, because the engine is built over the current one.
  transport_ = std::make_shared<FakeTransport>(std::string(kTestOrigin));
  reset_engine_transport();
  // Each answer is a whole archive that breaks after 500 bytes. Later attempts therefore start
  // over from 0 instead of appending, and the partial archive ends at 500 bytes, not 3000.
  for (int i = 0; i < 6; ++i) transport_->push(url_, whole(500));
  start = Clock::now();
  end = download();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error(), (CoreError{ErrorCode::Network, "la connexion a été interrompue à plusieurs reprises"}));
  // Six attempts have five waits between them, 280 ms in total. Only a lower bound is checked,
  // since a busy machine can make it longer.
  EXPECT_GE(Clock::now() - start, milliseconds(20 + 40 + 60 + 80 + 80));
  EXPECT_EQ(downloads().size(), 6u);
  EXPECT_EQ(read_file(partial(release_)), release_.archive.substr(0, 500));
}

TEST_F(DownloadTest, APauseDuringARetryWaitStopsWithinASlice) {
  // The single wait of 16 s is far above the 2 s limit checked below, so the test passes only if
  // the pause cuts the wait short.
  tuning_.download_retry_waits = {std::chrono::seconds(16)};
  tuning_.retry_wait_slice = milliseconds(20);
  reset_engine_transport();
  transport_->push(url_, whole(1000));
  std::thread pauser([&] {
    transport_->wait_for_requests(1, std::chrono::seconds(5));
    // Gives the 1000 bytes time to arrive and the transfer time to break, so that the pause falls
    // in the retry wait.
    std::this_thread::sleep_for(milliseconds(50));
    control_->exchange(static_cast<std::uint8_t>(JobControlValue::Pause));
  });
  const auto start = Clock::now();
  auto end = download();
  // Joined before any ASSERT, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the process.
  pauser.join();
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(end.value(), DownloadEnd::Stopped);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(read_file(partial(release_)), release_.archive.substr(0, 1000));
  EXPECT_TRUE(fs::exists(side_file(release_)));
}

TEST_F(DownloadTest, APauseDuringTheTransferStopsAfterTheChunkInHand) {
  FakeResponse slow = whole();
  slow.chunk_size = 1000;
  transport_->push(url_, slow);
  // The pause is set before the download begins, yet the transfer still starts and one chunk is
  // written before the control byte stops it. With chunks of 1000 bytes, exactly 1000 are left on
  // disk.
  control_->exchange(static_cast<std::uint8_t>(JobControlValue::Pause));
  auto end = download();
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(end.value(), DownloadEnd::Stopped);
  EXPECT_EQ(read_file(partial(release_)), release_.archive.substr(0, 1000));
}

TEST_F(DownloadTest, SpaceIsCheckedForTheRemainingBytesOnly) {
  FaultInjectingPlatform faults(platform::posix());
  // Declared after `faults`, so it is destroyed first and does not outlive the platform it refers
  // to.
  ScopedPlatform installed(faults);
  const std::uint64_t size = release_.archive.size();
  write_file(partial(release_), release_.archive.substr(0, 100));
  write_file(side_file(release_), R"({"etag":"\"v1\"","size":1})");
  // The need is the missing bytes plus the spare. For an archive of 5000 bytes with 100 on disk,
  // that is 4900 plus `kDownloadSpareBytes`. One byte less is refused before any request is sent,
  // and the exact amount is accepted below.
  faults.set_free_space(size - 100 + kDownloadSpareBytes - 1);
  auto end = download();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error(), (CoreError{ErrorCode::DiskSpace, "espace disque insuffisant pour télécharger le jeu"}));
  EXPECT_TRUE(downloads().empty());

  faults.set_free_space(size - 100 + kDownloadSpareBytes);
  transport_->serve_file(url_, release_.archive, "\"v1\"");
  EXPECT_TRUE(download().ok());
  EXPECT_EQ(read_file(partial(release_)), release_.archive);
}

TEST_F(DownloadTest, WriteFailuresKeepWhatWasWritten) {
  struct Case {
    std::string name;
    Op op;
    int err;
    CoreError expected;
  };
  const std::vector<Case> cases = {
      {"disk full", Op::Write, ENOSPC, {ErrorCode::DiskSpace, "disque plein pendant le téléchargement"}},
      {"write refused", Op::Write, EIO, core_error_from_io("écriture du téléchargement", errno_error(EIO))},
      {"cannot open", Op::OpenForResume, EACCES, core_error_from_io("fichier de téléchargement", errno_error(EACCES))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(partial(release_));
    FaultInjectingPlatform faults(platform::posix());
    ScopedPlatform installed(faults);
    // The third write fails, so two chunks of 1000 bytes remain, which is the 2000 checked below.
    // For the open case the first open fails, and no content is checked.
    faults.fail_nth(c.op, partial(release_), c.op == Op::Write ? 3 : 1, errno_error(c.err));
    FakeResponse r = whole();
    r.chunk_size = 1000;
    transport_->push(url_, r);
    auto end = download();
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error(), c.expected);
    if (c.op == Op::Write) {
      EXPECT_EQ(read_file(partial(release_)), release_.archive.substr(0, 2000));
    }
  }
}

TEST_F(DownloadTest, OnlyAWellFormedReleaseIdNamesFilesToRemove) {
  write_file(partial(release_), "x");
  write_file(side_file(release_), "{}");
  write_file(root() / "Downloads" / "..zip.part", "x");
  // Neither a path-like id nor an empty one removes the files checked here. The well-formed id
  // then removes the partial archive and its side file together.
  remove_partial_download(root(), "../Downloads/");
  remove_partial_download(root(), "");
  EXPECT_TRUE(fs::exists(root() / "Downloads" / "..zip.part"));
  EXPECT_TRUE(fs::exists(partial(release_)));
  remove_partial_download(root(), release_.spec.release_id);
  EXPECT_FALSE(fs::exists(partial(release_)));
  EXPECT_FALSE(fs::exists(side_file(release_)));
}

// The download stage over the real transport and the loopback service: a server that
// drip-feeds or falls silent holds neither the job nor a pause or a cancel back.
class DownloadFromTheService : public EngineJobTest {
 protected:
  void SetUp() override {
    std::string failure;
    service_ = LoopbackService::instance(&failure);
    ASSERT_NE(service_, nullptr) << "loopback service: " << failure;
    HttpClientOptions options;
    options.user_agent = user_agent_for_version("1.4.0");
    options.ca_file = service_->ca_file();
    // The minimum speed judged over half a second instead of the idle limit's 30 s; the idle
    // limit itself stays at its 30 s, far beyond what these tests wait.
    options.min_speed_window = milliseconds(500);
    auto made = make_http_transport(service_->origin(), options);
    ASSERT_TRUE(made.ok()) << made.error().message;
    wire_ = made.value();
    // The service instance can outlive a single test, so its state is cleared first. The exact
    // request counts below depend on that.
    auto reset = wire_->post_json(service_->origin() + "/__control/reset", "");
    ASSERT_TRUE(reset.ok() && reset.value() == 204);

    ReleaseSpec spec;
    spec.files = {{"data/a.bin", "a"}};
    release_ = build_release(spec);
    fs::create_directories(data_dir() / "Config" / "journal");
    fs::create_directories(data_dir() / "Config" / "installs");
    fs::create_directories(root() / "Downloads");
    // The engine is constructed directly over the real transport, so the folders it works in are
    // created by hand above.
    engine_ = std::make_shared<Engine>(engine_config(), wire_, events_.sink(), EngineState{});
    offer({release_});
    control_ = queue(release_.spec.game_id, TaskKind::Install);
  }

  // The body comes from the service's fault route, not from the release, which only supplies the
  // ids that name the files. The same `size` goes into the URL and the request, so the announced
  // and served lengths agree.
  Result<DownloadEnd> download(const std::string& query, std::uint64_t size) {
    const std::string url = service_->origin() + "/fault/data?size=" + std::to_string(size) + query;
    return download_archive(*engine_, *control_,
                            DownloadRequest{release_.spec.game_id, root(), release_.spec.release_id, size, url});
  }
  // A failed request or unreadable JSON gives an empty list, which the caller sees as a wrong
  // count. The match is on a prefix because the targets carry a query string.
  std::vector<JsonValue> data_requests() {
    auto got = wire_->get(service_->origin() + "/__control/requests", std::nullopt, 64u << 20);
    std::vector<JsonValue> out;
    if (!got.ok()) return out;
    auto parsed = parse_json(got.value().body);
    if (!std::holds_alternative<JsonValue>(parsed)) return out;
    for (const JsonValue& r : std::get<JsonValue>(parsed).as_array()) {
      if (json_get_str(r, "target").value_or("").rfind("/fault/data", 0) == 0) out.push_back(r);
    }
    return out;
  }

  LoopbackService* service_ = nullptr;
  HttpTransportHandle wire_;
  BuiltRelease release_;
  std::shared_ptr<ControlByte> control_;
};

TEST_F(DownloadFromTheService, PauseAndCancelEndADripOrASilenceWithinHalfASecond) {
  struct Case {
    std::string name;
    std::string query;
    JobControlValue value;
  };
  // One byte every 2 s keeps the connection busy enough for any idle limit; a silence of 5 s
  // stays below the 30 s one.
  const std::string drip = "&drip=1&every=2";
  const std::string silence = "&stall_after=1000&seconds=5";
  const std::vector<Case> cases = {{"pause during a drip", drip, JobControlValue::Pause},
                                   {"cancel during a drip", drip, JobControlValue::Cancel},
                                   {"pause during a silence", silence, JobControlValue::Pause},
                                   {"cancel during a silence", silence, JobControlValue::Cancel}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(partial(release_));
    fs::remove(side_file(release_));
    // The previous case left the control byte at Pause or Cancel, which would stop this download
    // early.
    set_control(*control_, JobControlValue::Run);
    Clock::time_point asked{};
    std::thread controller([&] {
      // Once the transfer is under way (its first bytes are on disk), let it run a little.
      const auto give_up = Clock::now() + std::chrono::seconds(5);
      std::error_code ec;
      while (Clock::now() < give_up && fs::file_size(partial(release_), ec) == 0) {
        std::this_thread::sleep_for(milliseconds(10));
      }
      std::this_thread::sleep_for(milliseconds(300));
      asked = Clock::now();
      set_control(*control_, c.value);
    });
    auto end = download(c.query, 200000);
    // Taken before the join so that the controller's own ending is not measured. `asked` is read
    // only after the join, which makes the other thread's write visible here.
    const auto stopped_at = Clock::now();
    controller.join();
    ASSERT_TRUE(end.ok()) << end.error().message;
    EXPECT_EQ(end.value(), DownloadEnd::Stopped);
    EXPECT_LT(stopped_at - asked, milliseconds(500))
        << std::chrono::duration_cast<milliseconds>(stopped_at - asked).count() << " ms";
    // Both files remain after a cancel as well as a pause, since this stage reports `Stopped` for
    // either and removes nothing itself.
    EXPECT_GT(fs::file_size(partial(release_)), 0u);
    EXPECT_TRUE(fs::exists(side_file(release_)));
  }
}

TEST_F(DownloadFromTheService, ADripFedTransferIsStalledThenResumed) {
  // The first request drips (10 bytes a second, far below the minimum speed); the retry is
  // served at full speed from where the partial archive ends.
  const std::string body = R"({"path":"/fault/data","faults":[{"drip":1,"every":0.1}]})";
  auto scripted = wire_->post_json(service_->origin() + "/__control/script", body);
  ASSERT_TRUE(scripted.ok() && scripted.value() == 204);
  const auto started = Clock::now();
  auto end = download("", 100);
  ASSERT_TRUE(end.ok()) << end.error().message;
  EXPECT_EQ(end.value(), DownloadEnd::Complete);
  // At 10 bytes a second the 100 bytes would take about 10 s, so finishing within 5 s shows that
  // the slow transfer was abandoned.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(read_file(partial(release_)), pattern(100));
  auto sent = data_requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(recorded_header(sent[0], "Range"), std::nullopt);
  const auto range = recorded_header(sent[1], "Range");
  ASSERT_TRUE(range.has_value());
  // The number of bytes that arrived before the stall depends on timing, so the test only requires
  // that the retry does not start at 0.
  EXPECT_NE(*range, "bytes=0-");
  EXPECT_EQ(recorded_header(sent[1], "If-Range"), "\"data-100\"");
}

}  // namespace
}  // namespace qm::testing

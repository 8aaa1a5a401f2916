// A whole install, update-free: the install job (signature, download over HTTPS from the
// loopback test service, SHA-256, ZIP checks, extraction with per-file CRC-32 and SHA-256,
// executable check, flush, journaled swap, records) against the same work done by common
// tools on the same archive from the same service in the same run:
//   curl -o archive.zip <url> && sha256sum archive.zip && bsdtar -xf archive.zip -C <dir>
// printed as a ratio (with and without a final `sync`, since the job flushes what it wrote),
// plus the job's peak resident memory.
//
// The game is the generated ~1 GiB tree of bench_archive.h with a Windows executable added,
// zipped once by Info-ZIP (deflate, level 6) and kept under /tmp/qm-install-bench. Each run
// happens in a child process from a warm page cache after a `sync`.
//
// Usage: install_bench [--rounds N] [--dir PATH] [--small]
#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "archive/archive_file.h"
#include "archive/zip.h"
#include "bench_archive.h"
#include "catalog/catalog_parser.h"
#include "engine/engine.h"
#include "engine/install_job.h"
#include "engine/tasks.h"
#include "fsutil/fsutil.h"
#include "ids/ids.h"
#include "json/json.h"
#include "net/net.h"

namespace fs = std::filesystem;

using qm::bench::ChildResult;
using qm::bench::have;
using qm::bench::in_child;
using qm::bench::quoted;
using qm::bench::run_command;

namespace {

constexpr const char* kVersionTag = "v1";
constexpr const char* kGameId = "bench-game";
constexpr const char* kReleaseId = "01J0BENCH0000000000000000A";  // 26 characters, none of I L O U
constexpr const char* kKeyId = "bench-key";

struct Release {
  fs::path archive;
  std::uint64_t size = 0;
  std::uint64_t unpacked = 0;
  std::uint64_t files = 0;
  std::string sha256;
};

// The archive, generated once: the tree of bench_archive.h plus "Game.exe".
bool prepare_archive(const fs::path& work, qm::bench::TreeSize size, Release& out) {
  out.archive = work / "served" / "releases" / kGameId / "bench-game-r1.zip";
  const std::string version = size == qm::bench::TreeSize::Small ? std::string(kVersionTag) + "-small" : kVersionTag;
  const auto generated = qm::bench::ensure_archive(
      work, out.archive, version,
      [](const fs::path& src) {
        std::ofstream(src / "Game.exe", std::ios::binary) << "MZ" << std::string(4094, '\x90');
      },
      size);
  if (!generated) return false;
  auto file = qm::open_archive_file(out.archive);
  if (!file.ok()) return false;
  auto listing = qm::read_zip_directory(*file.value());
  if (!listing.ok()) {
    std::fprintf(stderr, "archive refused: %s\n", listing.error().message.c_str());
    return false;
  }
  out.size = fs::file_size(out.archive);
  out.unpacked = listing->total_uncompressed;
  out.files = listing->files.size();
  qm::ControlByte run{0};
  auto digest = qm::sha256_file(out.archive, run);
  if (!std::holds_alternative<qm::Sha256Digest>(digest)) return false;
  out.sha256 = qm::hex_lower(std::get<qm::Sha256Digest>(digest));
  return true;
}

// The loopback service serving `root`: its origin, CA file and process id.
struct Service {
  pid_t pid = -1;
  std::string origin;
  std::string ca_file;
  ~Service() {
    if (pid > 0) kill(pid, SIGTERM);
  }
};

bool start_service(const fs::path& root, const fs::path& certs, Service& service) {
  const fs::path script = fs::path(QM_SOURCE_DIR) / "testing" / "service" / "server.py";
  const std::string command = "sh -c 'echo $$; exec python3 " + script.string() + " --root " + root.string() +
                              " --cert-dir " + certs.string() + " --port 0 --max-lifetime 1800'";
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return false;
  char line[512];
  if (std::fgets(line, sizeof line, out) == nullptr) return false;
  service.pid = static_cast<pid_t>(std::atol(line));
  if (std::fgets(line, sizeof line, out) == nullptr) return false;
  std::string ready(line);
  const auto port_at = ready.find("port=");
  const auto ca_at = ready.find(" ca=");
  if (ready.rfind("ready ", 0) != 0 || port_at == std::string::npos || ca_at == std::string::npos) return false;
  service.origin = "https://127.0.0.1:" + ready.substr(port_at + 5, ca_at - port_at - 5);
  service.ca_file = ready.substr(ca_at + 4);
  while (!service.ca_file.empty() && (service.ca_file.back() == '\n' || service.ca_file.back() == '\r')) {
    service.ca_file.pop_back();
  }
  return true;  // the pipe stays open: the service keeps its standard output
}

// A signed catalog offering the archive, with a key made for this bench.
struct SignedCatalog {
  std::string text;
  qm::ReleaseKeySet keys;
};

SignedCatalog sign_catalog(const Release& r, const std::string& origin) {
  unsigned char seed[crypto_sign_SEEDBYTES];
  std::memset(seed, 0x42, sizeof seed);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed);
  const std::string url = origin + "/releases/" + kGameId + "/bench-game-r1.zip";
  const qm::JsonValue manifest = qm::json_object({
      {"schema", qm::JsonValue::unsigned_int(1)},
      {"release_id", qm::json_string(kReleaseId)},
      {"game_id", qm::json_string(kGameId)},
      {"platform", qm::json_string("windows-x64")},
      {"version", qm::json_string("1.0.0")},
      {"revision", qm::JsonValue::unsigned_int(1)},
      {"executable", qm::json_string("Game.exe")},
      {"unpacked_size", qm::JsonValue::unsigned_int(r.unpacked)},
      {"file_count", qm::JsonValue::unsigned_int(r.files)},
      {"created_at", qm::json_string("2026-01-15T10:20:30Z")},
      {"key_id", qm::json_string(kKeyId)},
      {"archive", qm::json_object({{"filename", qm::json_string("bench-game-r1.zip")},
                                   {"size", qm::JsonValue::unsigned_int(r.size)},
                                   {"sha256", qm::json_string(r.sha256)}})},
  });
  const std::string manifest_text = qm::json_to_string(manifest, true);
  const std::string message = std::string(qm::kReleaseSignaturePrefix) + manifest_text;
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
  char sig_b64[sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(sig_b64, sizeof sig_b64, sig, sizeof sig, sodium_base64_VARIANT_ORIGINAL);

  const qm::JsonValue game = qm::json_object({
      {"id", qm::json_string(kGameId)},
      {"title", qm::json_object({{"fr", qm::json_string("Banc d'essai")}, {"en", qm::JsonValue::null()}})},
      {"short_description", qm::json_object({{"fr", qm::json_string("Jeu généré")}, {"en", qm::JsonValue::null()}})},
      {"categories", qm::JsonValue::array()},
      {"published_at", qm::json_string("2026-01-15T10:20:30Z")},
      {"updated_at", qm::json_string("2026-01-15T10:20:30Z")},
      {"release", qm::json_object({{"id", qm::json_string(kReleaseId)},
                                   {"version", qm::json_string("1.0.0")},
                                   {"revision", qm::JsonValue::unsigned_int(1)},
                                   {"size", qm::JsonValue::unsigned_int(r.size)},
                                   {"unpacked_size", qm::JsonValue::unsigned_int(r.unpacked)},
                                   {"published_at", qm::json_string("2026-01-15T10:20:30Z")},
                                   {"download_url", qm::json_string(url)},
                                   {"manifest", qm::json_string(manifest_text)},
                                   {"signature", qm::json_string(sig_b64)},
                                   {"key_id", qm::json_string(kKeyId)}})},
  });
  const qm::JsonValue document = qm::json_object({{"schema", qm::JsonValue::unsigned_int(1)},
                                                  {"generated_at", qm::json_string("2026-01-15T12:00:00Z")},
                                                  {"new_badge_days", qm::JsonValue::unsigned_int(30)},
                                                  {"categories", qm::JsonValue::array()},
                                                  {"featured_game_id", qm::json_string(kGameId)},
                                                  {"games", qm::JsonValue::array({game})}});
  SignedCatalog out;
  out.text = qm::json_to_string(document);
  qm::ReleaseKey key;
  key.key_id = kKeyId;
  std::memcpy(key.public_key.data(), pk, sizeof pk);
  out.keys.keys.push_back(key);
  return out;
}

// The install job as the queue worker runs it, on an engine opened as the launcher opens it
// (its data folder, which is the library in effect, made and in place), without threads.
bool install_with_engine(const fs::path& data_dir, const Service& service, const SignedCatalog& catalog) {
  qm::HttpClientOptions options;
  options.user_agent = qm::user_agent_for_version("1.0.0");
  options.ca_file = service.ca_file;
  auto transport = qm::make_http_transport(service.origin, options);
  if (!transport.ok()) return false;
  qm::EngineConfig config;
  config.data_dir = data_dir;
  config.service_base = service.origin;
  config.origin = service.origin;
  config.launcher_version = "1.0.0";
  config.release_keys = catalog.keys;
  config.image_url = [](std::string_view id) { return "qmasset://localhost/" + std::string(id); };
  config.start_worker = config.start_catalog = config.start_watcher = false;
  const std::string origin = service.origin;
  std::optional<qm::Catalog> parsed = qm::parse_catalog(
      catalog.text, [origin](std::string_view a) { return qm::media_url_allowed(origin, a); }, config.image_url);
  if (!parsed || !parsed->releases.contains(kGameId)) return false;
  qm::Result<qm::EngineHandle> opened = qm::Engine::open(std::move(config), transport.value(), [](qm::EngineEvent) {});
  if (!opened.ok()) {
    std::fprintf(stderr, "engine: %s\n", qm::core_error_display(opened.error()).c_str());
    return false;
  }
  qm::EngineHandle engine = std::move(opened).value();
  std::shared_ptr<qm::ControlByte> control;
  {
    // The task as the queue worker takes it up: in the list, with its runner entry.
    qm::EngineLock lock(*engine);
    qm::EngineState& state = lock.state();
    state.catalog = std::move(parsed);
    state.tasks.push_back(qm::new_task(state.catalog->releases.at(kGameId), qm::TaskKind::Install, false));
    qm::JobControl runner;
    runner.last_emit = runner.last_save = engine->monotonic_now();
    control = runner.control;
    state.runners.emplace(kGameId, runner);
  }
  qm::JobOutcome outcome = qm::run_install_job(engine, kGameId, "install", control);
  engine->shutdown();
  if (outcome.kind != qm::JobOutcome::Kind::Done) {
    std::fprintf(stderr, "install job: %s\n",
                 outcome.error ? qm::core_error_display(*outcome.error).c_str() : "not done");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool small = qm::bench::has_flag(argc, argv, "--small");
  int rounds = 1;
  fs::path work = "/tmp/qm-install-bench";
  if (auto given = qm::bench::option_value(argc, argv, "--rounds")) rounds = std::max(1, std::atoi(given->c_str()));
  if (auto given = qm::bench::option_value(argc, argv, "--dir")) work = *given;
  for (const char* tool : {"zip", "curl", "sha256sum", "bsdtar", "python3", "openssl"}) {
    if (!have(tool)) {
      std::printf("install_bench: %s is needed; skipped\n", tool);
      return 0;
    }
  }
  // The short run flushes only what the job itself flushes (see bench_run.h).
  auto settle = [small] {
    if (!small) run_command("sync");
  };
  if (sodium_init() < 0) return 1;
  Release release;
  if (!prepare_archive(work, small ? qm::bench::TreeSize::Small : qm::bench::TreeSize::Full, release)) {
    std::fprintf(stderr, "cannot prepare the archive\n");
    return 1;
  }
  std::printf("archive: %.1f MB packed, %.1f MB unpacked, %llu files\n", static_cast<double>(release.size) / 1e6,
              static_cast<double>(release.unpacked) / 1e6, static_cast<unsigned long long>(release.files));

  Service service;
  if (!start_service(work / "served", work / "certs", service)) {
    std::fprintf(stderr, "cannot start the loopback service\n");
    return 1;
  }
  const SignedCatalog catalog = sign_catalog(release, service.origin);
  const std::string url = service.origin + "/releases/" + kGameId + "/bench-game-r1.zip";
  run_command("cat " + quoted(release.archive) + " > /dev/null");

  const fs::path ours = work / "data";
  const fs::path theirs = work / "tools";
  const std::string tools = "curl -sS --fail --cacert " + quoted(fs::path(service.ca_file)) + " -o " +
                            quoted(theirs / "a.zip") + " '" + url + "' && sha256sum " + quoted(theirs / "a.zip") +
                            " >/dev/null && bsdtar -x -f " + quoted(theirs / "a.zip") + " -C " + quoted(theirs / "out");
  double best_job = 0, best_tools = 0, best_tools_sync = 0;
  long job_rss = 0;
  for (int round = 0; round < rounds; ++round) {
    fs::remove_all(ours);
    settle();
    ChildResult job = in_child([&] { return install_with_engine(ours, service, catalog); });
    if (!job.ok) {
      std::printf("install job failed\n");
      return 1;
    }
    for (int with_sync = 0; with_sync < (small ? 1 : 2); ++with_sync) {
      fs::remove_all(theirs);
      fs::create_directories(theirs / "out");
      settle();
      ChildResult t = in_child([&] { return run_command(tools + (with_sync ? " && sync" : "")); });
      if (!t.ok) {
        std::printf("curl + sha256sum + bsdtar failed\n");
        return 1;
      }
      double& best = with_sync ? best_tools_sync : best_tools;
      if (best == 0 || t.seconds < best) best = t.seconds;
    }
    if (best_job == 0 || job.seconds < best_job) best_job = job.seconds;
    job_rss = std::max(job_rss, job.max_rss_kib);
  }
  fs::remove_all(ours);
  fs::remove_all(theirs);

  const double mb = static_cast<double>(release.unpacked) / 1e6;
  std::printf("\nbest of %d round(s), %.0f MB unpacked, from %s:\n", rounds, mb, service.origin.c_str());
  std::printf("  %-44s %6.2f s  peak RSS %6.1f MiB\n", "install job (all checks, flushed, recorded)", best_job,
              static_cast<double>(job_rss) / 1024.0);
  std::printf("  %-44s %6.2f s  job / tools %.2f\n", "curl -o + sha256sum + bsdtar -xf", best_tools,
              best_job / best_tools);
  if (best_tools_sync > 0) {
    std::printf("  %-44s %6.2f s  job / tools %.2f\n", "curl -o + sha256sum + bsdtar -xf + sync", best_tools_sync,
                best_job / best_tools_sync);
  }
  return 0;
}

/*
 * Turns an endpoint template into an update offer, then streams the offered program to disk. A
 * check expands the placeholders, gets a transport through transport_for and hands the body to
 * parse_update_document, which yields an offer just for a higher version. A download passes its
 * address through the same https gate and feeds a FileSink from the transport's callbacks; the
 * sink is finished on success and discarded on failure. The two operations share no state, so the
 * caller carries the offer between them.
 */
#include "update/updater_service.h"

#include <memory>
#include <utility>
#include <variant>

#include "engine/semver.h"
#include "fsutil/fsutil.h"
#include "json/json.h"

namespace qm::updater {
namespace {

constexpr std::string_view kHttps = "https://";

CoreError document_error(std::string_view what) {
  return core_error_new(ErrorCode::Server, "réponse de mise à jour illisible : " + std::string(what));
}

// The search resumes after the inserted text, so a value containing the placeholder is not
// expanded again and the loop ends. `from` must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The placeholder in its percent-encoded form: "{{x}}" -> "%7B%7Bx%7D%7D".
std::string percent_encoded(std::string_view placeholder) {
  // Drops two braces at each end: "{{arch}}" has 8 characters, so substr(2, 4) leaves "arch".
  std::string name(placeholder.substr(2, placeholder.size() - 4));
  return "%7B%7B" + name + "%7D%7D";
}

// The address is reduced to its origin first, so the factory is not called for one that
// https_origin_of refuses. On success the handle is not null, and callers dereference it
// unchecked.
Result<HttpTransportHandle> transport_for(const TransportFactory& transports, std::string_view url,
                                          std::string_view accept) {
  const auto origin = https_origin_of(url);
  if (!origin) {
    return core_error_new(ErrorCode::Network, "adresse de mise à jour refusée, https exigé : " + std::string(url));
  }
  if (!transports) return core_error_new(ErrorCode::Network, "client HTTP indisponible");
  auto made = transports(*origin, accept);
  if (made.ok() && made.value() == nullptr) return core_error_new(ErrorCode::Network, "client HTTP indisponible");
  return made;
}

// One member that must be text when present: none when absent, an error when of another kind.
Result<std::optional<std::string>> optional_text(const JsonValue& object, std::string_view key) {
  const JsonValue* value = json_get(object, key);
  // An explicit JSON null counts as absent: "notes": null is accepted, "notes": 5 is an error.
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return document_error("« " + std::string(key) + " » n'est pas un texte");
  return std::optional<std::string>(std::string(value->as_string()));
}

// The "url" and "signature" of one entry (the top level or a platform's).
Status<CoreError> read_location(const JsonValue& entry, UpdateOffer& offer) {
  auto url = optional_text(entry, "url");
  if (!url.ok()) return url.error();
  auto signature = optional_text(entry, "signature");
  if (!signature.ok()) return signature.error();
  if (!url.value()) return document_error("« url » manquant");
  if (!signature.value()) return document_error("« signature » manquante");
  offer.url = std::move(*url.value());
  offer.signature = std::move(*signature.value());
  return Status<CoreError>::success();
}

// Receives one download: on_response opens the file, on_chunk appends, then finish or discard ends
// it. file_ is null until a response is accepted, which is how a body without a response is
// detected. The observer is held by reference and must outlive the sink.
class FileSink {
 public:
  FileSink(platform::Path target, std::uint64_t max_bytes, const ChunkObserver& on_chunk)
      : target_(std::move(target)), max_bytes_(max_bytes), on_chunk_(on_chunk) {}

  Status<CoreError> on_response(const DownloadResponseInfo& info) {
    if (info.status < 200 || info.status > 299) {
      return core_error_new(ErrorCode::Server, "Download request failed with status: " + std::to_string(info.status));
    }
    // Refused before the target is opened or truncated; a length equal to max_bytes_ passes. The
    // announcement may be missing or wrong, so on_chunk counts the real bytes too.
    if (info.content_length && *info.content_length > max_bytes_) return too_large();
    total_ = info.content_length;
    auto opened = platform::current().open_for_write(target_);
    if (!opened.ok()) return core_error_from_io("écriture de la mise à jour", opened.error());
    file_ = std::move(opened.value());
    if (on_chunk_) on_chunk_(0, total_);
    return Status<CoreError>::success();
  }

  Result<bool, CoreError> on_chunk(std::string_view bytes) {
    if (file_ == nullptr) return core_error_new(ErrorCode::Unknown, "corps reçu avant la réponse");
    // Counted before writing, so the file does not grow past the cap: with a cap of 100 and 90
    // bytes received, a run of 20 makes 110 and fails with 90 written.
    received_ += bytes.size();
    if (received_ > max_bytes_) return too_large();
    if (auto written = file_->write(bytes); !written.ok()) {
      return core_error_from_io("écriture de la mise à jour", written.error());
    }
    if (on_chunk_) on_chunk_(bytes.size(), total_);
    return true;
  }

  // Flushes and closes the file: what is handed on is on disk.
  Status<CoreError> finish() {
    if (file_ == nullptr) return core_error_new(ErrorCode::Unknown, "aucune réponse reçue");
    // Sync needs the file still open, so it precedes close. Close is checked as well, and the
    // handle is dropped even when it fails, leaving discard only the removal.
    if (auto synced = file_->sync(); !synced.ok())
      return core_error_from_io("écriture de la mise à jour", synced.error());
    auto closed = file_->close();
    file_.reset();
    if (!closed.ok()) return core_error_from_io("écriture de la mise à jour", closed.error());
    return Status<CoreError>::success();
  }

  // Releases the handle before removing the path. The removal's result is ignored so that the
  // caller still reports the error that ended the download.
  void discard() {
    file_.reset();
    (void)remove_file_owned(target_);
  }

 private:
  CoreError too_large() const {
    return core_error_new(ErrorCode::Server,
                          "mise à jour trop volumineuse (plus de " + std::to_string(max_bytes_) + " octets)");
  }

  platform::Path target_;
  std::uint64_t max_bytes_;
  const ChunkObserver& on_chunk_;
  std::optional<std::uint64_t> total_;
  std::uint64_t received_ = 0;
  std::unique_ptr<platform::WritableFile> file_;
};

}  // namespace

std::string expand_update_endpoint(std::string_view endpoint, std::string_view current_version) {
  std::string url(endpoint);
  const std::pair<std::string_view, std::string_view> values[] = {
      {"{{current_version}}", current_version},
      {"{{target}}", kTarget},
      {"{{arch}}", kArch},
      {"{{bundle_type}}", kBundleType},
  };
  // Both spellings are replaced because an endpoint that went through a URL encoder carries its
  // braces as %7B and %7D. Values go in as they are.
  for (const auto& [placeholder, value] : values) {
    replace_all(url, placeholder, value);
    replace_all(url, percent_encoded(placeholder), value);
  }
  return url;
}

std::optional<std::string> https_origin_of(std::string_view url) {
  if (url.substr(0, kHttps.size()) != kHttps) return std::nullopt;
  const std::string_view rest = url.substr(kHttps.size());
  const auto end = rest.find_first_of("/?#");
  if (end == std::string_view::npos || end == 0 || rest[end] != '/') return std::nullopt;
  const std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  return std::string(kHttps) + std::string(authority);
}

Result<std::optional<UpdateOffer>> parse_update_document(std::string_view body, std::string_view current_version) {
  auto parsed = parse_json(body);
  if (std::holds_alternative<JsonParseError>(parsed)) {
    return document_error(std::get<JsonParseError>(parsed).message);
  }
  const JsonValue& document = std::get<JsonValue>(parsed);
  if (!document.is_object()) return document_error("pas un objet");

  UpdateOffer offer;
  auto version = optional_text(document, "version");
  if (!version.ok()) return version.error();
  if (!version.value()) return document_error("« version » manquante");
  offer.version = *version.value();
  auto notes = optional_text(document, "notes");
  if (!notes.ok()) return notes.error();
  offer.notes = std::move(notes.value());

  // A null "platforms" falls back to the top-level pair like a missing one. Once it is an object,
  // the top level is not consulted, even if no entry fits.
  if (const JsonValue* platforms = json_get(document, "platforms"); platforms != nullptr && !platforms->is_null()) {
    if (!platforms->is_object()) return document_error("« platforms » n'est pas un objet");
    const std::string exact = std::string(kTarget) + "-" + std::string(kArch) + "-" + std::string(kBundleType);
    const std::string plain = std::string(kTarget) + "-" + std::string(kArch);
    // The shorter key is tried only when the one with the bundle type is absent; an exact entry of
    // the wrong kind is an error, not a reason to fall back.
    const JsonValue* entry = json_get(*platforms, exact);
    if (entry == nullptr) entry = json_get(*platforms, plain);
    if (entry == nullptr || !entry->is_object()) return document_error("aucune entrée « " + plain + " »");
    if (auto read = read_location(*entry, offer); !read.ok()) return read.error();
  } else if (auto read = read_location(document, offer); !read.ok()) {
    return read.error();
  }

  const auto offered = parse_semantic_version(offer.version);
  if (!offered) return document_error("version « " + offer.version + " » invalide");
  const auto running = parse_semantic_version(current_version);
  if (!running) return document_error("version courante « " + std::string(current_version) + " » invalide");
  // Equal versions count as no update: when running 1.4.0, an offer of 1.4.0 or 1.3.9 gives none,
  // and 1.4.1 gives the offer.
  if (compare_semantic_versions(*offered, *running) <= 0) return std::optional<UpdateOffer>();
  return std::optional<UpdateOffer>(std::move(offer));
}

Result<std::optional<UpdateOffer>> check_for_update(const TransportFactory& transports, std::string_view endpoint,
                                                    std::string_view current_version) {
  const std::string url = expand_update_endpoint(endpoint, current_version);
  auto transport = transport_for(transports, url, kAcceptDocument);
  if (!transport.ok()) return transport.error();
  auto response = transport.value()->get(url, std::nullopt, kMaxDocumentBytes);
  if (!response.ok()) return response.error();
  const std::uint16_t status = response.value().status;
  // 204 lies within the accepted range but has no body, so it is caught first; otherwise the empty
  // text would be parsed as JSON and fail.
  if (status == 204) return std::optional<UpdateOffer>();
  if (status < 200 || status > 299) {
    return core_error_new(ErrorCode::Server, "la recherche de mise à jour a reçu le statut " + std::to_string(status));
  }
  return parse_update_document(response.value().body, current_version);
}

Status<CoreError> download_update(const TransportFactory& transports, std::string_view url,
                                  const platform::Path& target, std::uint64_t max_bytes,
                                  const ChunkObserver& on_chunk) {
  // A refusal here returns before a sink exists, so a file already at `target` is left alone.
  // Later failures go through discard, which removes it.
  auto transport = transport_for(transports, url, kAcceptProgram);
  if (!transport.ok()) return transport.error();
  FileSink sink(target, max_bytes, on_chunk);
  auto done = transport.value()->download(
      url, 0, std::nullopt, [&](const DownloadResponseInfo& info) { return sink.on_response(info); },
      [&](std::string_view bytes) { return sink.on_chunk(bytes); });
  // The result of finish replaces `done`, so the next line cleans up after a failed sync or close
  // as well as after a failed transfer. The order of these two lines matters.
  if (done.ok()) done = sink.finish();
  if (!done.ok()) sink.discard();
  return done;
}

}  // namespace qm::updater

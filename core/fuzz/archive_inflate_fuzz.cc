// Differential fuzzing of entry decompression: the same bytes go through zlib's raw inflate,
// driven the way entries were inflated before the decoder changed, and through the Inflater,
// driven the way the entry writer drives it. Both must agree: the same bytes on success, or
// the same refusal (cut short, invalid, bytes past the end). Input and output are fed in
// runs whose sizes the first bytes choose, so every split of a stream is tried.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "archive/inflater.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// What the entry writer concludes from a stream; bytes only matter when it ends well.
enum class Outcome { Ok, Truncated, Invalid, Trailing, TooLong };

struct Result {
  Outcome outcome;
  std::vector<unsigned char> bytes;
};

// Beyond this much output both stop: the entry writer's declared-size check would cut it.
constexpr std::size_t kMaxOutput = 4 << 20;

struct Runs {
  std::size_t input;
  std::size_t output;
};

// Appends a run; false when the output would go past kMaxOutput.
bool take(Result& r, const unsigned char* bytes, std::size_t size) {
  if (r.bytes.size() + size > kMaxOutput) return false;
  r.bytes.insert(r.bytes.end(), bytes, bytes + size);
  return true;
}

// The earlier path: zlib, raw DEFLATE, with the same reading of its statuses.
Result inflate_with_zlib(const unsigned char* data, std::size_t size, Runs runs) {
  Result r{Outcome::Ok, {}};
  z_stream stream{};
  check(inflateInit2(&stream, -MAX_WBITS) == Z_OK);
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, inflateEnd);
  std::vector<unsigned char> out(runs.output);
  std::size_t offset = 0;
  while (true) {
    if (stream.avail_in == 0 && offset < size) {
      const std::size_t n = std::min(runs.input, size - offset);
      stream.next_in = const_cast<unsigned char*>(data + offset);
      stream.avail_in = static_cast<uInt>(n);
      offset += n;
    }
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = out.size() - stream.avail_out;
    if (!take(r, out.data(), produced)) return {Outcome::TooLong, {}};
    const bool all_read = offset == size;
    switch (status) {
      case Z_STREAM_END:
        if (stream.avail_in > 0 || !all_read) r.outcome = Outcome::Trailing;
        return r;
      case Z_OK:
        if (stream.avail_in == 0 && all_read && produced == 0) return {Outcome::Truncated, {}};
        break;
      case Z_BUF_ERROR:
        if (all_read) return {Outcome::Truncated, {}};
        break;
      default:
        return {Outcome::Invalid, {}};
    }
  }
}

// The entry writer's path.
Result inflate_with_inflater(const unsigned char* data, std::size_t size, Runs runs) {
  Result r{Outcome::Ok, {}};
  std::unique_ptr<qm::Inflater> inflater = qm::Inflater::create();
  check(inflater != nullptr);
  std::vector<unsigned char> out(runs.output);
  std::size_t offset = 0;
  while (true) {
    if (inflater->input_left() == 0 && offset < size) {
      const std::size_t n = std::min(runs.input, size - offset);
      inflater->set_input(data + offset, n);
      offset += n;
    }
    const qm::InflateStep step = inflater->inflate(out.data(), out.size());
    check(step.produced <= out.size());
    if (!take(r, out.data(), step.produced)) return {Outcome::TooLong, {}};
    const bool all_read = offset == size;
    switch (step.status) {
      case qm::InflateStatus::End:
        if (inflater->input_left() > 0 || !all_read) r.outcome = Outcome::Trailing;
        return r;
      case qm::InflateStatus::Progress:
        break;
      case qm::InflateStatus::NeedsInput:
        if (all_read) return {Outcome::Truncated, {}};
        break;
      case qm::InflateStatus::Invalid:
        return {Outcome::Invalid, {}};
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Run sizes: from one byte (every boundary) to the entry writer's own 64 KiB and 128 KiB.
  static constexpr std::size_t kInputRuns[] = {1, 3, 7, 64, 4096, 64 * 1024};
  static constexpr std::size_t kOutputRuns[] = {1, 5, 258, 4096, 32 * 1024, 128 * 1024};
  const Runs runs{kInputRuns[data[0] % 6], kOutputRuns[data[1] % 6]};
  data += 2;
  size -= 2;

  const Result reference = inflate_with_zlib(data, size, runs);
  const Result ours = inflate_with_inflater(data, size, runs);
  if (reference.outcome == Outcome::TooLong || ours.outcome == Outcome::TooLong) return 0;
  check(ours.outcome == reference.outcome);
  check(ours.bytes == reference.bytes);
  return 0;
}

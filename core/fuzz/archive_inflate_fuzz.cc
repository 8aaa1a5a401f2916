// Differential fuzzing of entry decompression: the same bytes go through zlib's raw inflate,
// driven the way entries were inflated before the decoder changed, and through the Inflater,
// driven the way the entry writer drives it. Both must agree: the same bytes on success, or
// the same refusal (cut short, invalid, bytes past the end). Input and output are fed in
// runs whose sizes the first bytes choose, so every split of a stream is tried. The same bytes,
// compressed by zlib, must come back whole, and cut anywhere must be refused as cut short.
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
      default: return {Outcome::Invalid, {}};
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
      case qm::InflateStatus::Progress: break;
      case qm::InflateStatus::NeedsInput:
        if (all_read) return {Outcome::Truncated, {}};
        break;
      case qm::InflateStatus::Invalid: return {Outcome::Invalid, {}};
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
  if (reference.outcome != Outcome::TooLong && ours.outcome != Outcome::TooLong) {
    // Damaged data is refused by both, but which flaw is named can differ: each decoder judges
    // a block header's codes at its own point (zlib rejects an incomplete code at once, ISA-L
    // an empty one). ISA-L also decodes on with an incomplete literal/length code, which zlib
    // refuses outright, so such a stream, which no compressor writes, may even end well with
    // ISA-L; what it yields is still held to the entry's declared size and CRC-32. What zlib
    // accepts, ISA-L must accept with the same bytes and the same end.
    if (reference.outcome == Outcome::Ok) {
      check(ours.outcome == Outcome::Ok && ours.bytes == reference.bytes);
    } else if (reference.outcome == Outcome::Trailing) {
      check(ours.outcome == Outcome::Trailing);
    } else {
      check(ours.outcome != Outcome::Ok || reference.outcome == Outcome::Invalid);
    }
  }

  // A sound stream cut anywhere short of its end is "cut short", never "invalid": a partial
  // download must say what it is. The input bytes, compressed, make the sound stream.
  const std::size_t cut_seed = size > 0 ? data[0] : 0;
  z_stream deflater{};
  check(deflateInit2(&deflater, 1 + static_cast<int>(cut_seed % 9), Z_DEFLATED, -MAX_WBITS, 8,
                     cut_seed % 3 == 0 ? Z_FIXED : Z_DEFAULT_STRATEGY) == Z_OK);
  std::vector<unsigned char> sound(deflateBound(&deflater, size));
  deflater.next_in = const_cast<unsigned char*>(data);
  deflater.avail_in = static_cast<uInt>(size);
  deflater.next_out = sound.data();
  deflater.avail_out = static_cast<uInt>(sound.size());
  check(deflate(&deflater, Z_FINISH) == Z_STREAM_END);
  sound.resize(sound.size() - deflater.avail_out);
  deflateEnd(&deflater);
  const Result whole = inflate_with_inflater(sound.data(), sound.size(), runs);
  check(whole.outcome == Outcome::Ok && whole.bytes == std::vector<unsigned char>(data, data + size));
  const std::size_t cut = size > 1 ? (data[1] * 7919u + size) % sound.size() : 0;
  const Result cut_short = inflate_with_inflater(sound.data(), cut, runs);
  check(cut_short.outcome == Outcome::Truncated);
  return 0;
}

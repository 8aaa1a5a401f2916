// Raw DEFLATE decoding (no zlib or gzip wrapper) for archive entries, in streaming form: the
// caller hands over input as it reads it and drains output into a buffer of its own, so the
// memory an entry needs is fixed whatever its size. Backed by ISA-L, which decodes several
// times faster than zlib on the same data.
//
// Outcomes are kept to what the entry writer needs to tell apart, and decided so that every
// stream gives the same one zlib's inflate would: the same bytes, the same end, the same
// refusal of damaged or cut-short data, the same trailing bytes.
#pragma once

#include <cstddef>
#include <memory>

namespace qm {

enum class InflateStatus {
  Progress,    // input was used or output produced; call again
  End,         // the final block is complete and every byte of it has been handed out
  NeedsInput,  // everything given was used and nothing more can come out without more
  Invalid,     // the data is not DEFLATE (bad block type or code, distance too far back)
};

struct InflateStep {
  InflateStatus status;
  std::size_t produced;  // bytes written to the output given to inflate()
};

class Inflater {
 public:
  // Null when the decoder's state (about 40 KiB: tables and its window) cannot be allocated.
  static std::unique_ptr<Inflater> create();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // The next run of compressed input; the previous run must be used up (input_left() == 0).
  // `data` must stay valid until it is.
  void set_input(const unsigned char* data, std::size_t size);
  // Bytes of the current run not consumed yet. After End, these follow the stream.
  std::size_t input_left() const;

  // Decodes as much as fits into `output` (at most 4 GiB - 1 bytes at a time).
  InflateStep inflate(unsigned char* output, std::size_t capacity);

 private:
  struct State;
  explicit Inflater(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qm

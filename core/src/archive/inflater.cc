#include "archive/inflater.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>

namespace qm {

struct Inflater::State {
  inflate_state isal;
  bool ended = false;
};

std::unique_ptr<Inflater> Inflater::create() {
  std::unique_ptr<State> state(new (std::nothrow) State);
  if (!state) return nullptr;
  isal_inflate_init(&state->isal);
  state->isal.crc_flag = ISAL_DEFLATE;  // raw DEFLATE; the caller checks CRC-32 itself
  state->isal.hist_bits = 0;            // the full 32 KiB window
  return std::unique_ptr<Inflater>(new (std::nothrow) Inflater(std::move(state)));
}

Inflater::Inflater(std::unique_ptr<State> state) : state_(std::move(state)) {}
Inflater::~Inflater() = default;

void Inflater::set_input(const unsigned char* data, std::size_t size) {
  state_->isal.next_in = const_cast<std::uint8_t*>(data);
  state_->isal.avail_in = static_cast<std::uint32_t>(size);
}

std::size_t Inflater::input_left() const {
  const inflate_state& s = state_->isal;
  // Whole bytes the decoder read ahead into its bit buffer but did not use are handed back
  // once the stream is complete; count any it kept, so bytes past the end are never missed.
  std::size_t left = s.avail_in;
  if (state_->ended && s.read_in_length >= 8) left += static_cast<std::size_t>(s.read_in_length / 8);
  return left;
}

InflateStep Inflater::inflate(unsigned char* output, std::size_t capacity) {
  inflate_state& s = state_->isal;
  if (state_->ended) return {InflateStatus::End, 0};
  const std::uint32_t room =
      static_cast<std::uint32_t>(std::min<std::size_t>(capacity, std::numeric_limits<std::uint32_t>::max()));
  s.next_out = output;
  s.avail_out = room;
  const std::uint32_t in_before = s.avail_in;
  const int status = isal_inflate(&s);
  const std::size_t produced = room - s.avail_out;
  // Any negative status is damage; a dictionary is never legitimately asked for in raw
  // DEFLATE, so ISAL_NEED_DICT is damage too.
  if (status < 0 || status == ISAL_NEED_DICT) return {InflateStatus::Invalid, produced};
  if (s.block_state == ISAL_BLOCK_FINISH) {
    state_->ended = true;
    return {InflateStatus::End, produced};
  }
  if (produced > 0 || s.avail_in != in_before) return {InflateStatus::Progress, produced};
  // No step at all. With input left and room to write, the decoder can only be refusing it.
  if (s.avail_in > 0) return {InflateStatus::Invalid, 0};
  return {InflateStatus::NeedsInput, 0};
}

}  // namespace qm

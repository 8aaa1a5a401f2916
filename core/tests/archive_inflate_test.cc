// The Inflater's streaming contract, as the entry writer relies on it: the same bytes whatever
// the run sizes, an end only at the stream's end, bytes after it left unconsumed, a stream cut
// short asking for input it will never get, damage refused.
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "archive/inflater.h"

namespace qm {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes deflate_raw(const Bytes& data, int level, int strategy) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, strategy), Z_OK);
  Bytes out(deflateBound(&z, data.size()));
  z.next_in = const_cast<unsigned char*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

struct Inflated {
  InflateStatus last;  // End, NeedsInput (with every byte given) or Invalid
  Bytes bytes;
  std::size_t left = 0;  // input not consumed when it stopped
};

// Drives the Inflater the way the entry writer does, in runs of the given sizes.
Inflated inflate_all(const Bytes& input, std::size_t in_run, std::size_t out_run) {
  auto inflater = Inflater::create();
  EXPECT_NE(inflater, nullptr);
  Inflated run{InflateStatus::Progress, {}};
  Bytes out(out_run);
  std::size_t offset = 0;
  for (int guard = 0; guard < 10'000'000; ++guard) {
    if (inflater->input_left() == 0 && offset < input.size()) {
      const std::size_t n = std::min(in_run, input.size() - offset);
      inflater->set_input(input.data() + offset, n);
      offset += n;
    }
    const InflateStep step = inflater->inflate(out.data(), out.size());
    run.bytes.insert(run.bytes.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(step.produced));
    if (step.status == InflateStatus::Progress) continue;
    if (step.status == InflateStatus::NeedsInput && offset < input.size()) continue;
    run.last = step.status;
    run.left = inflater->input_left() + (input.size() - offset);
    return run;
  }
  ADD_FAILURE() << "no end";
  return run;
}

Bytes sample() {
  Bytes data;
  std::uint32_t x = 12345;
  for (int i = 0; i < 300'000; ++i) {
    x = x * 1103515245u + 12345u;
    // Text-like runs with some noise, so every block type and long distances appear.
    data.push_back(i % 7 == 0 ? static_cast<unsigned char>(x >> 24)
                              : static_cast<unsigned char>("abcdefgh \n"[(i / 13) % 10]));
  }
  return data;
}

TEST(ArchiveInflater, SameBytesWhateverTheRunSizesAndTheEncoding) {
  const Bytes data = sample();
  const struct {
    int level;
    int strategy;
  } encodings[] = {{0, Z_DEFAULT_STRATEGY}, {1, Z_FIXED}, {6, Z_DEFAULT_STRATEGY}, {9, Z_RLE}, {9, Z_HUFFMAN_ONLY}};
  const std::size_t runs[][2] = {{1, 128 * 1024}, {7, 1}, {64 * 1024, 128 * 1024}, {4096, 300}};
  for (const auto& e : encodings) {
    const Bytes packed = deflate_raw(data, e.level, e.strategy);
    for (const auto& r : runs) {
      SCOPED_TRACE(::testing::Message() << "level " << e.level << " strategy " << e.strategy << " runs " << r[0] << "/"
                                        << r[1]);
      const Inflated got = inflate_all(packed, r[0], r[1]);
      EXPECT_EQ(got.last, InflateStatus::End);
      EXPECT_EQ(got.left, 0u);
      EXPECT_TRUE(got.bytes == data);
    }
  }
  const Inflated empty = inflate_all(deflate_raw({}, 6, Z_DEFAULT_STRATEGY), 64 * 1024, 128 * 1024);
  EXPECT_EQ(empty.last, InflateStatus::End);
  EXPECT_TRUE(empty.bytes.empty());
}

TEST(ArchiveInflater, CutShortTrailingAndDamage) {
  const Bytes packed = deflate_raw(sample(), 6, Z_DEFAULT_STRATEGY);
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{2}, packed.size() / 3, packed.size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(
        inflate_all(Bytes(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(cut)), 4096, 128 * 1024).last,
        InflateStatus::NeedsInput);
  }
  for (std::size_t extra : {1u, 9u, 70'000u}) {
    Bytes longer = packed;
    longer.insert(longer.end(), extra, 0x5a);
    const Inflated got = inflate_all(longer, 64 * 1024, 128 * 1024);
    EXPECT_EQ(got.last, InflateStatus::End);
    EXPECT_EQ(got.left, extra);
  }
  // Block type 3 does not exist; a fixed block whose first match reaches before the start.
  EXPECT_EQ(inflate_all({0x07, 0x00}, 64, 1024).last, InflateStatus::Invalid);
  EXPECT_EQ(inflate_all({0x03, 0x02, 0x00}, 64, 1024).last, InflateStatus::Invalid);
}

}  // namespace
}  // namespace qm

// Hashing a file with a way to cancel.
#include <memory>

#include "fsutil/fsutil.h"

namespace qm {

namespace {
constexpr std::size_t kHashChunk = std::size_t{1} << 20;
}

std::variant<Sha256Digest, HashCancelled, IoError> sha256_file(const Path& path, const ControlByte& control) {
  // open_for_read accepts regular files only and never blocks on a FIFO.
  auto opened = platform::current().open_for_read(path);
  if (!opened.ok()) return opened.error();
  std::unique_ptr<platform::ReadableFile> file = std::move(opened).value();

  // Not zeroed: every byte hashed was just read into it.
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kHashChunk]);
  Sha256 hash;
  for (;;) {
    auto n = file->read(buffer.get(), kHashChunk);
    if (!n.ok()) return n.error();
    if (n.value() == 0) return hash.finish();
    hash.update(buffer.get(), n.value());
    // Checked after the bytes are fed, so an empty file gives its digest even when a cancel
    // is already pending, and a cancel is seen within one read.
    if (cancel_requested(control)) return HashCancelled{};
  }
}

}  // namespace qm

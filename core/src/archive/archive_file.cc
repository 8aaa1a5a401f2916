/*
 * Backs ArchiveFile with either an open platform file or a string held in memory; callers get one
 * only through the two functions at the end, which hand over ownership behind the interface.
 */
#include "archive/archive_file.h"

#include <cstring>

namespace qm {

namespace {

class DiskArchiveFile final : public ArchiveFile {
 public:
  explicit DiskArchiveFile(std::unique_ptr<platform::ReadableFile> file) : file_(std::move(file)) {}
  IoResult<std::uint64_t> length() override { return file_->size(); }
  IoResult<std::size_t> read_at(std::uint64_t offset, void* buffer, std::size_t size) override {
    return file_->read_at(offset, buffer, size);
  }

 private:
  std::unique_ptr<platform::ReadableFile> file_;
};

class MemoryArchiveFile final : public ArchiveFile {
 public:
  explicit MemoryArchiveFile(std::string bytes) : bytes_(std::move(bytes)) {}
  IoResult<std::uint64_t> length() override { return bytes_.size(); }
  IoResult<std::size_t> read_at(std::uint64_t offset, void* buffer, std::size_t size) override {
    // Must precede the subtraction below, which is unsigned and would wrap for an offset past the
    // end.
    if (offset >= bytes_.size()) return std::size_t{0};
    // With 10 bytes held, a read of 4 at offset 8 gives min(4, 2) = 2.
    const std::size_t n = std::min<std::uint64_t>(size, bytes_.size() - offset);
    std::memcpy(buffer, bytes_.data() + offset, n);
    return n;
  }

 private:
  // Never changed after construction, so concurrent reads need no lock.
  std::string bytes_;
};

}  // namespace

IoResult<std::unique_ptr<ArchiveFile>> open_archive_file(const platform::Path& path) {
  auto file = platform::current().open_for_read(path);
  if (!file.ok()) return file.error();
  return std::unique_ptr<ArchiveFile>(std::make_unique<DiskArchiveFile>(std::move(file).value()));
}

std::unique_ptr<ArchiveFile> archive_file_from_bytes(std::string bytes) {
  return std::make_unique<MemoryArchiveFile>(std::move(bytes));
}

}  // namespace qm

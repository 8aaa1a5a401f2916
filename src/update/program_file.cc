/*
 * Judges a file by its first 64 bytes, testing the ELF fields in turn and stopping at the first
 * mismatch. The file variant only gathers those bytes and passes them to the header check, which
 * makes every format decision. Failures to open or read come back as I/O errors instead.
 */
#include "update/program_file.h"

#include <elf.h>

#include <array>
#include <cstdint>
#include <string>

namespace qm::updater {
namespace {

constexpr std::size_t kHeaderBytes = sizeof(Elf64_Ehdr);
// The machine of the "x86_64" builds the update endpoint is asked for.
constexpr std::uint16_t kThisMachine = EM_X86_64;

CoreError not_a_program(std::string_view why) {
  return core_error_new(ErrorCode::Unknown, "la mise à jour n'est pas un programme Linux x86_64 : " + std::string(why));
}

// The caller guarantees that at + 1 is in range. The uint8_t casts prevent sign extension where
// char is signed: bytes B7 00 give 0x00B7, not 0xFFB7.
std::uint16_t little_endian_16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                    (static_cast<std::uint8_t>(bytes[at + 1]) << 8));
}

}  // namespace

Status<CoreError> check_program_header(std::string_view header) {
  // Must come first: every fixed offset read below relies on this length.
  if (header.size() < kHeaderBytes) return not_a_program("fichier trop court");
  if (header.substr(0, SELFMAG) != std::string_view(ELFMAG, SELFMAG)) return not_a_program("pas un fichier ELF");
  if (header[EI_CLASS] != ELFCLASS64) return not_a_program("pas un programme 64 bits");
  if (header[EI_DATA] != ELFDATA2LSB) return not_a_program("ordre des octets inattendu");
  if (header[EI_VERSION] != EV_CURRENT) return not_a_program("version ELF inconnue");
  const std::uint16_t type = little_endian_16(header, offsetof(Elf64_Ehdr, e_type));
  if (type != ET_EXEC && type != ET_DYN) return not_a_program("pas un exécutable (type " + std::to_string(type) + ")");
  const std::uint16_t machine = little_endian_16(header, offsetof(Elf64_Ehdr, e_machine));
  if (machine != kThisMachine) return not_a_program("fait pour une autre machine (" + std::to_string(machine) + ")");
  return Status<CoreError>::success();
}

Status<CoreError> check_program_file(const platform::Path& file) {
  auto opened = platform::current().open_for_read(file);
  if (!opened.ok()) return core_error_from_io("lecture de la mise à jour", opened.error());
  std::array<char, kHeaderBytes> header{};
  std::size_t filled = 0;
  // A read may return fewer bytes than asked, so it continues at the filled offset.
  while (filled < header.size()) {
    auto read = opened.value()->read(header.data() + filled, header.size() - filled);
    if (!read.ok()) return core_error_from_io("lecture de la mise à jour", read.error());
    // End of file: a short count then fails the header's length test.
    if (read.value() == 0) break;
    filled += read.value();
  }
  return check_program_header(std::string_view(header.data(), filled));
}

}  // namespace qm::updater

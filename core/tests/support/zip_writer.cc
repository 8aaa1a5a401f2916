/*
 * Serialises a ZipFixture into the bytes of a ZIP archive, well-formed or deliberately
 * inconsistent. build_zip makes two passes over the entries: the first writes local headers and
 * data and records each result in a Laid, the second writes the central directory from those
 * records. The optional ZIP64 records and the end record follow, since they need the directory's
 * final offset and size. Optional overrides change what a header declares without changing the
 * data that is written.
 */
#include "support/zip_writer.h"

#include <zlib.h>

#include <fstream>
#include <stdexcept>

namespace qm::testing {

namespace {

// A 32-bit field holding this value tells a ZIP reader to take the real one from the ZIP64 data;
// kMarker16 does the same for 16-bit counts.
constexpr std::uint32_t kMarker32 = 0xFFFFFFFF;
constexpr std::uint16_t kMarker16 = 0xFFFF;

bool has_high_byte(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// What one entry looks like once its data is decided.
struct Laid {
  std::string payload;  // bytes written after the local header
  // Taken over the uncompressed data, as ZIP requires, unless the entry overrides it.
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  std::uint16_t flags = 0;
  // Counted from the first byte of the output, so the fixture's prefix is included.
  std::uint64_t local_offset = 0;
};

std::string local_header(const ZipFixtureEntry& e, const Laid& l) {
  const std::uint16_t flags = e.local_flags.value_or(l.flags);
  // Bit 3 says that the checksum and sizes follow the data, so they are zero here unless
  // overridden. The test uses the flags actually declared: setting the bit through local_flags
  // alone zeroes the fields but adds no descriptor.
  const bool descriptor = (flags & 0x0008) != 0;
  std::uint32_t crc = e.local_crc32.value_or(l.crc);
  std::uint64_t csize = e.local_compressed_size.value_or(l.compressed);
  std::uint64_t usize = e.local_uncompressed_size.value_or(l.uncompressed);
  if (descriptor && !e.local_crc32) crc = 0;
  if (descriptor && !e.local_compressed_size) csize = 0;
  if (descriptor && !e.local_uncompressed_size) usize = 0;
  const std::string& name = e.local_name ? *e.local_name : e.name;

  std::string extra;
  if (e.zip64) {
    std::string z;
    // ZIP64 fixes this order, uncompressed size first, the reverse of the two 32-bit fields below.
    put_u64(z, usize);
    put_u64(z, csize);
    extra = zip_extra_field(0x0001, z);
  }
  extra += e.local_extra;

  std::string h;
  put_u32(h, 0x04034b50);
  put_u16(h, e.zip64 ? 45 : 20);
  put_u16(h, flags);
  put_u16(h, e.local_method.value_or(e.method));
  put_u16(h, 0);     // time
  put_u16(h, 0x21);  // date: 1980-01-01
  put_u32(h, crc);
  put_u32(h, e.zip64 ? kMarker32 : static_cast<std::uint32_t>(csize));
  put_u32(h, e.zip64 ? kMarker32 : static_cast<std::uint32_t>(usize));
  put_u16(h, static_cast<std::uint16_t>(name.size()));
  put_u16(h, static_cast<std::uint16_t>(extra.size()));
  h += name;
  h += extra;
  return h;
}

// Repeats the values the central directory declares, not the local overrides. It takes 12 bytes,
// or 20 with ZIP64's wider sizes, plus 4 for the optional signature.
std::string data_descriptor(const ZipFixtureEntry& e, const Laid& l) {
  std::string d;
  if (e.descriptor_signature) put_u32(d, 0x08074b50);
  put_u32(d, l.crc);
  if (e.zip64) {
    put_u64(d, l.compressed);
    put_u64(d, l.uncompressed);
  } else {
    put_u32(d, static_cast<std::uint32_t>(l.compressed));
    put_u32(d, static_cast<std::uint32_t>(l.uncompressed));
  }
  return d;
}

// The offset is a parameter because build_zip may replace the recorded one with
// local_header_offset.
std::string central_header(const ZipFixtureEntry& e, const Laid& l, std::uint64_t local_offset) {
  std::string extra;
  if (e.zip64) {
    std::string z;
    // The sizes and the offset are all marked in the header below, so all three must be present
    // here, in this order.
    put_u64(z, l.uncompressed);
    put_u64(z, l.compressed);
    put_u64(z, local_offset);
    extra = zip_extra_field(0x0001, z);
  }
  extra += e.central_extra;

  std::string h;
  put_u32(h, 0x02014b50);
  // The high byte is the host system and the low byte the ZIP specification version, 6.3: host 3
  // gives 0x033F.
  put_u16(h, static_cast<std::uint16_t>((std::uint16_t{e.host_system} << 8) | 63));
  put_u16(h, e.zip64 ? 45 : 20);
  put_u16(h, l.flags);
  put_u16(h, e.method);
  put_u16(h, 0);
  put_u16(h, 0x21);
  put_u32(h, l.crc);
  put_u32(h, e.zip64 ? kMarker32 : static_cast<std::uint32_t>(l.compressed));
  put_u32(h, e.zip64 ? kMarker32 : static_cast<std::uint32_t>(l.uncompressed));
  put_u16(h, static_cast<std::uint16_t>(e.name.size()));
  put_u16(h, static_cast<std::uint16_t>(extra.size()));
  put_u16(h, static_cast<std::uint16_t>(e.comment.size()));
  put_u16(h, e.disk_start);
  put_u16(h, 0);  // internal attributes
  put_u32(h, e.external_attributes);
  put_u32(h, e.zip64 ? kMarker32 : static_cast<std::uint32_t>(local_offset));
  h += e.name;
  h += extra;
  h += e.comment;
  return h;
}

}  // namespace

void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
// Low half first, giving little-endian output on any host: 0x04034b50 becomes 50 4b 03 04, which
// starts with "PK".
void put_u32(std::string& out, std::uint32_t v) {
  put_u16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put_u16(out, static_cast<std::uint16_t>(v >> 16));
}
void put_u64(std::string& out, std::uint64_t v) {
  put_u32(out, static_cast<std::uint32_t>(v & 0xFFFFFFFF));
  put_u32(out, static_cast<std::uint32_t>(v >> 32));
}

std::string zip_extra_field(std::uint16_t id, std::string_view data) {
  std::string out;
  put_u16(out, id);
  // The length leaves out the 4-byte id and length header: 16 bytes of data make a 20-byte field.
  put_u16(out, static_cast<std::uint16_t>(data.size()));
  out.append(data);
  return out;
}

std::uint32_t crc32_of(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32_z(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

std::string deflate_raw(std::string_view data, int level) {
  z_stream s{};
  // Negative window bits select raw DEFLATE, without the zlib header and trailer that a ZIP entry
  // must not contain.
  if (deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound leaves room to finish in a single call, so any result but Z_STREAM_END counts as
  // a failure.
  std::string out(deflateBound(&s, data.size()) + 16, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

ZipFixtureEntry zip_file(std::string name, std::string data, std::uint16_t method) {
  ZipFixtureEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.method = method;
  return e;
}

ZipFixtureEntry zip_dir(std::string name) {
  ZipFixtureEntry e;
  e.name = std::move(name);
  // "maps" becomes "maps/" and "maps/" stays as it is; the final slash is what marks a folder in a
  // ZIP.
  if (e.name.empty() || e.name.back() != '/') e.name.push_back('/');
  e.method = 0;
  return e;
}

std::string build_zip(const ZipFixture& f) {
  std::string out = f.prefix;
  std::vector<Laid> laid(f.entries.size());

  for (std::size_t i = 0; i < f.entries.size(); ++i) {
    const ZipFixtureEntry& e = f.entries[i];
    Laid& l = laid[i];
    // Ready-made compressed bytes win over the method, so the payload need not match the method or
    // the data declared.
    if (e.compressed) {
      l.payload = *e.compressed;
    } else if (e.method == 8) {
      l.payload = deflate_raw(e.data, e.deflate_level);
    } else {
      l.payload = e.data;
    }
    l.crc = e.crc32.value_or(crc32_of(e.data));
    l.compressed = e.compressed_size.value_or(l.payload.size());
    l.uncompressed = e.uncompressed_size.value_or(e.data.size());
    // Bit 11 declares the name to be UTF-8; it is set when any byte is 0x80 or above.
    std::uint16_t flags = has_high_byte(e.name) ? 0x0800 : 0;
    if (e.data_descriptor) flags |= 0x0008;
    l.flags = e.flags.value_or(flags);

    // This entry writes no bytes of its own; its directory record points at the other entry's
    // local header. The index should name an earlier entry, whose offset is already known.
    if (e.reuse_local_of) {
      l.local_offset = laid.at(*e.reuse_local_of).local_offset;
      continue;
    }
    out += e.gap_before;
    l.local_offset = out.size();
    out += local_header(e, l);
    out += l.payload;
    if (e.data_descriptor) out += data_descriptor(e, l);
  }
  out += f.before_directory;

  const std::uint64_t directory_offset = out.size();
  for (std::size_t i = 0; i < f.entries.size(); ++i) {
    const ZipFixtureEntry& e = f.entries[i];
    out += central_header(e, laid[i], e.local_header_offset.value_or(laid[i].local_offset));
  }
  out += f.directory_tail;
  // directory_tail has already been appended, so it counts towards the declared size.
  const std::uint64_t directory_size = out.size() - directory_offset;
  const std::uint64_t count = f.entries.size();

  if (f.zip64) {
    const std::uint64_t record_offset = out.size();
    put_u32(out, 0x06064b50);
    // The size leaves out the signature and this field itself: 56 - 12 = 44 bytes.
    put_u64(out, f.zip64_record_size.value_or(44));
    put_u16(out, (3 << 8) | 45);
    put_u16(out, 45);
    put_u32(out, f.zip64_this_disk.value_or(0));
    put_u32(out, f.zip64_directory_disk.value_or(0));
    put_u64(out, f.zip64_entries_here.value_or(count));
    put_u64(out, f.zip64_entries_total.value_or(count));
    put_u64(out, f.zip64_directory_size.value_or(directory_size));
    put_u64(out, f.zip64_directory_offset.value_or(directory_offset));
    put_u32(out, 0x07064b50);
    put_u32(out, f.locator_disk.value_or(0));
    put_u64(out, f.locator_record_offset.value_or(record_offset));
    put_u32(out, f.locator_total_disks.value_or(1));
  }
  // An explicit end_ override still wins over a marker. Without markers the real values are cut to
  // the field width, so 65537 entries would be declared as 1.
  const bool markers = f.zip64 && f.zip64_markers_in_end;
  put_u32(out, 0x06054b50);
  put_u16(out, f.end_this_disk.value_or(0));
  put_u16(out, f.end_directory_disk.value_or(0));
  put_u16(out, f.end_entries_here.value_or(markers ? kMarker16 : static_cast<std::uint16_t>(count)));
  put_u16(out, f.end_entries_total.value_or(markers ? kMarker16 : static_cast<std::uint16_t>(count)));
  put_u32(out, f.end_directory_size.value_or(markers ? kMarker32 : static_cast<std::uint32_t>(directory_size)));
  put_u32(out, f.end_directory_offset.value_or(markers ? kMarker32 : static_cast<std::uint32_t>(directory_offset)));
  put_u16(out, f.end_comment_length.value_or(static_cast<std::uint16_t>(f.comment.size())));
  out += f.comment;
  // Lies beyond the end record's comment and is not counted in the default comment length.
  out += f.trailing;
  return out;
}

void write_zip(const std::filesystem::path& path, const ZipFixture& fixture) {
  const std::string bytes = build_zip(fixture);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("write_zip: " + path.string());
}

}  // namespace qm::testing

// Archives made by ordinary tools (Info-ZIP's zip, Python's zipfile) are read and extracted
// byte for byte. Each case is skipped when its tool is missing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "archive/extract.h"
#include "archive/zip.h"
#include "digest/digest.h"
#include "support/test_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The shell's exit status tells whether the tool is on the path; the output is thrown away. The
// name goes into the command unquoted, so pass only plain literals.
bool have(const char* tool) {
  const std::string command = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;  // NOLINT(cert-env33-c): asks the shell for a fixed tool name
}

// The other tools are run through the shell on purpose: running them is the test. Their
// arguments are this test's own temporary paths.
int run(const std::string& command) { return std::system(command.c_str()); }  // NOLINT(cert-env33-c)

// A small game-like tree: nested folders, an empty folder, an empty file, compressible text,
// incompressible noise, a file just over 1 MiB.
std::map<std::string, std::string> make_tree(const fs::path& root) {
  std::mt19937 rng(42);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same tree every run
  // Every call draws from the one generator, so a file's content depends on the calls before it.
  // The braced list below is evaluated left to right, which keeps the tree stable; inserting a
  // noise file changes the later ones.
  auto noise = [&](std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  // The loop stops at 1,100,000 bytes or slightly more, past the 1,048,576 of 1 MiB.
  std::string text;
  while (text.size() < 1100000) text += "level " + std::to_string(text.size()) + " data\n";
  std::map<std::string, std::string> files = {
      {"Game.exe", "MZ" + noise(40000)},
      {"data/levels.txt", text},
      {"data/empty.dat", ""},
      {"data/audio/theme.ogg", noise(250000)},
      {"data/audio/readme.txt", "music"},
      {".config/settings.ini", "[video]\nwidth=1280\n"},
  };
  for (const auto& [name, bytes] : files) {
    fs::create_directories((root / name).parent_path());
    write_file(root / name, bytes);
  }
  // The empty folder is not in the returned map, because callers compare that map with the listed
  // files only.
  fs::create_directories(root / "saves");
  return files;
}

// Reads and extracts `zip`, then checks every file against `expected`.
void expect_extracts(const fs::path& zip, const std::map<std::string, std::string>& expected, const fs::path& staging,
                     const std::string& label) {
  auto file = open_archive_file(zip);
  // ASSERT leaves only this helper, so the caller's loop goes on to its next variant.
  ASSERT_TRUE(file.ok()) << label;
  auto listing = read_zip_directory(*file.value());
  ASSERT_TRUE(listing.ok()) << label << ": " << listing.error().message;
  // The equal count, together with the name lookups below, rules out both missing and extra files.
  EXPECT_EQ(listing->files.size(), expected.size()) << label;

  fs::create_directories(staging);
  // Has no report callback and no control byte: extraction must work without either.
  ExtractionProgress progress;
  auto outcome = extract_archive(*file.value(), listing.value(), staging, progress);
  ASSERT_TRUE(std::holds_alternative<std::vector<ExtractedFile>>(outcome))
      << label << ": " << (std::holds_alternative<CoreError>(outcome) ? std::get<CoreError>(outcome).message : "");
  for (const ExtractedFile& f : std::get<std::vector<ExtractedFile>>(outcome)) {
    // Checked first because at() throws on an unknown name, which would end the test without this
    // label.
    ASSERT_TRUE(expected.count(f.name)) << label << ": " << f.name;
    EXPECT_EQ(f.sha256, sha256(expected.at(f.name))) << label << ": " << f.name;
    EXPECT_EQ(read_file(staging / f.name), expected.at(f.name)) << label << ": " << f.name;
  }
}

TEST(ArchiveInterop, InfoZip) {
  if (!have("zip")) GTEST_SKIP() << "Info-ZIP zip is not installed";
  TempDir dir;
  // The commands run inside src and write to its parent, so entry names are relative and the
  // archive does not include itself.
  const auto files = make_tree(dir / "src");
  struct Variant {
    std::string label, command;
  } variants[] = {
      {"deflated", "zip -q -r -X ../out.zip ."},
      {"stored", "zip -q -r -0 ../out.zip ."},
      {"best", "zip -q -r -9 ../out.zip ."},
      {"zip64", "zip -q -r -fz ../out.zip ."},
      // Written to a pipe: sizes come in data descriptors after the data.
      {"streamed", "zip -q -r - . | cat > ../out.zip"},
  };
  for (const Variant& v : variants) {
    // zip updates an archive that already exists, so the previous variant has to be removed. On
    // the first pass there is nothing to remove, which is not an error.
    fs::remove(dir / "out.zip");
    ASSERT_EQ(run("cd '" + (dir / "src").string() + "' && " + v.command), 0) << v.label;
    // Each variant gets its own staging folder, since extraction refuses one that already holds
    // files.
    expect_extracts(dir / "out.zip", files, dir / ("staging-" + v.label), v.label);
  }
}

TEST(ArchiveInterop, InfoZipSymlinksAreRefused) {
  if (!have("zip")) GTEST_SKIP() << "Info-ZIP zip is not installed";
  TempDir dir;
  fs::create_directories(dir / "src");
  write_file(dir / "src" / "real.txt", "x");
  // The target is never opened: -y below stores the link itself and not the file it points to.
  fs::create_symlink("/etc/passwd", dir / "src" / "link");
  ASSERT_EQ(run("cd '" + (dir / "src").string() + "' && zip -q -y ../out.zip real.txt link"), 0);
  auto file = open_archive_file(dir / "out.zip");
  ASSERT_TRUE(file.ok());
  auto listing = read_zip_directory(*file.value());
  // The refusal comes while listing, before anything is extracted, and one link is enough to
  // reject the archive even though real.txt is ordinary.
  ASSERT_FALSE(listing.ok());
  EXPECT_EQ(listing.error(), core_error_new(ErrorCode::ArchiveUnsafe, "lien symbolique ou fichier spécial : « link »"));
}

TEST(ArchiveInterop, PythonZipfile) {
  if (!have("python3")) GTEST_SKIP() << "python3 is not installed";
  TempDir dir;
  auto files = make_tree(dir / "src");
  // Python marks non-ASCII names as UTF-8.
  files["données/été.txt"] = "accents";
  // The parent folder is created here because make_tree ran before this entry was added to the
  // map.
  fs::create_directories(dir / "src" / "données");
  write_file(dir / "src" / "données" / "été.txt", "accents");

  // Files alternate between deflated and stored by their position in the sorted folder, so each
  // mode can cover both methods. The zip64 mode opens entries by hand because forcing that form is
  // an option of open and not of write; other modes share the last branch.
  const std::string script = R"PY(
import os, sys, zipfile
src, out, mode = sys.argv[1], sys.argv[2], sys.argv[3]
class Pipe:  # an unseekable stream: zipfile then writes data descriptors
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): self.f.flush()
target = open(out, 'wb')
sink = Pipe(target) if mode == 'stream' else target
with zipfile.ZipFile(sink, 'w') as z:
    for root, dirs, names in os.walk(src):
        for d in sorted(dirs):
            full = os.path.join(root, d)
            z.write(full, os.path.relpath(full, src))
        for i, n in enumerate(sorted(names)):
            full = os.path.join(root, n)
            rel = os.path.relpath(full, src)
            method = zipfile.ZIP_STORED if i % 2 else zipfile.ZIP_DEFLATED
            if mode == 'zip64':
                info = zipfile.ZipInfo.from_file(full, rel)
                info.compress_type = method
                with open(full, 'rb') as f, z.open(info, 'w', force_zip64=True) as w:
                    w.write(f.read())
            else:
                z.write(full, rel, compress_type=method)
target.close()
)PY";
  write_file(dir / "make.py", script);
  for (const char* mode : {"plain", "zip64", "stream"}) {
    const fs::path out = dir / (std::string(mode) + ".zip");
    // The paths are quoted for the shell, and a Python exception gives a non-zero status, so a
    // broken script fails here and not in the extraction.
    ASSERT_EQ(run("python3 '" + (dir / "make.py").string() + "' '" + (dir / "src").string() + "' '" + out.string() +
                  "' " + mode),
              0)
        << mode;
    expect_extracts(out, files, dir / (std::string("staging-") + mode), mode);
  }
}

}  // namespace
}  // namespace qm

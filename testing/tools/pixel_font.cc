/*
 * Turns UTF-8 text into block capitals and paints them on a Canvas from a constant table of
 * bitmaps. font_letters comes first: it reduces the text to one ASCII byte per character, which
 * lets text_width, wrap_letters and draw_text take the byte count as the letter count.
 * wrap_letters measures its lines with text_width, whose step of 6 units per letter matches the
 * one draw_text advances by, so a change of spacing must be made in both. No state is kept between
 * calls.
 */
#include "pixel_font.h"

#include <array>
#include <cstdint>

namespace qm::demo {
namespace {

// Rows run from top to bottom. draw_text reads columns 0 to 4 of each without checking the length,
// so every string needs its five characters.
struct Glyph {
  char letter;
  std::array<const char*, kGlyphHeight> rows;  // five columns each, '#' set
};

// Letters are stored as capitals only. An ASCII sign added here is kept by font_letters without
// further change, since that function asks glyph_of which signs exist.
constexpr Glyph kGlyphs[] = {
    {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'B', {"####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."}},
    {'C', {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."}},
    {'D', {"####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."}},
    {'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####"}},
    {'F', {"#####", "#....", "#....", "####.", "#....", "#....", "#...."}},
    {'G', {".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".####"}},
    {'H', {"#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'I', {".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'J', {"..###", "...#.", "...#.", "...#.", "...#.", "#..#.", ".##.."}},
    {'K', {"#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"}},
    {'L', {"#....", "#....", "#....", "#....", "#....", "#....", "#####"}},
    {'M', {"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"}},
    {'N', {"#...#", "#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#"}},
    {'O', {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'P', {"####.", "#...#", "#...#", "####.", "#....", "#....", "#...."}},
    {'Q', {".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#"}},
    {'R', {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"}},
    {'S', {".####", "#....", "#....", ".###.", "....#", "....#", "####."}},
    {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
    {'U', {"#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'V', {"#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."}},
    {'W', {"#...#", "#...#", "#...#", "#.#.#", "#.#.#", "#.#.#", ".#.#."}},
    {'X', {"#...#", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "#...#"}},
    {'Y', {"#...#", "#...#", ".#.#.", "..#..", "..#..", "..#..", "..#.."}},
    {'Z', {"#####", "....#", "...#.", "..#..", ".#...", "#....", "#####"}},
    {'0', {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."}},
    {'1', {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'2', {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"}},
    {'3', {"####.", "....#", "....#", ".###.", "....#", "....#", "####."}},
    {'4', {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."}},
    {'5', {"#####", "#....", "####.", "....#", "....#", "#...#", ".###."}},
    {'6', {"..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###."}},
    {'7', {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."}},
    {'8', {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."}},
    {'9', {".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##.."}},
    {'-', {".....", ".....", ".....", ".###.", ".....", ".....", "....."}},
    {'.', {".....", ".....", ".....", ".....", ".....", ".##..", ".##.."}},
    {',', {".....", ".....", ".....", ".....", ".##..", "..#..", ".#..."}},
    {':', {".....", ".##..", ".##..", ".....", ".##..", ".##..", "....."}},
    {'!', {"..#..", "..#..", "..#..", "..#..", "..#..", ".....", "..#.."}},
    {'?', {".###.", "#...#", "....#", "...#.", "..#..", ".....", "..#.."}},
    {'\'', {"..#..", "..#..", ".#...", ".....", ".....", ".....", "....."}},
    {'&', {".##..", "#..#.", "#.#..", ".#...", "#.#.#", "#..#.", ".##.#"}},
    {'/', {"....#", "....#", "...#.", "..#..", ".#...", "#....", "#...."}},
};

// Linear search; null means nothing to draw, which is also the answer for a space.
const Glyph* glyph_of(char letter) {
  for (const Glyph& g : kGlyphs) {
    if (g.letter == letter) return &g;
  }
  return nullptr;
}

// The base capital of a Latin-1 letter (U+00C0 to U+00FF), or ' ' when it has none.
char latin1_base(std::uint32_t cp) {
  // Index cp - 0xC0: ÀÁÂÃÄÅÆÇÈÉÊËÌÍÎÏÐÑÒÓÔÕÖ×ØÙÚÛÜÝÞß, then the same in small letters.
  static constexpr char kBase[] = "AAAAAAACEEEEIIIIDNOOOOO OUUUUYPS";
  // Capitals and small letters lie 32 apart, so the remainder folds both onto one entry: é is
  // 0xE9, 0xE9 - 0xC0 = 41, 41 % 32 = 9, 'E'. The signs × and ÷ both land on 23, the blank.
  return kBase[(cp - 0xC0) % 32];
}

}  // namespace

std::string font_letters(std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    std::uint32_t cp = byte;
    std::size_t length = 1;
    if (byte >= 0xF0) {
      length = 4;
    } else if (byte >= 0xE0) {
      length = 3;
    } else if (byte >= 0xC0 && i + 1 < utf8.size()) {
      length = 2;
      // Joins the low 5 bits of the first byte to the low 6 of the second: é is C3 A9, so (3 << 6)
      // | 0x29 = 0xE9.
      cp = ((byte & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
    }
    i += length;
    char letter = ' ';
    if (cp >= 'a' && cp <= 'z') {
      letter = static_cast<char>(cp - 'a' + 'A');
    } else if (cp < 0x80 && glyph_of(static_cast<char>(cp)) != nullptr) {
      letter = static_cast<char>(cp);
    } else if (cp == 0xFF) {
      letter = 'Y';  // ÿ, whose place in the table is past the small letters' end
    } else if (cp >= 0xC0 && cp <= 0xFE) {
      letter = latin1_base(cp);
    }
    out += letter;
  }
  return out;
}

int text_width(std::string_view letters, int scale) {
  // The last letter's spacing is taken off: 10 letters at scale 4 are (60 - 1) * 4 = 236 pixels.
  // Empty text is handled apart because the formula would give a negative width.
  return letters.empty() ? 0 : (static_cast<int>(letters.size()) * 6 - 1) * scale;
}

void draw_text(Canvas& canvas, int x, int y, std::string_view letters, int scale, Rgb colour, Rgb shadow,
               int shadow_offset) {
  const auto draw = [&](int ox, int oy, Rgb c) {
    for (std::size_t i = 0; i < letters.size(); ++i) {
      const Glyph* g = glyph_of(letters[i]);
      // A blank still takes up its cell, because gx is computed from the index i.
      if (g == nullptr) continue;
      const int gx = ox + static_cast<int>(i) * 6 * scale;
      for (int row = 0; row < kGlyphHeight; ++row) {
        for (int col = 0; col < 5; ++col) {
          if (g->rows[static_cast<std::size_t>(row)][col] == '#') {
            canvas.rect(gx + col * scale, oy + row * scale, scale, scale, c);
          }
        }
      }
    }
  };
  // The shadow goes first so that the letters cover it where they overlap.
  if (shadow_offset > 0) draw(x + shadow_offset * scale, y + shadow_offset * scale, shadow);
  draw(x, y, colour);
}

std::vector<std::string> wrap_letters(std::string_view letters, int scale, int max_width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t at = 0;
  while (at < letters.size()) {
    std::size_t end = letters.find(' ', at);
    if (end == std::string_view::npos) end = letters.size();
    const std::string_view word = letters.substr(at, end - at);
    at = end + 1;
    // Leading, trailing and repeated spaces give empty words; skipping them leaves single spaces
    // within lines, and text of spaces alone yields no lines.
    if (word.empty()) continue;
    const std::string joined = line.empty() ? std::string(word) : line + " " + std::string(word);
    // With "MOSS GARDEN" at scale 2 and 100 pixels, the joined line needs 130, so "MOSS" is closed
    // and "GARDEN" starts the next. The test for an empty line keeps an overlong first word from
    // pushing a blank line.
    if (!line.empty() && text_width(joined, scale) > max_width) {
      lines.push_back(line);
      line = std::string(word);
    } else {
      line = joined;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace qm::demo

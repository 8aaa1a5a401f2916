// A built-in 5 by 7 capital-letter bitmap font, so the demo's artwork can carry each game's
// title without any font file. It draws A-Z, 0-9 and common punctuation; accented Latin
// letters are drawn as their base letter, small letters as capitals, and anything else as a
// space. Each glyph cell is 6 by 7 units (one unit of spacing), scaled by a whole factor.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "canvas.h"

namespace qm::demo {

// The text's characters as the font draws them: upper case, accents dropped, unknown
// characters as spaces (one element per character of the UTF-8 text).
std::string font_letters(std::string_view utf8);

// Width in pixels of `letters` drawn at `scale` (no trailing spacing).
int text_width(std::string_view letters, int scale);
constexpr int kGlyphHeight = 7;

// Draws `letters` (font_letters' output) with its top-left corner at (x, y), each font unit
// a `scale` by `scale` square, with a shadow `shadow_offset` units down and right when above 0.
void draw_text(Canvas& canvas, int x, int y, std::string_view letters, int scale, Rgb colour, Rgb shadow,
               int shadow_offset = 1);

// Splits `letters` into lines of words that fit `max_width` pixels at `scale` (a word longer
// than a line stands alone on its line).
std::vector<std::string> wrap_letters(std::string_view letters, int scale, int max_width);

}  // namespace qm::demo

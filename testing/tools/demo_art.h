// The demo catalog's artwork: for each sample game a family of pictures (cover, hero banner,
// screenshots) drawn from the game's own theme and colours, each with the game's title in it,
// so that home, the grids and the detail page show at a glance which game is which.
//
// Every picture is a pure function of its inputs: the same game, kind and variant always
// give the same bytes, and any two of them differ in composition, not only in tint.
#pragma once

#include <string>

#include "canvas.h"

namespace qm::demo {

// What a game's pictures show.
enum class Theme { space, garden, sea, cave, paper, machines, town, orbit };

struct ArtStyle {
  std::string title;  // drawn in every picture
  Theme theme = Theme::space;
  Rgb sky_top, sky_bottom;  // the background
  Rgb accent;               // the light: a star, the sun, a lantern
  Rgb ground;               // the nearest silhouettes
};

enum class ArtKind { cover, banner, screenshot };

// One picture, drawn `width` by `height`. `variant` tells the screenshots of one game apart
// (0 for the cover and the banner). A smaller copy of the same picture (a thumbnail) is its
// Canvas::scaled.
Canvas art(const ArtStyle& style, ArtKind kind, int variant, int width, int height);

}  // namespace qm::demo

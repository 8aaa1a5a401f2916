#include "demo_art.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "pixel_font.h"

namespace qm::demo {
namespace {

constexpr double kPi = 3.14159265358979323846;
const Rgb kWhite{245, 247, 255};
// The titles' letters: a white of their own, which no blend of the scenes' colours gives, so
// that a test can find the title in a picture (testing/tools/demo_fixtures_test.py).
const Rgb kTitleWhite{250, 251, 255};
const Rgb kInk{4, 6, 12};

// splitmix64: a fixed, portable sequence for each picture's seed.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  double next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<double>((z ^ (z >> 31)) >> 11) / 9007199254740992.0;
  }
  double range(double lo, double hi) { return lo + (hi - lo) * next(); }

 private:
  std::uint64_t state_;
};

std::uint64_t seed_of(const ArtStyle& style, ArtKind kind, int variant) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a over the title, then the kind and variant
  for (char c : style.title) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  h = (h ^ static_cast<std::uint64_t>(kind)) * 1099511628211ull;
  return (h ^ static_cast<std::uint64_t>(variant + 1)) * 1099511628211ull;
}

// A horizon line: `base` plus three waves of random phase, in pixels for each column.
std::vector<double> ridge(Random& rnd, int width, double base, double amplitude, double waves) {
  const double f1 = rnd.range(0.6, 1.4) * waves, f2 = rnd.range(1.8, 3.2) * waves, f3 = rnd.range(5, 9) * waves;
  const double p1 = rnd.range(0, 2 * kPi), p2 = rnd.range(0, 2 * kPi), p3 = rnd.range(0, 2 * kPi);
  std::vector<double> top(static_cast<std::size_t>(width));
  for (int x = 0; x < width; ++x) {
    const double t = static_cast<double>(x) / width * 2 * kPi;
    top[static_cast<std::size_t>(x)] =
        base + amplitude * (0.6 * std::sin(f1 * t + p1) + 0.3 * std::sin(f2 * t + p2) + 0.1 * std::sin(f3 * t + p3));
  }
  return top;
}

// `count` stars whatever the size, so that a thumbnail draws the same sky as its picture.
void stars(Canvas& c, Random& rnd, int count, double max_y) {
  const double unit = std::max(1.0, c.height() / 400.0);
  for (int i = 0; i < count; ++i) {
    c.disc(rnd.range(0, c.width()), rnd.range(0, max_y), rnd.range(0.4, 1.3) * unit, kWhite, rnd.range(0.3, 0.95));
  }
}

// Each theme draws over the sky gradient; sizes are fractions of the picture, so a
// thumbnail is the same scene as its full-size picture.
void draw_space(Canvas& c, Random& rnd, const ArtStyle& s) {
  const double w = c.width(), h = c.height(), m = std::min(w, h);
  stars(c, rnd, 700, h);
  const double sx = rnd.range(0.2, 0.8) * w, sy = rnd.range(0.2, 0.45) * h;
  c.glow(sx, sy, m * 0.6, s.accent, 0.7);
  c.disc(sx, sy, m * 0.11, mix(s.accent, kWhite, 0.6), 1.0, m * 0.02);
  c.disc(w * rnd.range(0.3, 0.7), h * 2.1, h * 1.3, s.ground, 1.0, 3);
  c.ellipse_ring(w * 0.5, h * 2.1, h * 1.3, h * 1.3, m * 0.012, s.accent, 0.6);
  for (int i = 0, n = 3 + static_cast<int>(rnd.range(0, 4)); i < n; ++i) {
    const double x = rnd.range(0.1, 0.9) * w, y = rnd.range(0.15, 0.7) * h, k = m * rnd.range(0.025, 0.05);
    c.glow(x - k * 1.6, y, k * 1.4, s.accent, 0.8);
    c.triangle(x + k * 1.6, y, x - k, y - k * 0.8, x - k, y + k * 0.8, mix(s.ground, kWhite, 0.7), 1.0);
  }
}

void draw_garden(Canvas& c, Random& rnd, const ArtStyle& s) {
  const double w = c.width(), h = c.height(), m = std::min(w, h);
  c.glow(rnd.range(0.15, 0.85) * w, h * 0.25, m * 0.5, s.accent, 0.55);
  for (int layer = 0; layer < 4; ++layer) {
    const double depth = layer / 3.0;
    const auto top = ridge(rnd, c.width(), h * (0.45 + 0.13 * layer), h * (0.12 - 0.02 * layer), 1 + layer * 0.5);
    c.fill_below(top, mix(mix(s.sky_bottom, s.ground, 0.35), s.ground, depth), 1.0);
    if (layer == 3) {
      for (int i = 0; i < 9; ++i) {
        const int x = static_cast<int>(rnd.range(0, w));
        c.disc(x, top[static_cast<std::size_t>(std::clamp(x, 0, c.width() - 1))], m * rnd.range(0.04, 0.09),
               mix(s.ground, s.accent, 0.25), 1.0);
      }
    }
  }
  for (int i = 0; i < 40; ++i) c.glow(rnd.range(0, w), rnd.range(0.3, 0.95) * h, m * 0.015, s.accent, 0.9);
}

void draw_sea(Canvas& c, Random& rnd, const ArtStyle& s) {
  const double w = c.width(), h = c.height(), m = std::min(w, h);
  const double sun_x = rnd.range(0.2, 0.8) * w;
  c.glow(sun_x, h * 0.5, m * 0.55, s.accent, 0.6);
  c.disc(sun_x, h * 0.5, m * 0.12, mix(s.accent, kWhite, 0.5), 1.0);
  for (int layer = 0; layer < 7; ++layer) {  // rolling swell, longer and higher towards the shore
    const double base = h * (0.55 + 0.065 * layer), amplitude = h * (0.006 + 0.006 * layer);
    const double waves = rnd.range(4, 7) - layer * 0.4, phase = rnd.range(0, 2 * kPi);
    std::vector<double> top(static_cast<std::size_t>(c.width()));
    for (int x = 0; x < c.width(); ++x) {
      const double t = static_cast<double>(x) / c.width() * 2 * kPi * waves + phase;
      top[static_cast<std::size_t>(x)] = base - amplitude * (std::sin(t) + 0.25 * std::sin(2 * t + 1));
    }
    c.fill_below(top, mix(mix(s.sky_bottom, s.ground, 0.5), s.ground, layer / 6.0), 1.0);
    for (int i = 0; i < 3 + layer; ++i) {  // foam on the crests
      const double crest = (std::floor(rnd.range(0, waves)) + 0.25) / waves - phase / (2 * kPi * waves);
      const int x = static_cast<int>((crest - std::floor(crest)) * w);
      c.disc(x, top[static_cast<std::size_t>(std::clamp(x, 0, c.width() - 1))], m * 0.004 * (1 + layer * 0.3), kWhite,
             0.8);
    }
  }
}

void draw_cave(Canvas& c, Random& rnd, const ArtStyle& s) {
  const double w = c.width(), h = c.height(), m = std::min(w, h);
  const double lx = rnd.range(0.25, 0.75) * w, ly = rnd.range(0.45, 0.65) * h;
  c.glow(lx, ly, m * 0.75, s.accent, 0.75);
  auto ceiling = ridge(rnd, c.width(), h * 0.18, h * 0.1, 2);
  for (int i = 0; i < 14; ++i) {  // stalactites
    const double x = rnd.range(0, w), half = m * rnd.range(0.015, 0.04);
    const double base = ceiling[static_cast<std::size_t>(std::clamp(static_cast<int>(x), 0, c.width() - 1))];
    c.triangle(x - half, base - 2, x + half, base - 2, x, base + m * rnd.range(0.08, 0.22), s.ground, 1.0);
  }
  c.fill_above(ceiling, s.ground, 1.0);
  c.fill_below(ridge(rnd, c.width(), h * 0.82, h * 0.06, 2), s.ground, 1.0);
  c.rect(static_cast<int>(lx - m * 0.025), static_cast<int>(ly - m * 0.04), static_cast<int>(m * 0.05),
         static_cast<int>(m * 0.08), mix(s.accent, kWhite, 0.5));
  for (int i = 0; i < 60; ++i) {
    c.disc(lx + rnd.range(-0.4, 0.4) * w, ly - rnd.range(0, 0.5) * h, m * 0.006, s.accent, rnd.range(0.4, 1));
  }
}

void draw_paper(Canvas& c, Random& rnd, const ArtStyle& s) {
  const double w = c.width(), h = c.height(), m = std::min(w, h);
  stars(c, rnd, 350, h);
  for (int i = 0, n = 4 + static_cast<int>(rnd.range(0, 4)); i < n; ++i) {
    const double x = rnd.range(0.15, 0.95) * w, y = rnd.range(0.1, 0.75) * h, k = m * rnd.range(0.04, 0.09);
    const double angle = rnd.range(0.3, 0.9);  // the direction the trail comes from
    for (int t = 6; t >= 1; --t) {             // the trail: fading folds behind the comet
      const double tx = x - std::cos(angle) * k * t * 1.1, ty = y - std::sin(angle) * k * t * 1.1;
      c.triangle(tx, ty - k * 0.3, tx + k * 0.5, ty, tx, ty + k * 0.3, s.accent, 0.5 - t * 0.07);
    }
    c.triangle(x - k, y - k * 0.6, x + k, y, x - k * 0.4, y + k * 0.2, mix(kWhite, s.accent, 0.15), 1.0);
    c.triangle(x - k, y - k * 0.6, x - k * 0.4, y + k * 0.2, x - k * 0.8, y + k * 0.7, mix(kWhite, s.ground, 0.3), 1.0);
  }
  c.fill_below(ridge(rnd, c.width(), h * 0.88, h * 0.04, 1.5), s.ground, 1.0);
}

void draw_machines(Canvas& c, Random& rnd, const ArtStyle& s) {
  const double w = c.width(), h = c.height(), m = std::min(w, h);
  for (int i = 0; i < 5; ++i) {  // gears in the haze
    const double r = m * rnd.range(0.08, 0.2);
    c.ellipse_ring(rnd.range(0, w), rnd.range(0.1, 0.6) * h, r, r, r * 0.25, mix(s.sky_bottom, s.accent, 0.35), 0.6);
  }
  double x = 0;
  while (x < w) {  // the factory line
    const double bw = m * rnd.range(0.08, 0.2), bh = h * rnd.range(0.15, 0.4);
    c.rect(static_cast<int>(x), static_cast<int>(h - bh), static_cast<int>(bw + 1), static_cast<int>(bh), s.ground);
    if (rnd.next() < 0.4) {
      c.rect(static_cast<int>(x + bw * 0.2), static_cast<int>(h - bh - h * 0.12), static_cast<int>(bw * 0.15 + 1),
             static_cast<int>(h * 0.12), s.ground);
    }
    x += bw;
  }
  const double rx = rnd.range(0.3, 0.7) * w, unit = m * 0.06;  // the robot, singing
  c.rect(static_cast<int>(rx - unit), static_cast<int>(h * 0.55), static_cast<int>(unit * 2),
         static_cast<int>(unit * 2.4), mix(s.ground, kWhite, 0.35));
  c.disc(rx, h * 0.55 - unit * 0.7, unit * 0.8, mix(s.ground, kWhite, 0.45), 1.0);
  c.disc(rx - unit * 0.3, h * 0.55 - unit * 0.8, unit * 0.15, s.accent, 1.0);
  c.disc(rx + unit * 0.3, h * 0.55 - unit * 0.8, unit * 0.15, s.accent, 1.0);
  for (int i = 0; i < 4; ++i) {
    const double nx = rx + unit * (1.5 + i * 1.2), ny = h * 0.45 - unit * i * 0.8;
    c.disc(nx, ny, unit * 0.22, s.accent, 0.9);
    c.rect(static_cast<int>(nx + unit * 0.15), static_cast<int>(ny - unit * 0.8),
           std::max(1, static_cast<int>(unit * 0.07)), static_cast<int>(unit * 0.8), s.accent, 0.9);
  }
}

void draw_town(Canvas& c, Random& rnd, const ArtStyle& s) {
  const double w = c.width(), h = c.height(), m = std::min(w, h);
  stars(c, rnd, 120, h * 0.5);
  c.disc(rnd.range(0.1, 0.9) * w, h * 0.2, m * 0.07, mix(s.accent, kWhite, 0.7), 1.0);
  double x = -m * 0.05;
  while (x < w) {
    const double bw = m * rnd.range(0.1, 0.18), bh = h * rnd.range(0.18, 0.32), top = h * 0.92 - bh;
    c.rect(static_cast<int>(x), static_cast<int>(top), static_cast<int>(bw), static_cast<int>(h - top), s.ground);
    c.triangle(x - bw * 0.08, top + 1, x + bw * 1.08, top + 1, x + bw / 2, top - bh * 0.45, s.ground, 1.0);
    for (int i = 0; i < 3; ++i) {
      if (rnd.next() < 0.6) {
        c.rect(static_cast<int>(x + bw * (0.15 + 0.28 * i)), static_cast<int>(top + bh * 0.25),
               std::max(1, static_cast<int>(bw * 0.14)), std::max(1, static_cast<int>(bh * 0.2)), s.accent);
      }
    }
    x += bw * 1.15;
  }
  c.rect(0, static_cast<int>(h * 0.92), c.width(), c.height(), mix(s.ground, kInk, 0.4));
  for (int i = 0; i < 5; ++i) {  // the lanterns along the street
    const double lx = (i + rnd.range(0.2, 0.8)) * w / 5;
    c.rect(static_cast<int>(lx), static_cast<int>(h * 0.7), std::max(1, static_cast<int>(m * 0.008)),
           static_cast<int>(h * 0.22), kInk);
    c.glow(lx, h * 0.7, m * 0.12, s.accent, 0.85);
    c.disc(lx, h * 0.7, m * 0.015, mix(s.accent, kWhite, 0.6), 1.0);
  }
}

void draw_orbit(Canvas& c, Random& rnd, const ArtStyle& s) {
  const double w = c.width(), h = c.height(), m = std::min(w, h);
  stars(c, rnd, 500, h);
  const double cx = rnd.range(0.3, 0.7) * w, cy = rnd.range(0.4, 0.6) * h;
  c.glow(cx, cy, m * 0.3, s.accent, 0.7);
  c.disc(cx, cy, m * 0.05, kWhite, 1.0);
  for (int i = 1; i <= 4; ++i) {
    const double rx = m * 0.16 * i * (w > h ? 1.6 : 1.0), ry = m * 0.07 * i;
    c.ellipse_ring(cx, cy, rx, ry, std::max(1.0, m / 400), mix(s.accent, kWhite, 0.4), 0.45);
    const double a = rnd.range(0, 2 * kPi), pr = m * rnd.range(0.025, 0.06);
    const double px = cx + rx * std::cos(a), py = cy + ry * std::sin(a);
    const Rgb body = mix(s.ground, s.accent, rnd.range(0.2, 0.8));
    c.disc(px, py, pr, body, 1.0);
    c.disc(px - pr * 0.3, py - pr * 0.3, pr * 0.45, mix(body, kWhite, 0.5), 0.6);  // the glass's shine
    if (i % 2 == 0) c.ellipse_ring(px, py, pr * 1.9, pr * 0.5, std::max(1.0, pr * 0.12), kWhite, 0.7);
  }
}

void draw_theme(Canvas& c, Random& rnd, const ArtStyle& s) {
  switch (s.theme) {
    case Theme::space: draw_space(c, rnd, s); break;
    case Theme::garden: draw_garden(c, rnd, s); break;
    case Theme::sea: draw_sea(c, rnd, s); break;
    case Theme::cave: draw_cave(c, rnd, s); break;
    case Theme::paper: draw_paper(c, rnd, s); break;
    case Theme::machines: draw_machines(c, rnd, s); break;
    case Theme::town: draw_town(c, rnd, s); break;
    case Theme::orbit: draw_orbit(c, rnd, s); break;
  }
}

// The largest scale at which the title fits `max_width` in at most `max_lines` lines.
int fitting_scale(const std::string& letters, int max_width, std::size_t max_lines, int largest) {
  for (int scale = largest; scale > 1; --scale) {
    const auto lines = wrap_letters(letters, scale, max_width);
    const bool fits = std::all_of(lines.begin(), lines.end(),
                                  [&](const std::string& line) { return text_width(line, scale) <= max_width; });
    if (fits && lines.size() <= max_lines) return scale;
  }
  return 1;
}

// The title block: its lines, left-aligned at (x, y), over a darkened panel for legibility.
void draw_title(Canvas& c, const std::string& letters, int x, int y, int scale, int max_width, const ArtStyle& s) {
  const auto lines = wrap_letters(letters, scale, max_width);
  const int line_h = (kGlyphHeight + 3) * scale;
  int widest = 0;
  for (const auto& line : lines) widest = std::max(widest, text_width(line, scale));
  const int pad = 3 * scale;
  c.rect(x - pad, y - pad, widest + 2 * pad + scale, static_cast<int>(lines.size()) * line_h + pad, kInk, 0.55);
  c.rect(x - pad, y - pad, std::max(2, scale), static_cast<int>(lines.size()) * line_h + pad, s.accent);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    draw_text(c, x, y + static_cast<int>(i) * line_h, lines[i], scale, kTitleWhite, mix(s.accent, kInk, 0.7));
  }
}

}  // namespace

Canvas art(const ArtStyle& style, ArtKind kind, int variant, int width, int height) {
  Canvas c(width, height);
  Random rnd(seed_of(style, kind, variant));
  // Each screenshot is another hour of the same world, seen from another side: the sky leans
  // towards the light or towards night, and every other one looks the other way.
  constexpr double kTints[] = {0.2, -0.35, 0.45, -0.6};
  const double tint = kind == ArtKind::screenshot ? kTints[variant % 4] : 0.0;
  const Rgb top = tint >= 0 ? mix(style.sky_top, style.accent, tint) : mix(style.sky_top, kInk, -tint);
  const Rgb bottom = tint >= 0 ? mix(style.sky_bottom, style.accent, tint * 0.6) : mix(style.sky_bottom, kInk, -tint);
  c.vertical_gradient(top, bottom);
  draw_theme(c, rnd, style);
  if (kind == ArtKind::screenshot && variant % 2 == 1) c.mirror();

  const std::string letters = font_letters(style.title);
  switch (kind) {
    case ArtKind::cover: {  // the title across the lower part, as a box cover has it
      const int max_w = width * 84 / 100;
      const int scale = fitting_scale(letters, max_w, 3, std::max(2, width / 40));
      const auto lines = wrap_letters(letters, scale, max_w);
      const int block = static_cast<int>(lines.size()) * (kGlyphHeight + 3) * scale;
      draw_title(c, letters, width * 8 / 100, height - block - height / 12, scale, max_w, style);
      break;
    }
    case ArtKind::banner: {  // upper right, clear of the hero's own text at the bottom left
      // The page crops the banner to its boxes' shapes: a download's 16:9 thumbnail keeps the
      // middle two thirds of its width, and the home hero and the game page on a wide screen
      // keep a band from about 22 % to 67 % of its height. The title stays within both.
      const int max_w = width * 30 / 100;
      const int scale = fitting_scale(letters, max_w, 2, std::max(2, height / 75));
      int widest = 0;
      for (const auto& line : wrap_letters(letters, scale, max_w)) widest = std::max(widest, text_width(line, scale));
      draw_title(c, letters, width * 78 / 100 - widest, height * 28 / 100, scale, max_w, style);
      break;
    }
    case ArtKind::screenshot: {  // a small title in the corner, like a game's own display
      const int scale = std::max(1, height / 110);
      draw_title(c, letters, width / 30 + 3 * scale, height / 20 + 3 * scale, scale, width / 2, style);
      // and a bar in the light's colour: the game's energy, different in each screenshot
      const int bar_w = width / 4;
      c.rect(width / 30, height - height / 12, bar_w, std::max(2, height / 60), kInk, 0.6);
      c.rect(width / 30, height - height / 12, bar_w * (3 + variant * 2) / 10, std::max(2, height / 60), style.accent);
      break;
    }
  }
  return c;
}

}  // namespace qm::demo

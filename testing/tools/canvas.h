// An RGB picture in memory with the few drawing operations the demo's artwork needs, and its
// PNG encoding. Colours are 8-bit channels; drawing outside the picture is clipped, never an
// error, so a scene can place shapes partly off the edges.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm::demo {

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// a + (b - a) * t for each channel, t in [0, 1].
Rgb mix(Rgb a, Rgb b, double t);

class Canvas {
 public:
  Canvas(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  Rgb at(int x, int y) const;

  // Blends `colour` over the pixel with coverage `alpha` (0 keeps it, 1 replaces it).
  void blend(int x, int y, Rgb colour, double alpha);
  // Top-to-bottom gradient over the whole picture.
  void vertical_gradient(Rgb top, Rgb bottom);
  // A disc with a soft edge `soft` pixels wide.
  void disc(double cx, double cy, double radius, Rgb colour, double alpha, double soft = 1.5);
  // A radial glow: full `alpha` at the centre, fading to nothing at `radius`.
  void glow(double cx, double cy, double radius, Rgb colour, double alpha);
  // The outline of an ellipse, `thickness` pixels wide.
  void ellipse_ring(double cx, double cy, double rx, double ry, double thickness, Rgb colour, double alpha);
  void rect(int x, int y, int w, int h, Rgb colour, double alpha = 1.0);
  // A filled triangle.
  void triangle(double ax, double ay, double bx, double by, double cx, double cy, Rgb colour, double alpha);
  // Fills each column x from `top[x]` down to the bottom edge (a skyline, hills, a sea).
  void fill_below(const std::vector<double>& top, Rgb colour, double alpha);
  // Fills each column x from the top edge down to `bottom[x]` (a cave's ceiling).
  void fill_above(const std::vector<double>& bottom, Rgb colour, double alpha);

  // Left and right swapped.
  void mirror();
  // The picture at another size, each pixel the average of the area it covers (for sizes
  // below the picture's own).
  Canvas scaled(int width, int height) const;

  // The picture as a PNG file (8-bit RGB, deflated). Throws std::runtime_error when zlib fails.
  std::string png() const;

 private:
  int width_, height_;
  std::vector<std::uint8_t> rgb_;
};

}  // namespace qm::demo

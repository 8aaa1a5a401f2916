/*
 * Draws shapes into a buffer of 8-bit RGB bytes, stored row by row from the top, and encodes that
 * buffer as a PNG. The shape and fill methods work out which pixels they touch and how strongly,
 * testing pixel centres for the curved shapes and triangles, then pass each pixel to blend, which
 * mixes it into what is already there. Later calls therefore cover earlier ones, and their order
 * matters. For encoding, rows are filtered, deflated with zlib and framed as chunks with a length
 * and a checksum.
 */
#include "canvas.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string_view>

namespace qm::demo {
namespace {

// Rounds before clamping, so 254.6 becomes 255 and values outside 0 to 255 saturate instead of
// wrapping in the cast.
std::uint8_t channel(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// Most significant byte first, as PNG requires: 0x01020304 is appended as 01 02 03 04.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// The length counts the data alone, while the CRC covers type and data together, hence the joined
// body.
void put_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body.append(data);
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// Which side of the line a->b the point p lies on (twice the signed area).
double edge(double ax, double ay, double bx, double by, double px, double py) {
  // The sign tells the side and flips when a and b are swapped. For a (0,0), b (4,0) and p (0,3)
  // it gives 4 * 3 - 0 = 12, twice the triangle's area of 6.
  return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
}

}  // namespace

Rgb mix(Rgb a, Rgb b, double t) {
  return {static_cast<int>(std::lround(a.r + (b.r - a.r) * t)), static_cast<int>(std::lround(a.g + (b.g - a.g) * t)),
          static_cast<int>(std::lround(a.b + (b.b - a.b) * t))};
}

// Starts black. The cast comes first so that the size is multiplied as size_t, not int.
Canvas::Canvas(int width, int height)
    : width_(width), height_(height), rgb_(static_cast<std::size_t>(width) * height * 3, 0) {}

// Unlike blend, this does no bounds check: x and y must lie inside the picture.
Rgb Canvas::at(int x, int y) const {
  const std::size_t i = (static_cast<std::size_t>(y) * width_ + x) * 3;
  return {rgb_[i], rgb_[i + 1], rgb_[i + 2]};
}

void Canvas::blend(int x, int y, Rgb colour, double alpha) {
  // Rejecting outside coordinates here, before the index is computed, lets callers pass any
  // position.
  if (x < 0 || y < 0 || x >= width_ || y >= height_ || alpha <= 0) return;
  alpha = std::min(alpha, 1.0);
  const std::size_t i = (static_cast<std::size_t>(y) * width_ + x) * 3;
  // Moves the channel by the fraction alpha towards the colour: 100 towards 200 at 0.25 gives 125.
  rgb_[i] = channel(rgb_[i] + (colour.r - rgb_[i]) * alpha);
  rgb_[i + 1] = channel(rgb_[i + 1] + (colour.g - rgb_[i + 1]) * alpha);
  rgb_[i + 2] = channel(rgb_[i + 2] + (colour.b - rgb_[i + 2]) * alpha);
}

void Canvas::vertical_gradient(Rgb top, Rgb bottom) {
  for (int y = 0; y < height_; ++y) {
    // Dividing by height_ - 1 gives the last row exactly the bottom colour; a one-row picture
    // takes the top colour and avoids 0 / 0.
    const Rgb c = mix(top, bottom, height_ > 1 ? static_cast<double>(y) / (height_ - 1) : 0.0);
    for (int x = 0; x < width_; ++x) blend(x, y, c, 1.0);
  }
}

void Canvas::disc(double cx, double cy, double radius, Rgb colour, double alpha, double soft) {
  const int x0 = static_cast<int>(std::floor(cx - radius - soft)), x1 = static_cast<int>(std::ceil(cx + radius + soft));
  const int y0 = static_cast<int>(std::floor(cy - radius - soft)), y1 = static_cast<int>(std::ceil(cy + radius + soft));
  for (int y = std::max(y0, 0); y <= std::min(y1, height_ - 1); ++y) {
    for (int x = std::max(x0, 0); x <= std::min(x1, width_ - 1); ++x) {
      const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      // The soft band straddles the radius: with radius 10 and soft 2, cover is 1 at distance 9,
      // 0.5 at 10 and 0 at 11. soft is a divisor, so it must be above zero.
      const double cover = std::clamp((radius + soft / 2 - d) / soft, 0.0, 1.0);
      blend(x, y, colour, alpha * cover);
    }
  }
}

void Canvas::glow(double cx, double cy, double radius, Rgb colour, double alpha) {
  for (int y = std::max(static_cast<int>(cy - radius), 0); y <= std::min(static_cast<int>(cy + radius), height_ - 1);
       ++y) {
    for (int x = std::max(static_cast<int>(cx - radius), 0); x <= std::min(static_cast<int>(cx + radius), width_ - 1);
         ++x) {
      // Squaring t makes the fade steep near the centre and gentle at the rim: halfway out, only a
      // quarter of alpha is left.
      const double t = 1.0 - std::hypot(x + 0.5 - cx, y + 0.5 - cy) / radius;
      if (t > 0) blend(x, y, colour, alpha * t * t);
    }
  }
}

void Canvas::ellipse_ring(double cx, double cy, double rx, double ry, double thickness, Rgb colour, double alpha) {
  for (int y = std::max(static_cast<int>(cy - ry - thickness), 0);
       y <= std::min(static_cast<int>(cy + ry + thickness), height_ - 1); ++y) {
    for (int x = std::max(static_cast<int>(cx - rx - thickness), 0);
         x <= std::min(static_cast<int>(cx + rx + thickness), width_ - 1); ++x) {
      const double dx = (x + 0.5 - cx) / rx, dy = (y + 0.5 - cy) / ry;
      // Distance to the outline, in pixels, approximated along the normalised radius.
      const double off = std::abs(std::hypot(dx, dy) - 1.0) * std::min(rx, ry);
      // The extra half pixel smooths the edges: for thickness 2, cover is full up to 0.5 from the
      // outline, half at 1 and zero at 1.5.
      const double cover = std::clamp(thickness / 2 + 0.5 - off, 0.0, 1.0);
      blend(x, y, colour, alpha * cover);
    }
  }
}

void Canvas::rect(int x, int y, int w, int h, Rgb colour, double alpha) {
  // The right and bottom ends are exclusive, so a zero or negative w or h draws nothing.
  for (int yy = std::max(y, 0); yy < std::min(y + h, height_); ++yy) {
    for (int xx = std::max(x, 0); xx < std::min(x + w, width_); ++xx) blend(xx, yy, colour, alpha);
  }
}

void Canvas::triangle(double ax, double ay, double bx, double by, double cx, double cy, Rgb colour, double alpha) {
  const int x0 = std::max(static_cast<int>(std::floor(std::min({ax, bx, cx}))), 0);
  const int x1 = std::min(static_cast<int>(std::ceil(std::max({ax, bx, cx}))), width_ - 1);
  const int y0 = std::max(static_cast<int>(std::floor(std::min({ay, by, cy}))), 0);
  const int y1 = std::min(static_cast<int>(std::ceil(std::max({ay, by, cy}))), height_ - 1);
  const double area = edge(ax, ay, bx, by, cx, cy);
  // Corners in one line enclose nothing, and the zero area would be a divisor below.
  if (area == 0) return;
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      const double px = x + 0.5, py = y + 0.5;
      // Dividing by the signed area cancels the corner order, so inside points get three
      // non-negative weights whether the corners run clockwise or not.
      const double w0 = edge(bx, by, cx, cy, px, py) / area, w1 = edge(cx, cy, ax, ay, px, py) / area;
      const double w2 = edge(ax, ay, bx, by, px, py) / area;
      if (w0 >= 0 && w1 >= 0 && w2 >= 0) blend(x, y, colour, alpha);
    }
  }
}

void Canvas::fill_below(const std::vector<double>& top, Rgb colour, double alpha) {
  for (int x = 0; x < width_ && x < static_cast<int>(top.size()); ++x) {
    const double edge_y = top[static_cast<std::size_t>(x)];
    for (int y = std::max(static_cast<int>(std::floor(edge_y)), 0); y < height_; ++y) {
      // The edge row is covered in part: for an edge at 10.25, row 10 gets 0.75 of alpha and the
      // rows below get all of it.
      blend(x, y, colour, alpha * std::clamp(y + 1 - edge_y, 0.0, 1.0));
    }
  }
}

void Canvas::fill_above(const std::vector<double>& bottom, Rgb colour, double alpha) {
  for (int x = 0; x < width_ && x < static_cast<int>(bottom.size()); ++x) {
    const double edge_y = bottom[static_cast<std::size_t>(x)];
    for (int y = 0; y < std::min(static_cast<int>(std::ceil(edge_y)), height_); ++y) {
      // The counterpart of fill_below: for an edge at 10.25, row 10 gets 0.25 and the rows above
      // it are full.
      blend(x, y, colour, alpha * std::clamp(edge_y - y, 0.0, 1.0));
    }
  }
}

void Canvas::mirror() {
  for (int y = 0; y < height_; ++y) {
    std::uint8_t* row = rgb_.data() + static_cast<std::size_t>(y) * width_ * 3;
    // Swaps whole three-byte pixels, keeping channel order; the middle column of an odd width
    // stays put.
    for (int a = 0, b = width_ - 1; a < b; ++a, --b) std::swap_ranges(row + 3 * a, row + 3 * a + 3, row + 3 * b);
  }
}

Canvas Canvas::scaled(int width, int height) const {
  Canvas out(width, height);
  for (int y = 0; y < height; ++y) {
    // Integer bounds make neighbouring ranges meet without gaps or overlap: 10 rows scaled to 4
    // give 0-2, 2-5, 5-7 and 7-10, ends exclusive. The max keeps at least one source row when
    // enlarging, so n is never zero.
    const int y0 = y * height_ / height, y1 = std::max(y0 + 1, (y + 1) * height_ / height);
    for (int x = 0; x < width; ++x) {
      const int x0 = x * width_ / width, x1 = std::max(x0 + 1, (x + 1) * width_ / width);
      double r = 0, g = 0, b = 0;
      for (int sy = y0; sy < y1; ++sy) {
        for (int sx = x0; sx < x1; ++sx) {
          const Rgb p = at(sx, sy);
          r += p.r;
          g += p.g;
          b += p.b;
        }
      }
      const double n = static_cast<double>(y1 - y0) * (x1 - x0);
      out.blend(x, y,
                {static_cast<int>(std::lround(r / n)), static_cast<int>(std::lround(g / n)),
                 static_cast<int>(std::lround(b / n))},
                1.0);
    }
  }
  return out;
}

std::string Canvas::png() const {
  // Each row carries one leading byte for its filter type.
  const std::size_t stride = 1 + 3 * static_cast<std::size_t>(width_);
  std::string raw(static_cast<std::size_t>(height_) * stride, '\0');
  for (int y = 0; y < height_; ++y) {
    // Filter "sub": each byte minus the same channel of the pixel to its left, which turns
    // the smooth gradients of the artwork into runs that deflate well.
    char* line = raw.data() + static_cast<std::size_t>(y) * stride;
    line[0] = '\1';
    const std::uint8_t* row = rgb_.data() + static_cast<std::size_t>(y) * width_ * 3;
    // Differences wrap modulo 256, and the decoder's addition wraps back: 10 after 250 is stored
    // as 16, and 250 + 16 gives 10 again. The first pixel has no left neighbour and subtracts 0.
    for (int i = 0; i < width_ * 3; ++i) line[1 + i] = static_cast<char>(row[i] - (i >= 3 ? row[i - 3] : 0));
  }
  // size goes in as the buffer's capacity, the worst case for this input, and comes back as the
  // length used, to which packed is then cut.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 6) != Z_OK) {
    throw std::runtime_error("image compression failed");
  }
  packed.resize(size);
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_u32(header, static_cast<std::uint32_t>(width_));
  put_u32(header, static_cast<std::uint32_t>(height_));
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, adaptive filters, no interlace
  // PNG needs IHDR first and IEND last; the empty IEND still gets its length and CRC.
  put_chunk(out, "IHDR", header);
  put_chunk(out, "IDAT", packed);
  put_chunk(out, "IEND", "");
  return out;
}

}  // namespace qm::demo

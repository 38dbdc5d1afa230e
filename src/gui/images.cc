/*
 * Rasterises the mark into a size × size RGBA buffer from signed distances: each pixel centre is
 * mapped into the unit square, its distance to a rounded square gives the alpha, and its distance
 * to a two-segment stroke blends a top-to-bottom PRIMARY-to-TEAL gradient toward ON_PRIMARY.
 */
#include "gui/images.h"

#include <algorithm>
#include <cmath>

#include "gui/palette.h"

namespace vardune::gui {
namespace {

struct Point {
  double x, y;
};

// Signed distance from p to a rounded square centred in the unit square.
double rounded_square(Point p, double half, double radius) {
  // qx and qy are how far p lies past the straight part of each edge; they are negative inside it.
  double qx = std::abs(p.x - 0.5) - (half - radius);
  double qy = std::abs(p.y - 0.5) - (half - radius);
  double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  // The corner distance outside plus the negative depth inside, shrunk by radius; at the centre
  // with half 0.47 and radius 0.22 this gives -0.25 - 0.22 = -0.47.
  return outside + std::min(std::max(qx, qy), 0.0) - radius;
}

double segment(Point p, Point a, Point b) {
  double dx = b.x - a.x, dy = b.y - a.y;
  // t projects p onto the line through a and b and is clamped, so past either end the nearest
  // endpoint counts.
  double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

double mix(double a, double b, double t) { return a + (b - a) * t; }

}  // namespace

std::vector<std::uint8_t> draw_mark(int size) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4);
  const double pixel = 1.0 / size;
  const Point left{0.29, 0.33}, bottom{0.5, 0.70}, right{0.71, 0.33};
  const double stroke = 0.065;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      Point p{(x + 0.5) * pixel, (y + 0.5) * pixel};
      // Coverage from the distance in pixels: a one-pixel ramp keeps the edges smooth at 32 px.
      double body = std::clamp(0.5 - rounded_square(p, 0.47, 0.22) / pixel, 0.0, 1.0);
      // Subtracting stroke from the centre-line distance makes the stroke 2 × 0.065 wide.
      double v = std::min(segment(p, left, bottom), segment(p, bottom, right)) - stroke;
      double mark = std::clamp(0.5 - v / pixel, 0.0, 1.0);
      double t = p.y;  // top PRIMARY, bottom TEAL
      double r = mix(mix(PRIMARY.r, TEAL.r, t), ON_PRIMARY.r, mark);
      double g = mix(mix(PRIMARY.g, TEAL.g, t), ON_PRIMARY.g, mark);
      double b = mix(mix(PRIMARY.b, TEAL.b, t), ON_PRIMARY.b, mark);
      auto* out = &rgba[(static_cast<std::size_t>(y) * size + x) * 4];
      out[0] = static_cast<std::uint8_t>(std::lround(r));
      out[1] = static_cast<std::uint8_t>(std::lround(g));
      out[2] = static_cast<std::uint8_t>(std::lround(b));
      // Alpha comes from the body alone, so the stroke is never drawn outside the rounded square.
      out[3] = static_cast<std::uint8_t>(std::lround(body * 255));
    }
  }
  return rgba;
}

}  // namespace vardune::gui

/*
 * Bakes a fixed table of font families and sizes into a toolkit atlas and finds faces in it again.
 * install_fonts adds each entry's embedded TrueType bytes, merges DejaVu Sans Mono glyphs behind
 * every non-monospace face, and stores the faces in a registry keyed by atlas address. font looks
 * up the current context's atlas there and returns the closest baked size of the family. It gives
 * nullptr for an atlas that install_fonts has not seen, so installation must come first.
 */
#include "gui/fonts.h"

#include <imgui.h>

#include <cmath>
#include <cstddef>
#include <map>
#include <mutex>
#include <vector>

namespace vardune::gui {
namespace embedded {
extern const unsigned char jakarta_medium[];
extern const std::size_t jakarta_medium_size;
extern const unsigned char jakarta_semibold[];
extern const std::size_t jakarta_semibold_size;
extern const unsigned char jakarta_bold[];
extern const std::size_t jakarta_bold_size;
extern const unsigned char dejavu_sans_mono[];
extern const std::size_t dejavu_sans_mono_size;
}  // namespace embedded

namespace {

// Within a family the order matters only for ties in font(), where the entry listed first wins.
constexpr FontSize kSizes[] = {
    {Family::kProportional, 11.5f}, {Family::kProportional, 12.0f}, {Family::kProportional, 12.5f},
    {Family::kProportional, 13.0f}, {Family::kProportional, 13.5f}, {Family::kProportional, 14.0f},
    {Family::kProportional, 15.0f}, {Family::kProportional, 16.0f}, {Family::kProportional, 18.0f},
    {Family::kProportional, 22.0f},
    {Family::kMonospace, 11.5f},    {Family::kMonospace, 12.0f},    {Family::kMonospace, 12.5f},
    {Family::kMonospace, 13.0f},    {Family::kMonospace, 14.0f},    {Family::kMonospace, 15.0f},
    {Family::kSemibold, 14.0f},     {Family::kSemibold, 15.0f},     {Family::kSemibold, 16.0f},
    {Family::kSemibold, 17.0f},     {Family::kSemibold, 18.0f},     {Family::kSemibold, 20.0f},
    {Family::kSemibold, 22.0f},     {Family::kSemibold, 24.0f},
    {Family::kBold, 15.0f},         {Family::kBold, 30.0f},
};

// Latin with its first extension, general punctuation, the euro sign, arrows, mathematical
// operators, geometric shapes and dingbats (check marks): what the window's texts use. Glyphs the
// proportional faces lack come from DejaVu Sans Mono, merged behind them.
constexpr ImWchar kRanges[] = {0x0020, 0x017F, 0x2000, 0x206F, 0x20AC, 0x20AC, 0x2190, 0x21FF,
                               0x2200, 0x22FF, 0x25A0, 0x25FF, 0x2700, 0x27BF, 0};

// font holds the primary face added for the entry, the one the merged glyphs were added into.
struct Baked {
  FontSize key;
  ImFont* font;
};

// Atlases belong to toolkit contexts; tests create several, the program one per window.
std::mutex registry_mu;
// Installing a second time on the same atlas replaces its list.
std::map<const ImFontAtlas*, std::vector<Baked>> registry;

// The toolkit's API takes a non-const pointer, hence the cast; because the atlas does not own the
// bytes, it never frees them. MergeMode adds glyphs into the most recently added font instead of
// creating a new one.
ImFont* add(ImFontAtlas& atlas, const unsigned char* data, std::size_t size, float px, bool merge) {
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;  // the bytes are static
  config.MergeMode = merge;
  config.OversampleH = 2;
  return atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(data), static_cast<int>(size), px, &config,
                                    kRanges);
}

}  // namespace

std::span<const FontSize> baked_font_sizes() { return kSizes; }

std::span<const unsigned char> proportional_font_data() {
  return {embedded::jakarta_medium, embedded::jakarta_medium_size};
}

void install_fonts(ImFontAtlas& atlas) {
  std::vector<Baked> baked;
  for (const FontSize& entry : kSizes) {
    // Proportional keeps these defaults; the switch replaces them for the other families.
    const unsigned char* data = embedded::jakarta_medium;
    std::size_t size = embedded::jakarta_medium_size;
    switch (entry.family) {
      case Family::kProportional: break;
      case Family::kSemibold: data = embedded::jakarta_semibold, size = embedded::jakarta_semibold_size; break;
      case Family::kBold: data = embedded::jakarta_bold, size = embedded::jakarta_bold_size; break;
      case Family::kMonospace: data = embedded::dejavu_sans_mono, size = embedded::dejavu_sans_mono_size; break;
    }
    ImFont* face = add(atlas, data, size, entry.size, false);
    // The merge must come right after its face, since merging targets the last font added;
    // monospace already has these glyphs.
    if (entry.family != Family::kMonospace) {
      add(atlas, embedded::dejavu_sans_mono, embedded::dejavu_sans_mono_size, entry.size, true);
    }
    baked.push_back({entry, face});
  }
  // Only the registry write is locked; building the atlas entries above happens outside the lock.
  std::lock_guard lock(registry_mu);
  registry[&atlas] = std::move(baked);
}

ImFont* font(Family family, float size) {
  const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  std::lock_guard lock(registry_mu);
  auto found = registry.find(atlas);
  if (found == registry.end()) return nullptr;
  ImFont* best = nullptr;
  // Strict less-than keeps the earlier entry on a tie: 12.25 proportional is 0.25 from both 12.0
  // and 12.5, and 12.0 is chosen.
  float best_distance = 0;
  for (const Baked& baked : found->second) {
    if (baked.key.family != family) continue;
    float distance = std::abs(baked.key.size - size);
    if (!best || distance < best_distance) best = baked.font, best_distance = distance;
  }
  return best;
}

// Reads the table, not any atlas, with exact float equality: 14.0 is baked, 14.01 is not.
bool is_baked(Family family, float size) {
  for (const FontSize& entry : kSizes) {
    if (entry.family == family && entry.size == size) return true;
  }
  return false;
}

}  // namespace vardune::gui

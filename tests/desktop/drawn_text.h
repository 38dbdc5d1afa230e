// What a headless frame really drew as text: the glyph quads of one baked font read back from the
// frame's draw data, so a test sees the characters on screen (a masked field shows "*", a log
// shows its rows) instead of trusting the strings handed to the toolkit.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace vardune::gui::testing {

/// The lines of text drawn with `face` in the last rendered frame, top to bottom, each read left
/// to right; a gap wider than the glyph's advance reads as one blank. Only what the toolkit
/// emitted counts: text clipped away (below the visible part of a scroll area) is not there.
inline std::vector<std::string> drawn_lines(const ImFont* face) {
  // A glyph is drawn as a quad whose first and third corners carry its texture corners.
  std::map<std::tuple<float, float, float, float>, const ImFontGlyph*> glyphs;
  for (const ImFontGlyph& g : face->Glyphs) {
    if (g.Visible) glyphs[{g.U0, g.V0, g.U1, g.V1}] = &g;
  }
  struct Placed {
    float baseline, pen;
    const ImFontGlyph* glyph;
  };
  std::vector<Placed> placed;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int l = 0; data && l < data->CmdListsCount; ++l) {
    const ImVector<ImDrawVert>& v = data->CmdLists[l]->VtxBuffer;
    for (int i = 0; i + 3 < v.Size; ++i) {
      auto it = glyphs.find({v[i].uv.x, v[i].uv.y, v[i + 2].uv.x, v[i + 2].uv.y});
      if (it == glyphs.end()) continue;
      placed.push_back({v[i].pos.y - it->second->Y0, v[i].pos.x - it->second->X0, it->second});
      i += 3;
    }
  }
  std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    if (std::fabs(a.baseline - b.baseline) > 0.5f) return a.baseline < b.baseline;
    return a.pen < b.pen;
  });
  std::vector<std::string> lines;
  float line = -1e9f, next_pen = 0;
  for (const Placed& p : placed) {
    if (lines.empty() || std::fabs(p.baseline - line) > 0.5f) {
      lines.emplace_back();
      line = p.baseline;
    } else if (p.pen > next_pen + 0.5f) {
      lines.back() += ' ';
    }
    char utf8[5] = {};
    ImTextCharToUtf8(utf8, static_cast<unsigned int>(p.glyph->Codepoint));
    lines.back() += utf8;
    next_pen = p.pen + p.glyph->AdvanceX;
  }
  return lines;
}

/// Whether some drawn line of `face`, split at blanks, has the word `word`.
inline bool drawn_word(const ImFont* face, const std::string& word) {
  for (const std::string& line : drawn_lines(face)) {
    std::size_t start = 0;
    while (start <= line.size()) {
      std::size_t end = line.find(' ', start);
      if (end == std::string::npos) end = line.size();
      if (line.compare(start, end - start, word) == 0) return true;
      start = end + 1;
    }
  }
  return false;
}

}  // namespace vardune::gui::testing

// The dashboard's colours. Every piece of the screen names one of these; the terminal then
// shows each as itself or as its stand-in among the colours it has (tui/colours.h).
#pragma once

#include "tui/widgets.h"

namespace vardune::tui::palette {

/// Row and stat labels, table headers, times, origins, the version, the key descriptions.
inline constexpr Color kMuted = rgb(121, 113, 107);
/// Panel titles and the took, client and in / out columns.
inline constexpr Color kLight = rgb(168, 162, 158);
/// Panel borders and the separators of the key help.
inline constexpr Color kBorder = rgb(60, 56, 52);
/// The background of the selected row.
inline constexpr Color kSelection = rgb(34, 31, 27);
/// The last three letters of the name, the chart's bars.
inline constexpr Color kBrand = rgb(20, 184, 166);
/// Links, the keys, 3xx statuses, the toast.
inline constexpr Color kBright = rgb(45, 212, 191);
/// 2xx statuses and open connections.
inline constexpr Color kGreen = rgb(52, 211, 153);
/// The session's state, the update notice, access and network lines, 4xx statuses, warnings.
inline constexpr Color kAmber = rgb(251, 191, 36);
/// Every other status.
inline constexpr Color kRed = rgb(248, 113, 113);
/// The first four letters of the name: the terminal's own white, not a value of ours.
inline constexpr Color kWhite{Color::Kind::kWhite};

}  // namespace vardune::tui::palette

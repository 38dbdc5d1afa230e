/*
 * Encodes text as a QR symbol at error-correction level M and copies its modules into a row-major
 * grid of size × size flags. It returns nothing when the encoder throws, for example on text too
 * long for any version.
 */
#include "cli/qr.h"

#include <cstdint>
#include <exception>
#include <qrcodegen/qrcodegen.hpp>
#include <string>

namespace vardune::cli {

std::optional<QrSymbol> qr_encode(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  try {
    const std::string owned(text);
    std::vector<QrSegment> segments;
    // makeSegments reads a C string, which would stop at an embedded NUL, so such text is encoded
    // as raw bytes instead.
    if (owned.find('\0') == std::string::npos) {
      segments = QrSegment::makeSegments(owned.c_str());
    } else {
      segments.push_back(QrSegment::makeBytes(std::vector<std::uint8_t>(owned.begin(), owned.end())));
    }
    // Level M exactly: letting the encoder raise the level would change the symbol's size.
    const QrCode code =
        QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, QrCode::MIN_VERSION, QrCode::MAX_VERSION, -1, false);
    QrSymbol symbol;
    symbol.size = code.getSize();
    symbol.dark.resize(static_cast<std::size_t>(symbol.size) * symbol.size);
    for (int y = 0; y < symbol.size; ++y) {
      // Cell y*size + x holds row y, column x.
      for (int x = 0; x < symbol.size; ++x) symbol.dark[static_cast<std::size_t>(y) * symbol.size + x] = code.getModule(x, y);
    }
    return symbol;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace vardune::cli

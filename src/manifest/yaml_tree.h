// A YAML text read into a small tree of nodes, with the limits that keep hostile input cheap:
// nesting depth, the size of one scalar, and the amount of data that aliases may repeat.
// Aliases are resolved by sharing the anchored node, so the tree is a DAG that never grows
// beyond the text; the budget bounds what a walk over it may visit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vardune::manifest::yaml {

/// A place in the text, counted from 1; column counts characters.
struct Mark {
  std::size_t line = 1;
  std::size_t column = 1;
};

/// " at line L column C".
std::string at(Mark mark);

struct Node {
  enum class Kind { kScalar, kSequence, kMapping };
  Kind kind = Kind::kScalar;
  Mark mark;
  /// Scalar text exactly as written (after YAML's own unescaping and folding).
  std::string text;
  /// True for an unquoted scalar without a tag, or one tagged !!null, !!bool, !!int or
  /// !!float: only these resolve to null, booleans and numbers.
  bool plain = false;
  /// Sequence items; for a mapping keys and values alternate (key, value, key, value, ...).
  std::vector<const Node*> items;
  /// Deepest nesting of collections below and including this node (0 for a scalar).
  std::size_t depth = 0;
  /// Nodes plus scalar bytes that a full walk of this node visits, aliases expanded.
  std::uint64_t weight = 1;

  bool is_scalar() const { return kind == Kind::kScalar; }
};

/// Limits of a read. The defaults are far beyond any hand-written manifest.
struct Limits {
  /// Collections nested deeper than this fail with "recursion limit exceeded".
  std::size_t max_depth = 128;
  /// A longer scalar fails with "scalar longer than N bytes".
  std::size_t max_scalar = 1 << 20;
  /// Total weight that alias uses may add; past it "repetition limit exceeded".
  std::uint64_t max_alias_expansion = 4 << 20;
};

/// The first document of a text. Nodes live as long as the Document.
class Document {
 public:
  Document() = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;

  /// The root, or null when the text holds no document at all (empty, or only comments).
  const Node* root() const { return root_; }
  /// True when a second document follows the first one.
  bool more_documents() const { return more_documents_; }

 private:
  friend Result<Document> read(std::string_view text, const Limits& limits);
  std::deque<Node> nodes_;
  const Node* root_ = nullptr;
  bool more_documents_ = false;
};

/// Reads the first document of `text` (UTF-8) and notes whether another follows; the text
/// after a second document start is not read. Errors are the parser's syntax messages with
/// their place ("... at line L column C"), "unknown anchor", "recursion limit exceeded",
/// "repetition limit exceeded" and "scalar longer than N bytes".
Result<Document> read(std::string_view text, const Limits& limits = {});

/// How YAML's core schema resolves a plain scalar.
struct Resolved {
  enum class Type { kNull, kBool, kInt, kFloat, kString };
  Type type = Type::kString;
  bool boolean = false;
  /// Integers: the value, in `negative ? -magnitude : magnitude`.
  std::uint64_t magnitude = 0;
  bool negative = false;
  /// Integers and floats as a 64-bit floating-point value.
  double number = 0;
};

/// Resolution of a scalar node: null (empty, ~, null, Null, NULL), booleans (true, True,
/// TRUE, false, False, FALSE), integers (decimal, 0x, 0o, 0b, with a sign; beyond 64 bits they
/// become floats), floats (decimal with fraction or exponent, .inf, .nan); everything else, and
/// every scalar that is not `plain`, is a string.
Resolved resolve(const Node& scalar);

/// The shortest decimal text that reads back as `value`, without exponent: 3000, 2.5, -1,
/// 0.0001, 100000000000000000000; "inf", "-inf" and "NaN" for the non-finite values.
std::string number_text(double value);

}  // namespace vardune::manifest::yaml

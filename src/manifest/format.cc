// The manifest's records read from the YAML tree. The messages follow one pattern so that a
// user can find the place: "{path}: {problem} at line L column C", the path being the keys
// from the root joined by "." with "[i]" for a sequence position.
#include <array>
#include <bitset>
#include <cmath>
#include <cstdio>

#include "manifest/manifest.h"
#include "manifest/yaml_tree.h"

namespace vardune::manifest {
namespace {

using yaml::Node;
using yaml::Resolved;

// The position of each key is the field number that `entry` switches on, so reordering this array
// changes which member each key fills.
constexpr std::array<std::string_view, 13> kEntryKeys = {
    "http",  "serve",           "tcp",       "routes",          "shape", "keep_host", "allow",
    "allow_countries", "block_ips", "block_countries", "block", "password",  "require_login"};
// Same order as the slots array in `shape`: index 0 fills latency and index 3 fills loss.
constexpr std::array<std::string_view, 4> kShapeKeys = {"latency", "jitter", "bandwidth", "loss"};

// The single message for any value that is neither a number nor a text, including a map, a
// sequence, a boolean, or a required null.
constexpr std::string_view kNoScalar = "data did not match any variant of untagged enum Scalar";

// Marks a whole number as a float, so 3 becomes "3.0". Non-finite values get no suffix.
std::string float_text(double v) {
  std::string t = yaml::number_text(v);
  if (std::isfinite(v) && t.find('.') == std::string::npos) t += ".0";
  return t;
}

// What a node holds, in the words of a type error.
std::string describe(const Node& n) {
  if (n.kind == Node::Kind::kMapping) return "map";
  if (n.kind == Node::Kind::kSequence) return "sequence";
  const Resolved r = yaml::resolve(n);
  switch (r.type) {
    case Resolved::Type::kNull: return "unit value";
    case Resolved::Type::kBool: return r.boolean ? "boolean `true`" : "boolean `false`";
    case Resolved::Type::kInt:
      return "integer `" + std::string(r.negative ? "-" : "") + std::to_string(r.magnitude) + "`";
    case Resolved::Type::kFloat: return "floating point `" + float_text(r.number) + "`";
    case Resolved::Type::kString: break;
  }
  return "string " + quoted_for_message(n.text);
}

// True only for a plain scalar with no text, as in `myapp:` with nothing after it. A quoted "" is
// not plain, so it is not treated as empty.
bool is_empty_value(const Node& n) { return n.is_scalar() && n.plain && n.text.empty(); }

// Thrown by fail and caught only in parse, which turns the message into the returned Error.
struct Failure {
  std::string message;
};

class Decoder {
 public:
  // Keys other than `tunnels` are skipped. A second `tunnels` key fails, while a repeated tunnel
  // name keeps its later entry through insert_or_assign.
  void manifest(const Node& n, Manifest& out) {
    bool seen = false;
    record(n, "struct Manifest", [&](const Node& key, const Node& value) {
      if (key.text != "tunnels") return;
      if (seen) fail("duplicate field `tunnels`", key.mark);
      seen = true;
      Scope s(*this, key.text);
      mapping(value, [&](const std::string& name, const Node& v) {
        Scope t(*this, name);
        Entry entry;
        this->entry(v, entry);
        out.tunnels.insert_or_assign(name, std::move(entry));
      });
    });
  }

 private:
  // Extends the path for as long as it lives.
  class Scope {
   public:
    // Remembers the path length so that the destructor can cut back exactly what this scope added.
    // A dot is written only after an existing segment, and an index is attached without one,
    // giving "tunnels.db.allow[0]".
    Scope(Decoder& d, std::string_view key) : d_(d), len_(d.path_.size()) {
      if (!d.path_.empty()) d.path_ += '.';
      d.path_ += key;
    }
    Scope(Decoder& d, std::size_t index) : d_(d), len_(d.path_.size()) {
      d.path_ += "[" + std::to_string(index) + "]";
    }
    ~Scope() { d_.path_.resize(len_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Decoder& d_;
    std::size_t len_;
  };

  // Prefixes the current path and ": " when there is a path, then appends the location text for
  // the mark.
  [[noreturn]] void fail(std::string_view problem, yaml::Mark mark) const {
    std::string message = path_.empty() ? std::string(problem) : path_ + ": " + std::string(problem);
    throw Failure{message + yaml::at(mark)};
  }
  [[noreturn]] void type_error(const Node& n, std::string_view expected) const {
    fail("invalid type: " + describe(n) + ", expected " + std::string(expected), n.mark);
  }

  // A record: a mapping, or an empty value for a record with every key absent.
  template <class OnKey>
  void record(const Node& n, std::string_view expected, OnKey&& on_key) {
    if (is_empty_value(n)) return;
    if (n.kind != Node::Kind::kMapping) type_error(n, expected);
    // The items alternate key and value, and the `i + 1` bound leaves out an unpaired trailing
    // item.
    for (std::size_t i = 0; i + 1 < n.items.size(); i += 2) {
      const Node& key = *n.items[i];
      if (!key.is_scalar()) type_error(key, "field identifier");
      on_key(key, *n.items[i + 1]);
    }
  }

  // A record with a fixed set of keys, each allowed once.
  template <std::size_t N, class OnField>
  void strict_record(const Node& n, std::string_view expected, const std::array<std::string_view, N>& keys,
                     OnField&& on_field) {
    // Bit i stands for keys[i], so a repeated key is caught no matter where it appears.
    std::bitset<N> seen;
    record(n, expected, [&](const Node& key, const Node& value) {
      std::size_t i = 0;
      while (i < N && keys[i] != key.text) ++i;
      if (i == N) {
        std::string list;
        // Builds the list in array order. For a shape this gives "`latency`, `jitter`,
        // `bandwidth`, `loss`".
        for (auto k : keys) list += (list.empty() ? "`" : ", `") + std::string(k) + "`";
        fail("unknown field `" + key.text + "`, expected one of " + list, key.mark);
      }
      if (seen[i]) fail("duplicate field `" + key.text + "`", key.mark);
      seen[i] = true;
      // The scope is entered only after the unknown and duplicate checks, so those errors name the
      // enclosing record's path rather than the bad key.
      Scope s(*this, key.text);
      on_field(i, value);
    });
  }

  template <class OnPair>
  void mapping(const Node& n, OnPair&& on_pair) {
    if (is_empty_value(n)) return;
    if (n.kind != Node::Kind::kMapping) type_error(n, "a map");
    for (std::size_t i = 0; i + 1 < n.items.size(); i += 2) {
      const Node& key = *n.items[i];
      if (!key.is_scalar()) type_error(key, "a string");
      on_pair(key.text, *n.items[i + 1]);
    }
  }

  std::vector<std::string> list(const Node& n) {
    std::vector<std::string> out;
    if (is_empty_value(n)) return out;
    if (n.kind != Node::Kind::kSequence) type_error(n, "a sequence");
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      const Node& item = *n.items[i];
      if (!item.is_scalar()) {
        // The index is added to the path only for the error, so a bad item is reported as
        // "allow[0]" while good items leave the path untouched.
        Scope s(*this, i);
        type_error(item, "a string");
      }
      out.push_back(item.text);
    }
    return out;
  }

  bool boolean(const Node& n) {
    const Resolved r = yaml::resolve(n);
    if (!n.is_scalar() || r.type != Resolved::Type::kBool) type_error(n, "a boolean");
    return r.boolean;
  }

  // Accepts any scalar. A null gives absent; otherwise the raw text is kept even when it looks
  // numeric, so `serve: 8080` yields "8080".
  std::optional<std::string> optional_text(const Node& n, std::string_view expected) {
    if (!n.is_scalar()) type_error(n, expected);
    if (yaml::resolve(n).type == Resolved::Type::kNull) return std::nullopt;
    return n.text;
  }

  // A number or a text; `optional` lets null and the empty value mean absent.
  std::optional<Scalar> scalar(const Node& n, bool optional) {
    if (!n.is_scalar()) fail(kNoScalar, n.mark);
    const Resolved r = yaml::resolve(n);
    switch (r.type) {
      case Resolved::Type::kNull:
        if (optional) return std::nullopt;
        fail(kNoScalar, n.mark);
      case Resolved::Type::kBool: fail(kNoScalar, n.mark);
      case Resolved::Type::kInt:
      case Resolved::Type::kFloat: return Scalar{r.number};
      case Resolved::Type::kString: break;
    }
    return Scalar{n.text};
  }

  // Each case number is the index of its key in kEntryKeys.
  void entry(const Node& n, Entry& e) {
    strict_record(n, "struct Entry", kEntryKeys, [&](std::size_t field, const Node& v) {
      switch (field) {
        case 0: e.http = scalar(v, true); break;
        case 1: e.serve = optional_text(v, "path string"); break;
        case 2: e.tcp = scalar(v, true); break;
        case 3:
          mapping(v, [&](const std::string& prefix, const Node& target) {
            Scope s(*this, prefix);
            // scalar never returns empty here, because with optional false a null fails instead.
            e.routes.insert_or_assign(prefix, *scalar(target, false));
          });
          break;
        case 4: shape(v, e.shape); break;
        case 5: e.keep_host = boolean(v); break;
        case 6: e.allow = list(v); break;
        case 7: e.allow_countries = list(v); break;
        case 8: e.block_ips = list(v); break;
        case 9: e.block_countries = list(v); break;
        case 10: e.block = list(v); break;
        case 11: e.password = optional_text(v, "a string"); break;
        case 12: e.require_login = boolean(v); break;
      }
    });
  }

  void shape(const Node& n, ShapeSpec& s) {
    strict_record(n, "struct ShapeSpec", kShapeKeys, [&](std::size_t field, const Node& v) {
      std::optional<Scalar>* slots[] = {&s.latency, &s.jitter, &s.bandwidth, &s.loss};
      *slots[field] = scalar(v, true);
    });
  }

  // The dotted key path of the node being decoded. It is empty at the root, where messages carry
  // no path prefix.
  std::string path_;
};

}  // namespace

std::string scalar_text(const Scalar& scalar) {
  if (const auto* text = std::get_if<std::string>(&scalar.value)) return *text;
  return yaml::number_text(std::get<double>(scalar.value));
}

Result<Manifest> parse(std::string_view text) {
  auto doc = yaml::read(text);
  if (!doc) return std::move(doc).error();
  Manifest out;
  // A document with no root, such as an empty file, decodes to an empty manifest; load then
  // reports that it defines no tunnels.
  if (doc->root()) {
    try {
      Decoder().manifest(*doc->root(), out);
    } catch (Failure& f) {
      return Error(std::move(f.message));
    }
  }
  // The extra-document check comes after decoding, so an error inside the first document is
  // reported before this one.
  if (doc->more_documents()) {
    return Error("deserializing from YAML containing more than one document is not supported");
  }
  return out;
}

}  // namespace vardune::manifest

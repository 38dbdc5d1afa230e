/*
 * Reads the first YAML document of a text through libyaml's event parser into a tree of Nodes, and
 * resolves scalars by the core schema. read() pulls one event at a time, frees it through the
 * Event wrapper, and passes each event inside the first document to Builder. Builder keeps a stack
 * of unfinished collections, registers anchors when their node completes, and shares the anchored
 * node for each alias while charging its depth and weight against Limits. resolve() tries the null
 * and boolean spellings, then parse_integer, then parse_float. number_text lays out a double's
 * shortest round-trip digits in plain decimal.
 */
#include "manifest/yaml_tree.h"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <system_error>

namespace vardune::manifest::yaml {
namespace {

Mark mark_of(const yaml_mark_t& m) { return Mark{m.line + 1, m.column + 1}; }

std::string syntax_message(const yaml_parser_t& p) {
  std::string out = p.problem ? p.problem : "unknown YAML error";
  const bool has_mark = p.problem_mark.line != 0 || p.problem_mark.column != 0;
  if (has_mark) {
    out += at(mark_of(p.problem_mark));
  } else if (p.problem_offset != 0) {
    out += " at position " + std::to_string(p.problem_offset);
  }
  if (p.context) {
    out += ", ";
    out += p.context;
    const bool context_marked = p.context_mark.line != 0 || p.context_mark.column != 0;
    // The context's place is added only when it differs from the problem's, so one place is not
    // printed twice.
    const bool same = p.context_mark.line == p.problem_mark.line &&
                      p.context_mark.column == p.problem_mark.column;
    if (context_marked && !same) out += at(mark_of(p.context_mark));
  }
  return out;
}

// Owning the parser here means yaml_parser_delete runs on every return from read, including error
// returns.
struct Parser {
  yaml_parser_t p;
  Parser() { yaml_parser_initialize(&p); }
  ~Parser() { yaml_parser_delete(&p); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

// `live` is set only after a successful parse, so an event that was never filled is not deleted;
// declaring it inside the loop frees each event before the next one is parsed.
struct Event {
  yaml_event_t e{};
  bool live = false;
  ~Event() { reset(); }
  void reset() {
    if (live) yaml_event_delete(&e);
    live = false;
  }
};

// Whether a scalar goes through the core schema's resolution: an unquoted one without a tag,
// or any with an explicit null, bool, int or float tag. Everything else is text.
bool resolvable(const yaml_event_t& e) {
  const auto& s = e.data.scalar;
  // Without a tag, only the plain style resolves, so a quoted "true" stays text.
  if (!s.tag) return s.style == YAML_PLAIN_SCALAR_STYLE;
  const auto* t = reinterpret_cast<const char*>(s.tag);
  for (const char* core : {"tag:yaml.org,2002:null", "tag:yaml.org,2002:bool", "tag:yaml.org,2002:int",
                           "tag:yaml.org,2002:float"}) {
    if (std::strcmp(t, core) == 0) return true;
  }
  return false;
}

// Builds the tree from the event stream. Collections under construction sit on `open_`;
// an anchor becomes usable only once its node is complete, so an alias can never refer to
// a node that contains it.
class Builder {
 public:
  Builder(std::deque<Node>& nodes, const Limits& limits) : nodes_(nodes), limits_(limits) {}

  // Returns the finished root when the event completes it.
  Result<const Node*> feed(const yaml_event_t& e) {
    switch (e.type) {
      case YAML_SCALAR_EVENT: {
        const auto& s = e.data.scalar;
        // The length is checked before the text is copied into a node.
        if (s.length > limits_.max_scalar) {
          return Error("scalar longer than " + std::to_string(limits_.max_scalar) + " bytes" +
                       at(mark_of(e.start_mark)));
        }
        Node& n = nodes_.emplace_back();
        n.kind = Node::Kind::kScalar;
        n.mark = mark_of(e.start_mark);
        n.text.assign(reinterpret_cast<const char*>(s.value), s.length);
        n.plain = resolvable(e);
        // One for the node plus its bytes: "abc" weighs 4.
        n.weight = 1 + n.text.size();
        return complete(n, s.anchor);
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // The new collection would sit at depth open_.size()+1, so with max_depth 128 the 129th
        // nested collection fails.
        if (open_.size() + 1 > limits_.max_depth) {
          return Error("recursion limit exceeded" + at(mark_of(e.start_mark)));
        }
        Node& n = nodes_.emplace_back();
        const bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        n.kind = seq ? Node::Kind::kSequence : Node::Kind::kMapping;
        n.mark = mark_of(e.start_mark);
        n.depth = 1;
        const yaml_char_t* anchor = seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor;
        // The anchor is copied because the event is freed once feed returns, while the name is
        // needed only at the matching end event; an empty string stands for no anchor.
        open_.push_back(Open{&n, anchor ? reinterpret_cast<const char*>(anchor) : ""});
        return static_cast<const Node*>(nullptr);
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        // libyaml emits an end event only after its start event, so the top of open_ is the
        // collection being closed.
        Open top = std::move(open_.back());
        open_.pop_back();
        return complete(*top.node, top.anchor.empty() ? nullptr : top.anchor.c_str());
      }
      case YAML_ALIAS_EVENT: {
        const auto* name = reinterpret_cast<const char*>(e.data.alias.anchor);
        const Mark mark = mark_of(e.start_mark);
        // anchors_ holds only completed nodes, so an alias inside its own anchored collection gets
        // "unknown anchor".
        auto it = anchors_.find(name);
        if (it == anchors_.end()) return Error("unknown anchor" + at(mark));
        const Node* target = it->second;
        // The alias places the target's whole depth under the open collections: with 3 open and a
        // target of depth 2 the total is 5.
        if (open_.size() + target->depth > limits_.max_depth) {
          return Error("recursion limit exceeded" + at(mark));
        }
        // The target is shared, not copied, yet each use charges its full weight over the whole
        // document: an alias to a node of weight 10 used 5 times adds 50.
        expanded_ += target->weight;
        if (expanded_ > limits_.max_alias_expansion) {
          return Error("repetition limit exceeded" + at(mark));
        }
        // attach, not complete, so an alias never registers an anchor of its own.
        return attach(target);
      }
      default:
        return static_cast<const Node*>(nullptr);
    }
  }

 private:
  struct Open {
    Node* node;
    std::string anchor;
  };

  template <class Anchor>
  Result<const Node*> complete(const Node& n, Anchor anchor) {
    // Anchor is either libyaml's name or the stored const char*; a reused name replaces the
    // earlier node for later aliases.
    if (anchor) anchors_[reinterpret_cast<const char*>(anchor)] = &n;
    return attach(&n);
  }

  // Hangs a finished node under the innermost open collection; with none open it is the root.
  Result<const Node*> attach(const Node* child) {
    if (open_.empty()) return child;
    Node& parent = *open_.back().node;
    parent.items.push_back(child);
    // A mapping holding a sequence of scalars: the sequence has depth 1 and the mapping 2.
    parent.depth = std::max(parent.depth, child->depth + 1);
    // Shared alias targets count again under each parent, so weight measures the expanded walk
    // rather than the nodes stored.
    parent.weight += child->weight;
    return static_cast<const Node*>(nullptr);
  }

  std::deque<Node>& nodes_;
  const Limits& limits_;
  std::vector<Open> open_;
  // The transparent comparator lets find take the alias's const char* without building a string.
  std::map<std::string, const Node*, std::less<>> anchors_;
  std::uint64_t expanded_ = 0;
};

// Hex letters are accepted and then rejected by base; empty input is false, so a lone sign or
// prefix is not a number.
bool all_of_digits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return false;
    if (v >= base) return false;
  }
  return true;
}

// Decimal integers and floats of the core schema; a leading zero followed only by digits is a
// string ("0123"), as YAML 1.2 asks.
bool parse_integer(std::string_view text, Resolved& out) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // size > 2 keeps a bare "0x" out of this branch; it then fails the leading-zero test and stays a
  // string.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    // "0123" is refused, while a single "0" passes.
    return false;
  }
  if (!all_of_digits(s, base)) return false;
  std::uint64_t v = 0;
  // The sign is already removed; a value beyond 2^64-1 gives result_out_of_range and is left to
  // parse_float.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  // Allows exactly -2^63 (magnitude 9223372036854775808); a larger negative magnitude is left to
  // parse_float.
  if (negative && v > (std::uint64_t{1} << 63)) return false;
  out.type = Resolved::Type::kInt;
  out.magnitude = v;
  // "-0" resolves to magnitude 0 with negative false.
  out.negative = negative && v != 0;
  // Magnitudes above 2^53 may round in the double.
  out.number = negative ? -static_cast<double>(v) : static_cast<double>(v);
  return true;
}

bool parse_float(std::string_view text, Resolved& out) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF") {
    out.type = Resolved::Type::kFloat;
    out.number = negative ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  // This compares the whole text, so a signed ".nan" does not match here and, having no digits,
  // stays a string.
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    out.type = Resolved::Type::kFloat;
    out.number = std::nan("");
    return true;
  }
  // Integer-looking text with a leading zero stays a string; "0.5" passes because of its point.
  if (s.size() > 1 && s[0] == '0' && all_of_digits(s, 10)) return false;
  // digits [. digits] or . digits, then an optional exponent
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  // At least one digit is needed before or after the point, so "." and "e5" stay strings.
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Trailing characters such as "1.5x" make the scalar a string.
  if (i != s.size()) return false;
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Values out of double's range fail here and stay strings.
  if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) return false;
  out.type = Resolved::Type::kFloat;
  out.number = negative ? -v : v;
  return true;
}

}  // namespace

std::string at(Mark mark) {
  return " at line " + std::to_string(mark.line) + " column " + std::to_string(mark.column);
}

Result<Document> read(std::string_view text, const Limits& limits) {
  Document doc;
  Parser parser;
  // The encoding is fixed to UTF-8 rather than detected from the input.
  yaml_parser_set_encoding(&parser.p, YAML_UTF8_ENCODING);
  yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  // Builder appends nodes to the document's deque, which keeps element addresses on emplace_back,
  // so pointers in items, open_ and anchors_ stay valid.
  Builder builder(doc.nodes_, limits);
  bool in_document = false;
  bool seen_document = false;
  for (;;) {
    Event ev;
    // On a syntax error the event was not filled, and `live` is still false.
    if (!yaml_parser_parse(&parser.p, &ev.e)) return Error(syntax_message(parser.p));
    ev.live = true;
    switch (ev.e.type) {
      case YAML_STREAM_END_EVENT:
        return doc;
      case YAML_DOCUMENT_START_EVENT:
        // A second document start ends the read; the rest of the text is never parsed.
        if (seen_document) {
          doc.more_documents_ = true;
          return doc;
        }
        in_document = seen_document = true;
        break;
      case YAML_DOCUMENT_END_EVENT:
        in_document = false;
        break;
      default:
        // Events outside a document, such as stream start, never reach the builder.
        if (in_document) {
          auto done = builder.feed(ev.e);
          if (!done) return std::move(done).error();
          // feed yields a non-null node only when the root completes.
          if (*done) doc.root_ = *done;
        }
        break;
    }
  }
}

Resolved resolve(const Node& n) {
  Resolved r;
  // Non-scalars and non-plain scalars keep the default type, kString.
  if (!n.is_scalar() || !n.plain) return r;
  const std::string& t = n.text;
  // An empty plain scalar, as in "key:" with no value, resolves to null.
  if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") {
    r.type = Resolved::Type::kNull;
  } else if (t == "true" || t == "True" || t == "TRUE") {
    r.type = Resolved::Type::kBool;
    r.boolean = true;
  } else if (t == "false" || t == "False" || t == "FALSE") {
    r.type = Resolved::Type::kBool;
  } else if (!parse_integer(t, r)) {
    parse_float(t, r);
  }
  return r;
}

std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits come from the scientific form; they are then laid out
  // without an exponent.
  char buf[64];
  // Without a precision, scientific gives the shortest round-trip digits: 2500 becomes "2.5e+03".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out = "-";
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  // For "2.5e+03" the digits are "25" and the exponent text "+03".
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  // The '+' is stripped first because from_chars accepts '-' but not '+'.
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // The decimal point sits after digit number exponent+1.
  const int point = exponent + 1;
  // 0.0001 is "1e-04": digits "1", point -3, giving "0." plus "000" plus "1".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace vardune::manifest::yaml

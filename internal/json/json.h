#pragma once
// The one JSON facade of the tree. Nothing else includes RapidJSON.
//
// Reading: Parse turns a text into a read-only tree (`Value`) owned by a
// `Document`. The parser is iterative (no recursion on deep input), caps the
// nesting at kMaxDepth levels, keeps every number as its literal text (so a
// 30-digit integer or 1.50000000 survives unchanged) and records for every
// value its raw slice of the source text (ids and parameters are passed on
// raw). Invalid UTF-8 inside strings is accepted and kept as bytes; the writer
// replaces it on the way out. Number literals of any size parse (1e400, a
// 400-digit integer): the facade never converts them, callers do on use and
// refuse what does not fit.
//
// Writing: `Writer` appends compact JSON to a string. Strings are escaped and
// every invalid UTF-8 byte is written as \ufffd, so the output is always valid
// JSON; a NaN or infinite double marks the writer failed. `Node` is a built
// tree for results: maps (keys written in byte order, a repeated key keeps its
// last value), records (members in the order they were set), arrays, scalars,
// coin amounts and raw JSON texts.
//
// Printing: Indent re-indents a JSON text with two blanks per level, keeping
// every literal (numbers and strings) byte for byte.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quarlex::json {

inline constexpr int kMaxDepth = 10000;

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

// A parsed JSON value. Views it hands out (Raw, Text) live as long as the
// Document that holds it.
class Value {
 public:
  struct Entry;

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool IsBool() const { return kind_ == Kind::Bool; }
  bool IsNumber() const { return kind_ == Kind::Number; }
  bool IsString() const { return kind_ == Kind::String; }
  bool IsArray() const { return kind_ == Kind::Array; }
  bool IsObject() const { return kind_ == Kind::Object; }

  bool Bool() const { return bool_; }
  // The literal text of a number, or the decoded content of a string.
  const std::string& Text() const { return text_; }
  // Array elements in order.
  std::span<const Value> Items() const { return items_; }
  // Object members in source order, duplicates included.
  std::span<const Entry> Members() const;
  // The value's exact slice of the source text.
  std::string_view Raw() const { return raw_; }

  // The last member named exactly `key`, or nullptr.
  const Value* Find(std::string_view key) const;
  // Request-style lookup: names compared without regard to ASCII case, a
  // member whose value is null counts as absent, the last match wins.
  const Value* FindFold(std::string_view key) const;

 private:
  friend class Builder;
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Entry> members_;
  std::string_view raw_;
};

struct Value::Entry {
  std::string key;
  Value value;
};

inline std::span<const Value::Entry> Value::Members() const { return members_; }

// A parse result: the source text (kept) and the tree over it.
class Document {
 public:
  const Value& Root() const { return *root_; }
  std::string_view Source() const { return *src_; }

 private:
  friend base::Result<Document> Parse(std::string_view);
  std::shared_ptr<const std::string> src_;
  std::shared_ptr<const Value> root_;
};

// Parses exactly one JSON value (white space around it allowed). Errors read
// "json: <reason> at offset N".
base::Result<Document> Parse(std::string_view text);

// True when the text is exactly one valid JSON value (same rules as Parse,
// without building a tree).
bool Valid(std::string_view text);

// Re-indents a valid JSON text: two blanks per level, ": " after keys, empty
// arrays and objects as [] and {}; literals unchanged. Fails on invalid JSON.
base::Result<std::string> Indent(std::string_view text);

// A valid JSON text without white space outside strings, with every invalid
// UTF-8 byte inside strings written as \ufffd (for echoing raw values such
// as request ids).
std::string Compact(std::string_view validJson);

// The JSON form of a coin amount in base units: sign, whole coins, a point
// and exactly eight digits ("%s%d.%08d"); INT64_MIN included.
std::string AmountText(int64_t units);

// Appends `s` as a JSON string literal (quotes included) to `out`; invalid
// UTF-8 bytes become \ufffd.
void AppendQuoted(std::string& out, std::string_view s);

// Streaming compact writer. Calls must form a well-nested value; Key only
// inside objects. Failed() reports a non-finite double.
class Writer {
 public:
  Writer() { stack_.reserve(16); }
  explicit Writer(size_t reserve) : Writer() { out_.reserve(reserve); }

  void Null() { Sep(); out_.append("null", 4); }
  void Bool(bool b) {
    Sep();
    if (b) out_.append("true", 4); else out_.append("false", 5);
  }
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Shortest text that reads back as the same double; fixed notation
  // between 1e-6 and 1e21, exponent notation outside.
  void Double(double v);
  void String(std::string_view s) { Sep(); AppendQuoted(out_, s); }
  // A text that already is JSON, written unchanged.
  void Raw(std::string_view json) { Sep(); out_.append(json); }
  void Amount(int64_t units);
  void StartObject() { Sep(); out_.push_back('{'); stack_.push_back(0); }
  void EndObject() { out_.push_back('}'); stack_.pop_back(); }
  void StartArray() { Sep(); out_.push_back('['); stack_.push_back(0); }
  void EndArray() { out_.push_back(']'); stack_.pop_back(); }
  void Key(std::string_view k) {
    Sep();
    AppendQuoted(out_, k);
    out_.push_back(':');
    afterKey_ = true;
  }

  bool Failed() const { return failed_; }
  const std::string& Str() const { return out_; }
  std::string Take() { return std::move(out_); }
  void Clear() { out_.clear(); stack_.clear(); afterKey_ = false; failed_ = false; }

 private:
  void Sep() {
    if (afterKey_) { afterKey_ = false; return; }
    if (!stack_.empty()) {
      if (stack_.back()) out_.push_back(',');
      stack_.back() = 1;
    }
  }
  std::string out_;
  std::vector<uint8_t> stack_;
  bool afterKey_ = false;
  bool failed_ = false;
};

// A built JSON value for results.
class Node {
 public:
  struct Field;

  Node();  // null
  ~Node();
  Node(Node&&) noexcept;
  Node& operator=(Node&&) noexcept;
  Node(const Node&);
  Node& operator=(const Node&);
  static Node Null() { return Node(); }
  static Node Bool(bool b) { Node n(T::Bool); n.v_.i = b; return n; }
  static Node Int(int64_t v) { Node n(T::Int); n.v_.i = v; return n; }
  static Node Uint(uint64_t v) { Node n(T::Uint); n.v_.u = v; return n; }
  static Node Double(double v) { Node n(T::Double); n.v_.d = v; return n; }
  static Node String(std::string s) { Node n(T::String); n.s_ = std::move(s); return n; }
  // A text that already is JSON (a raw id, a number literal, a pre-written result).
  static Node Raw(std::string json) { Node n(T::Raw); n.s_ = std::move(json); return n; }
  static Node Amount(int64_t units) { Node n(T::Amount); n.v_.i = units; return n; }
  static Node Array() { return Node(T::Array); }
  // An object written with its keys in byte order.
  static Node Map() { return Node(T::Map); }
  // An object written with its members in the order they were set.
  static Node Record() { return Node(T::Record); }

  bool IsNull() const { return t_ == T::Null; }

  // Array: appends; returns *this for chaining.
  Node& Push(Node v);
  // Map or record: sets a member; returns *this for chaining.
  Node& Set(std::string key, Node v);
  size_t Size() const;
  // Room for n elements or members.
  void Reserve(size_t n);

  void Write(Writer& w) const;
  // About the length of the written text (for reserving).
  size_t SizeHint() const;
  // Compact JSON text; fails on a non-finite double.
  base::Result<std::string> ToJSON() const;

 private:
  enum class T : uint8_t { Null, Bool, Int, Uint, Double, String, Raw, Amount, Array, Map, Record };
  explicit Node(T t);
  T t_ = T::Null;
  union {
    int64_t i;
    uint64_t u;
    double d;
  } v_{0};
  std::string s_;
  std::vector<Node> items_;
  std::vector<Field> fields_;
};

struct Node::Field {
  std::string key;
  Node value;
};

// Defined here, where Field is complete.
inline Node::Node() = default;
inline Node::Node(T t) : t_(t) {}
inline Node::~Node() = default;
inline Node::Node(Node&&) noexcept = default;
inline Node& Node::operator=(Node&&) noexcept = default;
inline Node::Node(const Node&) = default;
inline Node& Node::operator=(const Node&) = default;

}  // namespace quarlex::json

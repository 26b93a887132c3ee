#pragma once
// Typed, lenient decoding of the node's JSON answers: a missing or null member
// leaves the field at its zero value and unknown members are ignored, but a
// member of the wrong kind, or an integer outside its field's range, fails.
// Texts that are not valid UTF-8 keep their valid parts and get U+FFFD for
// every bad byte, so a miner's tag or a peer's agent string never fails a
// decoding.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/json/json.h"

namespace quarlex::explorer {

// Replaces every byte that does not start a valid UTF-8 sequence by U+FFFD.
std::string ValidUTF8(std::string_view s);
// Length of the valid UTF-8 sequence at s[i] (i < s.size()), or 0 when none
// starts there (overlong forms, surrogates and code points past U+10FFFF
// included).
size_t UTF8SequenceLen(std::string_view s, size_t i);

namespace decode {

base::Status Scalar(const json::Value& v, int64_t& out);
base::Status Scalar(const json::Value& v, int32_t& out);
base::Status Scalar(const json::Value& v, uint32_t& out);
base::Status Scalar(const json::Value& v, uint64_t& out);
base::Status Scalar(const json::Value& v, double& out);
base::Status Scalar(const json::Value& v, bool& out);
base::Status Scalar(const json::Value& v, std::string& out);

}  // namespace decode

// decodeValue overloads: scalars, lists, maps of text keys, optionals, and
// the explorer's records (declared where the records are).
inline base::Status decodeValue(const json::Value& v, int64_t& o) { return decode::Scalar(v, o); }
inline base::Status decodeValue(const json::Value& v, int32_t& o) { return decode::Scalar(v, o); }
inline base::Status decodeValue(const json::Value& v, uint32_t& o) { return decode::Scalar(v, o); }
inline base::Status decodeValue(const json::Value& v, uint64_t& o) { return decode::Scalar(v, o); }
inline base::Status decodeValue(const json::Value& v, double& o) { return decode::Scalar(v, o); }
inline base::Status decodeValue(const json::Value& v, bool& o) { return decode::Scalar(v, o); }
inline base::Status decodeValue(const json::Value& v, std::string& o) { return decode::Scalar(v, o); }

// Declared before any definition so that every overload sees the others.
template <class T>
base::Status decodeValue(const json::Value& v, std::vector<T>& out);
template <class T>
base::Status decodeValue(const json::Value& v, std::map<std::string, T>& out);
template <class T>
base::Status decodeValue(const json::Value& v, std::optional<T>& out);

template <class T>
base::Status decodeValue(const json::Value& v, std::vector<T>& out) {
  out.clear();
  if (v.IsNull()) return base::Ok();
  if (!v.IsArray()) return base::Fail("want an array");
  out.resize(v.Items().size());
  size_t i = 0;
  for (const json::Value& e : v.Items()) {
    if (e.IsNull()) {
      out[i] = T{};
    } else if (auto s = decodeValue(e, out[i]); !s) {
      return base::Fail(base::Errorf("[%d]: %w", i, s.error()));
    }
    ++i;
  }
  return base::Ok();
}

template <class T>
base::Status decodeValue(const json::Value& v, std::map<std::string, T>& out) {
  out.clear();
  if (v.IsNull()) return base::Ok();
  if (!v.IsObject()) return base::Fail("want an object");
  for (const auto& m : v.Members()) {
    T val{};
    if (!m.value.IsNull())
      if (auto s = decodeValue(m.value, val); !s)
        return base::Fail(base::Errorf("%s: %w", m.key, s.error()));
    out[ValidUTF8(m.key)] = std::move(val);
  }
  return base::Ok();
}

template <class T>
base::Status decodeValue(const json::Value& v, std::optional<T>& out) {
  if (v.IsNull()) {
    out.reset();
    return base::Ok();
  }
  T val{};
  if (auto s = decodeValue(v, val); !s) return s;
  out = std::move(val);
  return base::Ok();
}

namespace decode {

// Walks the members of one object (null counts as an empty object).
class Object {
 public:
  explicit Object(const json::Value& v);
  // Decodes the member `key` (when present and not null) with decodeValue.
  template <class T>
  Object& Field(std::string_view key, T& out) {
    if (!err_) {
      if (const json::Value* m = find(key)) {
        if (auto s = decodeValue(*m, out); !s) err_ = base::Errorf("%s: %w", key, s.error());
      }
    }
    return *this;
  }
  // The member itself (for raw texts), or nullptr.
  const json::Value* Member(std::string_view key) const { return find(key); }
  base::Status Status() const {
    if (err_) return base::Fail(*err_);
    return base::Ok();
  }

 private:
  const json::Value* find(std::string_view key) const;
  const json::Value* v_;
  std::optional<base::Error> err_;
};

}  // namespace decode

}  // namespace quarlex::explorer

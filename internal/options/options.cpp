/*
 * Turns command-line arguments into values stored in variables that the caller owns. Each typed
 * definition wraps its target in a Value and hands it to Var, which files it in flags_ by name;
 * all definitions must therefore come before Parse. Parse walks the arguments from left to right,
 * looks each name up and lets Value::Set convert the text and write the target. The first failure
 * ends the walk, so options before it have already taken effect and later ones have not.
 */
#include "internal/options/options.h"

#include <charconv>
#include <cstdio>
#include <limits>

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace quarlex::options {

namespace {

class stringValue final : public Value {
 public:
  explicit stringValue(std::string* p) : p_(p) {}
  base::Status Set(std::string_view text) override {
    *p_ = std::string(text);
    return base::Ok();
  }
  std::string String() const override { return *p_; }
  std::string Kind() const override { return "string"; }

 private:
  std::string* p_;
};

class boolValue final : public Value {
 public:
  explicit boolValue(bool* p) : p_(p) {}
  base::Status Set(std::string_view text) override {
    auto v = ParseSwitch(text);
    // Returning before the assignment leaves the target as it was when the text is bad.
    if (!v) return base::Fail(v.error());
    *p_ = *v;
    return base::Ok();
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  // Kind is not overridden: Usage prints it only for options that are not switches.
  bool IsSwitch() const override { return true; }

 private:
  bool* p_;
};

template <class T>
class intValue final : public Value {
 public:
  explicit intValue(T* p) : p_(p) {}
  base::Status Set(std::string_view text) override {
    // The limits of T are applied here, so the cast below cannot lose bits.
    auto v = ParseInt(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (!v) return base::Fail(v.error());
    *p_ = static_cast<T>(*v);
    return base::Ok();
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string Kind() const override { return "int"; }

 private:
  T* p_;
};

// Whether a default is worth showing in the usage text.
bool isZero(const std::string& def) { return def.empty() || def == "0" || def == "false"; }

}  // namespace

base::Result<bool> ParseSwitch(std::string_view text) {
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return base::Fail("parse error");
}

base::Result<int64_t> ParseInt(std::string_view text, int64_t min, int64_t max) {
  std::string_view digits = text;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return base::Fail("parse error");
  // All characters are checked before any arithmetic, so a long number with a stray letter is a
  // parse error and not a range error.
  for (char c : digits) {
    if (c < '0' || c > '9') return base::Fail("parse error");
  }
  // Accumulate as a negative number so that the minimum of int64 fits.
  int64_t v = 0;
  for (char c : digits) {
    const int d = c - '0';
    // Tests v * 10 - d against the minimum without computing it. Division rounds toward zero, so
    // with d = 8 the bound is -922337203685477580, which still passes and reaches the minimum
    // exactly; with d = 9 it is -922337203685477579 and the same v is refused.
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return base::Fail("value out of range");
    v = v * 10 - d;
  }
  if (!neg) {
    // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign is
    // refused before the negation could overflow.
    if (v == std::numeric_limits<int64_t>::min()) return base::Fail("value out of range");
    v = -v;
  }
  if (v < min || v > max) return base::Fail("value out of range");
  return v;
}

base::Status MultiFlag::Set(std::string_view text) {
  size_t start = 0;
  // start may equal the size, as after a trailing comma; substr then gives an empty piece, which
  // is dropped, and the loop ends.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = base::TrimSpace(text.substr(start, comma - start));
    if (!piece.empty()) v_->emplace_back(piece);
    start = comma + 1;
  }
  return base::Ok();
}

std::string MultiFlag::String() const {
  std::string out;
  for (size_t i = 0; i < v_->size(); ++i) {
    if (i > 0) out += ',';
    out += (*v_)[i];
  }
  return out;
}

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {
  out_ = [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
  };
}

void FlagSet::Var(std::unique_ptr<Value> value, std::string name, std::string usage) {
  if (flags_.contains(name)) base::Panic(program_ + " flag redefined: " + name);
  flag f;
  f.name = name;
  f.usage = std::move(usage);
  // Read before the value is moved away. It is the default only because the typed definitions fill
  // the target before calling Var.
  f.def = value->String();
  f.value = std::move(value);
  flags_.emplace(std::move(name), std::move(f));
}

void FlagSet::String(std::string* target, std::string name, std::string def, std::string usage) {
  *target = std::move(def);
  Var(std::make_unique<stringValue>(target), std::move(name), std::move(usage));
}

void FlagSet::Bool(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  Var(std::make_unique<boolValue>(target), std::move(name), std::move(usage));
}

void FlagSet::Int(int* target, std::string name, int def, std::string usage) {
  *target = def;
  Var(std::make_unique<intValue<int>>(target), std::move(name), std::move(usage));
}

void FlagSet::Int64(int64_t* target, std::string name, int64_t def, std::string usage) {
  *target = def;
  Var(std::make_unique<intValue<int64_t>>(target), std::move(name), std::move(usage));
}

void FlagSet::List(std::vector<std::string>* target, std::string name, std::string usage) {
  target->clear();
  Var(std::make_unique<MultiFlag>(target), std::move(name), std::move(usage));
}

bool FlagSet::Given(std::string_view name) const { return given_.contains(name); }

// Shows the default text saved by Var, not the current values, so the output is the same after a
// partly completed Parse.
std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -";
    out += name;
    if (!f.value->IsSwitch()) {
      out += ' ';
      out += f.value->Kind();
    }
    out += "\n    \t";
    out += f.usage;
    if (!isZero(f.def)) {
      if (f.value->Kind() == "string") {
        out += " (default " + base::Quote(f.def) + ")";
      } else {
        out += " (default " + f.def + ")";
      }
    }
    out += "\n";
  }
  return out;
}

base::Error FlagSet::fail(std::string message) {
  // Printed first, because the message is moved into the error on the next line.
  out_(message + "\n" + Usage());
  return base::Error::New(std::move(message));
}

base::Status FlagSet::Parse(std::span<const std::string> args) {
  if (parsed_) base::Panic(program_ + ": options parsed twice");
  // Set before any argument is read, so a failed Parse also uses up the single call.
  parsed_ = true;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // An empty argument, a lone "-" and a plain word all stop here without being consumed, so they
    // stay first in Args.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return base::Fail(fail("bad flag syntax: " + arg));
    }
    // From here i points at the argument after the option, which is where a separate value is
    // taken from.
    ++i;
    std::string_view value;
    bool hasValue = false;
    // Only the first "=" splits, so "-network=a=b" gives "a=b". "-network=" counts as having a
    // value, an empty one.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        out_(Usage());
        return base::Fail(ErrHelp);
      }
      return base::Fail(fail("flag provided but not defined: -" + std::string(name)));
    }
    Value& v = *it->second.value;
    if (v.IsSwitch()) {
      if (!hasValue) value = "true";
      if (auto st = v.Set(value); !st) {
        return base::Fail(fail(base::Sprintf("invalid boolean value %q for -%s: %v", value, name,
                                             st.error())));
      }
    } else {
      if (!hasValue && i < args.size()) {
        // Taken whatever it looks like, so "-port -5" works, and a word that resembles an option
        // is also used as the value.
        value = args[i];
        ++i;
        hasValue = true;
      }
      if (!hasValue) return base::Fail(fail("flag needs an argument: -" + std::string(name)));
      if (auto st = v.Set(value); !st) {
        return base::Fail(
            fail(base::Sprintf("invalid value %q for flag -%s: %v", value, name, st.error())));
      }
    }
    // Reached only after Set succeeded, so a rejected option does not count as given.
    given_[std::string(name)] = true;
  }
  // Filled only when the whole walk succeeds; after an error Args() stays empty.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return base::Ok();
}

}  // namespace quarlex::options

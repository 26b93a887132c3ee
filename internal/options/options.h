#pragma once
// The command-line option parser shared by every program of the system.
//
// An option is a dash (or two) and its name: "-name=value" or "-name value";
// a switch is given bare ("-listen") or with "=true"/"=false" ("=1"/"=0"),
// never with a separate value. Parsing stops at the first argument that is not
// an option, or after "--"; the rest is left for the program (Args). "-h" and
// "-help", unless defined, print the usage text and end with ErrHelp. Any
// other failure prints its message and the usage text to the output and is
// returned as an error, so the caller decides the exit status.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quarlex::options {

inline const base::Error ErrHelp = base::Error::Fixed("flag: help requested");

// The value behind one option.
class Value {
 public:
  virtual ~Value() = default;
  // Takes the text given for the option.
  virtual base::Status Set(std::string_view text) = 0;
  // The current value as text (shown as the default in the usage text).
  virtual std::string String() const = 0;
  // A switch takes no separate value argument.
  virtual bool IsSwitch() const { return false; }
  // The word after the option's name in the usage text ("string", "int").
  virtual std::string Kind() const { return "value"; }
};

// Strict parsers used by the built-in kinds.
base::Result<bool> ParseSwitch(std::string_view text);  // true false 1 0
base::Result<int64_t> ParseInt(std::string_view text, int64_t min, int64_t max);

// A list option: every occurrence is split at ",", each piece trimmed of
// white space, empty pieces dropped, and the rest appended in order.
class MultiFlag final : public Value {
 public:
  explicit MultiFlag(std::vector<std::string>* target) : v_(target) {}
  base::Status Set(std::string_view text) override;
  std::string String() const override;  // the items joined with ","

 private:
  std::vector<std::string>* v_;
};

class FlagSet {
 public:
  using Output = std::function<void(std::string_view)>;

  // Messages and usage go to standard error unless SetOutput says otherwise.
  explicit FlagSet(std::string program);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each definition stores the default in *target at once; target must
  // outlive the set. Defining a name twice aborts the program.
  void String(std::string* target, std::string name, std::string def, std::string usage);
  void Bool(bool* target, std::string name, bool def, std::string usage);
  void Int(int* target, std::string name, int def, std::string usage);
  void Int64(int64_t* target, std::string name, int64_t def, std::string usage);
  void List(std::vector<std::string>* target, std::string name, std::string usage);
  void Var(std::unique_ptr<Value> value, std::string name, std::string usage);

  // Parses the arguments after the program name. May be called once.
  base::Status Parse(std::span<const std::string> args);
  base::Status Parse(const std::vector<std::string>& args) {
    return Parse(std::span<const std::string>(args));
  }

  // Whether the option was given during Parse.
  bool Given(std::string_view name) const;
  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }
  const std::string& Program() const { return program_; }

  // "Usage of <program>:" and one entry per option, sorted by name.
  std::string Usage() const;
  void SetOutput(Output out) { out_ = std::move(out); }

 private:
  struct flag {
    std::string name;
    std::string usage;
    std::string def;
    std::unique_ptr<Value> value;
  };
  base::Error fail(std::string message);

  std::string program_;
  std::map<std::string, flag, std::less<>> flags_;
  std::map<std::string, bool, std::less<>> given_;
  std::vector<std::string> rest_;
  Output out_;
  bool parsed_ = false;
};

}  // namespace quarlex::options

// Command-line flags in the form the program's usage documents: "-name value",
// "-name=value", "--name" alike, boolean flags without a value, parsing stops
// at the first argument that is not a flag (or after "--").
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "internal/base/error.hpp"

namespace orvane::cli {

// "-h" or "-help" was given: the usage has been printed.
inline const Error ErrHelp = NewError("flag: help requested");

class FlagSet {
 public:
  FlagSet(std::string name, std::ostream& err) : name_(std::move(name)), err_(err) {}
  // The flag's value lives in `*target`, which starts at `def` and must
  // outlive Parse.
  void String(std::string* target, const std::string& name, std::string def, std::string help);
  void Bool(bool* target, const std::string& name, bool def, std::string help);
  // On a malformed or unknown flag prints the usage and fails with the
  // message (the caller prints it); "-h"/"-help" prints the usage and fails
  // with ErrHelp.
  Status Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return rest_; }
  void PrintUsage() const;

 private:
  struct Flag {
    std::string* str = nullptr;
    bool* boolean = nullptr;
    std::string help;
    std::string def;
  };
  Status Failure(const std::string& message);
  std::string name_;
  std::ostream& err_;
  std::map<std::string, Flag> flags_;  // sorted, as the usage lists them
  std::vector<std::string> rest_;
};

}  // namespace orvane::cli

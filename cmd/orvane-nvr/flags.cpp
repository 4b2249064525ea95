/*
 * Maps flag names to the caller's variables and fills them from the arguments. Flags must be
 * defined before Parse, which writes through the stored pointers as it goes, so flags ahead of a
 * bad one stay set after a failure. What follows the flags ends up in rest_.
 */
#include "cmd/orvane-nvr/flags.hpp"

#include "internal/base/text.hpp"

namespace orvane::cli {

void FlagSet::String(std::string* target, const std::string& name, std::string def, std::string help) {
  *target = def;
  // The assignment to the target comes first because def is moved from here.
  flags_[name] = Flag{.str = target, .help = std::move(help), .def = std::move(def)};
}

void FlagSet::Bool(bool* target, const std::string& name, bool def, std::string help) {
  *target = def;
  flags_[name] = Flag{.boolean = target, .help = std::move(help), .def = def ? "true" : "false"};
}

void FlagSet::PrintUsage() const {
  err_ << "Usage of " << name_ << ":\n";
  for (const auto& [name, flag] : flags_) {
    err_ << "  -" << name;
    if (flag.str != nullptr) err_ << " string";
    err_ << "\n    \t" << flag.help;
    if (flag.str != nullptr && !flag.def.empty()) err_ << " (default " << Quote(flag.def) << ")";
    if (flag.boolean != nullptr && flag.def == "true") err_ << " (default true)";
    err_ << "\n";
  }
}

Status FlagSet::Failure(const std::string& message) {
  // The message itself is printed once, by whoever reports the failure.
  PrintUsage();
  return Fail(message);
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the flags
      ++i;
      break;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Failure("bad flag syntax: " + arg);
    std::string value;
    bool has_value = false;
    // Splits at the first '=': "-config=a=b" gives name "config" and value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Tested after the lookup, so a set can define its own "h" or "help".
      if (name == "h" || name == "help") {
        PrintUsage();
        return std::unexpected(ErrHelp);
      }
      return Failure("flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;
    if (flag.boolean != nullptr) {
      // A boolean does not take the next argument: "-v false" sets true, and "false" then ends the
      // flags.
      if (!has_value || value == "true" || value == "1") {
        *flag.boolean = true;
      } else if (value == "false" || value == "0") {
        *flag.boolean = false;
      } else {
        return Failure("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      }
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return Failure("flag needs an argument: -" + name);
      // Takes the next word whatever it looks like: "-config -v" sets config to "-v".
      value = args[++i];
    }
    *flag.str = value;
  }
  // i is at the first word not consumed, which after "--" is the one behind it.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace orvane::cli

#include "platform/flags.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/text.h"

namespace platform {
namespace {

// The truth values a boolean option accepts after "=".
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// Adds `flag`, or replaces the definition of the same name: the later definition wins.
template <class FlagT>
void Define(std::vector<FlagT>& flags, FlagT flag) {
  auto same =
      std::find_if(flags.begin(), flags.end(), [&](const FlagT& f) { return f.name == flag.name; });
  if (same != flags.end()) {
    *same = std::move(flag);
  } else {
    flags.push_back(std::move(flag));
  }
}

}  // namespace

void FlagSet::String(std::string* target, std::string name, std::string default_value,
                     std::string usage) {
  *target = default_value;
  Flag flag{std::move(name), std::move(usage), std::move(default_value), target, nullptr};
  Define(flags_, std::move(flag));
}

void FlagSet::Bool(bool* target, std::string name, bool default_value, std::string usage) {
  *target = default_value;
  Flag flag{std::move(name), std::move(usage), default_value ? "true" : "false", nullptr, target};
  Define(flags_, std::move(flag));
}

const FlagSet::Flag* FlagSet::Find(const std::string& name) const {
  for (const Flag& flag : flags_) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

// Parses one argument after another. When parsing stops without error, Remaining() holds the
// arguments that were not options ("--" itself is consumed). When it stops with an error, or at
// -h/-help, Remaining() holds the argument that stopped it and everything after it.
Result<void> FlagSet::Parse(const std::vector<std::string>& args, std::string& diagnostics) {
  std::size_t i = 0;
  const auto stop = [&](std::size_t from) {
    remaining_.assign(args.begin() + static_cast<std::ptrdiff_t>(from), args.end());
  };
  const auto fail = [&](std::size_t at, std::string text) -> Result<void> {
    diagnostics += text;
    diagnostics += '\n';
    diagnostics += Usage();
    stop(at);
    return Error{std::move(text)};
  };

  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option, or a lone "-"
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(i, "bad flag syntax: " + arg);
    }

    // The name ends at the first "=", which cannot be its first character.
    std::optional<std::string_view> value;
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const std::string name_text(name);

    const Flag* flag = Find(name_text);
    if (flag == nullptr) {
      if (name_text == "h" || name_text == "help") {
        diagnostics += Usage();
        stop(i);
        return Error{"flag: help requested"};
      }
      return fail(i, "flag provided but not defined: -" + name_text);
    }

    if (flag->boolean != nullptr) {
      // A boolean never takes the next argument; a refused value leaves it false.
      if (!value) {
        *flag->boolean = true;
      } else {
        const std::optional<bool> parsed = ParseBool(*value);
        *flag->boolean = parsed.value_or(false);
        if (!parsed) {
          return fail(
              i, "invalid boolean value " + Quote(*value) + " for -" + name_text + ": parse error");
        }
      }
      ++i;
      continue;
    }

    // A text option takes the next argument, whatever it looks like, when it has no "=".
    if (value) {
      *flag->text = std::string(*value);
      ++i;
    } else if (i + 1 < args.size()) {
      *flag->text = args[i + 1];
      i += 2;
    } else {
      return fail(i, "flag needs an argument: -" + name_text);
    }
  }
  stop(i);
  return {};
}

// Entries in byte order of the names:
//   "  -NAME string\n    \tUSAGE (default \"VALUE\")\n" for a text option with a default,
//   "  -NAME\n    \tUSAGE\n" for a boolean option whose default is false
// A boolean whose default is true adds " (default true)".
std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  sorted.reserve(flags_.size());
  for (const Flag& flag : flags_) sorted.push_back(&flag);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string out = "Usage of " + name_ + ":\n";
  for (const Flag* flag : sorted) {
    out += "  -" + flag->name;
    if (flag->text != nullptr) out += " string";
    out += "\n    \t" + flag->usage;
    if (flag->text != nullptr && !flag->default_text.empty()) {
      out += " (default " + Quote(flag->default_text) + ")";
    } else if (flag->boolean != nullptr && flag->default_text == "true") {
      out += " (default true)";
    }
    out += '\n';
  }
  return out;
}

}  // namespace platform

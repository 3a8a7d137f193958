#include "base/flags.hpp"

#include <stdexcept>
#include <utility>

#include "base/duration.hpp"
#include "base/quote.hpp"

void flag_set::add(std::string name, flag f)
{
  if (!flags_.emplace(name, std::move(f)).second)
    throw std::logic_error("flag redefined: " + name);
}

void flag_set::add_string(std::string name, std::string* target, std::string def, std::string help)
{
  std::string shown = def.empty() ? "" : quote(def);
  *target = std::move(def);
  add(std::move(name), {target, std::move(shown), std::move(help)});
}

void flag_set::add_duration(std::string name, std::chrono::nanoseconds* target, std::chrono::nanoseconds def,
                            std::string help)
{
  *target = def;
  add(std::move(name), {target, def.count() == 0 ? "" : format_duration(def), std::move(help)});
}

std::optional<int> flag_set::parse(std::span<const std::string_view> args, std::string_view prog,
                                   std::string& diag)
{
  auto fail = [&](std::string_view line) {
    diag += line;
    diag += '\n';
    diag += usage(prog);
    return 2;
  };

  for (std::size_t i = 0; i < args.size();) {
    std::string_view arg = args[i++];
    // "-" alone is left to the program as an operand; "--" ends the options and is consumed.
    if (arg.size() < 2 || arg[0] != '-' || arg == "--")
      break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name[0] == '-' || name[0] == '=')
      return fail("bad flag syntax: " + std::string(arg));

    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") {
        diag += usage(prog);
        return 0;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }

    // Every option takes a value, so the next argument is it even when it starts with a dash.
    if (!value && i < args.size())
      value = args[i++];
    if (!value)
      return fail("flag needs an argument: -" + std::string(name));

    if (auto* s = std::get_if<std::string*>(&it->second.target)) {
      **s = *value;
    } else if (auto d = parse_duration(*value)) {
      *std::get<std::chrono::nanoseconds*>(it->second.target) = *d;
    } else {
      return fail("invalid value " + quote(*value) + " for flag -" + std::string(name) + ": parse error");
    }
  }
  return std::nullopt;
}

std::string flag_set::usage(std::string_view prog) const
{
  std::string out = "Usage of " + std::string(prog) + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string entry = "  -" + name + (std::holds_alternative<std::string*>(f.target) ? " string" : " duration");
    // Go puts the help of a one-letter flag without a value word ("-v") on the same line;
    // all of ours take a value, so theirs always goes on the next.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    // Continuation lines of the help get the same indent as its first line.
    for (char c : f.help) {
      entry += c;
      if (c == '\n')
        entry += "    \t";
    }
    if (!f.shown_default.empty())
      entry += " (default " + f.shown_default + ")";
    out += entry + "\n";
  }
  return out;
}

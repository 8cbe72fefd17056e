#include "command_line.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "io.h"

// The parser behaves as Python's argparse (3.11) does for a parser made with
// add_help=False, three options that take one value, one store_true switch
// and a REMAINDER positional; messages are worded as argparse words them.
// CommandLineTest.ParsesTableOfCommandLines pins every rule below with the
// rows quoted after it:
// - The first argument that is neither an option nor an option's value begins
//   the remainder, which keeps all that follows unchanged ("./app -a x"). So
//   does "--", which stays in it ("-- ./app"; "-a -- w" leaves -a without a
//   value).
// - A value is the next argument or attached: "-a10.1.2.3", "-a=h",
//   "--port=0443"; a long option splits at its first "=" ("--task-name=x=y").
// - Prefixes: a long option may be shortened to any prefix ("--addr", "--p",
//   "--task", "--deb"). The ambiguity check: a prefix of several long options
//   is an error ("--=1", a prefix of all four).
// - An argument that begins with "-" is an option, never a value ("-n -a h"),
//   unless it reads as a negative number, as no option looks like one: "-5"
//   ("-p -5"), "-.5" and "-1.25" are values, "-1." is not; before the
//   remainder such a number begins it ("-7"). One holding a space is no
//   option either ("-x y").
// - "-dX": text attached to a switch is read as more short options, so "-dX"
//   is "-d -X" ("-da1.2.3.4"); "-dx" fails as "x" is none, and a long switch
//   takes no attached text ("--debug=1").
// - A repeated option keeps its last value ("-p 1 -p 2"); unrecognised options
//   are reported together ("-x --bogus=1").

namespace agent {
namespace {

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// A Python-style repr of a string, as the parser's messages quote values.
std::string quoted(const std::string& s) {
  char quote = '\'';
  if (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) {
    quote = '"';
  }
  std::string out(1, quote);
  for (unsigned char c : s) {
    if (c == '\\' || c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + quote;
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "-5", "-.5" or "-1.25": such an argument is a value, not an option.
bool looks_like_negative_number(const std::string& arg) {
  std::string_view rest(arg);
  if (rest.size() < 2 || rest[0] != '-') return false;
  rest.remove_prefix(1);
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return all_digits(rest);
  std::string_view fraction = rest.substr(dot + 1);
  return !fraction.empty() && all_digits(rest.substr(0, dot)) && all_digits(fraction);
}

}  // namespace

std::optional<std::string> ParsedArgs::value(const std::string& dest) const {
  auto it = values.find(dest);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

void ArgumentParser::add_option(const std::string& short_name,
                                const std::string& long_name,
                                const std::string& dest, bool takes_value) {
  options_.push_back({short_name, long_name, dest, takes_value});
}

int ArgumentParser::find(const std::string& option_string) const {
  for (size_t i = 0; i < options_.size(); ++i) {
    if (options_[i].short_name == option_string ||
        options_[i].long_name == option_string) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Decides whether `arg` is an option (sets *match) or a positional argument
// (leaves it empty). Fails only for an ambiguous prefix.
bool ArgumentParser::classify(const std::string& arg,
                              std::optional<Match>* match,
                              std::string* error) const {
  match->reset();
  if (arg.empty() || arg[0] != '-') return true;
  if (int i = find(arg); i >= 0) {
    *match = Match{i, arg, std::nullopt};
    return true;
  }
  if (arg.size() == 1) return true;
  if (size_t eq = arg.find('='); eq != std::string::npos) {
    std::string name = arg.substr(0, eq);
    if (int i = find(name); i >= 0) {
      *match = Match{i, name, arg.substr(eq + 1)};
      return true;
    }
  }
  std::vector<Match> candidates;
  if (arg[1] == '-') {
    size_t eq = arg.find('=');
    std::string prefix = arg.substr(0, eq);
    std::optional<std::string> explicit_value;
    if (eq != std::string::npos) explicit_value = arg.substr(eq + 1);
    for (size_t i = 0; i < options_.size(); ++i) {
      if (starts_with(options_[i].long_name, prefix)) {
        candidates.push_back({static_cast<int>(i), options_[i].long_name,
                              explicit_value});
      }
    }
  } else {
    std::string short_prefix = arg.substr(0, 2);
    for (size_t i = 0; i < options_.size(); ++i) {
      if (options_[i].short_name == short_prefix) {
        candidates.push_back({static_cast<int>(i), short_prefix, arg.substr(2)});
      }
    }
  }
  if (candidates.size() > 1) {
    std::string names;
    for (const Match& m : candidates) {
      names += (names.empty() ? "" : ", ") + m.option_string;
    }
    *error = "ambiguous option: " + arg + " could match " + names;
    return false;
  }
  if (candidates.size() == 1) {
    *match = candidates[0];
    return true;
  }
  if (looks_like_negative_number(arg)) return true;
  if (arg.find(' ') != std::string::npos) return true;
  *match = Match{-1, arg, std::nullopt};
  return true;
}

// State of one parse: the arguments, which of them are options, and what has
// been taken so far.
class ArgumentParser::Run {
 public:
  Run(const ArgumentParser& parser, const std::vector<std::string>& args,
      ParsedArgs* out)
      : parser_(parser), args_(args), out_(out), matches_(args.size()) {}

  bool parse(std::string* error);

 private:
  bool consume_option(size_t* index, std::string* error);
  std::string argument_error(int option, const std::string& message) const;

  const ArgumentParser& parser_;
  const std::vector<std::string>& args_;
  ParsedArgs* out_;
  std::vector<std::optional<Match>> matches_;  // per argument, when an option
  size_t positional_start_ = 0;  // from here on every argument is positional
  std::vector<std::string> extras_;
};

bool ArgumentParser::Run::parse(std::string* error) {
  positional_start_ = args_.size();
  for (size_t i = 0; i < args_.size(); ++i) {
    if (args_[i] == "--") {
      positional_start_ = i;  // "--" and all after it are positional
      break;
    }
    if (!parser_.classify(args_[i], &matches_[i], error)) return false;
  }
  size_t index = 0;
  while (index < args_.size()) {
    if (index >= positional_start_ || !matches_[index]) {
      out_->remainder.assign(args_.begin() + static_cast<long>(index),
                             args_.end());
      break;
    }
    if (!consume_option(&index, error)) return false;
  }
  if (!extras_.empty()) {
    std::string joined;
    for (const std::string& e : extras_) joined += (joined.empty() ? "" : " ") + e;
    *error = "unrecognized arguments: " + joined;
    return false;
  }
  return true;
}

bool ArgumentParser::Run::consume_option(size_t* index, std::string* error) {
  Match match = *matches_[*index];
  for (;;) {
    if (match.option < 0) {
      extras_.push_back(args_[*index]);
      ++*index;
      return true;
    }
    const Option& option = parser_.options_[static_cast<size_t>(match.option)];
    if (!match.explicit_value) {
      ++*index;
      if (!option.takes_value) {
        out_->switches.insert(option.dest);
        return true;
      }
      bool has_value = *index < args_.size() && *index < positional_start_ &&
                       !matches_[*index];
      if (!has_value) {
        *error = argument_error(match.option, "expected one argument");
        return false;
      }
      out_->values[option.dest] = args_[(*index)++];
      return true;
    }
    const std::string& value = *match.explicit_value;
    if (option.takes_value) {
      out_->values[option.dest] = value;
      ++*index;
      return true;
    }
    // A switch with text attached: "-dX" reads as "-d -X", "--debug=X" fails.
    if (match.option_string[1] == '-' || value.empty()) {
      *error = argument_error(match.option,
                              "ignored explicit argument " + quoted(value));
      return false;
    }
    out_->switches.insert(option.dest);
    std::string next = std::string("-") + value[0];
    int next_option = parser_.find(next);
    if (next_option < 0) {
      *error = argument_error(match.option,
                              "ignored explicit argument " + quoted(value));
      return false;
    }
    std::optional<std::string> rest;
    if (value.size() > 1) rest = value.substr(1);
    match = Match{next_option, next, rest};
  }
}

std::string ArgumentParser::Run::argument_error(int option,
                                                const std::string& message) const {
  const Option& o = parser_.options_[static_cast<size_t>(option)];
  return "argument " + o.short_name + "/" + o.long_name + ": " + message;
}

bool ArgumentParser::parse(const std::vector<std::string>& args,
                           ParsedArgs* out, std::string* error) const {
  *out = ParsedArgs{};
  Run run(*this, args, out);
  return run.parse(error);
}

void CommandLine::add_options(ArgumentParser& parser) {
  parser.add_option("-a", "--address", "quorvin_ip", true);
  parser.add_option("-p", "--port", "quorvin_port", true);
  parser.add_option("-n", "--task-name", "task_name", true);
  parser.add_option("-d", "--debug", "debug", false);
  parser.add_remainder("workload");
}

bool CommandLine::process_args(const ParsedArgs& args) {
  workload = args.remainder;
  ip = args.value("quorvin_ip");
  port = args.value("quorvin_port");
  task_name = args.value("task_name");
  debug = args.switches.count("debug") > 0;
  auto present = [](const std::optional<std::string>& v) {
    return v && !v->empty();
  };
  return !workload.empty() && present(ip) && present(port) && present(task_name);
}

bool process_command_line(const std::string& program, const std::string&,
                          const std::vector<OptionProvider>& class_list,
                          const std::vector<std::string>& args) {
  ArgumentParser parser(program);
  for (const OptionProvider& provider : class_list) provider.add_options(parser);
  ParsedArgs parsed;
  std::string error;
  if (!parser.parse(args, &parsed, &error)) {
    write_all(STDERR_FILENO, "usage: " + program + "\n" + program +
                                 ": error: " + error + "\n");
    std::exit(2);
  }
  for (const OptionProvider& provider : class_list) {
    if (!provider.process_args(parsed)) return false;
  }
  return true;
}

}  // namespace agent

// The agent's command line: a small option-provider framework around one
// parser that behaves, for the agent's options, like Python's argparse
// (prefixes, attached values, "usage:" and "error:" lines).
// CommandLine holds the process-wide values; they are written once at start-up
// before any thread exists and only read afterwards.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace agent {

// What one parse produced: option values by destination, switches that were
// given, and the remaining arguments (the workload).
struct ParsedArgs {
  std::map<std::string, std::string> values;
  std::set<std::string> switches;
  std::vector<std::string> remainder;

  std::optional<std::string> value(const std::string& dest) const;
};

class ArgumentParser {
 public:
  explicit ArgumentParser(std::string program) : program_(std::move(program)) {}

  void add_option(const std::string& short_name, const std::string& long_name,
                  const std::string& dest, bool takes_value);
  // All arguments from the first positional one on, unchanged.
  void add_remainder(const std::string& dest) { remainder_dest_ = dest; }

  // False for a malformed command line, with the reason in `error`
  // (the text after "agent: error: ").
  bool parse(const std::vector<std::string>& args, ParsedArgs* out,
             std::string* error) const;

  const std::string& program() const { return program_; }

 private:
  struct Option {
    std::string short_name, long_name, dest;
    bool takes_value;
  };
  struct Match {
    int option;  // index into options_, -1 when unrecognised
    std::string option_string;
    std::optional<std::string> explicit_value;
  };
  class Run;

  int find(const std::string& option_string) const;
  bool classify(const std::string& arg, std::optional<Match>* match,
                std::string* error) const;

  std::string program_;
  std::vector<Option> options_;
  std::string remainder_dest_;
};

// An option provider: declares options and then takes its values.
struct OptionProvider {
  void (*add_options)(ArgumentParser& parser);
  bool (*process_args)(const ParsedArgs& args);
};

class CommandLine {
 public:
  static inline std::vector<std::string> workload;
  static inline std::optional<std::string> ip;
  static inline std::optional<std::string> port;
  static inline std::optional<std::string> task_name;
  static inline bool debug = false;

  static void add_options(ArgumentParser& parser);
  // True when the workload is non-empty and -a, -p and -n are non-empty.
  static bool process_args(const ParsedArgs& args);
  static OptionProvider provider() { return {&add_options, &process_args}; }
};

// Parses `args` (the arguments after the program name) for every provider in
// order. A malformed command line prints "usage: <program>" and
// "<program>: error: <reason>" on standard error and ends the process with
// status 2. Returns false, silently, when a provider finds its values
// incomplete.
bool process_command_line(const std::string& program,
                          const std::string& description,
                          const std::vector<OptionProvider>& class_list,
                          const std::vector<std::string>& args);

}  // namespace agent

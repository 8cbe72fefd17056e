// The agent's command line: argument vectors cut from the input at NUL bytes
// go through the agent's own parser. The parser returns its reason instead of
// ending the process, so every outcome is checked here: failures carry one of
// the parser's reasons; successes leave the workload unchanged, let the last
// value of an option win and keep everything after the workload's first
// argument in the workload.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "fuzz_util.h"

namespace {

using agent::ArgumentParser;
using agent::CommandLine;
using agent::ParsedArgs;
using agent::fuzz::check;
using Args = std::vector<std::string>;

constexpr size_t kMaxArgs = 64;

struct Outcome {
  bool ok = false;
  ParsedArgs parsed;
  std::string error;
};

Outcome parse(const Args& args) {
  ArgumentParser parser("agent");
  CommandLine::add_options(parser);
  Outcome outcome;
  outcome.ok = parser.parse(args, &outcome.parsed, &outcome.error);
  return outcome;
}

bool starts_with(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

bool is_negative_number(const std::string& s) {
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dots = 0, digits = 0;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '.') {
      ++dots;
    } else if (s[i] >= '0' && s[i] <= '9') {
      ++digits;
    } else {
      return false;
    }
  }
  return dots <= 1 && digits > 0 && s.back() != '.';
}

void check_error(const std::string& error) {
  static const char* const kReasons[] = {
      "argument -a/--address: ",   "argument -p/--port: ",
      "argument -n/--task-name: ", "argument -d/--debug: ",
      "unrecognized arguments: ",  "ambiguous option: "};
  for (const char* reason : kReasons) {
    if (starts_with(error, reason) && error.size() > std::strlen(reason))
      return;
  }
  agent::fuzz::fail("unknown failure reason", error);
}

// A value comes from one argument before the workload: the whole of it, or
// what follows an option name it was attached to.
bool value_is_from_args(const std::string& value, const Args& args,
                        size_t end) {
  for (size_t i = 0; i < end; ++i) {
    const std::string& arg = args[i];
    if (arg == value) return true;
    if (arg.size() > value.size() && arg[0] == '-' &&
        arg.compare(arg.size() - value.size(), value.size(), value) == 0) {
      return true;
    }
  }
  return false;
}

void check_success(const Args& args, const ParsedArgs& parsed) {
  const Args& workload = parsed.remainder;
  check(workload.size() <= args.size(), "workload longer than the arguments");
  const size_t start = args.size() - workload.size();
  check(std::equal(workload.begin(), workload.end(), args.begin() + start),
        "workload is not the arguments' tail, unchanged");
  if (!workload.empty()) {
    const std::string& first = workload[0];
    check(first == "--" || first.empty() || first[0] != '-' || first == "-" ||
              first.find(' ') != std::string::npos || is_negative_number(first),
          "workload begins with an option", first);
  }
  for (const auto& [dest, value] : parsed.values) {
    check(dest == "quorvin_ip" || dest == "quorvin_port" || dest == "task_name",
          "unknown destination", dest);
    check(value_is_from_args(value, args, start), "value not from an argument",
          value);
  }
  for (const std::string& dest : parsed.switches) {
    check(dest == "debug", "unknown switch", dest);
  }
}

// Options in front of a command line take effect only where the command line
// does not set them itself; options after the workload are the workload's.
void check_placement(const Args& args, const Outcome& outcome) {
  Args front = {"-p", "X"};
  front.insert(front.end(), args.begin(), args.end());
  Outcome with_front = parse(front);
  check(with_front.ok == outcome.ok, "a leading option changed the outcome");
  if (!outcome.ok) {
    if (with_front.error != outcome.error) {
      agent::fuzz::fail("a leading option changed the reason",
                        with_front.error + " vs " + outcome.error);
    }
    return;
  }
  ParsedArgs expected = outcome.parsed;
  expected.values.emplace("quorvin_port", "X");  // kept when already set
  check(with_front.parsed.values == expected.values &&
            with_front.parsed.switches == expected.switches &&
            with_front.parsed.remainder == expected.remainder,
        "a leading option was not overridden by a later one");

  if (outcome.parsed.remainder.empty()) return;
  Args back = args;
  back.push_back("-a");
  Outcome with_back = parse(back);
  expected = outcome.parsed;
  expected.remainder.push_back("-a");
  check(with_back.ok && with_back.parsed.values == expected.values &&
            with_back.parsed.switches == expected.switches &&
            with_back.parsed.remainder == expected.remainder,
        "an option after the workload was not kept in it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Args args;
  if (!input.empty()) {
    for (std::string_view piece :
         agent::fuzz::split_input(input, std::string_view("\0", 1), kMaxArgs)) {
      args.emplace_back(piece);
    }
  }
  Outcome outcome = parse(args);
  if (outcome.ok) {
    check_success(args, outcome.parsed);
    // With a parse that succeeds, the real entry point returns instead of
    // ending the process: true exactly when a workload and non-empty -a, -p
    // and -n were given.
    bool complete = agent::process_command_line(
        "agent", "", {CommandLine::provider()}, args);
    auto given = [&](const char* dest) {
      auto it = outcome.parsed.values.find(dest);
      return it != outcome.parsed.values.end() && !it->second.empty();
    };
    check(
        complete == (!outcome.parsed.remainder.empty() && given("quorvin_ip") &&
                     given("quorvin_port") && given("task_name")),
        "entry point's verdict on completeness is wrong");
    check(
        CommandLine::workload == outcome.parsed.remainder &&
            CommandLine::debug == (outcome.parsed.switches.count("debug") > 0),
        "entry point stored other values than the parse");
  } else {
    check_error(outcome.error);
  }
  check_placement(args, outcome);
  return 0;
}

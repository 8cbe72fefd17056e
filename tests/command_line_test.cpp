/*
 * Checks command line handling at two levels. The table test runs the parser inside the test
 * process and compares either the error text or the static fields of CommandLine that parsing
 * fills in. The later tests call process_command_line() directly or run the agent executable, to
 * check what it prints and whether it ends. Throughout, a malformed line, which is an error, is
 * kept apart from an incomplete one, which is silent.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace agent {
namespace {

using Args = std::vector<std::string>;

struct ParseCase {
  Args args;
  // Expected outcome: the error reason, or the parsed fields.
  std::string error;
  // False with an empty error means the line parsed but lacks an address, port, task name or
  // workload. An empty address counts as lacking too.
  bool complete = false;
  // nullopt stands for an option not given, "" for one given with an empty value, as in
  // "--address=".
  std::optional<std::string> ip, port, task_name;
  bool debug = false;
  Args workload;
};

// Parses with the agent's own provider, as process_command_line does, but
// returns the reason instead of ending the process.
bool parse(const Args& args, std::string* error) {
  ArgumentParser parser("agent");
  CommandLine::add_options(parser);
  ParsedArgs parsed;
  // False is returned here and for an incomplete line alike; the error text tells the two apart.
  // After a parse error process_args() is not run, so the static fields say nothing about these
  // arguments.
  if (!parser.parse(args, &parsed, error)) return false;
  *error = "";
  return CommandLine::process_args(parsed);
}

// The other fields keep their defaults, as the table loop does not compare them when an error is
// expected.
ParseCase failing(const Args& args, const std::string& error) {
  ParseCase c;
  c.args = args;
  c.error = error;
  return c;
}

// Everything required except a workload, so with_base({}) parses but is incomplete.
const Args kBase = {"-a", "10.0.0.5", "-p", "443", "-n", "t1"};

Args with_base(const Args& tail) {
  Args args = kBase;
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}

TEST(CommandLineTest, ParsesTableOfCommandLines) {
  const std::vector<ParseCase> cases = {
      {with_base({"./app", "-a", "x"}), "", true, "10.0.0.5", "443", "t1", false,
       {"./app", "-a", "x"}},
      {with_base({"--", "./app"}), "", true, "10.0.0.5", "443", "t1", false,
       {"--", "./app"}},
      {with_base({}), "", false, "10.0.0.5", "443", "t1", false, {}},
      {{"-p", "1", "-p", "2", "-a", "h", "-n", "t", "w"}, "", true, "h", "2", "t",
       false, {"w"}},
      {{"-a10.1.2.3", "--port=0443", "--task", "t", "-d", "w"}, "", true,
       "10.1.2.3", "0443", "t", true, {"w"}},
      {{"--addr", "h", "--p", "1", "--task-name=x=y", "--deb", "w"}, "", true,
       "h", "1", "x=y", true, {"w"}},
      {{"-a=h", "-p", "-5", "-n", "t", "-7"}, "", true, "h", "-5", "t", false,
       {"-7"}},
      {{"-p", "-.5", "-a", "-1.25", "-n", "t", "w"}, "", true, "-1.25", "-.5", "t",
       false, {"w"}},
      {{"-da1.2.3.4", "-p", "1", "-n", "t", "w"}, "", true, "1.2.3.4", "1", "t",
       true, {"w"}},
      {{"-a", "-x y", "-p", "1", "-n", "t", "w"}, "", true, "-x y", "1", "t",
       false, {"w"}},
      {{"-a", "", "-p", "1", "-n", "t", "w"}, "", false, "", "1", "t", false,
       {"w"}},
      {{"-p", "1", "-n", "t", "w"}, "", false, std::nullopt, "1", "t", false,
       {"w"}},
      {{"--address="}, "", false, "", std::nullopt, std::nullopt, false, {}},
      failing(with_base({"-x", "./app"}), "unrecognized arguments: -x"),
      failing(with_base({"-x", "--bogus=1", "./app"}), "unrecognized arguments: -x --bogus=1"),
      failing({"-a"}, "argument -a/--address: expected one argument"),
      failing({"-a", "h", "-p"}, "argument -p/--port: expected one argument"),
      failing({"-n", "-a", "h"}, "argument -n/--task-name: expected one argument"),
      failing({"-a", "--", "w"}, "argument -a/--address: expected one argument"),
      failing({"-p", "-1.", "w"}, "argument -p/--port: expected one argument"),
      failing({"--debug=1", "w"}, "argument -d/--debug: ignored explicit argument '1'"),
      failing({"-dx", "w"}, "argument -d/--debug: ignored explicit argument 'x'"),
      failing({"--=1", "w"}, "ambiguous option: --=1 could match --address, --port, --task-name, "
       "--debug"),
  };
  for (const ParseCase& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    std::string error;
    bool complete = parse(c.args, &error);
    EXPECT_EQ(error, c.error) << label;
    if (!c.error.empty()) continue;
    EXPECT_EQ(complete, c.complete) << label;
    // The fields are static and outlast a case, so each parse must overwrite them: the case
    // without -a expects nullopt although earlier cases set an address.
    EXPECT_EQ(CommandLine::ip, c.ip) << label;
    EXPECT_EQ(CommandLine::port, c.port) << label;
    EXPECT_EQ(CommandLine::task_name, c.task_name) << label;
    EXPECT_EQ(CommandLine::debug, c.debug) << label;
    EXPECT_EQ(CommandLine::workload, c.workload) << label;
  }
}

TEST(CommandLineTest, ProcessCommandLineReturnsFalseSilentlyWhenIncomplete) {
  testing::CapturedFd err(2);
  // The two calls differ only in the workload "w", which turns the result from false to true.
  EXPECT_FALSE(process_command_line("agent", "", {CommandLine::provider()},
                                    {"-a", "h", "-p", "1", "-n", "t"}));
  EXPECT_TRUE(process_command_line("agent", "", {CommandLine::provider()},
                                   {"-a", "h", "-p", "1", "-n", "t", "w"}));
  EXPECT_EQ(err.text(), "");
}

struct ExitCase {
  Args args;
  std::string stderr_text;
};

TEST(CommandLineTest, MalformedCommandLineEndsTheExecutableWithStatus2) {
  const std::vector<ExitCase> cases = {
      {{"-a"},
       "usage: agent\nagent: error: argument -a/--address: expected one "
       "argument\n"},
      {{"--debug=1", "-a", "h", "-p", "1", "-n", "t", "w"},
       "usage: agent\nagent: error: argument -d/--debug: ignored explicit "
       "argument '1'\n"},
      {{"-x", "-a", "h", "w"},
       "usage: agent\nagent: error: unrecognized arguments: -x\n"},
  };
  for (const ExitCase& c : cases) {
    // The executable's path goes first as argv[0], yet the expected messages name the program
    // "agent".
    Args argv = {AGENT_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing::ProcessResult r = testing::run_process(argv, 10);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, c.stderr_text);
    EXPECT_EQ(r.out, "");
  }
}

// Running out of time is the expected result: only the workload is missing, and the process must
// still be alive when the 3 s bound ends. A passing run therefore takes at least that long.
TEST(CommandLineTest, IncompleteCommandLineSaysNothingAndKeepsWaiting) {
  testing::ProcessResult r =
      testing::run_process({AGENT_EXE, "-a", "1", "-p", "2", "-n", "t"}, 3);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace agent

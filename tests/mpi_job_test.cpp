// Whole jobs with the real lldb-server: four ranks under the real MPI launcher
// with an lldb client debugging every rank, and two nodes of four agents each
// started by hand on this host. Both listen on the fixed ports of the ranks'
// blocks, so they run one at a time with the other lldb tests. Also hung
// jobs, and a hung node of 768 ranks, whose hang the records' view must name.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "deploy_tree.h"
#include "dev_server.h"
#include "job_records.h"
#include "json_text.h"
#include "node_beacon.h"
#include "node_socket_format.h"
#include "quorvin_client.h"
#include "test_util.h"
#include "unix_socket.h"

namespace agent {
namespace {

using testing::BackgroundProcess;
using testing::DebugServer;
using testing::DeployTree;
using testing::DevRecord;
using testing::DevServer;
using testing::Job;
using testing::ReceivedEntry;
using testing::arrived_at;
using testing::describe;
using testing::rank_entries;
using testing::ranks_traced;
using testing::await_traced;
using testing::read_file;
using testing::TempDir;
using testing::wait_until;

// A launch takes 5 s, the local master forwards the others' statuses every 5 s.
constexpr double kRanksTimeout = 90;
// One lldb client: attach, continue, the program's end.
constexpr double kLldbTimeout = 120;
// The trace reporter forwards every second.
constexpr double kTracesTimeout = 30;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The agent's command line that reports job `name` to `server` and debugs
// `program`.
std::vector<std::string> with_agent(const DeployTree& tree, const DevServer& server,
                                    const std::string& name,
                                    const std::vector<std::string>& program) {
  std::vector<std::string> argv = {tree.agent(), "-a", "127.0.0.1", "-p",
                                   std::to_string(server.port()), "-n", name};
  argv.insert(argv.end(), program.begin(), program.end());
  return argv;
}

// The launcher as it runs here, also as root and with more ranks than cores:
// the isolated launcher starts the ranks without ssh, ob1 over self and vader
// keeps the messages in shared memory, whose backing files and the session
// directory go to `private_dir`.
std::vector<std::string> mpirun(int ranks, const std::string& private_dir,
                                const std::vector<std::string>& program) {
  std::filesystem::create_directories(private_dir + "/vader");
  std::filesystem::create_directories(private_dir + "/session");
  std::vector<std::string> argv = {
      MPIRUN_EXE, "--allow-run-as-root", "--oversubscribe", "--mca", "plm", "isolated",
      "--mca", "pml", "ob1", "--mca", "btl", "self,vader",
      "--mca", "btl_vader_backing_directory", private_dir + "/vader",
      "--mca", "orte_tmpdir_base", private_dir + "/session",
      "-np", std::to_string(ranks)};
  argv.insert(argv.end(), program.begin(), program.end());
  return argv;
}

// The rank entries the server has, by rank, once `ranks` ranks have reported
// or the launcher has ended; every agent that reported becomes known to `job`.
std::map<int, std::vector<ReceivedEntry>> await_rank_entries(const DevServer& server, Job& job,
                                                             int ranks) {
  std::map<int, std::vector<ReceivedEntry>> entries;
  wait_until(
      [&] {
        entries = rank_entries(server.records());
        for (const auto& [rank, got] : entries) job.add_agent(got[0].entry["pid"]);
        return static_cast<int>(entries.size()) == ranks || !job.mpirun().running();
      },
      kRanksTimeout);
  return entries;
}

TEST(MpiJobTest, FourRanksUnderMpirunAreDebuggedToTheirEnd) {
  DevServer server;
  DeployTree tree(DebugServer::kReal);
  testing::make_talvik_dir(tree.root(), server);
  TempDir private_dir;
  auto env = testing::clean_environment();
  Job job(mpirun(4, private_dir.path(), with_agent(tree, server, "mpi-job", {MPI_HELLO_EXE})),
          env, tree.agent());

  std::map<int, std::vector<ReceivedEntry>> entries = await_rank_entries(server, job, 4);
  ASSERT_EQ(entries.size(), 4u) << describe(server.records()) << job.mpirun().out()
                                << job.mpirun().err();
  for (int rank = 0; rank < 4; ++rank) {
    SCOPED_TRACE("rank " + std::to_string(rank));
    ASSERT_EQ(entries[rank].size(), 1u);
    const ReceivedEntry& got = entries[rank][0];
    EXPECT_EQ(got.entry["status"], 1);
    EXPECT_EQ(got.entry["port"], 10000 + 40 * rank);
    EXPECT_EQ(got.entry["msg"], "");
    // The master posts its own entry alone; the others' come merged, without it.
    if (rank == 0) {
      EXPECT_EQ(got.body_ranks, std::set<int>{0});
    } else {
      EXPECT_FALSE(got.body_ranks.count(0));
    }
    EXPECT_TRUE(contains(read_file(tree.log_of(rank)),
                         "Success to launch lldbserver, cmd: " + tree.root() +
                             "/lldb-server g 0.0.0.0:" + std::to_string(10000 + 40 * rank) +
                             " -- " +
                             MPI_HELLO_EXE + "."));
  }

  // Every rank waits for the others in MPI_Init: the clients run side by side.
  std::vector<std::unique_ptr<BackgroundProcess>> clients;
  for (int rank = 0; rank < 4; ++rank) {
    clients.push_back(std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "/usr/bin/lldb", "--batch", "-o",
        "gdb-remote 127.0.0.1:" + std::to_string(10000 + 40 * rank), "-o", "continue"}));
  }
  std::string output;
  for (auto& client : clients) {
    testing::ProcessResult lldb = client->wait(kLldbTimeout);
    EXPECT_FALSE(lldb.timed_out) << lldb.out << lldb.err;
    EXPECT_TRUE(contains(lldb.out, "exited with status = 0")) << lldb.out << lldb.err;
    output += lldb.out;
  }
  for (int rank = 0; rank < 4; ++rank) {
    EXPECT_TRUE(contains(output, "rank " + std::to_string(rank) + " of 4: hello")) << output;
  }
  EXPECT_TRUE(contains(output, "rank 0: 3 laps around 4 ranks done")) << output;

  const std::set<std::string> all_ranks = {"0", "1", "2", "3"};
  std::vector<Json> received;
  EXPECT_TRUE(await_traced(server, "MPI_Finalize", all_ranks, kTracesTimeout, &received))
      << describe(server.records());
  EXPECT_EQ(ranks_traced(received, "MPI_Gather"), all_ranks);
  EXPECT_EQ(ranks_traced(received, "MPI_Reduce"), all_ranks);
  for (const Json& trace : received) {
    EXPECT_TRUE(all_ranks.count(trace.value("rank", ""))) << trace;
  }
  for (int rank = 0; rank < 4; ++rank) {
    EXPECT_FALSE(contains(read_file(tree.log_of(rank)), "[ERROR]")) << rank;
  }
  // Nothing on the agents' standard error, which the launcher passes on (a
  // sanitizer's report would be there).
  EXPECT_EQ(job.mpirun().out() + job.mpirun().err(), "");
  // The agents linger after their programs, by design, until the launcher
  // ends them.
  EXPECT_TRUE(job.mpirun().running());
  EXPECT_TRUE(job.any_agent_alive());
  job.stop();
  EXPECT_FALSE(job.mpirun().running());
  EXPECT_FALSE(job.any_agent_alive());
  EXPECT_TRUE(std::filesystem::is_empty(private_dir.path() + "/vader"));
}

// Another user of the node binds the job's names before the job starts,
// knowing the root and the task name from `ps`: the failed master's name, to
// make the other agents give up, and also the working master's. Neither
// counts, and every rank reports through the job's own master.
TEST(MpiJobTest, NamesAnotherUserTookFirstStopNoRank) {
  if (!testing::OtherUsersNames::possible()) GTEST_SKIP() << "becoming another user needs root";
  for (const bool master_name_too : {false, true}) {
    SCOPED_TRACE(master_name_too ? "both names" : "the failed master's name");
    DevServer server;
    DeployTree tree(DebugServer::kReal);
    testing::make_talvik_dir(tree.root(), server);
    const std::string task = "squatted-job";
    std::vector<std::string> names = {failed_beacon_name(tree.root(), task, 0)};
    if (master_name_too) names.push_back(beacon_name(tree.root(), task, 0));
    testing::OtherUsersNames squatter(names);
    TempDir private_dir;
    auto env = testing::clean_environment();
    Job job(mpirun(3, private_dir.path(), with_agent(tree, server, task, {MPI_HELLO_EXE})), env,
            tree.agent());

    std::map<int, std::vector<ReceivedEntry>> entries = await_rank_entries(server, job, 3);
    ASSERT_EQ(entries.size(), 3u) << describe(server.records()) << job.mpirun().out()
                                  << job.mpirun().err();
    for (int rank = 0; rank < 3; ++rank) {
      ASSERT_EQ(entries[rank].size(), 1u) << rank;
      EXPECT_EQ(entries[rank][0].entry["status"], 1) << rank;
    }
    // The master marked itself beside a name taken, for agents of other
    // placements, which find it by its mark only.
    EXPECT_EQ(marked_masters(tree.root(), task, read_node_marks(), geteuid()),
              std::vector<long>{0});
    EXPECT_EQ(job.mpirun().out() + job.mpirun().err(), "");
    job.stop();
  }
}

// Processes that run `program` now, zombies aside.
std::set<int> running(const std::string& program) {
  std::set<int> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_file("/proc/" + name + "/cmdline").rfind(program + '\0', 0) == 0) {
      pids.insert(std::stoi(name));
    }
  }
  return pids;
}

TEST(MpiJobTest, EndingTheJobEndsTheRankPrograms) {
  DevServer server;
  DeployTree tree(DebugServer::kReal);
  testing::make_talvik_dir(tree.root(), server);
  // A program of its own name, so that every copy of it is this test's.
  const std::string program = tree.root() + "/rank_program";
  std::filesystem::copy_file("/bin/sleep", program);
  TempDir private_dir;
  auto env = testing::clean_environment();
  Job job(mpirun(3, private_dir.path(), with_agent(tree, server, "mpi-job", {program, "600"})),
          env, tree.agent());
  const auto entries = await_rank_entries(server, job, 3);
  ASSERT_EQ(entries.size(), 3u) << describe(server.records());
  EXPECT_EQ(running(program).size(), 3u);
  job.stop();
  // The debug server starts each program in a process group of its own; the
  // agents end them when the launcher ends the agents.
  EXPECT_TRUE(wait_until([&] { return running(program).empty(); }, 10));
  for (int pid : running(program)) kill(pid, SIGKILL);
}

// A job of `ranks` ranks through the agent with the real lldb-server, and
// one lldb client per rank once every rank is reported, each continuing its
// rank's program.
class DebuggedJob {
 public:
  DebuggedJob(const DevServer& server, const DeployTree& tree, const std::string& private_dir,
              int ranks, const std::vector<std::string>& program)
      : env_(testing::clean_environment()),
        job_(mpirun(ranks, private_dir,
                    with_agent(tree, server, "debugged-job", program)),
             env_, tree.agent()) {
    for (const auto& [rank, got] : await_rank_entries(server, job_, ranks)) {
      if (got[0].entry["status"] != 1) continue;
      const int port = got[0].entry["port"];
      clients_.push_back(std::make_unique<BackgroundProcess>(std::vector<std::string>{
          "/usr/bin/lldb", "--batch", "-o", "gdb-remote 127.0.0.1:" + std::to_string(port),
          "-o", "continue"}));
    }
  }

  size_t debugged() const { return clients_.size(); }
  Job& job() { return job_; }
  // Waits for every client; their output, and whether each saw its program
  // exit with status 0.
  std::string finish(bool* all_exited_0) {
    std::string output;
    *all_exited_0 = true;
    for (auto& client : clients_) {
      testing::ProcessResult lldb = client->wait(kLldbTimeout);
      *all_exited_0 = *all_exited_0 && !lldb.timed_out &&
                      contains(lldb.out, "exited with status = 0");
      output += lldb.out + lldb.err;
    }
    return output;
  }

 private:
  std::vector<std::string> env_;
  Job job_;
  std::vector<std::unique_ptr<BackgroundProcess>> clients_;
};

// The mpi4py program's line of each rank, from the files it writes beside its
// output: `dir`/line.<rank>.
std::vector<std::string> mpi4py_lines(const std::string& dir, int ranks) {
  std::vector<std::string> lines;
  for (int rank = 0; rank < ranks; ++rank) {
    lines.push_back(read_file(dir + "/line." + std::to_string(rank)));
  }
  return lines;
}

// A Python program whose interpreter loads the MPI library with local scope
// (mpi4py): under the agent it prints and ends as it does without, and its
// calls arrive as traces. What it prints is compared through the files it
// also writes: the launcher takes each rank's output off a terminal in pieces
// and may interleave the ranks' pieces within a line.
TEST(MpiJobTest, Mpi4pyProgramRunsAsWithoutTheAgent) {
  TempDir plain_dir;
  const auto plain_env = testing::clean_environment();
  testing::ProcessResult plain = testing::run_process(
      mpirun(2, plain_dir.path(), {"/usr/bin/python3", MPI4PY_JOB_PY, plain_dir.path()}),
      kLldbTimeout, &plain_env);
  ASSERT_EQ(plain.exit_status, 0) << plain.out << plain.err;
  const std::vector<std::string> lines = mpi4py_lines(plain_dir.path(), 2);
  for (const std::string& line : lines) ASSERT_NE(line, "") << plain.out << plain.err;

  DevServer server;
  DeployTree tree(DebugServer::kReal);
  testing::make_talvik_dir(tree.root(), server);
  TempDir private_dir;
  DebuggedJob debugged(server, tree, private_dir.path(), 2,
                       {"/usr/bin/python3", MPI4PY_JOB_PY, private_dir.path()});
  ASSERT_EQ(debugged.debugged(), 2u) << describe(server.records());
  bool exited_0 = false;
  const std::string output = debugged.finish(&exited_0);
  EXPECT_TRUE(exited_0) << output;
  EXPECT_EQ(mpi4py_lines(private_dir.path(), 2), lines);
  // Each debugger shows one rank's output, so nothing interleaves there. The
  // program prints well before it exits (the MPI library's finalization
  // follows), so the debug server has relayed the line by then.
  for (const std::string& line : lines) {
    EXPECT_TRUE(contains(output, line.substr(0, line.find('\n')))) << line << output;
  }

  const std::set<std::string> both = {"0", "1"};
  std::vector<Json> received;
  EXPECT_TRUE(await_traced(server, "MPI_Finalize", both, kTracesTimeout, &received))
      << describe(server.records());
  for (const char* operation : {"MPI_Init_thread", "MPI_Send", "MPI_Recv", "MPI_Barrier"}) {
    EXPECT_EQ(ranks_traced(received, operation), both) << operation;
  }
}

// Fortran programs, `use mpi` and `use mpi_f08`, debugged through the agent:
// they end as without it, and every call arrives as a trace of both ranks.
TEST(MpiJobTest, FortranProgramsAreTracedThroughTheAgent) {
  for (const char* program : {FORTRAN_JOB_EXE, FORTRAN_JOB_F08_EXE}) {
    SCOPED_TRACE(program);
    DevServer server;
    DeployTree tree(DebugServer::kReal);
    testing::make_talvik_dir(tree.root(), server);
    TempDir private_dir;
    DebuggedJob debugged(server, tree, private_dir.path(), 2, {program});
    ASSERT_EQ(debugged.debugged(), 2u) << describe(server.records());
    bool exited_0 = false;
    const std::string output = debugged.finish(&exited_0);
    EXPECT_TRUE(exited_0) << output;
    EXPECT_TRUE(contains(output, "sum 1")) << output;

    const std::set<std::string> both = {"0", "1"};
    std::vector<Json> received;
    EXPECT_TRUE(await_traced(server, "MPI_Finalize", both, kTracesTimeout, &received))
        << describe(server.records());
    for (const char* operation :
         {"MPI_Init", "MPI_Send", "MPI_Recv", "MPI_Barrier", "MPI_Allreduce", "MPI_Comm_split"}) {
      EXPECT_EQ(ranks_traced(received, operation), both) << operation;
    }
  }
}

// Both ranks wait for ever in MPI_Recv: their MPI_Recv traces reach the
// server within 2 s of the call.
TEST(MpiJobTest, ARankBlockedInMpiRecvShowsTheCallAtTheServer) {
  DevServer server;
  DeployTree tree(DebugServer::kReal);
  testing::make_talvik_dir(tree.root(), server);
  TempDir private_dir;
  const std::string marker = private_dir.path() + "/receiving";
  DebuggedJob debugged(server, tree, private_dir.path(), 2, {DRAVI_PROBE_EXE, "block", marker});
  ASSERT_EQ(debugged.debugged(), 2u) << describe(server.records());
  ASSERT_TRUE(wait_until(
      [&] {
        return std::filesystem::exists(marker + ".0") && std::filesystem::exists(marker + ".1");
      },
      kLldbTimeout));
  EXPECT_TRUE(await_traced(server, "MPI_Recv", {"0", "1"}, 2.0)) << describe(server.records());
  debugged.job().stop();
}

// Rank 0 polls with MPI_Iprobe at full speed while rank 1 waits in MPI_Recv
// from the start: the flood through the node's relay does not hide rank 1's
// call from the server.
TEST(MpiJobTest, AFloodingRankHidesNoWaitingRank) {
  DevServer server;
  DeployTree tree(DebugServer::kReal);
  testing::make_talvik_dir(tree.root(), server);
  TempDir private_dir;
  const std::string marker = private_dir.path() + "/receiving";
  DebuggedJob debugged(server, tree, private_dir.path(), 2,
                       {DRAVI_PROBE_EXE, "flood", "15", marker});
  ASSERT_EQ(debugged.debugged(), 2u) << describe(server.records());
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(marker + ".1"); }, kLldbTimeout));
  std::vector<Json> received;
  EXPECT_TRUE(await_traced(server, "MPI_Recv", {"1"}, 5.0, &received))
      << describe(server.records());
  // A full pool went out in one post: rank 0's traces and the places rank
  // 1's took from them.
  EXPECT_GE(std::count_if(received.begin(), received.end(),
                          [](const Json& t) { return t.value("operation", "") == "MPI_Iprobe"; }) +
                std::count_if(received.begin(), received.end(),
                              [](const Json& t) { return t.value("rank", "") == "1"; }),
            100)
      << "rank 0 did not flood: fewer traces than the pool keeps";
  debugged.job().stop();
}


// A job of two ranks whose agents linger 2 s, not 300, after their programs,
// each rank's program continued by an lldb client to its end, also past a
// crash; the launcher's result once every agent has ended.
class ShortJob {
 public:
  ShortJob(const DevServer& server, const DeployTree& tree, const std::string& private_dir,
           const std::string& name, const std::vector<std::string>& program,
           const std::vector<std::string>& extra_env = {})
      : env_(testing::clean_environment(extra_env)) {
    std::filesystem::copy_file(SHORT_WAIT_AGENT_EXE, tree.agent(),
                               std::filesystem::copy_options::overwrite_existing);
    job_ = std::make_unique<Job>(mpirun(2, private_dir, with_agent(tree, server, name, program)),
                                 env_, tree.agent());
    entries_ = await_rank_entries(server, *job_, 2);
  }

  Job& job() { return *job_; }
  const std::map<int, std::vector<ReceivedEntry>>& entries() const { return entries_; }

  // Continues rank `rank`'s program to its end; the client's output.
  static std::string continue_to_end(int rank) {
    testing::ProcessResult lldb = testing::run_process(
        {"/usr/bin/lldb", "--batch", "-o",
         "gdb-remote 127.0.0.1:" + std::to_string(10000 + 40 * rank), "-o", "continue", "-k",
         "process continue"},
        kLldbTimeout);
    return lldb.out + lldb.err;
  }

 private:
  std::vector<std::string> env_;
  std::unique_ptr<Job> job_;
  std::map<int, std::vector<ReceivedEntry>> entries_;
};

TEST(MpiJobTest, ACrashedRankIsReportedAndFailsTheJob) {
  DevServer server;
  DeployTree tree(DebugServer::kReal);
  testing::make_talvik_dir(tree.root(), server);
  TempDir private_dir;
  // Rank 0 crashes; rank 1 ends well.
  ShortJob job(server, tree, private_dir.path(), "crash-job",
               {"/bin/sh", "-c", "if [ \"$OMPI_COMM_WORLD_RANK\" = 0 ]; then kill -SEGV $$; fi"});
  ASSERT_EQ(job.entries().size(), 2u) << describe(server.records());

  const std::string crashed = ShortJob::continue_to_end(0);
  EXPECT_TRUE(contains(crashed, "crash reason")) << crashed;
  EXPECT_TRUE(contains(crashed, "exited with status = 11")) << crashed;
  const std::string message = "the program was killed by signal 11 (Segmentation fault)";
  std::map<int, std::vector<ReceivedEntry>> entries;
  EXPECT_TRUE(wait_until(
      [&] {
        entries = rank_entries(server.records());
        return entries[0].size() == 2;
      },
      2.0))
      << describe(server.records());
  if (entries[0].size() == 2) {
    const Json& end = entries[0][1].entry;
    EXPECT_EQ(end["status"], 2);
    EXPECT_EQ(end["port"], 10000);
    EXPECT_EQ(end["msg"], message);
    EXPECT_EQ(end["pid"], entries[0][0].entry["pid"]);
  }
  const std::string log = read_file(tree.log_of(0));
  EXPECT_TRUE(contains(log, "[WARNING]") && contains(log, message + "\n")) << log;

  const std::string ended_well = ShortJob::continue_to_end(1);
  EXPECT_TRUE(contains(ended_well, "exited with status = 0")) << ended_well;
  // Its agent ends after 2 s: the launcher learns of the crash.
  testing::ProcessResult launcher = job.job().mpirun().wait(60);
  ASSERT_FALSE(launcher.timed_out);
  EXPECT_EQ(launcher.exit_status, 139) << launcher.err;
  EXPECT_TRUE(contains(launcher.err, "agent (rank 0): " + message + "\n")) << launcher.err;
  EXPECT_FALSE(contains(launcher.err, "agent (rank 1)")) << launcher.err;
  // A program that ended well keeps its running entry.
  entries = rank_entries(server.records());
  EXPECT_EQ(entries[1].size(), 1u) << describe(server.records());
  EXPECT_TRUE(contains(read_file(tree.log_of(1)), "the program exited with status 0\n"));
}

// As on a kernel before Linux 6.15, which keeps no program's end for the
// agent: the crash is said as an end not known, and fails nothing.
TEST(MpiJobTest, AnEndNotKnownIsNoFailure) {
  DevServer server;
  DeployTree tree(DebugServer::kReal);
  testing::make_talvik_dir(tree.root(), server);
  TempDir private_dir;
  ShortJob job(server, tree, private_dir.path(), "unknown-end-job",
               {"/bin/sh", "-c", "if [ \"$OMPI_COMM_WORLD_RANK\" = 0 ]; then kill -SEGV $$; fi"},
               {"SHORT_WAIT_AGENT_NO_EXIT_INFO=1"});
  ASSERT_EQ(job.entries().size(), 2u) << describe(server.records());
  const std::string crashed = ShortJob::continue_to_end(0);
  EXPECT_TRUE(contains(crashed, "exited with status = 11")) << crashed;
  const std::string unknown = "the program ended; how is not known on this kernel\n";
  EXPECT_TRUE(wait_until([&] { return contains(read_file(tree.log_of(0)), unknown); }, 2.0))
      << read_file(tree.log_of(0));
  const std::string ended_well = ShortJob::continue_to_end(1);
  EXPECT_TRUE(contains(ended_well, "exited with status = 0")) << ended_well;
  testing::ProcessResult launcher = job.job().mpirun().wait(60);
  ASSERT_FALSE(launcher.timed_out);
  EXPECT_EQ(launcher.exit_status, 0) << launcher.err;
  EXPECT_EQ(launcher.err, "");
  for (const auto& [rank, got] : rank_entries(server.records())) {
    EXPECT_EQ(got.size(), 1u) << rank << describe(server.records());
  }
  const std::string log = read_file(tree.log_of(0));
  const size_t at = log.find(unknown);
  ASSERT_NE(at, std::string::npos) << log;
  const size_t line = log.rfind('\n', at) + 1;
  EXPECT_TRUE(contains(log.substr(line, at - line), "[INFO]")) << log;
  EXPECT_FALSE(contains(log, "[WARNING]") || contains(log, "[ERROR]")) << log;
}

TEST(MpiJobTest, AJobThatEndsWellEndsWithStatus0) {
  DevServer server;
  DeployTree tree(DebugServer::kReal);
  testing::make_talvik_dir(tree.root(), server);
  TempDir private_dir;
  ShortJob job(server, tree, private_dir.path(), "good-job", {MPI_HELLO_EXE});
  ASSERT_EQ(job.entries().size(), 2u) << describe(server.records());
  // Both ranks wait for each other in MPI_Init: the clients run side by side.
  BackgroundProcess other({"/usr/bin/lldb", "--batch", "-o", "gdb-remote 127.0.0.1:10040", "-o",
                           "continue"});
  const std::string output = ShortJob::continue_to_end(0);
  EXPECT_TRUE(contains(output, "exited with status = 0")) << output;
  EXPECT_TRUE(contains(other.wait(kLldbTimeout).out, "exited with status = 0"));
  testing::ProcessResult launcher = job.job().mpirun().wait(60);
  ASSERT_FALSE(launcher.timed_out);
  EXPECT_EQ(launcher.exit_status, 0) << launcher.err;
  EXPECT_EQ(launcher.err, "");
  for (const auto& [rank, got] : rank_entries(server.records())) {
    EXPECT_EQ(got.size(), 1u) << rank;
  }
}

TEST(MpiJobTest, TwoNodesOnOneHostReportThroughTheirOwnMasters) {
  DevServer server;
  DeployTree tree(DebugServer::kReal);
  testing::make_talvik_dir(tree.root(), server);
  std::vector<std::unique_ptr<BackgroundProcess>> agents;
  // Both masters first: on one host an agent sees the marks of both, and one
  // whose own master had not bound yet would take the other, lower one.
  for (int rank : {0, 4, 1, 2, 3, 5, 6, 7}) {
    if (rank == 1) {
      ASSERT_TRUE(wait_until(
          [&] { return node_masters(tree.root(), "two-nodes") == std::vector<long>{0, 4}; },
          kRanksTimeout));
    }
    std::vector<std::string> argv = {tree.agent(), "-a", "127.0.0.1", "-p",
                                     std::to_string(server.port()), "-n", "two-nodes"};
    if (rank % 4 == 0) argv.push_back("-d");
    argv.push_back(testing::test_workload());
    argv.push_back(tree.root() + "/ran" + std::to_string(rank));
    auto env = testing::clean_environment({"OMPI_COMM_WORLD_RANK=" + std::to_string(rank),
                                           "OMPI_COMM_WORLD_LOCAL_RANK=" +
                                               std::to_string(rank % 4)});
    agents.push_back(std::make_unique<BackgroundProcess>(argv, &env));
  }

  std::map<int, std::vector<ReceivedEntry>> entries;
  ASSERT_TRUE(wait_until(
      [&] {
        entries = rank_entries(server.records());
        return entries.size() == 8;
      },
      kRanksTimeout))
      << describe(server.records());
  EXPECT_TRUE(std::filesystem::exists(tree.rank_dir(0) + "/server.sock"));
  EXPECT_TRUE(std::filesystem::exists(tree.rank_dir(4) + "/server.sock"));
  for (int rank : {1, 2, 3, 5, 6, 7}) {
    EXPECT_FALSE(std::filesystem::exists(tree.rank_dir(rank) + "/server.sock")) << rank;
  }
  EXPECT_EQ(arrived_at(read_file(tree.log_of(0))), (std::set<int>{1, 2, 3}));
  EXPECT_EQ(arrived_at(read_file(tree.log_of(4))), (std::set<int>{5, 6, 7}));

  for (int local = 0; local < 4; ++local) {
    SCOPED_TRACE("local rank " + std::to_string(local));
    const int first = local, second = local + 4;
    ASSERT_EQ(entries[first].size(), 1u);
    ASSERT_EQ(entries[second].size(), 1u);
    const Json& a = entries[first][0].entry;
    const Json& b = entries[second][0].entry;
    EXPECT_EQ(a["status"], 1) << a;
    EXPECT_EQ(b["status"], 1) << b;
    // Both nodes' agents of one local rank walk the same block on one host:
    // whichever bound its first port, the other takes the next.
    const int base = 10000 + 40 * local;
    EXPECT_EQ((std::set<int>{a["port"].get<int>(), b["port"].get<int>()}),
              (std::set<int>{base, base + 1}));
    // The masters post their own entries alone; a merged body holds
    // statuses of one node only.
    for (const auto* got : {&entries[first][0], &entries[second][0]}) {
      const int rank = got->entry["rank"];
      const std::set<int> own_node = rank < 4 ? std::set<int>{1, 2, 3} : std::set<int>{5, 6, 7};
      if (rank % 4 == 0) {
        EXPECT_EQ(got->body_ranks, std::set<int>{rank});
        continue;
      }
      for (int other : got->body_ranks) EXPECT_TRUE(own_node.count(other)) << rank;
    }
  }
  for (auto& agent : agents) EXPECT_EQ(agent->err(), "");
  // Ended as a launcher ends a job: each agent ends its program, which runs
  // in a process group of its own, so that none outlives the test's tree.
  for (auto& agent : agents) agent->signal(SIGTERM);
  for (int rank = 0; rank < 8; ++rank) {
    EXPECT_TRUE(wait_until(
        [&] { return contains(read_file(tree.log_of(rank)), "processes of the debug server"); },
        10))
        << rank;
  }
}

// A job of 6 ranks hung in one of several ways (tests/mpi_hang.c's
// patterns), which the view of the dev server's records must name from the
// live traces alone.
class HangViewTest : public ::testing::TestWithParam<std::string> {};

TEST_P(HangViewTest, WhereNamesTheHangWithinTwelveSeconds) {
#if !defined(AGENT_PLAIN_BUILD)
  GTEST_SKIP() << "a whole job of 6 ranks: the plain build only";
#endif
  const std::string& pattern = GetParam();
  DevServer server;
  DeployTree tree(DebugServer::kReal);
  testing::make_talvik_dir(tree.root(), server);
  TempDir private_dir;
  const std::string started = private_dir.path() + "/started";
  DebuggedJob debugged(server, tree, private_dir.path(), 6, {MPI_HANG_EXE, pattern, started});
  ASSERT_EQ(debugged.debugged(), 6u) << describe(server.records());
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(started); }, kLldbTimeout));
  const auto start = std::chrono::steady_clock::now();
  Json view;
  const bool named = wait_until(
      [&] {
        view = testing::where_view(server, SHOW_RECORDS_PY, "debugged-job");
        return testing::names(view, testing::mpi_hang_view(pattern));
      },
      12);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(named) << "after " << took << " s: " << view.dump(1);
  RecordProperty("named_after_s", std::to_string(took));
}

INSTANTIATE_TEST_SUITE_P(SixRanks, HangViewTest,
                         ::testing::Values("crossed", "split", "straggler", "waitall",
                                           "created", "polling"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

// The line of `source` that carries the comment "site: NAME".
int site_line(const std::string& source, const std::string& name) {
  std::istringstream lines(read_file(source));
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    if (contains(line, "site: " + name)) return number;
  }
  return 0;
}

// How the view must name the site of one of tests/mpi_sites's calls: its
// function (or its start, with an offset), and its file and line when the
// program has them.
struct SiteExpected {
  std::string function;  // empty: none (a stripped program)
  bool offset_in_function;
  std::string at;  // "FILE:LINE", empty when not known
};

bool site_named(const Json& site, const std::string& program, const SiteExpected& expected) {
  if (!site.is_object() || site.value("module", "") != program ||
      site.value("offset", "").rfind("0x", 0) != 0) {
    return false;
  }
  const Json& function = testing::member(site, "function");
  if (expected.function.empty() != function.is_null()) return false;
  if (!expected.function.empty()) {
    const std::string name = function;
    if (name.rfind(expected.function, 0) != 0) return false;
    if (expected.offset_in_function != contains(name, "+0x")) return false;
  }
  const Json& at = testing::member(site, "at");
  if (expected.at.empty()) return at.is_null();
  const std::string text = at.is_string() ? at.get<std::string>() : "";
  return text == expected.at || (text.size() > expected.at.size() &&
                                 text.ends_with("/" + expected.at));
}

// A job of 6 ranks hung in MPI_Allreduce at two places of its code
// (tests/mpi_sites): the view names, from the live traces, each rank's place
// as far as the program's file tells it: with -g the function and line, in C
// and in Fortran; without -g the function and the offset in it; stripped the
// file and the offset.
class HangSiteTest : public ::testing::TestWithParam<std::string> {};

TEST_P(HangSiteTest, WhereNamesTheSiteOfEachRanksCallWithinTwelveSeconds) {
#if !defined(AGENT_PLAIN_BUILD)
  GTEST_SKIP() << "a whole job of 6 ranks: the plain build only";
#endif
  const std::string& build = GetParam();
  const std::string program = std::string(MPI_SITES_DIR) + "/mpi_sites_" + build;
  const bool fortran = build == "fortran";
  const std::string source = fortran ? MPI_SITES_F90 : MPI_SITES_C;
  const std::string file = fortran ? "mpi_sites.F90" : "mpi_sites.c";
  std::map<std::string, SiteExpected> expected;
  for (const std::string function : {"exchange_halo", "check_residual"}) {
    const std::string name = function == "exchange_halo" ? "halo" : "residual";
    SiteExpected& e = expected[function];
    e.function = build == "stripped" ? "" : function;
    e.offset_in_function = build == "nog";
    if (build == "g" || fortran) e.at = file + ":" + std::to_string(site_line(source, name));
  }
  DevServer server;
  DeployTree tree(DebugServer::kReal);
  testing::make_talvik_dir(tree.root(), server);
  TempDir private_dir;
  const std::string started = private_dir.path() + "/started";
  DebuggedJob debugged(server, tree, private_dir.path(), 6, {program, started});
  ASSERT_EQ(debugged.debugged(), 6u) << describe(server.records());
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(started); }, kLldbTimeout));
  Json view;
  const bool named = wait_until(
      [&] {
        view = testing::where_view(server, SHOW_RECORDS_PY, "debugged-job");
        const Json& ranks = testing::member(view, "ranks");
        for (int rank = 0; rank < 6; ++rank) {
          const Json& state = testing::member(ranks, std::to_string(rank));
          const SiteExpected& e = expected[rank < 3 ? "exchange_halo" : "check_residual"];
          if (testing::member(state, "in_call") != true ||
              !site_named(testing::member(state, "site"), program, e)) {
            return false;
          }
        }
        return true;
      },
      12);
  EXPECT_TRUE(named) << view.dump(1);
  // The text puts each place's ranks on a line of their own.
  testing::ProcessResult text = testing::run_process(
      {"/usr/bin/python3", SHOW_RECORDS_PY, "where", server.record_file(), "--task",
       "debugged-job"},
      30);
  const std::string halo = build == "g" || fortran
                               ? file + ":" + std::to_string(site_line(source, "halo"))
                               : build == "nog" ? "exchange_halo+0x" : "mpi_sites_stripped+0x";
  const std::string residual = build == "g" || fortran
                                   ? file + ":" + std::to_string(site_line(source, "residual"))
                                   : build == "nog" ? "check_residual+0x" : "mpi_sites_stripped+0x";
  std::istringstream lines(text.out);
  std::string line;
  int halo_lines = 0, residual_lines = 0;
  while (std::getline(lines, line)) {
    if (contains(line, "ranks 0-2:") && contains(line, halo)) ++halo_lines;
    if (contains(line, "ranks 3-5:") && contains(line, residual)) ++residual_lines;
  }
  EXPECT_EQ(halo_lines, 1) << text.out;
  EXPECT_EQ(residual_lines, 1) << text.out;
}

INSTANTIATE_TEST_SUITE_P(SixRanks, HangSiteTest,
                         ::testing::Values("g", "nog", "stripped", "fortran"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

// A job hung and then stopped, its programs killed where they waited: once
// the view has had no news of them for 10 s, it shows no rank in a call and
// names no deadlock.
TEST(HangViewStopTest, AStoppedJobIsNotShownInACall) {
#if !defined(AGENT_PLAIN_BUILD)
  GTEST_SKIP() << "a whole job of 6 ranks: the plain build only";
#endif
  DevServer server;
  DeployTree tree(DebugServer::kReal);
  testing::make_talvik_dir(tree.root(), server);
  TempDir private_dir;
  const std::string started = private_dir.path() + "/started";
  DebuggedJob debugged(server, tree, private_dir.path(), 6, {MPI_HANG_EXE, "crossed", started});
  ASSERT_EQ(debugged.debugged(), 6u) << describe(server.records());
  Json view;
  ASSERT_TRUE(wait_until(
      [&] {
        view = testing::where_view(server, SHOW_RECORDS_PY, "debugged-job");
        return testing::names(view, testing::mpi_hang_view("crossed"));
      },
      kLldbTimeout))
      << view.dump(1);
  debugged.job().stop();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  view = testing::where_view(server, SHOW_RECORDS_PY, "debugged-job");
  EXPECT_EQ(testing::member(view, "deadlocks"), Json::array()) << view.dump(1);
  const Json& ranks = testing::member(view, "ranks");
  for (int rank = 0; rank < 6; ++rank) {
    const Json& state = testing::member(ranks, std::to_string(rank));
    EXPECT_NE(testing::member(state, "in_call"), Json(true)) << rank << ": " << state.dump();
  }
}

// A node of 768 ranks, all but one waiting in MPI_Allreduce for the one that
// computes. The other ranks' agents write their statuses, and each rank's
// program its call, to the local master's node socket as the agent and the
// tracing library do; the master forwards them at its pace (at most 256
// traces a post, a post a second), and the view of the server's records
// names the straggler, the text in a few lines.
TEST(NodeHangViewTest, TheStragglerOf768RanksIsNamedInAFewLines) {
#if !defined(AGENT_PLAIN_BUILD)
  GTEST_SKIP() << "a node of 768 ranks: the plain build only";
#endif
  constexpr int kRanks = 768, kStraggler = 700;
  constexpr unsigned long kDescriptors = 2 * kRanks + 256;
  if (raise_descriptor_limit(kDescriptors) < kDescriptors) {
    GTEST_SKIP() << "the hard limit on descriptors is below " << kDescriptors;
  }
  DevServer server;
  DeployTree tree;
  testing::make_talvik_dir(tree.root(), server);
  const auto env = testing::clean_environment(
      {"OMPI_COMM_WORLD_RANK=0", "OMPI_COMM_WORLD_LOCAL_RANK=0"});
  BackgroundProcess master({tree.agent(), "-a", "127.0.0.1", "-p", std::to_string(server.port()),
                            "-n", "node-hang", "/bin/true", "sleep=120000"},
                           &env);
  const std::string socket = tree.rank_dir(0) + "/server.sock";
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(socket); }, 30)) << master.err();
  UnixAddress address;
  std::string error;
  ASSERT_TRUE(address.resolve(socket, &error)) << error;
  std::vector<UniqueFd> peers;
  auto write_marked = [&](const std::string& text) {
    peers.push_back(unix_stream_socket());
    return connect(peers.back().get(), address.addr(), address.length()) == 0 &&
           write_all(peers.back().get(), NODE_SOCKET_MARK + text + NODE_SOCKET_MARK);
  };
  for (int rank = 1; rank < kRanks; ++rank) {
    ASSERT_TRUE(write_marked(R"({"task_name": "node-hang", "rank_info_list": [{"port": )" +
                             std::to_string(10000 + 40 * rank) + R"(, "rank": )" +
                             std::to_string(rank) +
                             R"(, "pid": 1, "status": 1, "msg": ""}]})"))
        << rank;
  }
  for (int rank = 0; rank < kRanks; ++rank) {
    const std::string r = std::to_string(rank);
    ASSERT_TRUE(write_marked("operation:MPI_Allreduce;rank:" + r + ";count:1;comm:0;comm_rank:" +
                             r + ";size:768;" +
                             (rank == kStraggler ? "returned:30" : "lasted:30")))
        << rank;
  }
  // Each waiting rank's library announces its call again about once a
  // second, on the connection it traced on; the straggler's said once
  // that it returned.
  std::vector<int> programs;
  for (size_t i = peers.size() - kRanks; i < peers.size(); ++i) programs.push_back(peers[i].get());
  const auto entered = std::chrono::steady_clock::now() - std::chrono::seconds(30);
  auto announce = [&] {
    const long lasted = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now() - entered)
                            .count();
    for (int rank = 0; rank < kRanks; ++rank) {
      const std::string r = std::to_string(rank);
      if (rank == kStraggler) continue;
      write_all(programs[rank], NODE_SOCKET_MARK + ("operation:MPI_Allreduce;rank:" + r +
                                                    ";count:1;comm:0;comm_rank:" + r +
                                                    ";size:768;lasted:" +
                                                    std::to_string(lasted)) +
                                    NODE_SOCKET_MARK);
    }
  };

  testing::HangView hang{Json::array(), {}, {kStraggler}, Json::array({kStraggler})};
  for (int rank = 0; rank < kRanks; ++rank) {
    if (rank != kStraggler) hang.waits_for[rank] = {kStraggler};
  }
  const auto start = std::chrono::steady_clock::now();
  Json view;
  EXPECT_TRUE(wait_until(
      [&] {
        announce();
        view = testing::where_view(server, SHOW_RECORDS_PY, "node-hang");
        const Json& ranks = testing::member(view, "ranks");
        for (int rank = 0; rank < kRanks; ++rank) {
          if (testing::member(testing::member(ranks, std::to_string(rank)), "status") != 1) {
            return false;
          }
        }
        return testing::names(view, hang);
      },
      30))
      << view.dump().substr(0, 4000);
  RecordProperty("named_after_s",
                 std::to_string(std::chrono::duration<double>(
                                    std::chrono::steady_clock::now() - start)
                                    .count()));
  announce();
  const testing::ProcessResult text = testing::run_process(
      {"/usr/bin/python3", SHOW_RECORDS_PY, "where", server.record_file(), "--task", "node-hang"},
      30);
  ASSERT_EQ(text.exit_status, 0) << text.err;
  EXPECT_TRUE(contains(
      text.out, "ranks 0-699,701-767: in MPI_Allreduce on the world communicator for"))
      << text.out;
  EXPECT_TRUE(contains(text.out, "straggler: rank 700")) << text.out;
  EXPECT_LE(std::count(text.out.begin(), text.out.end(), '\n'), 8) << text.out;
}

}  // namespace
}  // namespace agent

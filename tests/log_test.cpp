/*
 * Checks the logging code through what it leaves behind: returned strings, the text on descriptors
 * 1 and 2, and the lines of a log file. The fixture gives each test its own temporary directory
 * and resets the logging state on both sides of it. Tests that need a file call config_logging
 * first, then log, then read the file back and compare whole lines or search for parts. The others
 * call the formatting, excerpt and rate limit helpers directly, or log with no usable file.
 */
#include "log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>

#include "test_util.h"

namespace agent {
namespace {

// A final newline adds no empty entry, so "a\nb\n" gives two lines and a size check counts
// records.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LogTest : public ::testing::Test {
 protected:
  // Resetting before as well as after keeps a test independent of whatever ran earlier in the
  // process.
  void SetUp() override { reset_logging(); }
  void TearDown() override { reset_logging(); }

  std::string log_path() const { return dir_.path() + "/agent.log"; }

  testing::TempDir dir_;
};

TEST_F(LogTest, FormatsPlaceholders) {
  EXPECT_EQ(format_log_message("Recieved signal[%s]", {"15"}),
            "Recieved signal[15]");
  EXPECT_EQ(format_log_message("%s and %s", {"a", "b"}), "a and b");
  EXPECT_EQ(format_log_message("100%% of %s", {"x"}), "100% of x");
  // With too few arguments the surplus placeholder stays as written.
  EXPECT_EQ(format_log_message("%s %s", {"only"}), "only %s");
}

TEST_F(LogTest, BeforeSetUpOnlyWarningsAndErrorsReachStderrAsBareText) {
  testing::CapturedFd err(2);
  testing::CapturedFd out(1);
  const std::string dashes(74, '-');
  LOG_DEBUG("dropped debug");
  LOG_INFO("dropped info");
  LOG_ERROR(dashes);
  LOG_ERROR("Failed to access the quorvin server.");
  LOG_WARNING("Recieved signal[%s]", 2);
  // Bare text means no time or level, just the message and a newline.
  EXPECT_EQ(err.text(), dashes + "\nFailed to access the quorvin server.\n"
                                 "Recieved signal[2]\n");
  EXPECT_EQ(out.text(), "");
}

TEST_F(LogTest, WithoutItsFileWarningsAndErrorsGoToStderr) {
  const std::string target = dir_.path() + "/elsewhere";
  testing::write_file(target, "kept\n");
  // The log path becomes a link to an existing file, which config_logging must refuse to open.
  ASSERT_EQ(symlink(target.c_str(), log_path().c_str()), 0);
  for (const std::string& path : {dir_.path() + "/missing/agent.log", log_path()}) {
    SCOPED_TRACE(path);
    testing::CapturedFd err(2);
    EXPECT_FALSE(config_logging(path, false));
    LOG_INFO("an info line");
    LOG_WARNING("a warning line");
    LOG_ERROR("an error line");
    const std::vector<std::string> lines = lines_of(err.text());
    // Two lines, not three: the info record is dropped even though setup was attempted.
    ASSERT_EQ(lines.size(), 2u) << err.text();
    EXPECT_NE(lines[0].find("[WARNING]"), std::string::npos);
    EXPECT_NE(lines[0].find("a warning line"), std::string::npos);
    EXPECT_NE(lines[1].find("an error line"), std::string::npos);
  }
  // The link was not followed.
  EXPECT_EQ(testing::read_file(target), "kept\n");
}

TEST_F(LogTest, ExcerptsOfPeerTextStayOnOneLine) {
  // Pairs of input and expected excerpt. A backslash already in the text stays single, while a
  // real newline becomes backslash and n. Of 600 characters the first 512 are kept, followed by
  // the full size.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain {\"a\": \"b\\n\"}", "plain {\"a\": \"b\\n\"}"},
      {"two\n[2026-01-01] [ERROR] forged", "two\\n[2026-01-01] [ERROR] forged"},
      {std::string("bell\a\r\x7f", 7), "bell\\x07\\x0d\\x7f"},
      {std::string(600, 'x'), std::string(512, 'x') + "... (600 bytes)"},
  };
  for (const auto& [text, excerpt] : cases) EXPECT_EQ(log_excerpt(text), excerpt) << text;
}

TEST_F(LogTest, RateLimitLetsABurstThroughPerWindow) {
  RateLimit limit(3, 0.3);
  // Starts at -1 so that the later 0 proves allow() wrote it.
  long held_back = -1;
  for (int n = 0; n < 3; ++n) EXPECT_TRUE(limit.allow(&held_back));
  EXPECT_EQ(held_back, 0);
  for (int n = 0; n < 5; ++n) EXPECT_FALSE(limit.allow());
  // 350 ms outlasts the 0.3 s window, so the next call opens a new one and reports the five
  // refusals.
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_TRUE(limit.allow(&held_back));
  EXPECT_EQ(held_back, 5);
}

TEST_F(LogTest, LineFormatInTheFile) {
  ASSERT_TRUE(config_logging(log_path(), false));
  LOG_INFO("Success to launch lldbserver, cmd: %s.", "a b");
  // TestBody is the method GoogleTest generates around a test's code.
  const std::regex line(
      R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3}\] \[INFO\] )"
      R"(\[processID:)" + std::to_string(getpid()) +
      R"(\] \[main\] \[log_test:TestBody:\d+\] )"
      R"(Success to launch lldbserver, cmd: a b\.)");
  std::vector<std::string> lines = lines_of(testing::read_file(log_path()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], line)) << lines[0];
}

TEST_F(LogTest, WithoutDebugOnlyInfoAndAboveGoOnlyToTheFile) {
  testing::CapturedFd err(2);
  testing::CapturedFd out(1);
  ASSERT_TRUE(config_logging(log_path(), false));
  LOG_DEBUG("debug line");
  LOG_INFO("info line");
  LOG_ERROR("error line");
  // Logging is still open here, so records must reach the file without waiting for a close.
  std::string file = testing::read_file(log_path());
  EXPECT_EQ(file.find("debug line"), std::string::npos);
  EXPECT_NE(file.find("[INFO]"), std::string::npos);
  EXPECT_NE(file.find("[ERROR]"), std::string::npos);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(err.text(), "");
}

TEST_F(LogTest, WithDebugEveryRecordGoesToStdoutAndTheFile) {
  testing::CapturedFd err(2);
  // Declared outside the block because the text must outlive the stdout capture.
  std::string stdout_text;
  {
    testing::CapturedFd out(1);
    ASSERT_TRUE(config_logging(log_path(), true));
    LOG_DEBUG("debug %s", "line");
    LOG_WARNING("warning line");
    stdout_text = out.text();
  }
  std::vector<std::string> file = lines_of(testing::read_file(log_path()));
  ASSERT_EQ(file.size(), 2u);
  EXPECT_NE(file[0].find("[DEBUG]"), std::string::npos);
  EXPECT_NE(file[0].find("debug line"), std::string::npos);
  // Equal lines include equal timestamps, so both outputs must carry the same formatted record.
  EXPECT_EQ(lines_of(stdout_text), file);
  EXPECT_EQ(err.text(), "");
}

TEST_F(LogTest, AppendsToAnExistingFileAsUtf8) {
  testing::write_file(log_path(), "earlier line\n");
  ASSERT_TRUE(config_logging(log_path(), false));
  LOG_INFO("task caf\xc3\xa9");
  std::vector<std::string> lines = lines_of(testing::read_file(log_path()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
  // The two bytes of the accented letter must arrive unchanged.
  EXPECT_TRUE(lines[1].ends_with("] task caf\xc3\xa9")) << lines[1];
}

TEST_F(LogTest, ConcurrentThreadsWriteWholeNamedLines) {
  ASSERT_TRUE(config_logging(log_path(), false));
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      set_thread_name("worker" + std::to_string(t));
      for (int i = 0; i < kLines; ++i) {
        // The long tail makes a torn or interleaved write break the pattern below.
        LOG_INFO("thread %s line %s %s", t, i, std::string(200, 'x'));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // The logging call sits in a lambda, hence operator() as the function name.
  const std::regex line(R"(\[[^\]]+\] \[INFO\] \[processID:\d+\] \[worker(\d)\] )"
                        R"(\[log_test:operator\(\):\d+\] thread (\d) line \d+ x{200})");
  std::vector<std::string> lines = lines_of(testing::read_file(log_path()));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    // The digit in the thread name must match the one in the message: worker2 only with thread 2.
    EXPECT_EQ(m[1], m[2]);
  }
}

}  // namespace
}  // namespace agent

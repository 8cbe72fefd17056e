#include "relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent.h"
#include "dev_server.h"
#include "https_loader.h"
#include "log.h"
#include "quorvin_client.h"
#include "site_fixtures.h"
#include "test_util.h"

namespace agent {
namespace {


TEST(ParseTraceTest, TakesPairsWithExactlyOneColon) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"operation:send;dest:1;tag:7",
       R"({"operation": "send", "dest": "1", "tag": "7"})"},
      {"operation:send;time:12:30;dest:1",
       R"({"operation": "send", "dest": "1"})"},
      {"operation:send;dest:1;dest:2;tag:3",
       R"({"operation": "send", "dest": "2", "tag": "3"})"},
      {"operation:send; dest : 1 ", R"({"operation": "send", "dest ": " 1"})"},
      {"operation:barrier;nocolon;;:;", R"({"operation": "barrier", "": ""})"},
      {"\xe3\x80\x80operation:recv;src:0\xc2\xa0\n",
       R"({"operation": "recv", "src": "0"})"},
      {"operation", "{}"},
  };
  for (const auto& [trace, map] : cases) {
    EXPECT_EQ(to_json_text(NodeRelay::parse_trace(trace)), map) << trace;
  }
}

// Every pair is kept, in order, however many: a tracing library's wait on
// many requests writes dozens.
TEST(ParseTraceTest, KeepsEveryPairOfALongTrace) {
  for (const int pairs : {41, 20000}) {
    std::string trace = "operation:MPI_Waitall";
    for (int n = 1; n < pairs; ++n) trace += ";k" + std::to_string(n) + ":v" + std::to_string(n);
    trace += ";k1:again";
    Json map = NodeRelay::parse_trace(trace);
    ASSERT_EQ(map.size(), static_cast<size_t>(pairs)) << pairs;
    auto it = map.begin();
    EXPECT_EQ(it.key(), "operation");
    EXPECT_EQ(*it, "MPI_Waitall");
    for (int n = 1; n < pairs; ++n) {
      ++it;
      ASSERT_EQ(it.key(), "k" + std::to_string(n)) << pairs;
      ASSERT_EQ(*it, n == 1 ? "again" : "v" + std::to_string(n)) << pairs;
    }
  }
}

// Takes every post and keeps nothing.
class AcceptingHttps : public HTTPSClient {
 public:
  bool SetInfo(const std::string&, int, const std::string&) override { return true; }
  bool PostToQuorvin(const std::string&, const std::string&) override { return true; }
};

// A relay whose posts all succeed and go nowhere; the passes return what
// they posted.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    relay_ = NodeRelay::create(dir_.path() + "/server.sock", Agent::BUFFER_CAPACITY,
                               &quorvin_, &error, {0.05, 0.05, 0.05});
    ASSERT_TRUE(relay_) << error;
  }

  std::string status(const std::string& task, int rank) {
    return R"({"task_name": ")" + task + R"(", "rank_info_list": [{"port": )" +
           std::to_string(10000 + rank) + R"(, "rank": )" + std::to_string(rank) +
           R"(, "pid": 1, "status": 1, "msg": ""}]})";
  }

  std::vector<int> ranks_of(const Json& body) {
    std::vector<int> ranks;
    for (const Json& entry : body["rank_info_list"]) ranks.push_back(entry["rank"]);
    return ranks;
  }

  testing::TempDir dir_;
  AcceptingHttps https_;
  QuorvinClient quorvin_{"127.0.0.1", "1", "t", &https_};
  std::unique_ptr<NodeRelay> relay_;
};

TEST_F(RelayTest, BoundsWhatIsParsedOfAStatus) {
  std::string many_keys = R"({"task_name": "t", "rank_info_list": [{"rank": 5)";
  for (int n = 0; n < 3000; ++n) many_keys += ", \"k" + std::to_string(n) + "\": 1";
  many_keys += "}]}";
  std::string many_entries = R"({"task_name": "t", "rank_info_list": [)";
  for (int rank = 100; rank < 140; ++rank) {
    many_entries += (rank > 100 ? ", " : "") + std::string(R"({"rank": )") +
                    std::to_string(rank) + "}";
  }
  many_entries += "]}";
  const std::string too_long = status("t", 6) + std::string(NodeRelay::MAX_STATUS_BYTES, ' ');
  relay_->status_buffer().append(status("t", 1));
  relay_->status_buffer().append(many_keys);
  relay_->status_buffer().append(too_long);
  relay_->status_buffer().append(many_entries);
  Json body = relay_->report_statuses_once();
  std::vector<int> expected;
  for (int rank = 100; rank < 100 + static_cast<int>(NodeRelay::MAX_ENTRIES_PER_MESSAGE); ++rank) {
    expected.push_back(rank);
  }
  expected.push_back(1);
  EXPECT_EQ(ranks_of(body), expected);
}

TEST_F(RelayTest, MergesStatusesNewestFirst) {
  relay_->status_buffer().append(status("", 1));
  relay_->status_buffer().append(status("task-b", 2));
  relay_->status_buffer().append(status("task-c", 3));
  Json body = relay_->report_statuses_once();
  EXPECT_EQ(body["task_name"], "task-c");
  EXPECT_EQ(ranks_of(body), (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(relay_->status_buffer().size(), 0u);
  EXPECT_TRUE(relay_->report_statuses_once().is_null());
}

TEST_F(RelayTest, SkipsMalformedStatusesAndKeepsGoing) {
  testing::CapturedFd err(2);  // warnings go there before logging is set up
  relay_->status_buffer().append(status("", 1));
  relay_->status_buffer().append("{not json");
  relay_->status_buffer().append(R"(["an", "array"])");
  relay_->status_buffer().append(R"({"task_name": "from-odd", "rank_info_list": {"a": 1}})");
  relay_->status_buffer().append(status("", 4));
  Json body = relay_->report_statuses_once();
  EXPECT_EQ(to_json_text(body["task_name"]), R"("from-odd")");
  EXPECT_EQ(ranks_of(body), (std::vector<int>{4, 1}));
  EXPECT_NE(err.text().find("{not json"), std::string::npos) << err.text();
}

TEST_F(RelayTest, SkipsStatusesNestedTooDeepToWriteBack) {
  testing::CapturedFd err(2);
  relay_->status_buffer().append(status("", 1));
  const size_t depth = 200000;
  relay_->status_buffer().append(R"({"task_name": "t", "rank_info_list": [)" +
                               std::string(depth, '[') + std::string(depth, ']') + "]}");
  Json nested = Json::parse(status("", 2));
  nested["rank_info_list"][0]["msg"] = Json::array({Json::array({Json::array()})});
  relay_->status_buffer().append(to_json_text(nested));
  Json body = relay_->report_statuses_once();
  EXPECT_EQ(ranks_of(body), (std::vector<int>{2, 1}));
  EXPECT_NE(err.text().find("Skipping a status message"), std::string::npos);
}

TEST_F(RelayTest, MissingTaskNameBecomesNullUntilAMessageHasOne) {
  relay_->status_buffer().append(status("named", 1));
  relay_->status_buffer().append(R"({"rank_info_list": [{"rank": 2}]})");
  Json body = relay_->report_statuses_once();
  EXPECT_EQ(body["task_name"], "named");
  EXPECT_EQ(ranks_of(body), (std::vector<int>{2, 1}));
}

TEST_F(RelayTest, LimitIsTestedBeforeEachMessage) {
  for (int rank = 0; rank < 300; ++rank) relay_->status_buffer().append(status("t", rank));
  EXPECT_EQ(relay_->report_statuses_once()["rank_info_list"].size(), 256u);
  EXPECT_EQ(relay_->report_statuses_once()["rank_info_list"].size(), 44u);

  // The oldest message carries three entries and is taken when 255 are in.
  Json three = Json::parse(status("t", 1000));
  three["rank_info_list"].push_back(three["rank_info_list"][0]);
  three["rank_info_list"].push_back(three["rank_info_list"][0]);
  relay_->status_buffer().append(to_json_text(three));
  for (int rank = 0; rank < 255; ++rank) relay_->status_buffer().append(status("t", rank));
  EXPECT_EQ(relay_->report_statuses_once()["rank_info_list"].size(), 258u);
}

// Traces of calls at known sites leave the relay with the module decoded and
// the sites' names after the pairs received; a trace without a site, or with
// an offset that is none, keeps what it came with.
TEST_F(RelayTest, TracePostsCarryTheNamesOfTheirCallSites) {
  const std::string missing = testing::libdw_missing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  // Where the escaping shows: a space, ';' and ':' in the path.
  const std::string dir = dir_.path() + "/my app;v2:operation";
  const std::string path = dir + "/solver";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(testing::site_fixture("site_fixture_g"), path);
  std::filesystem::permissions(path, std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  testing::FixtureSites sites;
  std::string error;
  ASSERT_TRUE(testing::run_site_fixture(path, &sites, &error)) << error;
  const std::string source = SITE_FIXTURE_C;
  const std::vector<std::string> traces = {
      "operation:MPI_Allreduce;rank:0" + testing::site_pairs(path, sites, 0),
      "operation:MPI_Barrier;rank:1;site_fn:sent" + testing::site_pairs(path, sites, 2),
      "operation:MPI_Send;rank:2;dest:0",
      "operation:MPI_Recv;rank:3;site_module:" + testing::escape_site_module(path) +
          ";site_offset:12",
  };
  Json expected = Json::array();
  for (const std::string& trace : traces) {
    Json map = NodeRelay::parse_trace(trace);
    if (map.contains("site_module")) map["site_module"] = path;
    expected.push_back(map);
  }
  expected[0]["site"] = source + ":" + std::to_string(testing::site_line(source, 0));
  expected[0]["site_fn"] = "exchange_halo";
  expected[1]["site"] = source + ":" + std::to_string(testing::site_line(source, 2));

  // A pass waits a little for the names: the first may go without them.
  Json list;
  EXPECT_TRUE(testing::wait_until(
      [&] {
        for (const std::string& trace : traces) relay_->buffer().append(trace);
        list = relay_->report_traces_once();
        return list.size() == 4 && list[0].contains("site");
      },
      20));
  EXPECT_EQ(to_json_text(list), to_json_text(expected));
}

TEST_F(RelayTest, TracePostCarriesTheNewestHundredParsed) {
  for (int i = 0; i < 300; ++i) {
    relay_->buffer().append("operation:send;seq:" + std::to_string(i));
  }
  Json list = relay_->report_traces_once();
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(to_json_text(list[0]), R"({"operation": "send", "seq": "200"})");
  EXPECT_EQ(list[99]["seq"], "299");
  EXPECT_TRUE(relay_->report_traces_once().is_null());
}

TEST_F(RelayTest, DrainingWaitsForTheReporterAndGivesUpAtTheLimit) {
  for (int i = 0; i < 40; ++i) relay_->buffer().append("operation:x");
  auto started = std::chrono::steady_clock::now();
  relay_->check_trace_pool(0.5);
  EXPECT_EQ(relay_->buffer().size(), 40u);  // nobody took them: gave up
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));

  relay_->start_report();
  relay_->check_trace_pool(60);
  EXPECT_EQ(relay_->buffer().size(), 0u);
}

// Posts of traces wait until released; every post is recorded once it
// returns. Status posts fail while `refusing` is set.
class HeldHttps : public HTTPSClient {
 public:
  bool SetInfo(const std::string&, int, const std::string&) override { return true; }
  bool PostToQuorvin(const std::string& url, const std::string& data) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (url == QuorvinClient::GROUP_INFO_URL) {
      ++held_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    const bool ok = url == QuorvinClient::GROUP_INFO_URL || !refusing;
    posts_.push_back({url, Json::parse(data), ok});
    changed_.notify_all();
    return ok;
  }
  bool wait_until_held() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return held_ > 0; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  struct Post {
    std::string url;
    Json body;
    bool ok;
  };
  std::vector<Post> posts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return posts_;
  }
  std::atomic<bool> refusing{false};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  bool released_ = false;
  std::vector<Post> posts_;
};

// The trace maps of every group-info post, in order.
std::vector<Json> posted_traces(const std::vector<HeldHttps::Post>& posts) {
  std::vector<Json> maps;
  for (const auto& post : posts) {
    if (post.url != QuorvinClient::GROUP_INFO_URL) continue;
    for (const Json& map : post.body["group_info_list"]) maps.push_back(map);
  }
  return maps;
}

// The master's end while a reporter's post is still on its way, with nothing
// else waiting: the end waits for that post (the process ends right after
// it), and no reporter posts afterwards; no trace twice, no empty map.
TEST(RelayFinishTest, EndsTheReportersBeforeItsLastPasses) {
  testing::TempDir dir;
  HeldHttps https;
  QuorvinClient quorvin("127.0.0.1", "1", "t", &https);
  std::string error;
  auto relay = NodeRelay::create(dir.path() + "/server.sock", Agent::BUFFER_CAPACITY, &quorvin,
                                 &error, {0.01, 0.01, 0.01});
  ASSERT_TRUE(relay) << error;
  for (int i = 0; i < 5; ++i) relay->buffer().append("operation:a;seq:" + std::to_string(i));
  relay->start_report();
  ASSERT_TRUE(https.wait_until_held());
  ASSERT_EQ(relay->buffer().size(), 0u) << "the reporter holds every trace in its post";

  auto finished = std::async(std::launch::async, [&] { relay->finish(); });
  EXPECT_EQ(finished.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the end did not wait for the post in flight";
  https.release();
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const size_t posts_at_end = https.posts().size();

  std::vector<Json> maps = posted_traces(https.posts());
  std::vector<std::string> seqs;
  for (const Json& map : maps) {
    ASSERT_TRUE(map.contains("seq")) << map.dump();
    seqs.push_back(map["seq"]);
  }
  std::sort(seqs.begin(), seqs.end());
  EXPECT_EQ(seqs, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(https.posts().size(), posts_at_end) << "a reporter still posts after the end";
}

// A refused status post goes again on the next pass, merged with what has
// arrived meanwhile (newest first), until one is taken; then nothing of it
// goes again.
TEST(RelayStatusRetryTest, RefusedStatusesGoAgainWithWhatArrivedMeanwhile) {
  testing::TempDir dir;
  HeldHttps https;
  https.release();
  https.refusing = true;
  QuorvinClient quorvin("127.0.0.1", "1", "t", &https);
  std::string error;
  auto relay = NodeRelay::create(dir.path() + "/server.sock", Agent::BUFFER_CAPACITY, &quorvin,
                                 &error, {0.01, 0.01, 0.01});
  ASSERT_TRUE(relay) << error;
  auto status = [](int rank) {
    return R"({"task_name": "t", "rank_info_list": [{"rank": )" + std::to_string(rank) + "}]}";
  };
  auto ranks = [](const Json& body) {
    std::vector<int> out;
    for (const Json& entry : body["rank_info_list"]) out.push_back(entry["rank"]);
    return out;
  };
  relay->status_buffer().append(status(1));
  EXPECT_EQ(ranks(relay->report_statuses_once()), std::vector<int>{1});
  relay->status_buffer().append(status(2));
  EXPECT_EQ(ranks(relay->report_statuses_once()), (std::vector<int>{2, 1}));
  EXPECT_EQ(ranks(relay->report_statuses_once()), (std::vector<int>{2, 1}));
  https.refusing = false;
  relay->status_buffer().append(status(3));
  const Json taken = relay->report_statuses_once();
  EXPECT_EQ(ranks(taken), (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(taken["task_name"], "t");
  EXPECT_TRUE(relay->report_statuses_once().is_null());
  const auto posts = https.posts();
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_TRUE(posts.back().ok);
}

// A server that refuses (400) every body holding rank 13 and answers any
// other with `status` (0: no answer at all); it records the ranks it took.
class JudgingHttps : public HTTPSClient {
 public:
  bool SetInfo(const std::string&, int, const std::string&) override { return true; }
  bool PostToQuorvin(const std::string& url, const std::string& data) override {
    HTTPSAnswer answer;
    return PostWithAnswer(url, data, &answer);
  }
  bool PostWithAnswer(const std::string&, const std::string& data,
                      HTTPSAnswer* answer) override {
    ++posts;
    const Json entries = Json::parse(data)["rank_info_list"];
    *answer = HTTPSAnswer();
    for (const Json& entry : entries) {
      if (entry["rank"] == 13) {
        *answer = {400, R"({"code": 1, "message": "rank 13 is not of this job"})"};
        return false;
      }
    }
    answer->status = status;
    if (status != 200) return false;
    for (const Json& entry : entries) taken.push_back(entry["rank"]);
    return true;
  }
  long status = 200;
  std::vector<int> taken;
  int posts = 0;
};

class RelayRefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    relay_ = NodeRelay::create(dir_.path() + "/server.sock", Agent::BUFFER_CAPACITY,
                               &quorvin_, &error, {0.05, 0.05, 0.05});
    ASSERT_TRUE(relay_) << error;
  }
  void add_status(int rank) {
    relay_->status_buffer().append(R"({"task_name": "t", "rank_info_list": [{"rank": )" +
                                   std::to_string(rank) + "}]}");
  }

  testing::TempDir dir_;
  JudgingHttps https_;
  QuorvinClient quorvin_{"127.0.0.1", "1", "t", &https_};
  std::unique_ptr<NodeRelay> relay_;
};

// One entry the server refuses among 100: the other 99 arrive in the same
// pass, found by halving in a few posts; the refused one is logged with the
// server's answer and never posted again.
TEST_F(RelayRefusalTest, RefusedEntryIsDroppedAndTheOthersArriveInTheSamePass) {
  testing::CapturedFd err(2);
  for (int rank = 0; rank < 100; ++rank) add_status(rank);
  ASSERT_EQ(relay_->report_statuses_once()["rank_info_list"].size(), 100u);
  std::vector<int> expected;
  for (int rank = 99; rank >= 0; --rank) {
    if (rank != 13) expected.push_back(rank);
  }
  EXPECT_EQ(https_.taken, expected);
  EXPECT_LE(https_.posts, 1 + 2 * 7);
  EXPECT_EQ(relay_->refused_entries(), 1u);
  EXPECT_NE(err.text().find("refused a rank entry with status 400 ({\"code\": 1, \"message\": "
                            "\"rank 13 is not of this job\"}); dropped: {\"rank\": 13}"),
            std::string::npos) << err.text();
  const int posts = https_.posts;
  EXPECT_TRUE(relay_->report_statuses_once().is_null());
  EXPECT_EQ(https_.posts, posts);
}

// A server that could not take a body (no answer, 5xx, a time-out, too many
// requests, a certificate or a path it does not take now) gets every entry
// again on the next pass; only 400, 413 and 422 refuse for good.
TEST_F(RelayRefusalTest, OnlyARefusalDropsEntries) {
  const std::vector<std::pair<long, bool>> cases = {
      {0, true},    {500, true},   {503, true},   {408, true},  {429, true},
      {401, true},  {403, true},   {404, true},   {302, true},  {400, false},
      {413, false}, {422, false}};
  for (const auto& [status, kept] : cases) {
    https_.status = status;
    https_.taken.clear();
    add_status(1);
    add_status(2);
    relay_->report_statuses_once();
    https_.status = 200;
    const Json again = relay_->report_statuses_once();
    if (kept) {
      EXPECT_EQ(https_.taken, (std::vector<int>{2, 1})) << status;
    } else {
      EXPECT_TRUE(again.is_null()) << status;
      EXPECT_TRUE(https_.taken.empty()) << status;
    }
  }
  EXPECT_EQ(relay_->refused_entries(), 6u);
}

// The server goes away while the refused entry is being looked for: what
// was not delivered goes again, and the refusal is found then.
TEST_F(RelayRefusalTest, UnreachableWhileHalvingKeepsTheRest) {
  add_status(1);
  add_status(13);
  add_status(2);
  https_.status = 500;
  relay_->report_statuses_once();
  EXPECT_TRUE(https_.taken.empty());
  https_.status = 200;
  EXPECT_EQ(relay_->report_statuses_once()["rank_info_list"].size(), 3u);
  EXPECT_EQ(https_.taken, (std::vector<int>{2, 1}));
  EXPECT_EQ(relay_->refused_entries(), 1u);
  EXPECT_TRUE(relay_->report_statuses_once().is_null());
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

// The whole road: agents and a traced workload write to the node socket, the
// relay posts over real TLS to the development server.
TEST(RelayEndToEndTest, ForwardsStatusesAndTracesOverHttps) {
  testing::TempDir dir;
  testing::DevServer server;
  HttpsComponent https(HTTPS_LIB);
  ASSERT_TRUE(https.SetInfo("127.0.0.1", server.port(),
                            testing::make_talvik_dir(dir.path(), server)));
  QuorvinClient quorvin("127.0.0.1", std::to_string(server.port()), "job", &https);
  std::string error;
  auto relay = NodeRelay::create(dir.path() + "/server.sock", Agent::BUFFER_CAPACITY,
                                 &quorvin, &error, {0.05, 30, 0.05});
  ASSERT_TRUE(relay) << error;
  relay->start_uds_server();

  std::vector<std::unique_ptr<UDSClient>> agents;
  for (const char* name : {"a", "b", "c"}) {
    agents.push_back(UDSClient::connect(dir.path() + "/server.sock", &error));
    ASSERT_TRUE(agents.back()) << error;
    size_t before = relay->status_buffer().size();
    ASSERT_TRUE(agents.back()->write(R"({"task_name": "job", "rank_info_list": [{"rank": ")" +
                                     std::string(name) + R"("}]})"));
    ASSERT_TRUE(testing::wait_until([&] { return relay->status_buffer().size() > before; }, 5));
  }
  auto workload = UDSClient::connect(dir.path() + "/server.sock", &error);
  ASSERT_TRUE(workload) << error;
  ASSERT_TRUE(workload->write("operation:send;dest:1operation:recv;src:0"));
  ASSERT_TRUE(testing::wait_until([&] { return relay->buffer().size() == 2; }, 5));

  relay->start_report();
  std::vector<testing::DevRecord> got = server.wait_for_records(2, 10);
  ASSERT_EQ(got.size(), 2u);
  std::sort(got.begin(), got.end(),
            [](const auto& x, const auto& y) { return x.path < y.path; });
  EXPECT_EQ(got[0].path, QuorvinClient::GROUP_INFO_URL);
  EXPECT_EQ(got[0].body,
            R"({"task_name": "job", "group_info_list": [{"operation": "send", "dest": "1"}, )"
            R"({"operation": "recv", "src": "0"}]})");
  EXPECT_EQ(got[1].path, QuorvinClient::RANK_INFO_URL);
  EXPECT_EQ(got[1].body,
            R"({"task_name": "job", "rank_info_list": [{"rank": "c"}, {"rank": "b"}, {"rank": "a"}]})");

  agents.clear();
  workload.reset();
  EXPECT_TRUE(relay->uds_server().wait_for_connections_closed(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

// A local master's relay whose reporters post over TLS to the development
// server every 50 ms. Tests write to its node socket as the other agents and
// the traced workload do, and start the reporters once the input is in.
class RelayOverHttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(https_.SetInfo("127.0.0.1", server_.port(),
                               testing::make_talvik_dir(dir_.path(), server_)));
    std::string error;
    relay_ = NodeRelay::create(socket_path(), Agent::BUFFER_CAPACITY, &quorvin_, &error,
                               {0.05, 0.05, 0.05});
    ASSERT_TRUE(relay_) << error;
    relay_->start_uds_server();
  }

  void TearDown() override { reset_logging(); }

  std::string socket_path() const { return dir_.path() + "/server.sock"; }

  std::unique_ptr<UDSClient> connect() {
    std::string error;
    auto client = UDSClient::connect(socket_path(), &error);
    EXPECT_TRUE(client) << error;
    return client;
  }

  // Writes each unit with one write on one connection, then closes it and
  // waits until the relay has taken in everything it carried.
  void write_and_close(const std::vector<std::string>& units) {
    UniqueFd client = testing::connect_unix(socket_path());
    ASSERT_TRUE(client.valid());
    for (const std::string& unit : units) ASSERT_TRUE(write_all(client.get(), unit));
    ASSERT_TRUE(testing::finish_sending(client.get(), 5));
  }

  // The bodies posted to `path` once `n` requests have arrived in all.
  std::vector<std::string> bodies_at(const std::string& path, size_t n) {
    std::vector<std::string> bodies;
    for (const testing::DevRecord& r : server_.wait_for_records(n, 10)) {
      if (r.path == path) bodies.push_back(r.body);
    }
    return bodies;
  }

  testing::TempDir dir_;
  testing::DevServer server_;
  HttpsComponent https_{HTTPS_LIB};
  QuorvinClient quorvin_{"127.0.0.1", std::to_string(server_.port()), "job", &https_};
  std::unique_ptr<NodeRelay> relay_;
};

TEST_F(RelayOverHttpsTest, WrittenTracesArriveAsParsedMaps) {
  write_and_close({
      "operation:send;dest:1;tag:7",
      "operation:send;time:12:30;dest:1operation:send;dest:1;tag:3;dest:2",
      "operation:send; dest : 1 ;tag:7\n",
  });
  ASSERT_EQ(relay_->buffer().size(), 4u);
  relay_->start_report();
  EXPECT_EQ(bodies_at(QuorvinClient::GROUP_INFO_URL, 1),
            std::vector<std::string>{
                R"({"task_name": "job", "group_info_list": [)"
                R"({"operation": "send", "dest": "1", "tag": "7"}, )"
                R"({"operation": "send", "dest": "1"}, )"
                R"({"operation": "send", "dest": "2", "tag": "3"}, )"
                R"({"operation": "send", "dest ": " 1", "tag": "7"}]})"});
}

TEST_F(RelayOverHttpsTest, ThreeHundredTracesBetweenPassesArriveAsTheNewestHundred) {
  std::vector<std::string> units;
  for (int i = 0; i < 300; ++i) {
    units.push_back("operation:MPI_Send;rank:3;seq:" + std::to_string(i));
  }
  write_and_close(units);
  ASSERT_EQ(relay_->buffer().size(), 100u);
  relay_->start_report();

  std::vector<std::string> bodies = bodies_at(QuorvinClient::GROUP_INFO_URL, 1);
  ASSERT_EQ(bodies.size(), 1u);
  Json list = Json::parse(bodies[0])["group_info_list"];
  ASSERT_EQ(list.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(to_json_text(list[i]), R"({"operation": "MPI_Send", "rank": "3", "seq": ")" +
                                         std::to_string(200 + i) + R"("})");
  }
  // Passes keep running; nothing older follows.
  EXPECT_EQ(server_.wait_for_records(2, 0.5).size(), 1u);
  EXPECT_EQ(relay_->buffer().size(), 0u);
}

// An agent may report several times on its one connection (a launch, then
// how its program ended ...): each of its statuses is forwarded, in one post
// newest first when they wait together.
TEST_F(RelayOverHttpsTest, EveryStatusOfOneConnectionIsForwarded) {
  auto agent = connect();
  ASSERT_TRUE(agent);
  for (int n = 1; n <= 6; ++n) {
    ASSERT_TRUE(agent->write(R"({"task_name": "job", "rank_info_list": [{"rank": 5, "status": )" +
                             std::to_string(n) + "}]}"));
    // Each its own receive, as an agent's writes seconds apart are.
    ASSERT_TRUE(testing::wait_until(
        [&] { return relay_->status_buffer().size() == static_cast<size_t>(n); }, 5));
  }
  relay_->start_report();
  EXPECT_EQ(bodies_at(QuorvinClient::RANK_INFO_URL, 1),
            std::vector<std::string>{
                R"({"task_name": "job", "rank_info_list": [{"rank": 5, "status": 6}, )"
                R"({"rank": 5, "status": 5}, {"rank": 5, "status": 4}, )"
                R"({"rank": 5, "status": 3}, {"rank": 5, "status": 2}, )"
                R"({"rank": 5, "status": 1}]})"});
  agent.reset();
  EXPECT_TRUE(relay_->uds_server().wait_for_connections_closed(std::chrono::seconds(5)));
}

// A garbage message taken in the same pass as a valid one: the valid entry is
// posted, and the status reporter goes on with later messages.
TEST_F(RelayOverHttpsTest, GarbageStatusIsSkippedWithAWarning) {
  const std::string log = dir_.path() + "/agent.log";
  ASSERT_TRUE(config_logging(log));
  auto sender = connect();  // stays open, as an agent's connection does
  auto other = connect();
  ASSERT_TRUE(sender && other);
  ASSERT_TRUE(sender->write("{garbage, not json"));
  ASSERT_TRUE(testing::wait_until([&] { return relay_->status_buffer().size() == 1; }, 5));
  ASSERT_TRUE(other->write(R"({"task_name": "job", "rank_info_list": [{"rank": 1}]})"));
  ASSERT_TRUE(testing::wait_until([&] { return relay_->status_buffer().size() == 2; }, 5));

  relay_->start_report();
  ASSERT_EQ(bodies_at(QuorvinClient::RANK_INFO_URL, 1).size(), 1u);
  ASSERT_TRUE(sender->write(R"({"task_name": "job", "rank_info_list": [{"rank": 2}]})"));
  EXPECT_EQ(bodies_at(QuorvinClient::RANK_INFO_URL, 2),
            (std::vector<std::string>{
                R"({"task_name": "job", "rank_info_list": [{"rank": 1}]})",
                R"({"task_name": "job", "rank_info_list": [{"rank": 2}]})"}));

  const std::string text = testing::read_file(log);
  const size_t at = text.find("[WARNING]");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find("[WARNING]", at + 1), std::string::npos) << text;
  const std::string line = text.substr(at, text.find('\n', at) - at);
  EXPECT_TRUE(line.ends_with(": {garbage, not json")) << line;
  sender.reset();
  other.reset();
  EXPECT_TRUE(relay_->uds_server().wait_for_connections_closed(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

// A local master's relay at the agent's own paces, posting over TLS to the
// development server, with `options` for the server.
struct PacedRelay {
  explicit PacedRelay(testing::DevServerOptions options = {}) : server(std::move(options)) {}

  // Sets up and starts the relay with `timings`; false when it cannot.
  bool start(RelayTimings timings) {
    std::string error;
    if (!https.SetInfo("127.0.0.1", server.port(), testing::make_talvik_dir(dir.path(), server))) {
      return false;
    }
    relay = NodeRelay::create(socket_path(), Agent::BUFFER_CAPACITY, &quorvin, &error, timings);
    if (!relay) {
      ADD_FAILURE() << error;
      return false;
    }
    relay->start_uds_server();
    relay->start_report();
    return true;
  }

  std::string socket_path() const { return dir.path() + "/server.sock"; }

  // The bodies the server took from `path` so far (those it refused held
  // `refused`), parsed.
  std::vector<Json> taken(const std::string& path, const std::string& refused = "") const {
    std::vector<Json> bodies;
    for (const testing::DevRecord& r : server.records()) {
      if (r.path != path || (!refused.empty() && r.body.find(refused) != std::string::npos)) {
        continue;
      }
      bodies.push_back(Json::parse(r.body));
    }
    return bodies;
  }

  // True once a trace map that holds every pair of `pairs` has arrived,
  // within `timeout_s`.
  bool trace_arrives(const std::vector<std::pair<std::string, std::string>>& pairs,
                     double timeout_s) const {
    // Only bodies that hold each pair somewhere are parsed: polled bodies of
    // a flood are many.
    auto may_hold = [&](const std::string& body) {
      for (const auto& [key, value] : pairs) {
        if (body.find("\"" + key + "\": " + to_json_text(Json(value))) == std::string::npos) {
          return false;
        }
      }
      return true;
    };
    return testing::wait_until(
        [&] {
          for (const testing::DevRecord& r : server.records()) {
            if (r.path != QuorvinClient::GROUP_INFO_URL || !may_hold(r.body)) continue;
            const Json body = Json::parse(r.body);
            for (const Json& map : body["group_info_list"]) {
              bool all = true;
              for (const auto& [key, value] : pairs) {
                all = all && map.value(key, "") == value;
              }
              if (all) return true;
            }
          }
          return false;
        },
        timeout_s);
  }

  // The test's peers have closed their connections by now.
  ~PacedRelay() {
    if (!relay) return;
    EXPECT_TRUE(relay->uds_server().wait_for_connections_closed(std::chrono::seconds(10)));
    relay->stop();
  }

  testing::TempDir dir;
  testing::DevServer server;
  HttpsComponent https{HTTPS_LIB};
  QuorvinClient quorvin{"127.0.0.1", std::to_string(server.port()), "job", &https};
  std::unique_ptr<NodeRelay> relay;
};

// One agent's status that the service refuses holds no other back: the
// statuses taken with it arrive in the same pass, one that comes later in
// the next pass, and the refused one is logged with the service's answer.
TEST(RelayRefusalOverHttpsTest, RefusedStatusHoldsNoOtherBack) {
  const std::string refused = R"("rank": 13)";
  testing::DevServerOptions options;
  options.refuse = refused;
  PacedRelay paced(options);
  const std::string log = paced.dir.path() + "/agent.log";
  ASSERT_TRUE(config_logging(log));
  constexpr double kPace = 1;
  ASSERT_TRUE(paced.start({0.05, kPace, 0.05}));
  auto ranks_taken = [&] {
    std::vector<int> ranks;
    for (const Json& body : paced.taken(QuorvinClient::RANK_INFO_URL, refused)) {
      for (const Json& entry : body["rank_info_list"]) ranks.push_back(entry["rank"]);
    }
    std::sort(ranks.begin(), ranks.end());
    return ranks;
  };
  std::vector<std::unique_ptr<UDSClient>> agents;
  auto report = [&](int rank) {
    std::string error;
    agents.push_back(UDSClient::connect(paced.socket_path(), &error));
    ASSERT_TRUE(agents.back()) << error;
    ASSERT_TRUE(agents.back()->write(R"({"task_name": "job", "rank_info_list": [{"rank": )" +
                                     std::to_string(rank) + "}]}"));
  };
  for (int rank : {1, 13, 2, 3}) report(rank);
  EXPECT_TRUE(testing::wait_until([&] { return ranks_taken() == std::vector<int>{1, 2, 3}; },
                                  2 * kPace + 1));
  report(4);
  EXPECT_TRUE(testing::wait_until([&] { return ranks_taken() == std::vector<int>{1, 2, 3, 4}; },
                                  kPace + 1));
  EXPECT_EQ(paced.relay->refused_entries(), 1u);
  reset_logging();
  const std::string text = testing::read_file(log);
  EXPECT_NE(text.find("The server refused a rank entry with status 400 ({\"code\": 1, "
                      "\"message\": \"refused: the body holds \\\"rank\\\": 13\"}); dropped: "
                      "{\"rank\": 13}"),
            std::string::npos) << text;
  agents.clear();
}

// `trace` in the marked form of the tracing library, as a connection's
// first write.
std::string marked(const std::string& trace) {
  return NODE_SOCKET_MARK + trace + NODE_SOCKET_MARK;
}

// Writes traces of rank 0 as fast as the node socket takes them, in the
// marked form of the tracing library, until destroyed.
class Flood {
 public:
  explicit Flood(const std::string& socket_path) {
    fd_ = testing::connect_unix(socket_path);
    std::string batch(1, NODE_SOCKET_MARK);
    for (int i = 0; i < 500; ++i) {
      batch += "operation:MPI_Iprobe;rank:0;peer:any;tag:0;size:2";
      batch += NODE_SOCKET_MARK;
    }
    thread_ = std::thread([this, batch] {
      while (!stop_ && write_all(fd_.get(), batch)) ++batches_;
    });
  }
  ~Flood() {
    stop_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  long batches() const { return batches_; }

 private:
  UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::atomic<long> batches_{0};
  std::thread thread_;
};

// Rank 0 floods the node at full speed while rank 1 sent one trace and
// rank 2 waits in a call the tracing library announces again every second:
// at the relay's own pace of one post a second, rank 1's trace and each of
// rank 2's announcements reach the service within 2 s.
TEST(RelayFloodTest, AFloodingRankHidesNoOtherRank) {
  PacedRelay paced;
  ASSERT_TRUE(paced.start({1, 5, 0.05}));
  Flood flood(paced.socket_path());
  ASSERT_TRUE(paced.trace_arrives({{"rank", "0"}}, 5));

  UniqueFd rank1 = testing::connect_unix(paced.socket_path());
  ASSERT_TRUE(write_all(rank1.get(), marked("operation:MPI_Recv;rank:1;peer:0;tag:0;size:2")));
  EXPECT_TRUE(paced.trace_arrives({{"rank", "1"}, {"operation", "MPI_Recv"}}, 2));

  // Each announcement is watched for from its write on, while the next ones
  // follow a second apart.
  UniqueFd rank2 = testing::connect_unix(paced.socket_path());
  ASSERT_TRUE(write_all(rank2.get(), marked("operation:MPI_Barrier;rank:2;size:3")));
  std::vector<std::future<bool>> arrived;
  for (const char* lasted : {"1", "2", "3"}) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(write_all(rank2.get(), std::string("operation:MPI_Barrier;rank:2;size:3;lasted:") +
                                           lasted + NODE_SOCKET_MARK));
    arrived.push_back(std::async(std::launch::async, [&paced, lasted] {
      return paced.trace_arrives({{"rank", "2"}, {"lasted", lasted}}, 2);
    }));
  }
  for (size_t i = 0; i < arrived.size(); ++i) {
    EXPECT_TRUE(arrived[i].get()) << "lasted:" << i + 1;
  }
  // The flood did fill the pool: posts carried its traces by the hundred.
  size_t most = 0;
  for (const Json& body : paced.taken(QuorvinClient::GROUP_INFO_URL)) {
    most = std::max(most, body["group_info_list"].size());
  }
  EXPECT_EQ(most, Agent::BUFFER_CAPACITY);
  EXPECT_GT(flood.batches(), 100);
}

// A node of 768 ranks, one of them flooding: the pool holds twice the
// connections (1,536), so every waiting rank's trace reaches the service
// within ceil(1536 / 256) = 6 passes of the reporter, at most 256 maps a
// post.
TEST(RelayFloodTest, EveryWaitingRankOfABigNodeReachesTheServiceDuringAFlood) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "767 connections and a flood are too slow for a timed bound here";
#endif
  constexpr int kWaiting = 767;
  constexpr double kPace = 1;
  PacedRelay paced;
  ASSERT_TRUE(paced.start({kPace, 5, 0.05}));
  std::vector<UniqueFd> ranks;
  for (int rank = 1; rank <= kWaiting; ++rank) {
    ranks.push_back(testing::connect_unix(paced.socket_path()));
    ASSERT_TRUE(ranks.back().valid()) << rank;
  }
  Flood flood(paced.socket_path());
  ASSERT_TRUE(paced.trace_arrives({{"rank", "0"}}, 5));
  for (int rank = 1; rank <= kWaiting; ++rank) {
    ASSERT_TRUE(write_all(ranks[rank - 1].get(),
                          marked("operation:MPI_Recv;rank:" + std::to_string(rank) +
                                 ";peer:0;tag:0;size:768")));
  }
  std::set<std::string> reached;
  auto every_rank_reached = [&] {
    for (const Json& body : paced.taken(QuorvinClient::GROUP_INFO_URL)) {
      for (const Json& map : body["group_info_list"]) {
        if (map.value("operation", "") == "MPI_Recv") reached.insert(map.value("rank", ""));
      }
    }
    return reached.size() == kWaiting;
  };
  // Six passes, the first up to one pace away, and each post's own time.
  EXPECT_TRUE(testing::wait_until(every_rank_reached, 7 * kPace + 2))
      << reached.size() << " of " << kWaiting << " ranks reached the service";
  size_t most = 0;
  for (const Json& body : paced.taken(QuorvinClient::GROUP_INFO_URL)) {
    most = std::max(most, body["group_info_list"].size());
  }
  EXPECT_EQ(most, NodeRelay::MAX_MAPS_PER_POST);
  ranks.clear();
}

}  // namespace
}  // namespace agent

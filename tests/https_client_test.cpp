// The HTTPS component, loaded as the agent loads it, against the development
// server over real TLS on loopback.
#include "https_loader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "dev_server.h"
#include "log.h"
#include "quorvin_client.h"
#include "test_util.h"

namespace agent {
namespace {

using testing::CapturedFd;
using testing::DevRecord;
using testing::DevServer;
using testing::DevServerOptions;
using testing::make_talvik_dir;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string& kRankUrl = QuorvinClient::RANK_INFO_URL;
const std::string& kGroupUrl = QuorvinClient::GROUP_INFO_URL;
const std::string kRankBody =
    R"({"task_name": "caf\u00e9", "rank_info_list": [{"port": 10000, "rank": 0, )"
    R"("pid": 4242, "status": 1, "msg": ""}]})";
const std::string kProbeBody = R"({"task_name": "t", "group_info_list": ""})";
// Bound on a whole post, and on a connection attempt, plus scheduling slack.
constexpr double kPostBoundS = 10.5;
constexpr double kConnectBoundS = 3.5;
constexpr double kRecordWaitS = 10;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

// A loopback TCP listener owned by the test; closed with the object.
class Listener {
 public:
  explicit Listener(int backlog) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len);
    listen(fd_.get(), backlog);
    getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  int port() const { return port_; }
  // One connection that fills a backlog of 0: later attempts get no answer.
  bool fill_backlog() {
    filler_ = UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    return connect(filler_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

 private:
  UniqueFd fd_, filler_;
  int port_ = 0;
};

bool ipv6_loopback_available() {
  UniqueFd fd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  return fd.valid() &&
         bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

class HttpsClientTest : public ::testing::Test {
 protected:
  void TearDown() override { reset_logging(); }

  // Sends every log line, DEBUG included, to a file (and its standard output
  // copy to a capture) so that a test can see why a post failed.
  void log_to_file() {
    stdout_ = std::make_unique<CapturedFd>(1);
    ASSERT_TRUE(config_logging(log_path(), true));
  }
  std::string log_path() const { return root_.path() + "/agent.log"; }
  std::string log_text() const { return read_file(log_path()); }

  TempDir root_;
  HttpsComponent https_{HTTPS_LIB};
  std::unique_ptr<CapturedFd> stdout_;
};

TEST_F(HttpsClientTest, PostsExactPathAndBodyAsJsonOverOneKeptAliveConnection) {
  DevServer server;
  ASSERT_TRUE(https_.SetInfo("127.0.0.1", server.port(), make_talvik_dir(root_.path(), server)));
  // Far larger than a socket buffer, so it travels in many pieces.
  const std::string big = R"({"task_name": "t", "group_info_list": [{"x": ")" +
                          std::string(200000, 'a') + R"("}]})";
  const std::vector<std::pair<std::string, std::string>> sent = {
      {kRankUrl, kRankBody}, {kGroupUrl, kProbeBody}, {kGroupUrl, big},
      {kRankUrl, kRankBody}};
  for (const auto& [url, body] : sent) EXPECT_TRUE(https_.PostToQuorvin(url, body));

  std::vector<DevRecord> got = server.wait_for_records(sent.size(), kRecordWaitS);
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got[i].path, sent[i].first);
    EXPECT_EQ(got[i].body, sent[i].second);
    EXPECT_EQ(got[i].content_type, "application/json");
    EXPECT_EQ(got[i].conn, got[0].conn) << "post " << i << " opened a new connection";
  }
}

TEST_F(HttpsClientTest, ThreeThreadsPostingAtOnceDeliverEveryBodyIntact) {
  DevServer server;
  ASSERT_TRUE(https_.SetInfo("127.0.0.1", server.port(), make_talvik_dir(root_.path(), server)));
  constexpr int kThreads = 3, kPosts = 30;
  std::atomic<int> failures{0};
  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPosts; ++i) {
      expected.push_back(R"({"thread": )" + std::to_string(t) + R"(, "post": )" +
                         std::to_string(i) + R"(, "pad": ")" +
                         std::string(100 * (i + 1), static_cast<char>('a' + t)) + "\"}");
    }
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) {
        if (!https_.PostToQuorvin(kRankUrl, expected[t * kPosts + i])) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);

  std::vector<DevRecord> got = server.wait_for_records(expected.size(), kRecordWaitS);
  std::vector<std::string> bodies;
  std::set<long> connections;
  for (const DevRecord& record : got) {
    EXPECT_EQ(record.path, kRankUrl);
    bodies.push_back(record.body);
    connections.insert(record.conn);
  }
  std::sort(bodies.begin(), bodies.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(bodies, expected);
  // Never more handles, and so connections, than threads posting at once.
  EXPECT_LE(connections.size(), static_cast<size_t>(kThreads));
}

TEST_F(HttpsClientTest, ServerThatNeverAnswersHoldsOnlyItsOwnPostAndOnlyForTheBound) {
  DevServerOptions options;
  options.hang_path = kGroupUrl;
  DevServer server(options);
  ASSERT_TRUE(https_.SetInfo("127.0.0.1", server.port(), make_talvik_dir(root_.path(), server)));

  std::atomic<bool> hung_post_done{false};
  bool hung_result = true;
  double hung_seconds = 0;
  std::thread hung([&] {
    auto start = std::chrono::steady_clock::now();
    hung_result = https_.PostToQuorvin(kGroupUrl, kProbeBody);
    hung_seconds = seconds_since(start);
    hung_post_done = true;
  });
  ASSERT_EQ(server.wait_for_records(1, kRecordWaitS).size(), 1u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(https_.PostToQuorvin(kRankUrl, kRankBody));
  EXPECT_FALSE(hung_post_done) << "the other posts waited for the hung one";
  hung.join();
  EXPECT_FALSE(hung_result);
  EXPECT_LE(hung_seconds, kPostBoundS);
}

TEST_F(HttpsClientTest, UnansweredConnectionAttemptGivesUpWithinThreeSeconds) {
  DevServer server;  // only for a CA to trust
  Listener listener(0);
  ASSERT_TRUE(listener.fill_backlog());
  ASSERT_TRUE(https_.SetInfo("127.0.0.1", listener.port(), make_talvik_dir(root_.path(), server)));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(https_.PostToQuorvin(kRankUrl, kRankBody));
  EXPECT_LE(seconds_since(start), kConnectBoundS);
}

TEST_F(HttpsClientTest, ClosedPortFailsAtOnceAndFailedPostsPrintNothing) {
  DevServer server;
  int port;
  {
    Listener closed(1);
    port = closed.port();
  }
  ASSERT_TRUE(https_.SetInfo("127.0.0.1", port, make_talvik_dir(root_.path(), server)));
  CapturedFd err(2);
  for (int probe = 0; probe < 3; ++probe) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(https_.PostToQuorvin(kGroupUrl, kProbeBody));
    EXPECT_LE(seconds_since(start), 1.0) << "a refused connection is not retried";
  }
  HTTPSAnswer answer{200, "stale"};
  EXPECT_FALSE(https_.PostWithAnswer(kRankUrl, kRankBody, &answer));
  EXPECT_EQ(answer.status, 0);
  EXPECT_EQ(answer.text.rfind("connection refused: ", 0), 0u) << answer.text;
  EXPECT_EQ(err.text(), "");
}

TEST_F(HttpsClientTest, RefusesServersItCannotVerify) {
  DevServer server;
  DevServer other;  // a different CA
  DevServerOptions only_address;
  only_address.cert_names = {"127.0.0.1"};
  DevServer unnamed(only_address);  // its certificate does not name localhost
  struct Case {
    const char* name;
    std::string host;
    const DevServer& server;
    const DevServer* trusted;  // whose CA is in ca.crt; none: the system's store
    std::string trust_text;    // how the failure names what was trusted
  };
  const Case cases[] = {
      {"certificate from another CA", "127.0.0.1", server, &other, "(trusted: CA_FILE alone)"},
      {"no ca.crt", "127.0.0.1", server, nullptr,
       "(trusted: the system's store, as the HTTPS directory has no ca.crt)"},
      {"host name not in the certificate", "localhost", unnamed, &unnamed,
       "(trusted: CA_FILE alone)"},
  };
  log_to_file();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    HttpsComponent https(HTTPS_LIB);
    std::string talvik = root.path() + "/talvik/";
    if (c.trusted != nullptr) {
      talvik = make_talvik_dir(root.path(), *c.trusted);
    } else {
      std::filesystem::create_directories(talvik);
    }
    ASSERT_TRUE(https.SetInfo(c.host, c.server.port(), talvik));
    size_t logged_before = log_text().size();
    EXPECT_FALSE(https.PostToQuorvin(kRankUrl, kRankBody));
    std::string reason = log_text().substr(logged_before);
    EXPECT_NE(reason.find("SSL"), std::string::npos) << "refused before TLS: " << reason;
    std::string trust_text = c.trust_text;
    const size_t at = trust_text.find("CA_FILE");
    if (at != std::string::npos) trust_text.replace(at, 7, talvik + "ca.crt");
    EXPECT_NE(reason.find(trust_text), std::string::npos) << reason;
  }
  EXPECT_TRUE(server.records().empty()) << "a body reached an unverified server";
  EXPECT_TRUE(unnamed.records().empty()) << "a body reached an unverified server";
}

TEST_F(HttpsClientTest, TrueExactlyForSuccessStatus) {
  const std::pair<int, bool> cases[] = {{201, true}, {302, false}, {404, false}, {500, false}};
  for (auto [status, expected] : cases) {
    SCOPED_TRACE(status);
    DevServerOptions options;
    options.status = status;
    DevServer server(options);
    TempDir root;
    HttpsComponent https(HTTPS_LIB);
    ASSERT_TRUE(https.SetInfo("127.0.0.1", server.port(), make_talvik_dir(root.path(), server)));
    EXPECT_EQ(https.PostToQuorvin(kRankUrl, kRankBody), expected);
    // The answer tells a refused body from a server that could not take it.
    HTTPSAnswer answer;
    EXPECT_EQ(https.PostWithAnswer(kRankUrl, kRankBody, &answer), expected);
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(answer.text, expected ? R"({"code": 0})" : R"({"code": 1})");
    EXPECT_EQ(server.wait_for_records(2, kRecordWaitS).size(), 2u);
  }
}

// Each case gets a talvik directory trusting `server`, then spoils something.
TEST_F(HttpsClientTest, SetInfoRefusesBadSettingsWithAClearLine) {
  DevServer server;
  const std::string pem_key_secret = "TOPSECRETKEYMATERIAL";
  struct Case {
    const char* name;
    std::optional<int> port;  // none: the server's
    std::function<std::string(const std::string& talvik)> spoil;  // returns workDir
    const char* expected_in_line;
  };
  auto put = [](const char* file, std::string text) {
    return [file, text](const std::string& talvik) {
      write_file(talvik + file, text);
      return talvik;
    };
  };
  auto copy_client = [&](const std::string& talvik) {
    write_file(talvik + "client.crt", read_file(server.cert_dir() + "/client.crt"));
    write_file(talvik + "client.key", read_file(server.cert_dir() + "/client.key"));
  };
  auto as_is = [](const std::string& talvik) { return talvik; };
  const Case cases[] = {
      {"port 0", 0, as_is, "port 0"},
      {"port -1", -1, as_is, "port -1"},
      {"port 65536", 65536, as_is, "port 65536"},
      {"port 70000", 70000, as_is, "port 70000"},
      {"missing directory", std::nullopt, [](const std::string& t) { return t + "missing/"; }, "missing/"},
      {"directory is a file",
       std::nullopt, [](const std::string& t) { write_file(t + "file", "x"); return t + "file/"; },
       "file/"},
      {"garbage ca.crt", std::nullopt, put("ca.crt", "not a certificate\n"), "ca.crt"},
      {"empty ca.crt", std::nullopt, put("ca.crt", ""), "ca.crt"},
      {"broken PEM in ca.crt", std::nullopt,
       put("ca.crt", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"),
       "ca.crt"},
      {"unreadable ca.crt", std::nullopt,
       [](const std::string& t) { std::remove((t + "ca.crt").c_str());
                                  mkdir((t + "ca.crt").c_str(), 0700); return t; },
       "ca.crt"},
      {"garbage client.key", std::nullopt,
       [&](const std::string& t) {
         copy_client(t);
         write_file(t + "client.key", "-----BEGIN PRIVATE KEY-----\n" + pem_key_secret +
                                          "\n-----END PRIVATE KEY-----\n");
         return t;
       },
       "client.key"},
      {"garbage client.crt", std::nullopt,
       [&](const std::string& t) { copy_client(t); write_file(t + "client.crt", "x\n"); return t; },
       "client.crt"},
      {"key of another certificate", std::nullopt,
       [&](const std::string& t) {
         copy_client(t);
         write_file(t + "client.key", read_file(server.cert_dir() + "/server.key"));
         return t;
       },
       "client.key"},
      {"client.crt without client.key", std::nullopt,
       [&](const std::string& t) { copy_client(t); std::remove((t + "client.key").c_str()); return t; },
       "client.key"},
  };
  const std::string real_key = read_file(server.cert_dir() + "/client.key");
  const std::string real_key_line = real_key.substr(real_key.find('\n') + 1, 40);
  log_to_file();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    std::string work_dir = c.spoil(make_talvik_dir(root.path(), server));
    HttpsComponent https(HTTPS_LIB);
    const size_t logged_before = log_text().size();
    EXPECT_FALSE(https.SetInfo("127.0.0.1", c.port.value_or(server.port()), work_dir));
    EXPECT_FALSE(https.PostToQuorvin(kRankUrl, kRankBody));
    std::string line = log_text().substr(logged_before);
    EXPECT_NE(line.find(c.expected_in_line), std::string::npos) << line;
    EXPECT_EQ(line.find(pem_key_secret), std::string::npos) << line;
    EXPECT_EQ(line.find(real_key_line), std::string::npos) << line;
  }
  EXPECT_TRUE(server.records().empty());
}

TEST_F(HttpsClientTest, SetInfoRefusesAddressesThatAreNotHosts) {
  DevServer server;
  for (const char* ip : {"", "127.0.0.1/x?", "user@127.0.0.1", "[::1", "a b"}) {
    SCOPED_TRACE(ip);
    TempDir root;
    HttpsComponent https(HTTPS_LIB);
    CapturedFd err(2);
    EXPECT_FALSE(https.SetInfo(ip, server.port(), make_talvik_dir(root.path(), server)));
    // Before the log is set up the reason is kept, and nothing reaches
    // standard error.
    EXPECT_NE(HttpsComponent::last_message().find("address"), std::string::npos)
        << HttpsComponent::last_message();
    EXPECT_EQ(err.text(), "");
  }
}

TEST_F(HttpsClientTest, MutualTlsPresentsTheClientCertificate) {
  DevServerOptions options;
  options.require_client_cert = true;
  DevServer server(options);
  log_to_file();
  {
    TempDir root;
    HttpsComponent without(HTTPS_LIB);
    ASSERT_TRUE(without.SetInfo("127.0.0.1", server.port(), make_talvik_dir(root.path(), server)));
    EXPECT_FALSE(without.PostToQuorvin(kRankUrl, kRankBody));
    EXPECT_TRUE(server.records().empty());
  }
  ASSERT_TRUE(https_.SetInfo("127.0.0.1", server.port(),
                             make_talvik_dir(root_.path(), server, /*client_cert=*/true)));
  EXPECT_TRUE(https_.PostToQuorvin(kRankUrl, kRankBody));
  std::vector<DevRecord> got = server.wait_for_records(1, kRecordWaitS);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, kRankBody);

  const std::string key = read_file(server.cert_dir() + "/client.key");
  const std::string key_line = key.substr(key.find('\n') + 1, 40);
  EXPECT_NE(log_text().find("client.crt"), std::string::npos) << log_text();
  EXPECT_EQ(log_text().find(key_line), std::string::npos) << "key material logged";
}

TEST_F(HttpsClientTest, Ipv6LoopbackLiteral) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no ::1 on this machine";
  DevServerOptions options;
  options.bind = "::1";
  DevServer server(options);
  for (const char* ip : {"::1", "[::1]"}) {
    SCOPED_TRACE(ip);
    TempDir root;
    HttpsComponent https(HTTPS_LIB);
    ASSERT_TRUE(https.SetInfo(ip, server.port(), make_talvik_dir(root.path(), server)));
    EXPECT_TRUE(https.PostToQuorvin(kRankUrl, kRankBody));
  }
  std::vector<DevRecord> got = server.wait_for_records(2, kRecordWaitS);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].body, kRankBody);
}

TEST_F(HttpsClientTest, LibraryThatCannotBeUsedMakesSetInfoFalseNamingTheFile) {
  DevServer server;
  const std::string talvik = make_talvik_dir(root_.path(), server);
  const std::string not_elf = root_.path() + "/libtext.so";
  write_file(not_elf, "not a library\n");
  const std::pair<std::string, const char*> cases[] = {
      {root_.path() + "/lib/libagent_https.so", "No such file"},
      {not_elf, "libtext.so"},
      {"libm.so.6", "undefined symbol"},  // loads, but has no factory
  };
  log_to_file();
  for (const auto& [path, reason] : cases) {
    SCOPED_TRACE(path);
    HttpsComponent https(path);
    const size_t logged_before = log_text().size();
    EXPECT_FALSE(https.SetInfo("127.0.0.1", server.port(), talvik));
    EXPECT_FALSE(https.PostToQuorvin(kRankUrl, kRankBody));
    std::string line = log_text().substr(logged_before);
    EXPECT_NE(line.find("Failed to load the HTTPS component " + path + ": "),
              std::string::npos) << line;
    EXPECT_NE(line.find(reason), std::string::npos) << line;
  }
}

TEST_F(HttpsClientTest, PostsOnlyAfterSuccessfulSetInfo) {
  DevServer server;
  const std::string talvik = make_talvik_dir(root_.path(), server);
  EXPECT_FALSE(https_.PostToQuorvin(kRankUrl, kRankBody));
  CapturedFd err(2);
  EXPECT_FALSE(https_.SetInfo("127.0.0.1", 0, talvik));
  EXPECT_FALSE(https_.PostToQuorvin(kRankUrl, kRankBody));
  ASSERT_TRUE(https_.SetInfo("127.0.0.1", server.port(), talvik));
  EXPECT_TRUE(https_.PostToQuorvin(kRankUrl, kRankBody));
  EXPECT_EQ(server.wait_for_records(1, kRecordWaitS).size(), 1u);
}

}  // namespace
}  // namespace agent

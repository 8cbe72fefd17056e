// Runs tools/dev_server.py, the HTTPS stand-in for the quorvin server, as a
// child process for one test and collects the requests it received.
// Typical use:
//   DevServer server;                                   // 127.0.0.1, answers 200
//   std::string talvik = make_talvik_dir(root, server);  // trusts its CA
//   ... SetInfo("127.0.0.1", server.port(), talvik); post ...
//   auto got = server.wait_for_records(1, 5.0);          // {path, body, ...}
// The object owns the child and its temporary files; destroying it stops the
// server (every wait bounded). records() and wait_for_records() may be called
// from any thread; the rest belongs to the creating thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "io.h"
#include "test_util.h"

namespace agent::testing {

struct DevServerOptions {
  std::string bind = "127.0.0.1";  // "::1" for IPv6
  int port = 0;                    // 0: a free one; a fixed one to come back on
  std::optional<int> status;       // answer this instead of 200
  std::string refuse;              // answer 400 to a body that holds this
  bool hang = false;               // read every request, never answer
  std::string hang_path;           // like hang, for this path only
  bool require_client_cert = false;  // mutual TLS with the CA's client.crt
  std::string cert_dir;            // empty: a fresh directory of its own
  // What the server certificate names instead of loopback, localhost, the
  // host name and the bound address (a test of a name it does not hold).
  std::vector<std::string> cert_names;
  // The server runs under this command, such as one that enters a test bed
  // node; it must keep the standard streams and end with the server.
  std::vector<std::string> command_prefix;
};

// One request as the server received it.
struct DevRecord {
  std::string path;
  std::string body;
  long conn = 0;  // the server's number for the TLS connection it came on
  std::string content_type;
};

class DevServer {
 public:
  // Starts the server and waits up to 20 s for it to listen (creating the
  // certificates included); throws std::runtime_error when it does not.
  explicit DevServer(DevServerOptions options = {});
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  int port() const { return port_; }
  const std::string& ca_path() const { return ca_path_; }
  // Holds ca.crt, server.crt, client.crt and client.key (and their keys).
  const std::string& cert_dir() const { return cert_dir_; }
  // The file every request is appended to (--record), for tools/show_records.py.
  std::string record_file() const { return dir_.path() + "/records.jsonl"; }

  std::vector<DevRecord> records() const;
  // Waits until `n` requests have arrived, the server has ended, or
  // `timeout_s` has passed; returns all records so far.
  std::vector<DevRecord> wait_for_records(size_t n, double timeout_s) const;

 private:
  void start(const DevServerOptions& options);
  std::string read_ready_line(double timeout_s);
  void read_records(std::string pending);
  void add_records(std::string* pending);
  void stop();

  TempDir dir_;
  std::string cert_dir_, ca_path_;
  int port_ = 0;
  int pid_ = -1;
  UniqueFd stdin_, stdout_;
  std::thread reader_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<DevRecord> records_;  // guarded by mutex_
  bool ended_ = false;              // guarded by mutex_
};

// Creates `root`/talvik/ with the server's ca.crt in it and, when
// `client_cert` is set, client.crt and client.key for mutual TLS. Returns the
// directory's path with a trailing "/", as SetInfo takes it.
std::string make_talvik_dir(const std::string& root, const DevServer& server,
                            bool client_cert = false);

}  // namespace agent::testing

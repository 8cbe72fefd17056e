// The interface through which the agent calls the HTTPS component. The
// component is a shared library of its own, loaded only by the local master,
// so agents that never post over HTTPS never map TLS libraries.
// Implementations must allow PostToQuorvin from several threads at once.
#pragma once

#include <string>

// What the server answered a post: its HTTP status, 0 when no answer came
// (no connection, a TLS failure, a time-out), and the start of its text.
struct HTTPSAnswer {
  long status = 0;
  std::string text;
};

class HTTPSClient {
 public:
  virtual ~HTTPSClient() = default;

  // Prepares posting to https://ip:port/. `workDir` ends in "/" and may hold
  // the trust anchors and client credentials. False when not ready.
  virtual bool SetInfo(const std::string& ip, int port,
                       const std::string& workDir) = 0;

  // Posts `data` (a JSON text) to `url` (a path) on the server named in
  // SetInfo. True exactly when the server answered with a 2xx status.
  virtual bool PostToQuorvin(const std::string& url, const std::string& data) = 0;

  // The same, telling in `answer` what the server answered, so that a body
  // the server refuses (a 4xx status) can be told from a server that could
  // not take it. A component that cannot tell says no answer came.
  virtual bool PostWithAnswer(const std::string& url, const std::string& data,
                              HTTPSAnswer* answer) {
    *answer = HTTPSAnswer();
    return PostToQuorvin(url, data);
  }
};

// Where the component's messages go: the agent's logger. Levels are the
// agent's (10 DEBUG, 20 INFO, 30 WARNING, 40 ERROR). Called from any thread.
using HTTPSClientLogFn = void (*)(int level, const char* source_file,
                                  const char* function, int line,
                                  const char* message);

// The one symbol the agent looks up after loading the library. Returns a new
// client (null on failure) that the caller deletes once no call is running;
// `log` may be null and must stay callable for the client's lifetime.
#define HTTPS_CLIENT_CREATE_SYMBOL "agent_https_client_create"
extern "C" __attribute__((visibility("default"))) HTTPSClient*
agent_https_client_create(HTTPSClientLogFn log);

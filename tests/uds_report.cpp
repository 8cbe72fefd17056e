// Sends one rank entry to the node socket at argv[1] the way an agent that
// is not the local master does, then prints every mapping of a TLS or HTTP
// library in this process (there should be none).
#include <fstream>
#include <iostream>
#include <string>

#include "quorvin_client.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  agent::QuorvinClient client("127.0.0.1", "443", "task",
                              agent::UDSClient::connect_when_listening(argv[1]));
  if (!client.update_rank_info(10040, "", 1)) return 1;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("libcurl") != std::string::npos ||
        line.find("libssl") != std::string::npos ||
        line.find("libcrypto") != std::string::npos ||
        line.find("libagent_https") != std::string::npos) {
      std::cout << line << "\n";
    }
  }
  return 0;
}

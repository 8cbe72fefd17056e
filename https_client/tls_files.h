// Checks of the TLS files an operator may put in the HTTPS working directory,
// made once before the first connection so that a broken file is reported
// clearly instead of as a failed handshake. Stateless; safe from any thread.
// Error texts name files, never their contents.
#pragma once

#include <string>

namespace https {

// Which files of the working directory take part in TLS. Empty members mean
// "not used": no ca_file means the system's trust store.
struct TlsFiles {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};

// Finds "ca.crt", "client.crt" and "client.key" in `work_dir` (ending in "/")
// and checks each one that exists: certificates must read as PEM, the key as
// an unencrypted PEM private key matching the client certificate; a client
// certificate without its key (or the reverse) is refused. False with the
// reason in `error`.
bool find_tls_files(const std::string& work_dir, TlsFiles* files,
                    std::string* error);

}  // namespace https

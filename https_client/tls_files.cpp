#include "tls_files.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <memory>

namespace https {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using CertPtr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Anything under the name counts, a dangling link too: a file the operator
// meant to use must never be skipped silently in favour of a default.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// OpenSSL's reason for the last failure; clears the thread's error queue so
// later TLS calls on this thread start clean.
std::string openssl_reason() {
  const char* text = ERR_reason_error_string(ERR_peek_last_error());
  std::string reason = text != nullptr ? text : "not PEM";
  ERR_clear_error();
  return reason;
}

// Refuses to ask for a pass phrase: the agent runs unattended.
int no_pass_phrase(char*, int, int, void*) { return -1; }

BioPtr open_file(const std::string& path, std::string* error) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) *error = "cannot open " + path + ": " + openssl_reason();
  return bio;
}

// The first certificate of `path`; every further block must read as well.
CertPtr read_certificates(const std::string& path, std::string* error) {
  BioPtr bio = open_file(path, error);
  if (!bio) return nullptr;
  CertPtr first(PEM_read_bio_X509(bio.get(), nullptr, no_pass_phrase, nullptr));
  if (!first) {
    *error = path + " holds no PEM certificate (" + openssl_reason() + ")";
    return nullptr;
  }
  while (CertPtr next{PEM_read_bio_X509(bio.get(), nullptr, no_pass_phrase, nullptr)}) {
  }
  unsigned long code = ERR_peek_last_error();
  if (ERR_GET_REASON(code) != PEM_R_NO_START_LINE) {
    *error = path + " holds a broken PEM certificate (" + openssl_reason() + ")";
    return nullptr;
  }
  ERR_clear_error();
  return first;
}

KeyPtr read_private_key(const std::string& path, std::string* error) {
  BioPtr bio = open_file(path, error);
  if (!bio) return nullptr;
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr));
  if (!key) {
    *error = path + " holds no unencrypted PEM private key (" +
             openssl_reason() + ")";
  }
  return key;
}

bool check_client_pair(const std::string& cert_file, const std::string& key_file,
                       std::string* error) {
  CertPtr cert = read_certificates(cert_file, error);
  if (!cert) return false;
  KeyPtr key = read_private_key(key_file, error);
  if (!key) return false;
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    *error = key_file + " does not belong to the certificate in " + cert_file;
    return false;
  }
  return true;
}

}  // namespace

bool find_tls_files(const std::string& work_dir, TlsFiles* files,
                    std::string* error) {
  *files = TlsFiles{};
  const std::string ca = work_dir + "ca.crt";
  const std::string cert = work_dir + "client.crt";
  const std::string key = work_dir + "client.key";
  if (exists(ca)) {
    if (!read_certificates(ca, error)) return false;
    files->ca_file = ca;
  }
  bool has_cert = exists(cert), has_key = exists(key);
  if (has_cert != has_key) {
    *error = "mutual TLS needs both " + cert + " and " + key + "; only " +
             (has_cert ? cert : key) + " exists";
    return false;
  }
  if (has_cert) {
    if (!check_client_pair(cert, key, error)) return false;
    files->cert_file = cert;
    files->key_file = key;
  }
  return true;
}

}  // namespace https

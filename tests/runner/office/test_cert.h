#pragma once
// A throw-away self-signed certificate for TLS tests, made in memory.
#include <string>

namespace vm::office::testing {

struct TestCert {
  std::string certPem;
  std::string keyPem;
};

// Subject and subjectAltName name `ip` (an IPv4 address).
TestCert makeSelfSignedCert(const std::string& ip);

}  // namespace vm::office::testing

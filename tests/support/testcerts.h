// Certificates for tests that run a TLS server of their own: a certificate
// authority made for the test and server certificates it signs for an IP
// address or a host name. Nothing here is trusted outside the test that
// hands the authority's file to a client.
#pragma once
#include <memory>
#include <string>

namespace tdx::test {

struct IssuedCert {
  std::string certPem;
  std::string keyPem;
};

class TestCa {
 public:
  explicit TestCa(const std::string& name);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& certPem() const { return pem_; }
  // A server certificate for host (an IP address or a DNS name).
  IssuedCert issue(const std::string& host) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string pem_;
};

}  // namespace tdx::test

// A stand-in for the engine as the transports see it: a device with its
// identity, trusting a given set of devices, keeping every link handed to it.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/net/host.h"
#include "tests/support/testutil.h"

namespace tdx::test {

class FakeHost : public LinkHost {
 public:
  FakeHost(std::shared_ptr<const Identity> self, std::vector<std::shared_ptr<const Identity>> trusted, NetOptions o = {})
      : self_(std::move(self)), trusted_(std::move(trusted)), opt_(std::move(o)) {}

  const std::string& ID() const override { return self_->id; }
  const NetOptions& options() const override { return opt_; }
  const std::shared_ptr<const Identity>& identity() const override { return self_; }
  TrustFunc trustFunc() override {
    // The returned function owns a copy of the list, so it stays valid even after this host is
    // gone.
    auto trusted = trusted_;
    return [trusted](const std::string& id, const Bytes& pub) {
      // Id and key must both match; a known id with another key is refused.
      for (auto& t : trusted)
        if (t->id == id && Bytes(t->pub.begin(), t->pub.end()) == pub) return true;
      return false;
    };
  }
  // Each FakeHost gives the same tag, so two of them agree on it.
  std::string accountTag() const override { return "000000000000"; }
  bool isDevice(const std::string& id) const override {
    for (auto& t : trusted_)
      if (t->id == id) return true;
    return false;
  }
  // Stays empty even when devices are trusted; isDevice and trustFunc are what answer from that
  // list.
  std::vector<Device> Devices() const override { return {}; }
  std::string deviceName(const std::string&) const override { return "another device"; }
  bool idle() const override { return false; }
  void addLink(std::shared_ptr<Link> l) override {
    // Links may be added on a transport's thread while a test reads them.
    std::lock_guard lk(mu_);
    links_.push_back(std::move(l));
  }
  std::optional<Path> linkPath(const std::string&) const override { return std::nullopt; }
  std::string lastQUIC(const std::string&, Dur) const override { return {}; }
  void update() override {}

  // Returns a copy, so the caller can walk it without the lock while more links arrive.
  std::vector<std::shared_ptr<Link>> links() const {
    std::lock_guard lk(mu_);
    return links_;
  }
  // The same object that options() hands out, with no lock, so change it before a transport reads
  // it.
  NetOptions& opts() { return opt_; }

 private:
  std::shared_ptr<const Identity> self_;
  std::vector<std::shared_ptr<const Identity>> trusted_;
  NetOptions opt_;
  mutable std::mutex mu_;  // guards links_
  std::vector<std::shared_ptr<Link>> links_;
};

}  // namespace tdx::test

// Test helper: the stand-in hub (tests/hub/standin.py) run as a child
// process on 127.0.0.1, over HTTP or HTTPS with a test CA.
//
//   hubtest::Hub hub(dir);                 // HTTP; dir holds its files
//   ASSERT_TRUE(hub.ok());
//   cfg.Set("fleet", "host_url", hub.URL());
//   hub.Script(R"({"routes": {"POST /fleet/events": {"status": 500}}})");
//   ... run the code under test ...
//   auto reqs = hub.Requests("/fleet/events");   // recorded requests
//
// The docstring of standin.py lists every call's default answer, the script
// format (status, delay, long or non-JSON bodies, a cut connection, device
// code steps, accepted and revoked keys) and the recorded fields. New calls
// and answers go there; this header only starts, scripts and reads it.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/proc/proc.h"
#include "tests/standin_process.h"

#ifndef QV_HUB_STANDIN
#error "QV_HUB_STANDIN must name tests/hub/standin.py"
#endif

namespace qv::hubtest {

// A test CA and a hub certificate signed by it for the given
// subjectAltName ("IP:127.0.0.1,IP:::1" by default), made with openssl in
// dir. error says why they could not be made ("" when they were).
struct Certs {
  std::string ca, cert, key, error;
};

inline Certs MakeCerts(const std::string& dir, const std::string& san = "IP:127.0.0.1,IP:::1") {
  Certs c;
  auto run = testing::runOpenSSL;
  std::filesystem::create_directories(dir);
  c.ca = dir + "/hub-ca.pem";
  c.cert = dir + "/hub.pem";
  c.key = dir + "/hub.key";
  const std::string ext = dir + "/hub.ext";
  std::ofstream(ext) << "subjectAltName=" << san
                     << "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
  if ((c.error = run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", dir + "/hub-ca.key", "-out", c.ca, "-days", "2", "-subj", "/CN=Quorvane Test Hub CA",
                      "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                      "keyUsage=critical,keyCertSign,cRLSign"})) != "") {
    return c;
  }
  if ((c.error = run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", c.key,
                      "-out", dir + "/hub.csr", "-subj", "/CN=hub"})) != "") {
    return c;
  }
  c.error = run({"x509", "-req", "-in", dir + "/hub.csr", "-CA", c.ca, "-CAkey", dir + "/hub-ca.key",
                 "-CAcreateserial", "-out", c.cert, "-days", "2", "-extfile", ext});
  return c;
}

struct Options {
  std::string host = "127.0.0.1";
  std::string cert{}, key{};  // both set: HTTPS
  std::string script{};       // the first script (JSON text), may be empty
};

class Hub {
 public:
  // dir: a folder of the test's own; the hub keeps its record, script and
  // ready files there and serves files from dir + "/files".
  explicit Hub(const std::string& dir, const Options& o = {})
      : dir_(dir), record_(dir + "/hub-record.jsonl"), script_(dir + "/hub-script.json"), ready_(dir + "/hub-ready"),
        https_(!o.cert.empty()), host_(o.host), proc_(args(o), ready_) {}

  bool ok() const { return !proc_.port().empty(); }
  // The base URL, without a trailing slash.
  std::string URL() const {
    const std::string h = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    return std::string(https_ ? "https://" : "http://") + h + ":" + proc_.port();
  }
  // Where the hub serves files from ("supply/grimlist/data", "blocklist.json").
  std::string FilesDir() const { return dir_ + "/files"; }

  // Replaces the script; the next request reads it (answer lists restart).
  void Script(const std::string& json) const { std::ofstream(script_, std::ios::trunc) << json; }

  // The recorded requests, those for one path when a path is given.
  std::vector<nlohmann::json> Requests(const std::string& path = "") const {
    std::vector<nlohmann::json> out;
    auto t = ReadFile(record_);
    if (!t) return out;
    std::istringstream in(*t);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (path.empty() || j.value("path", "") == path) out.push_back(std::move(j));
    }
    return out;
  }

 private:
  // Prepares the folder (files, no record, the first script) and gives the
  // stand-in's command line.
  std::vector<std::string> args(const Options& o) const {
    std::filesystem::create_directories(dir_ + "/files");
    ::unlink(record_.c_str());
    Script(o.script);
    std::vector<std::string> a = {"/usr/bin/python3", QV_HUB_STANDIN, "--host",   o.host,   "--record",
                                  record_,            "--ready",      ready_,     "--script", script_,
                                  "--files",          dir_ + "/files"};
    if (!o.cert.empty()) a.insert(a.end(), {"--cert", o.cert, "--key", o.key});
    return a;
  }

  std::string dir_, record_, script_, ready_;
  bool https_;
  std::string host_;
  testing::StandinProcess proc_;
};

}  // namespace qv::hubtest

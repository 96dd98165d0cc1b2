// Test helpers: whether the stand-in can run, certificates made with openssl at test time, and the SMTP
// stand-in (tests/smtp/standin.py) run as a child process.
#pragma once

#include <signal.h>
#include <sys/wait.h>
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

#ifndef QV_SMTP_STANDIN
#error "QV_SMTP_STANDIN must name tests/smtp/standin.py"
#endif

namespace qv::smtptest {

// Why the stand-in cannot run here ("" when it can): it needs Debian's
// python3-aiosmtpd and the openssl tool.
inline std::string Unavailable() {
  proc::Options o;
  o.args = {"/usr/bin/python3", "-c", "import aiosmtpd"};
  o.mergeStderr = true;
  auto r = proc::Run(o);
  if (!r || !r->Success()) return "python3-aiosmtpd is not installed (scripts/install-deps installs it)";
  o.args = {"openssl", "version"};
  r = proc::Run(o);
  if (!r || !r->Success()) return "the openssl tool is not installed (scripts/install-deps installs it)";
  return "";
}

// A test CA, server certificates signed by it and a self-signed one, in dir.
struct Certs {
  std::string dir;
  std::string ca;            // the CA certificate (PEM)
  std::string local, localKey;  // for IP 127.0.0.1 and ::1
  std::string other, otherKey;  // for DNS mail.other.test only
  std::string self, selfKey;    // self-signed, for 127.0.0.1 and ::1
  std::string error;            // why they could not be made
};

using testing::runOpenSSL;

inline Certs MakeCerts(const std::string& dir) {
  Certs c;
  c.dir = dir;
  auto f = [&](const char* name) { return dir + "/" + name; };
  c.ca = f("ca.pem");
  const std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto with = [&](std::vector<std::string> a) {
    std::vector<std::string> out = {a[0]};
    out.insert(out.end(), key.begin(), key.end());
    out.insert(out.end(), a.begin() + 1, a.end());
    return out;
  };
  if ((c.error = runOpenSSL(with({"req", "-x509", "-keyout", f("ca.key"), "-out", c.ca, "-days", "2", "-subj",
                                  "/CN=Quorvane Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                                  "-addext", "keyUsage=critical,keyCertSign,cRLSign"}))) != "") {
    return c;
  }
  auto leaf = [&](const std::string& name, const std::string& san, std::string& cert, std::string& keyPath) {
    cert = f((name + ".pem").c_str());
    keyPath = f((name + ".key").c_str());
    std::string ext = f((name + ".ext").c_str());
    std::ofstream(ext) << "subjectAltName=" << san
                       << "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
    std::string err = runOpenSSL(with({"req", "-keyout", keyPath, "-out", f((name + ".csr").c_str()), "-subj",
                                       "/CN=" + name}));
    if (err.empty()) {
      err = runOpenSSL({"x509", "-req", "-in", f((name + ".csr").c_str()), "-CA", c.ca, "-CAkey", f("ca.key"),
                        "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext});
    }
    return err;
  };
  if ((c.error = leaf("local", "IP:127.0.0.1,IP:::1", c.local, c.localKey)) != "") return c;
  if ((c.error = leaf("other", "DNS:mail.other.test", c.other, c.otherKey)) != "") return c;
  c.self = f("self.pem");
  c.selfKey = f("self.key");
  c.error = runOpenSSL(with({"req", "-x509", "-keyout", c.selfKey, "-out", c.self, "-days", "2", "-subj",
                             "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,IP:::1"}));
  return c;
}

// What a test suite sets up once: why the stand-in cannot run here ("" when
// it can) and the certificates, in a folder removed with the object.
struct Suite {
  Suite() {
    why = Unavailable();
    if (!why.empty()) return;
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/qvsmtp-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
      why = "cannot make a temporary folder";
      return;
    }
    dir = tmpl;
    certs = MakeCerts(dir);
    if (!certs.error.empty()) why = "cannot make test certificates: " + certs.error;
  }
  ~Suite() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  Suite(const Suite&) = delete;
  Suite& operator=(const Suite&) = delete;

  std::string why;
  std::string dir;
  Certs certs;
};

struct StandinOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free one
  std::string mode = "starttls";  // starttls, implicit, plain, silent
  std::string cert{}, key{};
  std::string user{}, password{};
  std::vector<std::string> refuse{};
  bool noAuth = false;  // the server offers no AUTH at all
};

// The stand-in server, stopped when the object goes.
class Standin {
 public:
  Standin(const std::string& dir, const StandinOptions& o, const std::string& script = QV_SMTP_STANDIN)
      : record_(dir + "/record.jsonl"), ready_(dir + "/ready"), proc_(args(o, script), ready_) {}

  bool ok() const { return !proc_.port().empty(); }
  const std::string& port() const { return proc_.port(); }

  // The recorded sessions, waiting up to `wait` for at least `want`.
  std::vector<nlohmann::json> Sessions(size_t want = 1,
                                       std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) const {
    std::vector<nlohmann::json> out;
    auto until = std::chrono::steady_clock::now() + wait;
    while (true) {
      out.clear();
      if (auto t = ReadFile(record_); t) {
        std::istringstream in(*t);
        for (std::string line; std::getline(in, line);) {
          if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
        }
      }
      if (out.size() >= want || std::chrono::steady_clock::now() >= until) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  std::vector<std::string> args(const StandinOptions& o, const std::string& script) const {
    std::vector<std::string> a = {"/usr/bin/python3", script,  "--host",   o.host,    "--mode",
                                  o.mode,             "--record", record_, "--ready", ready_};
    if (o.port) a.insert(a.end(), {"--port", std::to_string(o.port)});
    if (!o.cert.empty()) a.insert(a.end(), {"--cert", o.cert, "--key", o.key});
    if (!o.user.empty()) a.insert(a.end(), {"--user", o.user, "--password", o.password});
    for (const auto& r : o.refuse) a.insert(a.end(), {"--refuse", r});
    if (o.noAuth) a.push_back("--no-auth");
    return a;
  }

  std::string record_, ready_;
  testing::StandinProcess proc_;
};

}  // namespace qv::smtptest

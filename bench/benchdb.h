// Shared by the benchmarks that build a database of access rows: a temp
// folder that goes away with its owner, the row insert they all use, and
// addresses in text.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv::bench {

// A fresh folder under the system's temp folder; removed with the object.
// path() is empty when it could not be made.
class TempFolder {
 public:
  explicit TempFolder(std::string_view prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An IPv4 address held as a number, in dotted form.
inline std::string v4Text(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." + std::to_string((a >> 8) & 0xff) +
         "." + std::to_string(a & 0xff);
}

// One access row: vhost, client_ip, req_time, path, path_norm, status, user_agent.
inline constexpr std::string_view kInsertAccess =
    "INSERT INTO access_log (vhost, client_ip, req_time, method, path, path_norm, status, bytes_sent, user_agent, "
    "source) VALUES (?, ?, ?, 'GET', ?, ?, ?, 512, ?, 'nginx')";

}  // namespace qv::bench

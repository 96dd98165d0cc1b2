// Handing an update to a child process of the program's own executable,
// which stops and restarts the service that started it.
#include <sys/stat.h>

#include <cerrno>

#include "internal/base/files.h"
#include "internal/proc/proc.h"
#include "internal/updater/updater.h"

namespace qv::updater {

Status spawnSubcommand(const std::string& exe, std::string_view word, const std::string& configPath) {
  if (exe.empty()) return Fail("no binary to update");
  struct stat st{};
  if (::stat(exe.c_str(), &st) != 0) return FailWrap(ErrnoError("stat", exe, errno), "update binary " + exe);
  proc::Options o;
  o.args = {exe, std::string(word)};
  if (!configPath.empty()) o.args.insert(o.args.end(), {"-config", configPath});
  // A session of its own: the child stops the service this process may
  // belong to, and must not end with that service's process group.
  auto pid = proc::StartDetached(o);
  if (!pid) return FailWrap(pid.error(), fmt::format("spawn {} process", word));
  return {};
}

Status SpawnUpdate(const std::string& exe, const std::string& configPath) {
  return spawnSubcommand(exe, "update", configPath);
}

namespace {

Result<std::string> ownBinary() {
  std::string self = ExecutablePath();
  if (self.empty()) return Fail("locate own binary: the running executable cannot be found");
  return self;
}

}  // namespace

Status SpawnSelfUpdate(const std::string& configPath) {
  auto self = ownBinary();
  if (!self) return std::unexpected(self.error());
  return SpawnUpdate(*self, configPath);
}

Status SpawnSelfUpdateSPK(const std::string& configPath) {
  auto self = ownBinary();
  if (!self) return std::unexpected(self.error());
  return spawnSubcommand(*self, "update-spk", configPath);
}

}  // namespace qv::updater

// web: the console alone, without the service's schedules.
#include "cmd/quorvane/buildinfo.h"
#include "cmd/quorvane/commands.h"
#include "internal/base/log.h"
#include "internal/web/web.h"

namespace qv::quorvane {

int runWeb(Invocation& inv) {
  // [console] enabled is the service's switch; this command is the console.
  const std::string addr = inv.cfg->Get("web", "listen_addr", "127.0.0.1:8092");
  log::Printf("INFO starting web console on {}", addr);
  auto st = web::Start(addr, inv.db, inv.ro, *inv.cfg, std::string(kVersion));
  if (!st) fatalf("ERROR starting web console: {}", st.error());
  return 0;
}

}  // namespace qv::quorvane

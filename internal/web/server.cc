// The standalone console server of the `web` command.
#include "internal/web/handlers.h"

namespace qv::web {

Status Start(const std::string& addr, store::DB* db, store::DB* rdb, const config::Config& cfg, std::string version,
             Env env) {
  auto handler = NewRouter(db, rdb, cfg, std::move(version), std::move(env));
  daemon::ConsoleServer server(addr, handler);
  return server.Serve();
}

}  // namespace qv::web

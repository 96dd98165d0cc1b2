// quorvane: the command-line tool and system service.
#include <string>
#include <vector>

#include "cmd/quorvane/commands.h"
#include "internal/blocker/blocker.h"
#include "internal/collector/collect.h"
#include "internal/dbheal/dbheal.h"
#include "internal/i18n/i18n.h"
#include "internal/updater/updater.h"

int main(int argc, char** argv) {
  // Builds the message catalog first: a key defined twice stops the program here.
  qv::i18n::Init();
  qv::collector::RegisterWarningIDs();
  qv::dbheal::RegisterWarningIDs();
  qv::blocker::RegisterWarningIDs();
  qv::updater::RegisterWarningIDs();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return qv::quorvane::Main(args);
}

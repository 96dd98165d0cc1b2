// A stand-in service program: runs under Service::Run with a program that
// writes "started" and "stopped" (and its stop's outcome) to standard
// output, which the init scripts send to their log.
#include <cstdio>

#include "internal/base/files.h"
#include "internal/svcctl/svcctl.h"

namespace {

struct Program : qv::svcctl::Interface {
  qv::Status Start() override {
    std::printf("started\n");
    std::fflush(stdout);
    return {};
  }
  qv::Status Stop() override {
    std::printf("stopped\n");
    std::fflush(stdout);
    return {};
  }
};

}  // namespace

int main(int argc, char** argv) {
  Program prog;
  auto svc = qv::svcctl::New(&prog, {qv::ExecutablePath(), std::vector<std::string>(argv + 1, argv + argc)});
  if (!svc) {
    std::fprintf(stderr, "set-up: %s\n", svc.error().message().c_str());
    return 1;
  }
  auto s = (*svc)->Run();
  std::printf("ended: %s\n", s ? "ok" : s.error().message().c_str());
  return s ? 0 : 1;
}

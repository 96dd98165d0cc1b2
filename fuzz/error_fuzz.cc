// The Apache and nginx error-log parsers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/collector/parse_internal.h"
#include "internal/collector/parsers.h"

using namespace qv::collector;
using qv::fuzz::check;
using qv::fuzz::checkCut;

namespace {

// A refused line has to leave a wholly empty record; for an accepted one the column limits are
// checked, then the two fields that may not be empty.
void checkDenied(bool ok, const DeniedRecord& r) {
  if (!ok) {
    check(r == DeniedRecord{}, "a rejected line leaves the empty record");
    return;
  }
  checkCut(r.Vhost, 100, "Vhost");
  checkCut(r.ClientIP, 45, "ClientIP");
  checkCut(r.Module, 50, "Module");
  checkCut(r.Level, 20, "Level");
  checkCut(r.ErrCode, 20, "ErrCode");
  checkCut(r.Detail, 300, "Detail");
  check(!r.Module.empty() && !r.Level.empty(), "module and level set");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  DeniedRecord r;
  // r is taken by reference, so checkDenied reads the record as the parser left it, whatever order
  // the arguments are evaluated in.
  checkDenied(ParseErrorLine(in, "fallback", r), r);
  // The same record is used again, so a refusal here must also clear what the Apache parser filled
  // in.
  bool ok = ParseNginxErrorLine(in, "fallback", r);
  checkDenied(ok, r);
  if (ok) {
    // Asked of nginx records alone; an accepted Apache line may have no client address.
    check(!r.ClientIP.empty(), "nginx client set");
    auto ctx = nginxContext(in);  // any text may be a message
    (void)ctx;
  }
  std::string_view stripped = stripClientPort(in);
  check(stripped.size() <= in.size() && in.substr(0, stripped.size()) == stripped, "stripClientPort is a prefix");
  check(qv::RuneCount(ErrorVhostFromFilename(in, "d")) <= 100, "ErrorVhostFromFilename length");
  (void)ParseErrorTime(in);
  return 0;
}

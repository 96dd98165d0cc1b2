// The hand-written access-line scanners against the RE2 patterns they stand
// for: the same groups for every input, hence the same records.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/collector/parse_internal.h"

using namespace qv::collector;
using qv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const AccessMatchers& fast = kFastMatchers;
  const AccessMatchers& ref = kReferenceMatchers;

  CombinedFields a, b;
  bool fa = fast.combined(in, a), fb = ref.combined(in, b);
  check(fa == fb, "combined: match", in);
  // Groups are compared only after a match, so what a failed matcher leaves in its output does not
  // have to agree.
  if (fa) check(a == b, "combined: groups", in);

  PrefixFields pa, pb;
  fa = fast.hostPort(in, pa);
  fb = ref.hostPort(in, pb);
  check(fa == fb, "host and port: match", in);
  if (fa) check(pa == pb, "host and port: groups", in);

  // pa and pb still hold what the host-and-port matchers left, so on a match both bare-host
  // matchers must bring every compared field to the same value.
  fa = fast.bareHost(in, pa);
  fb = ref.bareHost(in, pb);
  check(fa == fb, "bare host: match", in);
  if (fa) check(pa == pb, "bare host: groups", in);

  check(fast.syslogPrefix(in) == ref.syslogPrefix(in), "syslog prefix", in);

  Record ra, rb;
  check(parseLineWith(fast, in, "v", ra) == parseLineWith(ref, in, "v", rb), "ParseLine: result", in);
  // Compared even when both refuse the line, so a refused line must leave equal records too.
  check(ra == rb, "ParseLine: record", in);
  // ra and rb are reused but known to be equal here, so a later difference comes from the nginx
  // parsing.
  check(parseNginxLineWith(fast, in, "v", ra) == parseNginxLineWith(ref, in, "v", rb), "ParseNginxLine: result",
        in);
  check(ra == rb, "ParseNginxLine: record", in);
  return 0;
}

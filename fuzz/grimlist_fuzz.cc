// The threat-address feed reader: the input both as the compressed data file
// itself and as the text inside a well-formed gzip member, so the line and
// record checks are reached as well as the stream checks.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/grimlist/grimlist.h"
#include "tests/gzip.h"

using namespace qv::grimlist;
using qv::fuzz::check;

namespace {

void parse(std::string_view gz) {
  std::vector<Record> recs;
  std::string err;
  const bool ok = ParseFeed(gz, recs, err);
  check(ok == err.empty(), "an error exactly when refused", err);
  for (const Record& r : recs) {
    // Every address kept is one plain address in its canonical text.
    auto again = CanonicalAddress(r.IP);
    check(again.has_value() && *again == r.IP, "canonical address", r.IP);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  parse(in);
  parse(qv::testing::Gzip(in));
  // The quick reading of plain record lines agrees with the full decoder.
  Record quick, full;
  std::string quickErr, fullErr;
  const bool a = DecodeRecord(in, quick, quickErr), b = DecodeRecordFully(in, full, fullErr);
  check(a == b && quick == full && quickErr == fullErr, "quick and full record decoding agree", in);
  Manifest m;
  std::string err;
  (void)DecodeManifest(in, m, err);
  return 0;
}

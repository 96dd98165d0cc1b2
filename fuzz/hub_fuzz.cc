// What the hub answers, read as the host reads it: any body parsed as JSON
// and decoded as each answer (the fleet blocklist, the enrolment answer, the
// device-code request and poll answers, the acknowledgement, the link
// answer), and the blocklist's addresses put through the rule that admits
// an entry: one plain address, never a prefix.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "internal/fleet/answers.h"
#include "internal/grimlist/grimlist.h"

using namespace qv::fleet;
using qv::fuzz::check;

namespace {

template <typename Answer>
bool decode(const nlohmann::json& j, Answer& out) {
  std::string err;
  const bool ok = Decode(j, out, err);
  check(ok == err.empty(), "an error exactly when refused", err);
  check(ok || !j.is_object() || err.starts_with("json: field \"") || err == "json: an entry is not an object",
        "an object is refused only for a field", err);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const nlohmann::json j = nlohmann::json::parse(in.begin(), in.end(), nullptr, false);
  if (j.is_discarded()) return 0;

  BlocklistResponse list;
  if (decode(j, list)) {
    for (const BlocklistEntry& e : list.Entries) {
      const auto ip = qv::grimlist::CanonicalAddress(e.IP);
      if (!ip) continue;
      check(ip->find('/') == std::string::npos && !ip->empty(), "an admitted entry is one address", e.IP);
      check(qv::grimlist::CanonicalAddress(*ip) == ip, "an admitted address is canonical", *ip);
    }
  }
  EnrollResponse enrol;
  (void)decode(j, enrol);
  BindRequestResponse code;
  if (decode(j, code)) {
    const auto it = j.find("expires_in");
    check(it != j.end() && !it->is_null() ? it->is_number_integer() : code.ExpiresIn == 0,
          "a code's lifetime is a whole number or none", in);
  }
  BindPollResponse poll;
  (void)decode(j, poll);
  AckResponse ack;
  (void)decode(j, ack);
  LinkResponse link;
  (void)decode(j, link);
  return 0;
}

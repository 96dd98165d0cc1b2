/*
 * Turns the helper's record and the web log scan into one line of JSON each. Both encoders fill an
 * ordered object, so the order of the assignments is the order of the keys in the output, and both
 * end in dump, which does the escaping. emit stamps the effective user id, encodes the record and
 * adds the line feed; encodeWeblogReport leaves the line feed to its caller.
 */
#include "cmd/quorvane-fw/answer.h"

#include <unistd.h>

#include <iostream>

#include <nlohmann/json.hpp>

namespace qv::fw {

namespace {

using ordered = nlohmann::ordered_json;

// Compact JSON as a standard encoder writes it: invalid UTF-8 replaced by
// U+FFFD, and the characters an HTML or script context would take for markup
// or a line end escaped.
std::string dump(const ordered& j) {
  // The default error handler would throw on invalid UTF-8, and one odd file name would then cost
  // the whole report.
  std::string raw = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // In JSON text these characters can stand only inside strings, so replacing them everywhere
    // leaves the structure alone, and a parser reads them back unchanged.
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // The character is three bytes long (E2 80 A8 or E2 80 A9): two are skipped here and the
      // loop's own step takes the third.
      i += 2;
    } else out += c;
  }
  return out;
}

}  // namespace

std::string encodeResult(const result& r) {
  ordered j;
  j["action"] = r.action;
  j["rule"] = r.rule;
  j["set"] = r.set;
  if (!r.via.empty()) j["via"] = r.via;
  j["removed"] = r.removed;
  j["added"] = r.added;
  j["skipped"] = r.skipped;
  if (!r.type.empty()) j["type"] = r.type;
  // Tests for presence, not for zero: a count of 0 is written as "count":0, and only an unset one
  // leaves the key out.
  if (r.count) j["count"] = *r.count;
  if (r.setPresent) j["set_present"] = *r.setPresent;
  if (!r.setError.empty()) j["set_error"] = r.setError;
  j["iface"] = r.iface;
  j["euid"] = r.euid;
  if (!r.error.empty()) j["error"] = r.error;
  if (r.capable) j["capable"] = true;
  if (r.installed) j["installed"] = true;
  if (!r.keyID.empty()) j["key_id"] = r.keyID;
  if (!r.output.empty()) j["output"] = r.output;
  if (r.detached) j["detached"] = true;
  if (!r.moved.empty()) j["moved"] = r.moved;
  if (!r.stuck.empty()) j["stuck"] = r.stuck;
  return dump(j);
}

std::string encodeWeblogReport(const webproc::Scan& scan, int64_t elapsedMs) {
  ordered j;
  j["iface"] = kIface;
  // Set to an empty array first, so a scan without paths gives [] and not a missing key.
  j["paths"] = ordered::array();
  for (const auto& p : scan.openPaths) j["paths"].push_back(p);
  j["web_procs"] = ordered::array();
  for (const auto& p : scan.webProcs) j["web_procs"].push_back(p);
  j["pipes"] = scan.pipes;
  j["fd_readable"] = scan.fdReadable;
  j["fd_denied"] = scan.fdDenied;
  j["comm_unreadable"] = scan.commUnreadable;
  j["readlinks"] = scan.readlinks;
  j["stats"] = scan.stats;
  j["elapsed_ms"] = elapsedMs;
  return dump(j);
}

void emit(std::ostream& out, result r) {
  r.euid = static_cast<int>(::geteuid());
  std::string line;
  try {
    // Encoded in full before out is touched, so a failure leaves no partial line there.
    line = encodeResult(r);
  } catch (const std::exception& e) {
    std::cerr << "quorvane-fw: cannot encode result: " << e.what() << '\n';
    return;
  }
  out << line << '\n';
  out.flush();
}

}  // namespace qv::fw

// The update source's manifests and signature files, decoded.
#include "internal/updater/manifests.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "internal/updater/json_fields.h"

namespace qv::updater {

namespace {

// Turns the text of two JSON manifests and of a signature file into structs, checking shape and
// field types on the way. Each decoder fills a local value and moves it to the caller's only on
// success, so a failure leaves out untouched and puts the cause in err. The field helpers throw on
// a wrong type, and the JSON decoders catch that together with parse errors. The package manifest
// is also held against this host's architecture and major version, where a major of 0 stands for
// 6.
int majorOf(int m) { return m == 0 ? 6 : m; }

// A whole number held by an int, as nlohmann converts one (a fraction cut to
// its whole part); another type throws nlohmann's type_error, and so does a
// number no int holds.
int intField(const nlohmann::json& v, const char* key) {
  // The range is tested on the double, since converting one outside int's range is undefined. The
  // bounds are exclusive and one beyond int's, because the fraction is cut afterwards:
  // 2147483647.5 passes and becomes 2147483647.
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!(d > -2147483649.0 && d < 2147483648.0)) {
      throw nlohmann::json::type_error::create(302, fmt::format("\"{}\" is out of range", key), nullptr);
    }
  } else if (v.is_number_unsigned() ? v.get<uint64_t>() > 2147483647u
                                    : v.is_number_integer() && (v.get<int64_t>() < -2147483648LL ||
                                                                v.get<int64_t>() > 2147483647LL)) {
    throw nlohmann::json::type_error::create(302, fmt::format("\"{}\" is out of range", key), nullptr);
  }
  return v.get<int>();
}

}  // namespace

// On a value that is not an object find() returns end(), which would read as an empty text, so
// callers check for an object first.
std::string textField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) throw nlohmann::json::type_error::create(302, fmt::format("\"{}\" is not a text", key), nullptr);
  return it->get<std::string>();
}

bool DecodeManifest(std::string_view body, Manifest& out, std::string& err) {
  Manifest m;
  try {
    auto j = nlohmann::json::parse(body);
    // A null body succeeds and resets out to an empty manifest, unlike in DecodeSPKManifest, where
    // null is refused as not an object.
    if (j.is_null()) {
      out = std::move(m);
      return true;
    }
    if (!j.is_object()) {
      err = "parse manifest: the manifest is not a JSON object";
      return false;
    }
    m.Version = textField(j, "version");
    m.Notes = textField(j, "notes");
    m.BuildRev = textField(j, "build_rev");
    if (auto it = j.find("platforms"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) {
        err = "parse manifest: \"platforms\" is not an object";
        return false;
      }
      for (const auto& [key, entry] : it->items()) {
        // A null entry keeps its key with empty texts, so a lookup can still tell it from a
        // platform that is absent.
        if (entry.is_null()) {
          m.Platforms[key] = {};
          continue;
        }
        if (!entry.is_object()) {
          err = fmt::format("parse manifest: platform \"{}\" is not an object", key);
          return false;
        }
        m.Platforms[key] = Platform{textField(entry, "url"), textField(entry, "sha256"), textField(entry, "sig")};
      }
    }
  } catch (const nlohmann::json::exception& e) {
    err = fmt::format("parse manifest: {}", e.what());
    return false;
  }
  out = std::move(m);
  return true;
}

bool DecodeSPKManifest(std::string_view body, std::optional<int> hostMajor, SPKManifest& out, std::string& err) {
  SPKManifest m;
  try {
    auto j = nlohmann::json::parse(body);
    if (!j.is_object()) {
      err = "parse DSM manifest: the manifest is not a JSON object";
      return false;
    }
    m.Version = textField(j, "version");
    m.DSMVersion = textField(j, "dsm_version");
    m.Arch = textField(j, "arch");
    if (auto it = j.find("dsm_major"); it != j.end() && !it->is_null()) m.DSMMajor = intField(*it, "dsm_major");
    m.URL = textField(j, "url");
    m.SHA256 = textField(j, "sha256");
    m.Sig = textField(j, "sig");
    m.PreviousVersion = textField(j, "previous_version");
    m.PreviousURL = textField(j, "previous_url");
    m.PreviousSHA256 = textField(j, "previous_sha256");
    m.PreviousSig = textField(j, "previous_sig");
  } catch (const nlohmann::json::exception& e) {
    err = fmt::format("parse DSM manifest: {}", e.what());
    return false;
  }
  // These three are required. The other fields may be empty, and an empty arch skips the
  // architecture check below.
  if (m.Version.empty() || m.URL.empty() || m.SHA256.empty()) {
    err = "DSM manifest is incomplete";
    return false;
  }
  if (!m.Arch.empty() && m.Arch != kDSMArch) {
    err = fmt::format("DSM manifest is for {}, this host is {}", m.Arch, kDSMArch);
    return false;
  }
  // A manifest without dsm_major holds 0 and counts as 6, so a host on 7 refuses it and a host on
  // 6 takes it. An unknown host major skips the check.
  if (hostMajor && majorOf(m.DSMMajor) != *hostMajor) {
    err = fmt::format("DSM manifest is for DSM {}, this host runs DSM {}", majorOf(m.DSMMajor), *hostMajor);
    return false;
  }
  out = std::move(m);
  return true;
}

bool DecodeSigFile(std::string_view text, SigFile& out, std::string& err) {
  SigFile f;
  for (const auto& raw : Split(text, "\n")) {
    std::string_view line = TrimSpace(raw);
    // The value is cut by the prefix's length, not split at "=", so base64 padding at its end
    // survives. A later empty line clears an earlier value and makes the file fail below.
    if (HasPrefix(line, "sha256=")) f.sha256 = std::string(line.substr(7));
    else if (HasPrefix(line, "sig=")) f.sig = std::string(line.substr(4));
  }
  if (f.sha256.empty() || f.sig.empty()) {
    err = "sig file missing sha256= or sig= line";
    return false;
  }
  out = std::move(f);
  return true;
}

}  // namespace qv::updater

// The settings page's form model and the save's rules (package internal,
// settings_handlers.cc).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::web {

struct HandlerContext;

struct settingsForm {
  bool EmailEnabled = false;
  std::string MinSeverity, MaxPerPass, BatchHours, DailySummaryHour;
  std::string SMTPHost, SMTPPort, Username;
  bool HasPassword = false;  // the password itself never reaches the page
  std::string From, To;
  std::string OtherChannels;        // effective channels but email and the removed ones, joined with ","
  // Joined with "、" and "；", or with ", " and "; " on an English page.
  std::string RemovedChannels;      // "webhook" and "telegram" among them
  std::string UnavailableChannels;  // channels a notifier cannot use
  std::string HostLabel, HostIdentity;
  std::string HostLinePrefix = "Host: ";
  std::string Lang;
};

// A channel list split at ",", each item trimmed and lower-cased, empty ones
// dropped.
std::vector<std::string> splitChannels(std::string_view list);

// What a save stores, or why it stores nothing.
struct settingsSave {
  std::vector<std::pair<std::string, std::string>> rows;  // settings rows in a fixed order
  std::string channels, severity, summaryHour, smtp, to;   // for the audit detail
  std::string failure;                                      // message key; rows are empty when set
};

// The rows of a save from the posted fields (field(name) gives the form
// value, untrimmed) and the channels other than email that stay on.
settingsSave settingsRows(const std::function<std::string(std::string_view)>& field,
                          std::string_view otherChannels);

}  // namespace qv::web

#include "internal/base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "internal/base/strings.h"

namespace qv::log {

struct Capture::State {
  std::string text;
};

namespace {
std::mutex g_mu;
Capture::State* g_capture = nullptr;
}  // namespace

void Line(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
  // Messages carry text from clients and file names: escaped here, once for
  // every line, none of it can end the line early or restyle the terminal.
  const std::string text = EscapeControls(raw);
  std::string line;
  std::lock_guard lock(g_mu);
  if (g_capture) {
    g_capture->text.append(text).push_back('\n');
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  line.reserve(text.size() + 24);
  line.append(stamp).append(text).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

Capture::Capture() : state_(new State) {
  std::lock_guard lock(g_mu);
  g_capture = state_;
}

Capture::~Capture() {
  {
    std::lock_guard lock(g_mu);
    if (g_capture == state_) g_capture = nullptr;
  }
  delete state_;
}

std::string Capture::Text() const {
  std::lock_guard lock(g_mu);
  return state_->text;
}

}  // namespace qv::log

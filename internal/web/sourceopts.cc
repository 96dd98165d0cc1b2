// The source filter choices of the list pages.
#include "internal/web/pages.h"
#include "internal/web/web.h"

namespace qv::web {

// Sources in kFirst lead in that order, the rest follow in the set's byte order: apache, caddy and
// sshd come out as apache, sshd, caddy. The "-" choice, labelled as the empty source, closes the
// list.
std::vector<SourceOption> sourceOptionList(const std::set<std::string>& members, bool withEmpty) {
  std::vector<SourceOption> out;
  static const std::string_view kFirst[] = {"apache", "nginx", "sshd", "ftpd"};
  for (auto f : kFirst) {
    if (members.count(std::string(f))) out.push_back({std::string(f), SourceLabel(f)});
  }
  for (const auto& m : members) {
    if (std::find(std::begin(kFirst), std::end(kFirst), m) == std::end(kFirst)) out.push_back({m, SourceLabel(m)});
  }
  if (withEmpty) out.push_back({"-", SourceLabel("")});
  return out;
}

}  // namespace qv::web

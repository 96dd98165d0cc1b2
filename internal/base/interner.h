// Texts numbered from 0 in the order first met, for code that counts by
// text in tight loops: a lookup takes a string_view and copies the text only
// when it is new. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qv {

class Interner {
 public:
  // The number of s, made when s is new.
  int32_t Of(std::string_view s) {
    if (auto it = ids_.find(s); it != ids_.end()) return it->second;
    const auto id = static_cast<int32_t>(texts_.size());
    auto [it, inserted] = ids_.emplace(std::string(s), id);
    texts_.push_back(&it->first);
    return id;
  }
  // The number of s, or nullopt when s was never met.
  std::optional<int32_t> Find(std::string_view s) const {
    if (auto it = ids_.find(s); it != ids_.end()) return it->second;
    return std::nullopt;
  }
  const std::string& Text(size_t id) const { return *texts_[id]; }
  size_t Size() const { return texts_.size(); }

 private:
  struct hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, int32_t, hash, std::equal_to<>> ids_;
  std::vector<const std::string*> texts_;  // into ids_, whose nodes do not move
};

}  // namespace qv

// English catalog, area en_handlers.
// Console action results: scan directories, blocks and unblocks, rules,
// settings, updates, unblock-rate warnings.
#include <vector>

#include "internal/i18n/areas.h"

namespace qv::i18n {

std::span<const Entry> enHandlers() {
  // {"Traditional Chinese key", "English text"}, one pair a line.
  static const std::vector<Entry> entries = {
      // Shared by every action.
      {"請求已過期，請重試", "The request has expired, please try again"},
      {"儲存失敗：%v", "Save failed: %v"},
      {"儲存", "Save"},
      // Scan directories.
      {"目錄必須是絕對路徑：%v", "A directory must be an absolute path: %v"},
      {"已儲存，下一輪掃描生效", "Saved; it applies on the next pass"},
      {"每個目錄裡的檔案是「讀過內容才決定怎麼解析」的，不需要指定檔名。", "Files in a scanned directory are identified by reading them; no filenames need to be given."},
      {"不進入子目錄，壓縮過的輪替檔（.gz .xz .bz2 .zst .zip）一律不讀。", "Sub-directories are not descended into, and compressed rotations (.gz .xz .bz2 .zst .zip) are never opened."},
      {"內建目錄（一律掃描）", "Built-in directory (always scanned)"},
      {"SSH 認證日誌就是從這裡認出來的", "This is where the SSH authentication log is recognised"},
      {"自行加入的目錄", "Directories you add"},
      {"格式：一行或以逗號分隔一個目錄；要縮小範圍時寫成「目錄:樣式」。", "Format: one directory per line or separated by commas; to narrow it down, write \"directory:pattern\"."},
  };
  return entries;
}

}  // namespace qv::i18n

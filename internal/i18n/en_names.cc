// English catalog, area en_names.
// Address categories, list column names, country names.
#include <vector>

#include "internal/i18n/areas.h"

namespace qv::i18n {

// Maps the Chinese country names of the attack map to English through the shared message map.
// Several keys are short forms, such as 阿聯 for United Arab Emirates. The lookup needs the exact
// key, so the longer 沙烏地阿拉伯 would miss 沙烏地 and come back in Chinese.
std::span<const Entry> enNames() {
  // {"Traditional Chinese key", "English text"}, one pair a line.
  static const std::vector<Entry> entries = {
      // Country names of the attack map.
      {"美國", "United States"},
      {"中國", "China"},
      {"台灣", "Taiwan"},
      {"香港", "Hong Kong"},
      {"澳門", "Macau"},
      {"日本", "Japan"},
      {"南韓", "South Korea"},
      {"新加坡", "Singapore"},
      {"馬來西亞", "Malaysia"},
      {"泰國", "Thailand"},
      {"越南", "Vietnam"},
      {"印尼", "Indonesia"},
      {"菲律賓", "Philippines"},
      {"印度", "India"},
      {"巴基斯坦", "Pakistan"},
      {"孟加拉", "Bangladesh"},
      {"英國", "United Kingdom"},
      {"法國", "France"},
      {"德國", "Germany"},
      {"荷蘭", "Netherlands"},
      {"西班牙", "Spain"},
      {"義大利", "Italy"},
      {"葡萄牙", "Portugal"},
      {"愛爾蘭", "Ireland"},
      {"俄羅斯", "Russia"},
      {"烏克蘭", "Ukraine"},
      {"波蘭", "Poland"},
      {"羅馬尼亞", "Romania"},
      {"瑞典", "Sweden"},
      {"挪威", "Norway"},
      {"芬蘭", "Finland"},
      {"丹麥", "Denmark"},
      {"瑞士", "Switzerland"},
      {"奧地利", "Austria"},
      {"比利時", "Belgium"},
      {"捷克", "Czechia"},
      {"土耳其", "Türkiye"},
      {"希臘", "Greece"},
      {"加拿大", "Canada"},
      {"墨西哥", "Mexico"},
      {"巴西", "Brazil"},
      {"阿根廷", "Argentina"},
      {"智利", "Chile"},
      {"哥倫比亞", "Colombia"},
      {"澳洲", "Australia"},
      {"紐西蘭", "New Zealand"},
      {"南非", "South Africa"},
      {"埃及", "Egypt"},
      {"沙烏地", "Saudi Arabia"},
      {"阿聯", "United Arab Emirates"},
      {"以色列", "Israel"},
      {"伊朗", "Iran"},
      {"保加利亞", "Bulgaria"},
      {"塞爾維亞", "Serbia"},
      {"立陶宛", "Lithuania"},
      {"拉脫維亞", "Latvia"},
      {"摩爾多瓦", "Moldova"},
      {"塞席爾", "Seychelles"},
      {"巴拿馬", "Panama"},
  };
  // The vector is static so that the returned span outlives the call. A country not listed here
  // needs no special handling, as translate() returns its Chinese name. Adding one that another
  // area already holds makes mergeOrExit() print the key and end the process with status 1.
  return entries;
}

}  // namespace qv::i18n

/*
 * Checks clustering on small hand-made counts whose sums can be followed by eye, then the fixed
 * tables, the home position parser and the JSON form. The table tests guard the data as well as
 * the code: they fail when a code is missing, doubled or lacks a partner entry. Expected
 * coordinates and names are literals, so a deliberate change to those table entries must be made
 * here too.
 */
#include "internal/geomap/geomap.h"

#include <set>

#include <gtest/gtest.h>

#include "internal/base/strings.h"
#include "internal/i18n/i18n.h"

namespace qv::geomap {
namespace {

TEST(GeomapBuild, PositionlessCountsMergeAtTheCountryCentre) {
  // The blank and lower case in " tw" must not split the country. Both counts land on one point
  // with totals 3 + 2 = 5 and blocked 1 + 2 = 3, and "Taipei" is dropped because the centre is not
  // that city.
  auto m = Build({{" tw", "Taipei", 0, 0, 3, 1}, {"TW", "", 0, 0, 2, 2}}, 10);
  ASSERT_EQ(m.Points.size(), 1u);
  const Point& p = m.Points[0];
  EXPECT_EQ(p.Code, "TW");
  EXPECT_EQ(p.Name, "台灣");
  EXPECT_EQ(p.City, "");
  EXPECT_DOUBLE_EQ(p.Lat, 23.7);
  EXPECT_DOUBLE_EQ(p.Lon, 121.0);
  EXPECT_EQ(p.Total, 5);
  EXPECT_EQ(p.Blocked, 3);
  ASSERT_EQ(m.CountryPoints.size(), 1u);
  EXPECT_EQ(m.CountryPoints[0].Total, 5);
  ASSERT_EQ(m.Top.size(), 1u);
  EXPECT_EQ(m.Top[0].Code, "TW");
  EXPECT_TRUE(m.Any);
}

TEST(GeomapBuild, CountryWithoutCentre) {
  // No position and no centre: counted, but not drawn.
  auto m = Build({{"xx", "", 0, 0, 4, 1}, {"", "Nowhere", 1, 1, 9, 9}}, 10);
  EXPECT_TRUE(m.Points.empty());
  EXPECT_TRUE(m.CountryPoints.empty());
  ASSERT_EQ(m.Top.size(), 1u);
  EXPECT_EQ(m.Top[0].Code, "XX");
  EXPECT_EQ(m.Top[0].Total, 4);
  EXPECT_TRUE(m.Any);

  // With positions: points named by the code, the country point at the plain
  // average of its points whatever their totals.
  m = Build({{"XX", "A", 10, 20, 1, 0}, {"XX", "B", 20, 40, 7, 0}, {"XX", "A", 10, 20, 1, 1}}, 10);
  ASSERT_EQ(m.Points.size(), 2u);
  // B leads with 7 although A came first; the two A counts merge to 1 + 1 = 2.
  EXPECT_EQ(m.Points[0].City, "B");
  EXPECT_EQ(m.Points[1].Name, "XX");
  EXPECT_EQ(m.Points[1].Total, 2);
  EXPECT_EQ(m.Points[1].Blocked, 1);
  ASSERT_EQ(m.CountryPoints.size(), 1u);
  EXPECT_DOUBLE_EQ(m.CountryPoints[0].Lat, 15);
  EXPECT_DOUBLE_EQ(m.CountryPoints[0].Lon, 30);
  // 1 + 7 + 1, summed over both points.
  EXPECT_EQ(m.CountryPoints[0].Total, 9);
}

TEST(GeomapBuild, SameCityAtOtherPositionsStaysApartAndOrderIsByTotal) {
  // The two Springfields differ only in position and total, so merging by city name would leave
  // three points instead of four. The last count has no position and becomes a point of its own at
  // the US centre.
  auto m = Build({{"US", "Springfield", 39.8, -89.6, 1, 0},
                  {"US", "Springfield", 37.2, -93.3, 5, 0},
                  {"DE", "Berlin", 52.5, 13.4, 3, 3},
                  {"US", "", 0, 0, 2, 0}},
                 10);
  ASSERT_EQ(m.Points.size(), 4u);
  std::vector<int> totals;
  for (const auto& p : m.Points) totals.push_back(p.Total);
  EXPECT_EQ(totals, (std::vector<int>{5, 3, 2, 1}));
  EXPECT_EQ(m.Points[2].City, "");
  EXPECT_DOUBLE_EQ(m.Points[2].Lat, 39.0);
  // Country points sit at the centres, not at the cities.
  ASSERT_EQ(m.CountryPoints.size(), 2u);
  EXPECT_EQ(m.CountryPoints[0].Code, "US");
  // 1 + 5 + 2: the count without a position belongs to the country too.
  EXPECT_EQ(m.CountryPoints[0].Total, 8);
  EXPECT_DOUBLE_EQ(m.CountryPoints[0].Lon, -98.0);
  EXPECT_EQ(m.CountryPoints[1].Name, "德國");
}

TEST(GeomapBuild, TopCountries) {
  // FR and BE tie at 2 with FR first in the input, so BE ahead of FR shows that the code decides,
  // not the input order.
  std::vector<Count> in = {{"FR", "", 0, 0, 2, 0}, {"BE", "", 0, 0, 2, 0}, {"CN", "", 0, 0, 9, 0},
                           {"AT", "", 0, 0, 1, 0}};
  struct Case {
    int top;
    std::string want;
  } cases[] = {{10, "CN BE FR AT"}, {2, "CN BE"}, {0, ""}};
  for (const auto& c : cases) {
    auto m = Build(in, c.top);
    std::vector<std::string> codes;
    for (const auto& s : m.Top) codes.push_back(s.Code);
    EXPECT_EQ(Join(codes, " "), c.want) << c.top;
  }
  auto empty = Build({}, 10);
  EXPECT_TRUE(empty.Points.empty());
  EXPECT_TRUE(empty.CountryPoints.empty());
  EXPECT_TRUE(empty.Top.empty());
  EXPECT_FALSE(empty.Any);
}

TEST(GeomapNames, CountryNameAndEnglishCatalog) {
  EXPECT_EQ(CountryName(" us "), "美國");
  EXPECT_EQ(CountryName("zz"), "ZZ");
  EXPECT_EQ(CountryName(""), "");
  i18n::Init();
  EXPECT_EQ(i18n::T("en", CountryName("TR")), "Türkiye");
  // Pins the table's size, so adding or removing a name means updating this number.
  EXPECT_EQ(nameTable().size(), 59u);
  for (const auto& [code, name] : nameTable()) {
    // A translation equal to its key counts as missing, so each name added to the table needs an
    // English entry as well.
    EXPECT_NE(i18n::T("en", name), name) << code << " has no English name";
    EXPECT_TRUE(CountryCentre(code)) << code << " has a name but no centre";
  }
}

TEST(GeomapCentres, TableIsCompleteAndPlausible) {
  const std::string codes =
      "GL CA US MX GT HN CU DO JM PR NI CR PA CO VE GY EC BR PE BO PY CL AR UY BZ IS NO SE FI DK EE LV LT IE GB "
      "NL BE DE PL BY UA FR CH AT CZ SK HU PT ES IT HR RS RO AL GR BG TR RU MD CY MT LU SI BA MK GE AM AZ IL SY "
      "IQ IR JO SA KW QA AE OM YE KZ TM UZ KG AF PK NP IN LK BD MN CN KP KR JP HK MO TW PH MM LA VN TH KH MY SG "
      "ID PG AU NZ FJ MA DZ TN LY EG MR ML NE TD SD SN CI GH NG CM ET SO CD UG KE TZ AO ZM ZW BW NA MZ MG ZA SC";
  std::set<std::string> want;
  for (auto& c : Split(codes, " ")) want.insert(c);
  // Checks the list above itself: a code typed twice would shrink the set below 140.
  ASSERT_EQ(want.size(), 140u);
  std::set<std::string> have;
  for (const auto& [code, ll] : centreTable()) {
    // The lookup index keeps the first of two equal codes without complaint, so a duplicate has to
    // be caught here.
    EXPECT_TRUE(have.insert(std::string(code)).second) << code << " twice";
    EXPECT_TRUE(ll.Lat >= -90 && ll.Lat <= 90 && ll.Lon >= -180 && ll.Lon <= 180) << code;
  }
  // Set equality finds both missing and surplus codes.
  EXPECT_EQ(have, want);
  // Samples from different hemispheres, so a swapped pair or a lost sign shows up.
  struct Fixed {
    const char* code;
    double lat, lon;
  } fixed[] = {{"US", 39.0, -98.0}, {"RU", 60.0, 90.0},   {"GL", 72.0, -40.0},
               {"SG", 1.35, 103.8}, {"NZ", -41.5, 172.8}, {"ZA", -29.0, 25.1}};
  for (const auto& f : fixed) {
    auto c = CountryCentre(f.code);
    ASSERT_TRUE(c) << f.code;
    EXPECT_DOUBLE_EQ(c->Lat, f.lat) << f.code;
    EXPECT_DOUBLE_EQ(c->Lon, f.lon) << f.code;
  }
  EXPECT_FALSE(CountryCentre("us"));  // callers pass upper case
}

TEST(GeomapHome, ParseHomeLatLon) {
  // Covers the inclusive limits, a leading plus, blanks around numbers but not inside them, and
  // "nan" and "inf", which parse as numbers and are refused only by the range check.
  struct Case {
    const char* text;
    bool ok;
    double lat, lon;
  } cases[] = {
      {"25.03,121.56", true, 25.03, 121.56},
      {" 25.03 ,\t121.56 ", true, 25.03, 121.56},
      {"-90,180", true, -90, 180},
      {"+1.5,-2", true, 1.5, -2},
      {"25.03", false, 0, 0},
      {"1,2,3", false, 0, 0},
      {"91,0", false, 0, 0},
      {"0,181", false, 0, 0},
      {"nan,0", false, 0, 0},
      {"inf,0", false, 0, 0},
      {"a,b", false, 0, 0},
      {",", false, 0, 0},
      {"1 2,3", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseHomeLatLon(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    // Reads the result only when there is one, so a wrongly refused row fails above without
    // touching an empty optional.
    if (r && c.ok) {
      EXPECT_DOUBLE_EQ(r->Lat, c.lat) << c.text;
      EXPECT_DOUBLE_EQ(r->Lon, c.lon) << c.text;
    }
  }
}

TEST(GeomapJSON, PointKeysInOrder) {
  // Comparing the dumped text rather than parsed objects is what pins the key order.
  nlohmann::ordered_json j = Point{"TW", "台灣", "", 23.7, 121.0, 5, 3};
  EXPECT_EQ(j.dump(), R"({"code":"TW","name":"台灣","city":"","lat":23.7,"lon":121.0,"total":5,"blocked":3})");
}

}  // namespace
}  // namespace qv::geomap

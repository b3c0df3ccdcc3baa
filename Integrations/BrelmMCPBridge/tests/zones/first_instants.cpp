// Reads lines "zone yyyy-mm-dd" on standard input and writes, for each, the
// first instant of that calendar day in that zone as whole seconds since
// 1970, or "unknown" when the zone is refused. check_first_instants.py
// compares the answers with Python's reading of the same tz database.

#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "brelm/Time.hpp"

namespace {

using namespace brelm;

const std::optional<TimeZone>& zoneNamed(std::map<std::string, std::optional<TimeZone>>& zones,
                                         const std::string& name) {
    auto found = zones.find(name);
    if (found != zones.end()) return found->second;
    std::optional<TimeZone> zone;
    try {
        zone.emplace(name);
    } catch (const std::invalid_argument&) {
    }
    return zones.emplace(name, std::move(zone)).first->second;
}

}  // namespace

int main() {
    std::ios::sync_with_stdio(false);
    std::map<std::string, std::optional<TimeZone>> zones;
    std::string name;
    std::string day;
    std::string out;
    while (std::cin >> name >> day) {
        int year = 0;
        unsigned month = 0, dayOfMonth = 0;
        if (std::sscanf(day.c_str(), "%d-%u-%u", &year, &month, &dayOfMonth) != 3) {
            std::cerr << "not a day: " << day << '\n';
            return 2;
        }
        const std::optional<TimeZone>& zone = zoneNamed(zones, name);
        if (!zone) {
            out += "unknown\n";
            continue;
        }
        const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month},
                                               std::chrono::day{dayOfMonth}};
        out += std::to_string(zone->firstInstantOf(date).seconds);
        out += '\n';
    }
    std::cout << out;
    return 0;
}

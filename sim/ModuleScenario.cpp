/*
 * Builds a healthy scenario from a fixed table of four rows, each with its accepted release and
 * build-id pairs, a model name and the rate after upgrade.
 */
#include "sim/ModuleScenario.h"

#include <algorithm>
#include <utility>

namespace sim {

ModuleScenario ModuleScenario::ForRow(int row, int releaseIndex) {
    struct Row {
        std::vector<std::pair<const char*, const char*>> releases;
        const char* model;
        std::uint32_t finalBaud;
    };
    static const Row rows[] = {
        {{{"AXN_3.10_3333_13013100", "0000"}, {"AXN_3.8_3333_16061501", "0038"}}, "", 57600},
        {{{"AXN_1.10", "0000"}}, "", 9600},
        {{{"AXN_3.8_3333_15110900", "0002"},
          {"AXN_3.21_3333_14112701", "0002"},
          {"AXN_5.10_3333_17062100", "0002"},
          {"AXN_5.1.6_3333_18050800", "0002"}},
         "Quectel-L86",
         9600},
        {{{"AXN_3.10_3333_12120501", "8013"}}, "Gms-g9", 9600},
    };
    // Out-of-range input is clamped: row 7 uses row 4, and releaseIndex 5 on row 3 picks its
    // fourth release.
    const Row& r = rows[std::clamp(row, 1, 4) - 1];
    const auto& rel = r.releases[static_cast<std::size_t>(
        std::clamp(releaseIndex, 0, static_cast<int>(r.releases.size()) - 1))];

    ModuleScenario s;
    s.release = rel.first;
    s.buildId = rel.second;
    s.model = r.model;
    // The new firmware names a release that no row accepts, so a second run stops at the table.
    s.upgradedModel = r.model;
    s.upgradedBaud = r.finalBaud;
    return s;
}

}  // namespace sim

// The image table: which GNSS modules the program upgrades, and with which firmware image,
// download agent and final module rate.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "images/Images.h"

struct ReleasePair {
    std::u16string ReleaseName;
    std::u16string BuildId;
};

struct UpgradeTarget {
    std::vector<ReleasePair> Releases;
    std::u16string Model;
    std::optional<std::u16string> ShownModel;
    const std::uint8_t* FirmwareImage = nullptr;
    std::uint32_t FirmwareSize = 0;
    const std::uint16_t* AgentImage = nullptr;  // host-order words
    std::uint16_t AgentWordCount = 0;
    std::uint32_t FinalGpsBaud = 0;
};

class UpgradeTargets {
public:
    // The four rows over the given image set, which must outlive the table.
    explicit UpgradeTargets(const images::ImageSet& images);
    // The rows point into the table's own agent words.
    UpgradeTargets(const UpgradeTargets&) = delete;
    UpgradeTargets& operator=(const UpgradeTargets&) = delete;

    const std::array<UpgradeTarget, 4>& Rows() const { return rows_; }

    // The selection: every row is tried in order, a match replacing any earlier one; a matching
    // row with a ShownModel puts it into moduleModel. Null when no row matches.
    const UpgradeTarget* Select(const std::u16string& moduleReleaseName, const std::u16string& moduleBuildId,
                                std::u16string& moduleModel) const;

private:
    // The agents in host order; one copy of the 5946-word agent serves rows 1, 3 and 4.
    std::vector<std::uint16_t> agent7048_;
    std::vector<std::uint16_t> agent5946_;
    std::array<UpgradeTarget, 4> rows_;
};

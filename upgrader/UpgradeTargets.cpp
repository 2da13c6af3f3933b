/*
 * Builds a fixed table of four upgrade rows from an image set and picks the row that matches a
 * module's reported identity. The constructor turns the two download agents into word vectors
 * owned by the table. It then points each row at one of those vectors and at its firmware image,
 * chosen by index. Rows 1 and 2 set only ShownModel and leave Model empty, so they match only a
 * module that reports an empty model, and Select then renames that model for the log.
 */
#include "upgrader/UpgradeTargets.h"

namespace {

// The agent file keeps each word least significant byte first.
std::vector<std::uint16_t> AgentWords(images::Image stored) {
    // Halving the size drops an odd trailing byte; for example, the stored bytes 0x34 0x12 become
    // the word 0x1234.
    std::vector<std::uint16_t> words(stored.size() / 2);
    for (std::size_t i = 0; i < words.size(); ++i) {
        words[i] = static_cast<std::uint16_t>(stored[2 * i] | (stored[2 * i + 1] << 8));
    }
    return words;
}

bool Matches(const UpgradeTarget& row, const std::u16string& release, const std::u16string& build,
             const std::u16string& model) {
    bool identity = false;
    // Any one of the row's release and build pairs is enough to identify the module, but the model
    // must also be equal, compared exactly.
    for (const ReleasePair& pair : row.Releases) {
        if (release == pair.ReleaseName && build == pair.BuildId) {
            identity = true;
            break;
        }
    }
    return identity && model == row.Model;
}

}  // namespace

UpgradeTargets::UpgradeTargets(const images::ImageSet& images)
    : agent7048_(AgentWords(images.Agent7048)), agent5946_(AgentWords(images.Agent5946)) {
    // Rows are filled by index, so row N takes firmware image N from the set.
    const auto firmware = [&](int row, UpgradeTarget& t) {
        const images::Image& img = images.FirmwareImages[static_cast<std::size_t>(row)];
        t.FirmwareImage = img.data();
        t.FirmwareSize = static_cast<std::uint32_t>(img.size());
    };
    const auto agent = [](const std::vector<std::uint16_t>& words, UpgradeTarget& t) {
        // The pointers are taken after both vectors were filled in the member initializers, so
        // they stay valid for as long as the table lives.
        t.AgentImage = words.data();
        t.AgentWordCount = static_cast<std::uint16_t>(words.size());
    };

    UpgradeTarget& r1 = rows_[0];
    r1.Releases = {{u"AXN_3.10_3333_13013100", u"0000"}, {u"AXN_3.8_3333_16061501", u"0038"}};
    r1.ShownModel = u"M4125P-G";
    firmware(0, r1);
    agent(agent5946_, r1);
    r1.FinalGpsBaud = 57600;

    UpgradeTarget& r2 = rows_[1];
    r2.Releases = {{u"AXN_1.10", u"0000"}};
    r2.ShownModel = u"M4125P";
    firmware(1, r2);
    agent(agent7048_, r2);
    r2.FinalGpsBaud = 9600;

    UpgradeTarget& r3 = rows_[2];
    r3.Releases = {{u"AXN_3.8_3333_15110900", u"0002"},
                   {u"AXN_3.21_3333_14112701", u"0002"},
                   {u"AXN_5.10_3333_17062100", u"0002"},
                   {u"AXN_5.1.6_3333_18050800", u"0002"}};
    r3.Model = u"Quectel-L86";
    firmware(2, r3);
    agent(agent5946_, r3);
    r3.FinalGpsBaud = 9600;

    UpgradeTarget& r4 = rows_[3];
    r4.Releases = {{u"AXN_3.10_3333_12120501", u"8013"}};
    r4.Model = u"Gms-g9";
    firmware(3, r4);
    agent(agent5946_, r4);
    r4.FinalGpsBaud = 9600;
}

const UpgradeTarget* UpgradeTargets::Select(const std::u16string& moduleReleaseName,
                                            const std::u16string& moduleBuildId,
                                            std::u16string& moduleModel) const {
    const UpgradeTarget* selected = nullptr;
    // All four rows are examined with no early exit; for example, release "AXN_1.10" with build
    // "0000" and an empty model matches only row 2, which turns moduleModel into "M4125P".
    for (const UpgradeTarget& row : rows_) {
        if (!Matches(row, moduleReleaseName, moduleBuildId, moduleModel)) continue;
        selected = &row;
        if (row.ShownModel) moduleModel = *row.ShownModel;
    }
    return selected;
}

/*
 * Builds the default EEPROM and data-flash contents and the preset scenarios, and keeps EEPROM
 * check bytes consistent with their blocks. Each pair in kBlocks names a block's first byte and
 * the index of its check byte; FixChecks sets each check byte to BlockCheck over the bytes before
 * it. SetFirmware and SetFlashBits change the EEPROM, then call FixCheckBytes again so that the
 * checks still match.
 */
#include "sim/TovrelScenario.h"

#include <algorithm>
#include <utility>

namespace sim {

namespace {

// Check byte index -> first byte of its block.
constexpr std::pair<std::size_t, std::size_t> kBlocks[] = {{0, 31}, {32, 95}, {96, 127}, {160, 223}};

// A non-zero pattern for the bytes nobody interprets, so a copy from a wrong offset shows.
std::uint8_t Pattern(std::size_t i) { return static_cast<std::uint8_t>((i * 37 + 11) & 0xFF); }

void FixChecks(std::vector<std::uint8_t>& image) {
    // Pairs whose check index lies past the image are skipped, so a 128-byte image gets three
    // check bytes and a 512-byte image gets all four.
    for (auto [from, check] : kBlocks) {
        if (check < image.size()) image[check] = TovrelScenario::BlockCheck(image, from, check - 1);
    }
}

}  // namespace

std::uint8_t TovrelScenario::BlockCheck(const std::vector<std::uint8_t>& image, std::size_t from, std::size_t to) {
    std::uint8_t x = 0xAA;
    // The range is clipped to the image, and the XOR is seeded with 0xAA like the unit's XorSum.
    for (std::size_t i = from; i <= to && i < image.size(); ++i) x ^= image[i];
    return x;
}

std::vector<std::uint8_t> TovrelScenario::DefaultBinaryEeprom(std::size_t size) {
    std::vector<std::uint8_t> e(size);
    for (std::size_t i = 0; i < size; ++i) e[i] = Pattern(i);
    if (size >= 128) {
        // Stored date 2024-03-15 12:30:45, marked as present.
        const std::uint8_t date[] = {24, 3, 15, 12, 30, 45};
        std::copy(std::begin(date), std::end(date), e.begin() + 10);
        e[26] = 0x01;
        e[27] = 0x00;
        e[84] = 'a';
        e[85] = 2;
    }
    // The checks are fixed only after the fields are written, so they cover the final contents.
    FixChecks(e);
    return e;
}

std::vector<std::uint8_t> TovrelScenario::DefaultTextEeprom() {
    std::vector<std::uint8_t> e(128);
    for (std::size_t i = 0; i < e.size(); ++i) e[i] = Pattern(i);
    // Logger date 2024-03-15 12:30, marked present by bytes 20-21.
    e[20] = 0x01;
    e[21] = 0x02;
    const std::uint8_t date[] = {24, 3, 15, 12, 30};
    std::copy(std::begin(date), std::end(date), e.begin() + 32);
    // The text EEPROM is returned without FixChecks.
    return e;
}

std::vector<std::uint8_t> TovrelScenario::DefaultDataFlash(std::size_t size) {
    std::vector<std::uint8_t> f(size);
    for (std::size_t i = 0; i < size; ++i) f[i] = static_cast<std::uint8_t>((i * 13 + (i >> 8) * 7 + 5) & 0xFF);
    return f;
}

TovrelScenario TovrelScenario::Binary() { return TovrelScenario{}; }

TovrelScenario TovrelScenario::HexTextCdc() {
    TovrelScenario s;
    s.protocol = TovrelProtocol::HexTextCdc;
    s.eeprom = DefaultTextEeprom();
    return s;
}

TovrelScenario TovrelScenario::HexTextFtdi(std::uint8_t chipId) {
    TovrelScenario s;
    s.protocol = TovrelProtocol::HexTextFtdi;
    s.eeprom = DefaultTextEeprom();
    s.startInCommandMode = true;
    // The FTDI preset starts in command mode and puts the chip id into the data flash.
    s.SetChipId(chipId);
    return s;
}

void TovrelScenario::FixCheckBytes() { FixChecks(eeprom); }

void TovrelScenario::SpoilCheckByte(std::size_t index) {
    // XOR with 0x5A always changes the byte, so the check no longer matches.
    if (index < eeprom.size()) eeprom[index] ^= 0x5A;
}

void TovrelScenario::SetFirmware(std::uint8_t major, std::uint8_t minor, char releaseLetter, std::uint8_t releaseNumber) {
    if (protocol == TovrelProtocol::BinaryCdc) {
        identity[0] = major;
        identity[1] = minor;
        if (eeprom.size() > 85) {
            eeprom[84] = static_cast<std::uint8_t>(releaseLetter);
            eeprom[85] = releaseNumber;
            FixCheckBytes();
        }
    } else {
        // The text identity stores the minor number first, the reverse of the binary order.
        textIdentity[0] = minor;
        textIdentity[1] = major;
    }
}

void TovrelScenario::SetFlashBits(std::uint8_t bits) {
    identity[4] = static_cast<std::uint8_t>((identity[4] & ~0x03) | (bits & 0x03));
    // Bit 1 selects a 512-byte EEPROM instead of 128. The existing bytes are kept up to the new
    // size, and the rest takes default contents.
    const std::size_t size = (bits & 0x02) ? 512 : 128;
    std::vector<std::uint8_t> e = DefaultBinaryEeprom(size);
    std::copy_n(eeprom.begin(), std::min(eeprom.size(), size), e.begin());
    eeprom = std::move(e);
    FixCheckBytes();
}

void TovrelScenario::SetChipId(std::uint8_t id) {
    // A shorter flash is padded with 0xFF so that index 5 exists.
    if (dataFlash.size() < 6) dataFlash.resize(6, 0xFF);
    dataFlash[5] = id;
}

TovrelScenario& TovrelScenario::Add(TovrelFault fault) {
    faults.push_back(std::move(fault));
    // Returns the scenario, so several Add calls can be chained.
    return *this;
}

}  // namespace sim

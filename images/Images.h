// The firmware images and download agents built into the program, as opaque bytes. Two
// libraries supply this interface: corvane_images_standin (generated stand-ins, for tests and the
// demo) and corvane_images_real (the module maker's files, for the hardware tool). A program links
// exactly one of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace images {

using Image = std::span<const std::uint8_t>;

inline constexpr std::array<std::size_t, 4> kFirmwareSizes = {634880, 316888, 684664, 544936};
inline constexpr std::size_t kAgent7048Words = 7048;
inline constexpr std::size_t kAgent5946Words = 5946;

struct ImageSet {
    // FirmwareImage of rows 1 to 4 of the image table, in table order.
    std::array<Image, 4> FirmwareImages;
    // The download agents as stored: 16-bit words, each least significant byte first.
    Image Agent7048;
    Image Agent5946;
    // True for the generated stand-ins, which must never reach a real module.
    bool StandIns = false;
};

// The set linked into this program.
const ImageSet& BuiltIn();

}  // namespace images

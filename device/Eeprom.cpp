// The unit's EEPROM image: read over the command link, block checks, and the stored date moved
// past the GPS week roll-over.
#include <algorithm>
#include <cstring>

#include "device/PemsatTovrel.h"

namespace {

constexpr std::size_t kImageSize = sizeof(PemsatTovrel::BinaryEeprom);

bool BlockMatches(const std::uint8_t* image, int first, int last, int checkAt) {
    std::uint8_t x = 0xAA;
    for (int i = first; i <= last; ++i) x ^= image[i];
    return x == image[checkAt];
}

// Dates before 2009 lie one or more GPS week roll-overs (1024 weeks) back.
void CorrectStoredDate(std::uint8_t* image) {
    const int year = image[DateYear] < 80 ? 2000 + image[DateYear] : 1900 + image[DateYear];
    if (year >= 2009) return;
    platform::TDateTime date = 0;
    if (!platform::TryEncodeDate(year, image[DateMonth], image[DateDay], date)) return;
    const platform::TDateTime limit = platform::EncodeDate(2009, 1, 1);
    while (date < limit) date = platform::IncDay(date, 7168);
    int y = 0, m = 0, d = 0;
    platform::DecodeDate(date, y, m, d);
    image[DateYear] = static_cast<std::uint8_t>(y - 2000);
    image[DateMonth] = static_cast<std::uint8_t>(m);
    image[DateDay] = static_cast<std::uint8_t>(d);
}

}  // namespace

bool PemsatTovrel::ReadEeprom(bool verify) { return ReadEeprom(verify, false, nullptr); }

bool PemsatTovrel::ReadEeprom(bool verify, bool haveData, const std::uint8_t* data) {
    const std::uint8_t* source = data;
    if (!haveData) {
        if (EepromSize < 256) {
            BeginBinaryCommand('g');
            AppendByte(0);
            AppendByte(static_cast<std::uint8_t>(EepromSize));
        } else {
            BeginBinaryCommand('u');
            AppendUInt16(0);
            AppendUInt16(EepromSize);
        }
        SendCommand();  // a failed send shows as the failed read that follows
        const unsigned want = EepromSize + 1u;
        if (ReadBytes(want) != static_cast<int>(want)) return false;
        if (!CheckAck(true, false, false, ReplyBuffer[EepromSize])) return false;
        source = ReplyBuffer;
    }
    if (source == nullptr) return false;

    // Work on a copy of at most 256 bytes, zero beyond the image, so that neither the checks nor
    // the copy read past what was received or given, and a failure leaves BinaryEeprom alone.
    std::uint8_t image[kImageSize] = {};
    std::memcpy(image, source, std::min<std::size_t>(EepromSize, kImageSize));

    if (verify) {
        if (!BlockMatches(image, 0, 30, Block0Check)) return false;
        if (!BlockMatches(image, 32, 94, Block1Check)) return false;
        if ((FirmwareMajor >= 1 || FirmwareMinor >= 8) && !BlockMatches(image, 96, 126, Block2Check)) return false;
        if (EepromSize == 256 && !BlockMatches(image, 160, 222, Block3Check)) return false;
    }
    CorrectStoredDate(image);
    std::memcpy(BinaryEeprom, image, kImageSize);
    return true;
}

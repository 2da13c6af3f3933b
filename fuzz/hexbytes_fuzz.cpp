// The hex-text reply reader over arbitrary bytes. The unit's side has sent the fuzz bytes before
// the reads begin; a few reads with chosen counts take them off the line. Each read is held
// against a plain model: one read of 2 x count characters; when fewer came, the number of whole
// pairs, with the reply buffer and the error code untouched; else the pairs decoded in order up to
// the first one that is not two hex digits (-1 and code -9, the bytes before it decoded, the rest
// untouched), or count. No read may take longer than the port's time-out for its characters.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzRig.h"

using fuzzrig::Bytes;
using fuzzrig::Input;

namespace {

int Nibble(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Counts a caller could ask for: around what is there, and anything at all.
int PickCount(Input& in, std::size_t left) {
    const int half = static_cast<int>(left / 2);
    switch (in.Below(5)) {
        case 0:
            return half;
        case 1:
            return half + 1;
        case 2:
            return static_cast<int>(in.Below(32));
        case 3:
            return static_cast<int>(static_cast<std::int16_t>(in.U16()));
        default:
            return half - static_cast<int>(in.Below(4));
    }
}

constexpr std::size_t kMaxStream = 8192;  // the port's input queue
constexpr int kLargestRead = 4096;        // pairs: the port's receive buffer

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const int reads = 1 + static_cast<int>(in.Below(4));
    const std::int32_t presetError = in.Bool() ? 0 : -static_cast<std::int32_t>(in.Below(10));
    const Bytes choices = in.Take(12);  // up to three bytes for each read's count
    const Bytes stream = in.Take(std::min(in.Left(), kMaxStream));

    fuzzrig::Line line;
    PemsatTovrel& dev = line.OpenDevice(9600);
    line.device.Send(stream);
    // Let everything arrive: 10 bit times a byte at 9600 baud, and the USB latency.
    line.clock.Advance(static_cast<sim::Micros>(stream.size()) * 1042 + 10'000);

    Input counts(choices.data(), choices.size());
    std::size_t pos = 0;
    for (int r = 0; r < reads; ++r) {
        const int count = PickCount(counts, stream.size() - pos);
        dev.LastError = presetError;
        std::memset(dev.ReplyBuffer, 0xC5, sizeof dev.ReplyBuffer);

        const sim::Micros start = line.NowUs();
        const int got = dev.ReadHexBytes(count);
        const sim::Micros elapsed = line.NowUs() - start;
        const std::string what = "ReadHexBytes(" + std::to_string(count) + ") with " +
                                 std::to_string(stream.size() - pos) + " characters waiting returned " +
                                 std::to_string(got);

        if (count < 0 || count > kLargestRead) {
            // Nothing could arrive whole: refused without a read.
            FUZZ_CHECK(got == 0 && dev.LastError == presetError, what);
            FUZZ_CHECK(dev.ReplyBuffer[0] == 0xC5, what + "; reply buffer written");
            continue;
        }
        const std::size_t want = static_cast<std::size_t>(count) * 2;
        FUZZ_CHECK(elapsed <= static_cast<sim::Micros>(1000 + 2 * want) * 1000 + 1000,
                   what + "; took " + std::to_string(elapsed) + " us");
        const std::size_t came = std::min(want, stream.size() - pos);
        const std::uint8_t* chars = stream.data() + pos;
        pos += came;

        int expect = count;
        std::size_t decoded = static_cast<std::size_t>(count);
        if (came != want) {
            expect = static_cast<int>(came / 2);
            decoded = 0;
        } else {
            for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
                if (Nibble(chars[2 * i]) < 0 || Nibble(chars[2 * i + 1]) < 0) {
                    expect = -1;
                    decoded = i;
                    break;
                }
            }
        }
        FUZZ_CHECK(got == expect, what + ", want " + std::to_string(expect));
        FUZZ_CHECK(dev.LastError == (expect == -1 ? -9 : presetError),
                   what + "; LastError " + std::to_string(dev.LastError));
        for (std::size_t i = 0; i < decoded; ++i) {
            const int v = Nibble(chars[2 * i]) * 16 + Nibble(chars[2 * i + 1]);
            FUZZ_CHECK(dev.ReplyBuffer[i] == v, what + "; byte " + std::to_string(i) + " decoded wrong");
        }
        for (std::size_t i = decoded; i < decoded + 4 && i < sizeof dev.ReplyBuffer; ++i)
            FUZZ_CHECK(dev.ReplyBuffer[i] == 0xC5, what + "; reply buffer written at " + std::to_string(i));
        FUZZ_CHECK(dev.ErrorText.empty(), what + "; an error text was set");
    }
    return 0;
}

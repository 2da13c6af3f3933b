// The NMEA sentence wait and the field split over arbitrary byte streams. The module's side of the
// line delivers the fuzz bytes in chunks at chosen times; a series of waits with chosen prefixes
// and time-outs reads them. Each wait is judged from the raw bytes it took off the line: a line it
// hands out is the run right before the last byte it read, which is a CR or LF, begins with the
// prefix (or its "$GN" form), holds no line end behind the prefix, is no longer than the port's
// buffer, and gives true exactly when its checksum holds on those bytes; and it is the first line
// that the chain of match attempts over those bytes completes. With no such line the wait returns
// false with nothing and runs out its time; it ends within its time-out plus one polling pass.
// Every line it hands out, and the raw stream itself, go through the field split, held against a
// model of its own.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FuzzRig.h"

using fuzzrig::Bytes;
using fuzzrig::Input;

namespace {

// The checksum verdict for the line stream[start, end), worked out on the bytes as they were fed
// in: the XOR of the bytes between the first one and the first '*' after it, against the two
// characters right behind that '*' read as a hexadecimal number of either case. px[i] is the
// XOR of stream[0, i).
bool RawChecksumHolds(const Bytes& stream, const std::vector<std::uint8_t>& px, std::size_t start, std::size_t end) {
    if (end - start < 2) return false;  // nothing behind the first character
    const auto first = stream.begin() + static_cast<std::ptrdiff_t>(start + 1);
    const auto last = stream.begin() + static_cast<std::ptrdiff_t>(end);
    const std::size_t star = start + 1 + static_cast<std::size_t>(std::find(first, last, '*') - first);
    if (star + 2 >= end) return false;  // no '*', or fewer than two characters behind it
    const char digits[2] = {static_cast<char>(stream[star + 1]), static_cast<char>(stream[star + 2])};
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(digits, digits + 2, value, 16);
    if (ec != std::errc() || ptr != digits + 2) return false;
    return static_cast<unsigned>(px[star] ^ px[start + 1]) == value;
}

// No sentence of the module is longer than the port's buffer.
constexpr std::size_t kLongestLine = 8192;

bool IsLineEnd(std::uint8_t b) { return b == '\r' || b == '\n'; }

// Whether byte b can stand at place i of the prefix: the same character, or, with acceptGn, an
// 'N' where the prefix's third character is a 'P' ("$GN" answering "$GP").
bool Agrees(const std::string& prefix, bool acceptGn, std::size_t i, std::uint8_t b) {
    const char ch = static_cast<char>(b);
    return ch == prefix[i] || (acceptGn && i == 2 && prefix[i] == 'P' && ch == 'N');
}

// A line that completes a match: stream[start, end), with stream[end] its line end.
struct Found {
    std::size_t start;
    std::size_t end;
};

// The first line in stream[from, to) that completes a match, told as the chain of attempts the
// wait makes rather than byte by byte. An attempt at s takes the longest run of bytes from s
// that agree with the prefix place by place. When the run falls short of the prefix, the next
// attempt begins at the byte that broke it (at s + 1 when s itself disagrees): the wait holds
// that byte against the prefix's first character and never looks back, so with "$$P" over
// "$$$P" the prefix standing at 1 is passed over. A whole prefix is answered by the first line
// end behind it when the line up to that end is at most kLongestLine bytes; a longer line is
// dropped by its byte at s + kLongestLine, and the next attempt begins at that byte, or, with
// afterDrop 1, at the byte behind it.
std::optional<Found> FirstLine(const Bytes& stream, std::size_t from, std::size_t to, const std::string& prefix,
                               bool acceptGn, std::size_t afterDrop) {
    std::size_t s = from;
    while (s < to) {
        std::size_t run = 0;
        while (run < prefix.size() && s + run < to && Agrees(prefix, acceptGn, run, stream[s + run]))
            ++run;
        if (run < prefix.size()) {
            if (s + run == to) return std::nullopt;  // the bytes ran out inside the prefix
            s += std::max<std::size_t>(run, 1);
            continue;
        }
        const std::size_t last = std::min(to, s + kLongestLine + 1);
        const auto body = stream.begin() + static_cast<std::ptrdiff_t>(s + prefix.size());
        const auto lineEnd = std::find_if(body, stream.begin() + static_cast<std::ptrdiff_t>(last), IsLineEnd);
        const std::size_t e = static_cast<std::size_t>(lineEnd - stream.begin());
        if (e < last) return Found{s, e};
        if (last == to) return std::nullopt;  // the line is still open where the bytes end
        s += kLongestLine + afterDrop;
    }
    return std::nullopt;
}

// The field split: field 0 from the start; field n after the n-th comma, counted without ever
// looking at the last character; a field ends at ',' or '*' or the line's end.
std::string ModelField(const std::string& line, std::int32_t index) {
    if (index < 0 || line.empty()) return {};
    std::size_t start = 0;
    if (index > 0) {
        std::int32_t commas = 0;
        bool found = false;
        for (std::size_t p = 0; p + 1 < line.size(); ++p) {
            if (line[p] == ',' && ++commas == index) {
                start = p + 1;
                found = true;
                break;
            }
        }
        if (!found) return {};
    }
    const std::size_t end = line.find_first_of(",*", start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void CheckFields(const std::string& line) {
    std::int32_t commas = 0;
    for (char c : line)
        commas += (c == ',');
    std::vector<std::int32_t> indices = {-1, INT32_MIN, INT32_MAX};
    for (std::int32_t i = 0; i <= commas + 1 && i < 64; ++i)
        indices.push_back(i);
    for (std::int32_t index : indices) {
        std::string field = "stale";
        PemsatTovrel::GetNmeaField(line, index, field);
        const std::string want = ModelField(line, index);
        FUZZ_CHECK(field == want, "GetNmeaField(" + fuzzrig::Printable(line) + ", " + std::to_string(index) +
                                      ") gave " + fuzzrig::Printable(field) + ", want " + fuzzrig::Printable(want));
    }
}

const char* const kPrefixes[] = {"$PMTK705", "$GPGGA", "$PMTK", "$", "", "$$", "$P$"};
const std::uint32_t kBauds[] = {300, 9600, 57600, 115200, 921600};
const sim::Micros kPumpCosts[] = {1000, 4000, 16000};

// Enough for a line longer than any the wait keeps.
constexpr std::size_t kMaxStream = 12288;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const std::uint32_t baud = kBauds[in.Below(std::size(kBauds))];
    const sim::Micros pumpCost = kPumpCosts[in.Below(std::size(kPumpCosts))];
    const int waits = 1 + static_cast<int>(in.Below(8));
    struct Wait {
        std::string prefix;
        bool acceptGn;
        std::int32_t timeoutMs;
    };
    std::vector<Wait> plan;
    for (int i = 0; i < waits; ++i) {
        Wait w;
        const std::size_t p = in.Below(std::size(kPrefixes) + 1);
        if (p < std::size(kPrefixes)) {
            w.prefix = kPrefixes[p];
        } else {
            const Bytes custom = in.Block(12);
            w.prefix.assign(custom.begin(), custom.end());
        }
        w.acceptGn = in.Bool();
        w.timeoutMs = static_cast<std::int32_t>(in.U16() % 1301) - 100;
        plan.push_back(w);
    }

    fuzzrig::Line line;
    PemsatTovrel& dev = line.OpenDevice(baud);
    line.pump.costUs = pumpCost;

    // The rest: chunks of (delay in 4 ms steps, length, repeats, bytes) as the module sends them.
    Bytes stream;
    sim::Micros at = 0;
    while (!in.Empty() && stream.size() < kMaxStream) {
        at += static_cast<sim::Micros>(in.Byte()) * 4000;
        const std::size_t length = in.Byte();
        const std::uint8_t r = in.Byte();  // mostly once; from 0xC0 on, 1 + 8 x (r - 0xC0) times
        const std::size_t repeats = 1 + (r >= 0xC0 ? 8u * (r - 0xC0u) : 0u);
        const Bytes motif = in.Take(length);
        Bytes chunk;
        for (std::size_t k = 0; k < repeats && chunk.size() + motif.size() <= kMaxStream - stream.size(); ++k)
            chunk.insert(chunk.end(), motif.begin(), motif.end());
        stream.insert(stream.end(), chunk.begin(), chunk.end());
        line.device.SendAfter(at, chunk);
    }
    std::vector<std::uint8_t> px(stream.size() + 1, 0);
    for (std::size_t i = 0; i < stream.size(); ++i) px[i + 1] = static_cast<std::uint8_t>(px[i] ^ stream[i]);
    // The raw stream as one line, as far as a long sentence goes.
    const std::size_t head = std::min<std::size_t>(stream.size(), 512);
    CheckFields(std::string(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(head)));

    std::size_t taken = 0;  // bytes of the stream the waits have read so far
    for (const Wait& w : plan) {
        std::string got = "stale";
        const sim::Micros start = line.NowUs();
        const bool result = dev.WaitForNmeaEx(w.prefix, got, w.timeoutMs, w.acceptGn);
        const sim::Micros elapsed = line.NowUs() - start;

        for (const auto& e : line.serial.Trace().Events())
            if (e.kind == sim::TraceEvent::Kind::Note && e.note.find("overrun") != std::string::npos) return 0;
        const std::size_t arrived = line.serial.Trace().DeviceToHost().size();
        const int waiting = dev.Port->BytesWaiting();
        FUZZ_CHECK(waiting >= 0 && static_cast<std::size_t>(waiting) <= arrived - taken,
                   "more bytes waiting than arrived");
        const std::size_t now = arrived - static_cast<std::size_t>(waiting);
        // Only a failing check spells the case out.
        const auto what = [&] {
            const std::string seen(stream.begin() + static_cast<std::ptrdiff_t>(taken),
                                   stream.begin() + static_cast<std::ptrdiff_t>(now));
            return "wait for " + fuzzrig::Printable(w.prefix) + (w.acceptGn ? " (GN)" : "") + " " +
                   std::to_string(w.timeoutMs) + " ms over " + fuzzrig::Printable(seen) + ": returned " +
                   (result ? "true" : "false") + " with " + fuzzrig::Printable(got);
        };

        const sim::Micros budget = static_cast<sim::Micros>(w.timeoutMs < 0 ? 0 : w.timeoutMs) * 1000 + pumpCost;
        if (!got.empty()) {
            // What a reported line is, from the bytes alone: the run right before the last byte
            // read, which is a line end, within what this wait read.
            const std::size_t end = now - 1;
            FUZZ_CHECK(now > taken && IsLineEnd(stream[end]), what() + "; the last byte read is no line end");
            FUZZ_CHECK(got.size() <= end - taken, what() + "; the line reaches back before this wait");
            const std::size_t lineStart = end - got.size();
            FUZZ_CHECK(got == std::string(stream.begin() + static_cast<std::ptrdiff_t>(lineStart),
                                          stream.begin() + static_cast<std::ptrdiff_t>(end)),
                       what() + "; the line is not the bytes right before the line end it read last");
            FUZZ_CHECK(got.size() <= kLongestLine, what() + "; a line longer than the port's buffer");
            FUZZ_CHECK(got.size() >= w.prefix.size(), what() + "; shorter than the prefix");
            for (std::size_t i = 0; i < w.prefix.size(); ++i)
                FUZZ_CHECK(Agrees(w.prefix, w.acceptGn, i, stream[lineStart + i]),
                           what() + "; does not begin with the prefix at " + std::to_string(i));
            FUZZ_CHECK(std::none_of(got.begin() + static_cast<std::ptrdiff_t>(w.prefix.size()), got.end(),
                                    [](char c) { return IsLineEnd(static_cast<std::uint8_t>(c)); }),
                       what() + "; a line end inside the line");
            const bool holds = RawChecksumHolds(stream, px, lineStart, end);
            FUZZ_CHECK(result == holds, what() + "; want " + (holds ? "true" : "false") + " by its checksum");
        }

        // Which line it had to be: the first that completes a match in the bytes it read. With
        // an empty prefix a dropped line leaves it open whether the byte that dropped it begins
        // the next line or goes with the dropped one: either is taken.
        std::optional<Found> first = FirstLine(stream, taken, now, w.prefix, w.acceptGn, 0);
        if (w.prefix.empty()) {
            const std::optional<Found> other = FirstLine(stream, taken, now, w.prefix, w.acceptGn, 1);
            if (other && other->end + 1 == now && other->end - other->start == got.size()) first = other;
        }
        if (first) {
            const std::string want(stream.begin() + static_cast<std::ptrdiff_t>(first->start),
                                   stream.begin() + static_cast<std::ptrdiff_t>(first->end));
            FUZZ_CHECK(first->end + 1 == now,
                       what() + "; the first line to answer ends at byte " + std::to_string(first->end - taken) +
                           ", and it read " + std::to_string(now - taken));
            FUZZ_CHECK(got == want, what() + "; want the line " + fuzzrig::Printable(want));
            // Only an empty line is handed out as nothing; it has no checksum.
            if (want.empty()) FUZZ_CHECK(!result, what() + "; an empty line passed");
            FUZZ_CHECK(elapsed <= budget, what() + "; returned after its time-out");
        } else {
            FUZZ_CHECK(!result && got.empty(), what() + "; want a time-out with no line");
            FUZZ_CHECK(elapsed > static_cast<sim::Micros>(w.timeoutMs) * 1000 || w.timeoutMs < 0,
                       what() + "; gave up before its time-out");
            // One polling pass may start right before the deadline; none starts after it.
            FUZZ_CHECK(elapsed <= budget, what() + "; ran " + std::to_string(elapsed) + " us");
        }
        if (!got.empty()) CheckFields(got);
        taken = now;
    }
    return 0;
}

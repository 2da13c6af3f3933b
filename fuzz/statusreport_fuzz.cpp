// The status byte and status-report exchange of the command link over arbitrary unit answers.
// Before the call the unit has sent chosen bytes (a reply and its status byte, or anything); it
// answers the status query "*c" 0 with chosen bytes, at once, too late or never, and the query's
// write may fail. One of the calling orders runs: the status check alone (or its quiet form); a
// read of the reply with its status byte handed over; a read of the reply with the status byte
// read by the check; or the wait for a reply of known length, which drops what came before it,
// then that read and check. The state left by an earlier failure is set beforehand, so that what
// must stay untouched is seen to stay.
//
// The checks are properties of the exchange stated from the raw bytes, not a second copy of the
// check: a command is accepted only for ACK, or for an accepted NAK whose report ends in ACK; an
// ACK touches no state; the query goes out exactly when a NAK asks for it; no read takes a byte
// it did not ask for; every failure writes a text, empty only for a report without flags; the
// flag texts of a report are those of its single bits in bit order; an unexpected byte is the
// one that came, shown in two upper-case hex digits. The exact texts are the unit tests' to hold.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "FuzzRig.h"

using fuzzrig::Bytes;
using fuzzrig::Input;

namespace {

constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kNak = 0x15;
const Bytes kQuery = {0x2A, 0x63, 0x00};

// Long enough for every byte of a late answer to land.
constexpr sim::Micros kAfterwards = 4'000'000;

std::u16string Hex2(std::uint8_t b) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X", b);
    return std::u16string(buf, buf + 2);
}

bool IsHexDigit(char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
}

// The runs of decimal digits in a text, in order.
std::vector<std::string> DigitRuns(const std::u16string& s) {
    std::vector<std::string> runs;
    std::string run;
    for (char16_t c : s) {
        if (c >= u'0' && c <= u'9') {
            run.push_back(static_cast<char>(c));
        } else if (!run.empty()) {
            runs.push_back(run);
            run.clear();
        }
    }
    if (!run.empty()) runs.push_back(run);
    return runs;
}

// Texts the product gives for single causes, taken from it once: the text of each flag bit on
// its own, and what stands before the two hex digits of an unexpected byte. The runs compare
// compound cases against these; the unit tests hold the texts themselves.
struct Learned {
    std::u16string flag[8];
    std::u16string unexpectedLead;
};

const Learned& Learn() {
    static const Learned learned = [] {
        Learned l;
        for (int bit = 0; bit < 8; ++bit) {
            fuzzrig::Line line;
            PemsatTovrel& dev = line.OpenDevice(9600);
            const std::uint8_t flags = static_cast<std::uint8_t>(1u << bit);
            line.device.Reply(kQuery, {flags, kAck}, 2000);
            line.device.Send(Bytes{kNak});
            line.clock.Advance(20'000);
            const bool ok = dev.CheckAck(true, false, true, 0);
            const std::string what = "a report with flag bit " + std::to_string(bit) + " alone: " +
                                     (ok ? "true" : "false") + " LastError " + std::to_string(dev.LastError) +
                                     " StatusFlags " + std::to_string(dev.StatusFlags) + " ErrorText \"" +
                                     fuzzrig::Utf8(dev.ErrorText) + "\"";
            FUZZ_CHECK(!ok && dev.LastError == -8 && dev.StatusFlags == flags, what);
            FUZZ_CHECK(!dev.ErrorText.empty() && dev.ErrorText.back() == u' ', what + "; want a text ending in a blank");
            for (int other = 0; other < bit; ++other)
                FUZZ_CHECK(dev.ErrorText != l.flag[other], what + "; the same as bit " + std::to_string(other));
            l.flag[bit] = dev.ErrorText;
        }
        const std::uint8_t probes[] = {0x41, 0xC3, 0x0A};
        for (std::uint8_t b : probes) {
            fuzzrig::Line line;
            PemsatTovrel& dev = line.OpenDevice(9600);
            const bool ok = dev.CheckAck(true, false, false, b);
            const std::u16string& t = dev.ErrorText;
            const std::string what = "status byte " + fuzzrig::Hex({b}) + ": " + (ok ? "true" : "false") +
                                     " LastError " + std::to_string(dev.LastError) + " ErrorText \"" +
                                     fuzzrig::Utf8(t) + "\"";
            FUZZ_CHECK(!ok && dev.LastError == -7 && dev.UnexpectedByte == b, what);
            FUZZ_CHECK(t.size() > 2 && t.compare(t.size() - 2, 2, Hex2(b)) == 0 && !IsHexDigit(t[t.size() - 3]),
                       what + "; want the byte's two upper-case hex digits at the end");
            const std::u16string lead = t.substr(0, t.size() - 2);
            FUZZ_CHECK(l.unexpectedLead.empty() || lead == l.unexpectedLead, what + "; another text before the digits");
            l.unexpectedLead = lead;
        }
        return l;
    }();
    return learned;
}

struct State {
    bool result = false;
    std::int32_t lastError = 0;
    std::u16string errorText;
    std::uint8_t statusFlags = 0;
    std::uint8_t unexpected = 0;
};

std::string Describe(const State& s) {
    return std::string(s.result ? "true" : "false") + " LastError " + std::to_string(s.lastError) + " ErrorText \"" +
           fuzzrig::Utf8(s.errorText) + "\" StatusFlags " + std::to_string(s.statusFlags) + " UnexpectedByte " +
           std::to_string(s.unexpected);
}

State Snapshot(const PemsatTovrel& dev, bool result) {
    return State{result, dev.LastError, dev.ErrorText, dev.StatusFlags, dev.UnexpectedByte};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Learned& learned = Learn();
    Input in(data, size);
    const int order = static_cast<int>(in.Below(4));
    const bool quiet = order == 0 && in.Bool();
    const bool queryOnNak = in.Bool();
    const bool accept = in.Bool();
    const bool readAckByte = in.Bool();
    const std::uint8_t ackByte = in.Byte();
    const std::size_t replyLength = in.Below(24);
    const std::int32_t presetError = -static_cast<std::int32_t>(in.Below(10));
    const std::uint8_t presetFlags = in.Byte();
    const std::uint8_t presetUnexpected = in.Byte();
    const bool presetText = in.Bool();
    const bool writeFails = in.Bool();
    const int timing = static_cast<int>(in.Below(3));  // answer at once, after the read gave up, never
    const Bytes answer = in.Block(8);
    Bytes before = in.Rest();
    if (before.size() > 512) before.resize(512);

    fuzzrig::Line line;
    PemsatTovrel& dev = line.OpenDevice(9600);
    if (timing == 0) line.device.Reply(kQuery, answer, 2000);
    if (timing == 1) line.device.Reply(kQuery, answer, 3'000'000);
    line.device.Send(before);
    line.clock.Advance(static_cast<sim::Micros>(before.size()) * 1042 + 10'000);
    line.serial.Trace().Clear();

    dev.LastError = presetError;
    dev.ErrorText = presetText ? u"från förut" : u"";
    dev.StatusFlags = presetFlags;
    dev.UnexpectedByte = presetUnexpected;
    const State preset = Snapshot(dev, false);

    // A pattern in the reply buffer shows what a read wrote.
    const auto canary = [](std::size_t i) { return static_cast<std::uint8_t>(0xA5 ^ (i * 7)); };
    for (std::size_t i = 0; i < sizeof dev.ReplyBuffer; ++i) dev.ReplyBuffer[i] = canary(i);

    std::string what;
    const auto state = [&](bool result) { return "\n  got " + Describe(Snapshot(dev, result)); };

    // A read of count bytes with `waiting` bytes queued, the first of them at `from`: whole
    // exactly when enough came, into the start of the reply buffer and not a byte further; a
    // short read gives its code and a text that names how many came and how many were wanted.
    const auto checkRead = [&](const std::string& step, unsigned count, std::size_t from, std::size_t waiting) {
        const int read = dev.ReadBytes(count);
        const bool whole = waiting >= count;
        const std::string at = what + "; " + step + " with " + std::to_string(waiting) + " waiting";
        FUZZ_CHECK(read == (whole ? static_cast<int>(count) : 0), at + " gave " + std::to_string(read) + state(false));
        for (std::size_t i = 0; i < sizeof dev.ReplyBuffer; ++i) {
            const std::uint8_t want = whole && i < count ? before[from + i] : canary(i);
            FUZZ_CHECK(dev.ReplyBuffer[i] == want, at + ": reply buffer byte " + std::to_string(i) + " is " +
                                                       fuzzrig::Hex({dev.ReplyBuffer[i]}) + ", want " +
                                                       fuzzrig::Hex({want}));
        }
        if (whole) {
            FUZZ_CHECK(dev.LastError == preset.lastError && dev.ErrorText == preset.errorText,
                       at + ": a whole read touched the error" + state(true));
        } else {
            FUZZ_CHECK(dev.LastError == (waiting == 0 ? -4 : -5), at + ": wrong code" + state(false));
            FUZZ_CHECK(!dev.ErrorText.empty() && dev.ErrorText != preset.errorText, at + ": no text" + state(false));
            const std::vector<std::string> want =
                waiting == 0 ? std::vector<std::string>{}
                             : std::vector<std::string>{std::to_string(waiting), std::to_string(count)};
            FUZZ_CHECK(DigitRuns(dev.ErrorText) == want, at + ": the text's numbers are not what came and what was "
                                                              "wanted" + state(false));
        }
        return whole;
    };

    // Which status byte the check sees, and how many bytes of `before` the steps before it and
    // the check itself take off the line.
    bool checked = false;  // the check ran
    bool have = false;     // it had a status byte
    std::uint8_t s = 0;
    std::size_t taken = 0;
    bool result = false;
    const sim::Micros start = line.NowUs();

    const auto runCheck = [&](bool readsByte, std::size_t at, std::uint8_t handed) {
        checked = true;
        have = !readsByte || at < before.size();
        s = readsByte ? (have ? before[at] : 0) : handed;
        if (readsByte && have) ++taken;
        line.serial.FailWrites(writeFails);
        result = quiet ? dev.CheckAckQuiet() : dev.CheckAck(queryOnNak, accept, readsByte, handed);
    };

    if (order == 0) {
        what = quiet ? "CheckAckQuiet()"
                     : "CheckAck(" + std::to_string(queryOnNak) + ", " + std::to_string(accept) + ", " +
                           std::to_string(readAckByte) + ", " + std::to_string(ackByte) + ")";
        runCheck(quiet || readAckByte, 0, quiet ? 0 : ackByte);
    } else if (order == 1) {
        // The reply and its status byte in one read; the last byte goes to the check.
        what = "ReadBytes(" + std::to_string(replyLength + 1) + ") then CheckAck(" + std::to_string(queryOnNak) + ", " +
               std::to_string(accept) + ", false, last byte)";
        const unsigned count = static_cast<unsigned>(replyLength + 1);
        taken = std::min<std::size_t>(count, before.size());
        if (checkRead("ReadBytes", count, 0, before.size())) runCheck(false, 0, dev.ReplyBuffer[replyLength]);
    } else if (order == 2) {
        // The reply (if it has bytes), then the status byte read by the check.
        what = "ReadBytes(" + std::to_string(replyLength) + ") then CheckAck(" + std::to_string(queryOnNak) + ", " +
               std::to_string(accept) + ", true)";
        bool whole = true;
        if (replyLength > 0) {
            taken = std::min(replyLength, before.size());
            whole = checkRead("ReadBytes", static_cast<unsigned>(replyLength), 0, before.size());
        }
        if (whole) runCheck(true, replyLength, 0);
    } else {
        // The wait for the reply and its status byte, the reply read, the status byte read.
        what = "WaitForReply(" + std::to_string(replyLength + 1) + "), ReadBytes(" + std::to_string(replyLength) +
               ") then CheckAck(" + std::to_string(queryOnNak) + ", " + std::to_string(accept) + ", true)";
        const std::size_t count = replyLength + 1;
        const sim::Micros waitStart = line.NowUs();
        const bool waited = dev.WaitForReply(static_cast<int>(count));
        const sim::Micros waitTook = line.NowUs() - waitStart;
        FUZZ_CHECK(waitTook >= 600'000 && waitTook <= 1000'000 + 7 * line.pump.costUs,
                   what + "; WaitForReply took " + std::to_string(waitTook) + " us");
        FUZZ_CHECK(waited == (before.size() >= count), what + "; WaitForReply gave " + std::to_string(waited) +
                                                           " with " + std::to_string(before.size()) + " waiting");
        if (!waited) {
            FUZZ_CHECK(dev.LastError == (before.empty() ? -4 : -5) && dev.ErrorText == preset.errorText,
                       what + "; WaitForReply failed with the wrong code, or wrote a text" + state(false));
            FUZZ_CHECK(dev.Port->BytesWaiting() == static_cast<int>(before.size()),
                       what + "; a failed WaitForReply took bytes");
        } else {
            // The oldest bytes are gone; exactly the newest count stay.
            const std::size_t from = before.size() - count;
            taken = from;
            FUZZ_CHECK(dev.Port->BytesWaiting() == static_cast<int>(count),
                       what + "; WaitForReply left " + std::to_string(dev.Port->BytesWaiting()) + " waiting");
            bool whole = true;
            if (replyLength > 0) {
                taken += replyLength;
                whole = checkRead("ReadBytes", static_cast<unsigned>(replyLength), from, count);
            }
            if (whole) runCheck(true, before.size() - 1, 0);
        }
    }
    const sim::Micros elapsed = line.NowUs() - start;
    const State got = Snapshot(dev, result);
    const Bytes sent = line.SentToDevice();

    // What the unit's answers add up to: a NAK that asks for the report, the report sent, and
    // whether two bytes of it came within the read's time.
    const bool nak = checked && have && s == kNak;
    const bool asks = nak && (quiet || queryOnNak);
    const bool querySent = asks && !writeFails;
    const bool report = querySent && timing == 0 && answer.size() >= 2;
    const bool reportEndsInAck = report && answer[1] == kAck;

    const auto both = [&] {
        return what + " before " + fuzzrig::Hex(before) + " answer " + fuzzrig::Hex(answer) +
               (timing == 0 ? " at once" : timing == 1 ? " late" : " never") + (writeFails ? ", writes fail" : "") +
               "\n  preset " + Describe(preset) + "\n  got    " + Describe(got);
    };

    FUZZ_CHECK(sent == (querySent ? kQuery : Bytes{}),
               both() + "\n  sent " + fuzzrig::Hex(sent) + (querySent ? ", want the status query" : ", want nothing"));

    if (checked) {
        const bool wantResult = (have && s == kAck) || (reportEndsInAck && (quiet || accept));
        FUZZ_CHECK(result == wantResult, both() + "\n  want " + (wantResult ? "true" : "false"));

        if (have && s == kAck) {
            FUZZ_CHECK(got.lastError == preset.lastError && got.errorText == preset.errorText &&
                           got.statusFlags == preset.statusFlags && got.unexpected == preset.unexpected,
                       both() + "\n  an ACK must leave the state as it was");
        } else if (quiet) {
            FUZZ_CHECK(got.errorText == preset.errorText && got.statusFlags == preset.statusFlags,
                       both() + "\n  the quiet check touched the text or the flags");
            FUZZ_CHECK(result ? got.lastError == preset.lastError : got.lastError < 0,
                       both() + "\n  want the code untouched on success, negative on failure");
        } else if (nak && !queryOnNak) {
            // A NAK without the report asked for fails, whatever else it records.
            FUZZ_CHECK(got.statusFlags == preset.statusFlags, both() + "\n  flags changed with no report read");
        } else if (result) {
            FUZZ_CHECK(got.lastError == 0 && got.errorText.empty(), both() + "\n  an accepted report must clear the error");
        } else {
            FUZZ_CHECK(got.lastError < 0, both() + "\n  a failure needs a negative code");
            // Every failure writes its text; only a report without flags writes the empty one.
            const bool flaglessReport = reportEndsInAck && answer[0] == 0;
            FUZZ_CHECK(got.errorText.empty() == flaglessReport,
                       both() + (flaglessReport ? "\n  want the empty text" : "\n  want a text"));
        }

        // The flags come from a report that came whole, and only from it.
        if (!quiet) {
            const std::uint8_t wantFlags = report ? answer[0] : preset.statusFlags;
            FUZZ_CHECK(got.statusFlags == wantFlags, both() + "\n  want StatusFlags " + std::to_string(wantFlags));
        }

        // A refused report lists the texts of its flags, bit by bit in order.
        if (!quiet && reportEndsInAck && !accept) {
            std::u16string want;
            for (int bit = 0; bit < 8; ++bit)
                if (answer[0] & (1u << bit)) want += learned.flag[bit];
            FUZZ_CHECK(got.lastError == -8 && got.errorText == want,
                       both() + "\n  want LastError -8 and the texts of the set flags, \"" + fuzzrig::Utf8(want) + "\"");
        }

        // The unexpected byte is the one that stood where ACK or NAK belonged.
        const bool badStatus = have && s != kAck && s != kNak;
        const bool badEnd = report && answer[1] != kAck;
        if (badStatus || badEnd) {
            const std::uint8_t b = badStatus ? s : answer[1];
            FUZZ_CHECK(got.lastError == -7 && got.unexpected == b,
                       both() + "\n  want LastError -7 and UnexpectedByte " + std::to_string(b));
            if (!quiet)
                FUZZ_CHECK(got.errorText == learned.unexpectedLead + Hex2(b),
                           both() + "\n  want the unexpected-byte text ending in " + fuzzrig::Utf8(Hex2(b)));
        } else {
            FUZZ_CHECK(got.unexpected == preset.unexpected, both() + "\n  UnexpectedByte changed");
        }
        if (!have) FUZZ_CHECK(got.lastError == -4, both() + "\n  no status byte: want LastError -4");
        if (asks && writeFails) FUZZ_CHECK(got.lastError == -6, both() + "\n  the query's write failed: want -6");
        if (querySent && !report) FUZZ_CHECK(got.lastError == -4, both() + "\n  no whole report: want -4");
    }

    // No read takes a byte it did not ask for. A NAK that asks for the report drops what was
    // waiting; the report read takes its two bytes, or what came of them within its time.
    line.clock.Advance(kAfterwards);
    std::size_t wantWaiting = before.size() - taken;
    if (asks) {
        const std::size_t answered = querySent && timing != 2 ? answer.size() : 0;
        wantWaiting = answered - (timing == 0 ? std::min<std::size_t>(2, answered) : 0);
    }
    const int waiting = dev.Port->BytesWaiting();
    FUZZ_CHECK(waiting == static_cast<int>(wantWaiting),
               both() + "\n  " + std::to_string(waiting) + " bytes left waiting, want " + std::to_string(wantWaiting));

    // The wait for a reply (up to 1000 ms of sleeps and its message processing), a reply read, a
    // status byte read and the report read, each under the port's time-out.
    const sim::Micros bound = 1000'000 + 7 * line.pump.costUs +
                              (1000 + 2 * static_cast<sim::Micros>(replyLength + 1)) * 1000 + 1002'000 + 1004'000 +
                              50'000;
    FUZZ_CHECK(elapsed <= bound, both() + "\n  took " + std::to_string(elapsed) + " us");
    return 0;
}

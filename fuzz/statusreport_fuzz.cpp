// The status byte and status-report exchange of the command link over arbitrary unit answers.
// Before the call the unit has sent chosen bytes (a reply and its status byte, or anything); it
// answers the status query "*c" 0 with chosen bytes, at once, too late or never, and the query's
// write may fail. One of the calling orders runs: the status check alone (or its quiet form); a
// read of the reply with its status byte handed over; a read of the reply with the status byte
// read by the check; or the wait for a reply of known length, which drops what came before it,
// then that read and check. Outcome, code, text, flags, the unexpected byte and the bytes sent
// are held against a plain model of the exchange; the state left by an earlier failure is set
// beforehand, so that what must stay untouched is seen to stay.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzRig.h"

using fuzzrig::Bytes;
using fuzzrig::Input;

namespace {

const char16_t* const kFlagTexts[8] = {
    u"Flash minnet svarar ej i tid ",
    u"Skrivfel rapporterat av flashminnet ",
    u"Framing Error rapporterat av serieporten till GPS ",
    u"Overrun Error rapporterat av serieporten till GPS ",
    u"Ingen kontakt med seriellt eeprom ",
    u"Ingen kontakt med seriellt flashminne ",
    u"Fel vid programmering av programminnet ",
    u"Flashminnet saknar giltig databas ",
};

struct State {
    bool result = false;
    std::int32_t lastError = 0;
    std::u16string errorText;
    std::uint8_t statusFlags = 0;
    std::uint8_t unexpected = 0;
    bool querySent = false;
};

std::u16string Unexpected(std::uint8_t b) {
    return u"Oväntat tecken i buffern, hex: 0x" + fuzzrig::HexText(b, 2);
}

// What the unit's answer to the status query gives the two-byte read.
struct Query {
    bool writeFails = false;
    Bytes answer;  // the bytes that arrive within the read's time-out
};

// The status check; s is the status byte, or none when the read of it brought nothing.
void ModelCheckAck(State& st, bool queryOnNak, bool accept, bool haveByte, std::uint8_t s, const Query& q) {
    if (!haveByte) {
        st.errorText = u"Inget svar från enhet";
        st.lastError = -4;
        st.result = false;
        return;
    }
    if (s == 0x06) {
        st.result = true;
        return;
    }
    if (s != 0x15) {
        st.lastError = -7;
        st.unexpected = s;
        st.errorText = Unexpected(s);
        st.result = false;
        return;
    }
    if (!queryOnNak) {
        // Our choice: a NAK with no report asked for fails on its own, with no text.
        st.lastError = -8;
        st.errorText.clear();
        st.result = false;
        return;
    }
    if (q.writeFails) {
        st.errorText = u"Kunde ej sända data till enhet";
        st.lastError = -6;
    } else {
        st.querySent = true;
        if (q.answer.size() < 2) {
            st.errorText = u"Inget svar från enhet";
            st.lastError = -4;
        } else {
            st.statusFlags = q.answer[0];
            st.errorText.clear();
            for (int bit = 0; bit < 8; ++bit)
                if (st.statusFlags & (1u << bit)) st.errorText += kFlagTexts[bit];
            st.lastError = -8;
            if (q.answer[1] != 0x06) {
                st.unexpected = q.answer[1];
                st.errorText = Unexpected(q.answer[1]);
                st.lastError = -7;
            }
        }
    }
    if (accept && st.lastError == -8) {
        st.lastError = 0;
        st.errorText.clear();
        st.result = true;
        return;
    }
    st.result = false;
}

void ModelCheckAckQuiet(State& st, bool haveByte, std::uint8_t s, const Query& q) {
    st.result = false;
    if (!haveByte) {
        st.lastError = -4;
        return;
    }
    if (s == 0x06) {
        st.result = true;
        return;
    }
    if (s != 0x15) {
        st.unexpected = s;
        st.lastError = -7;
        return;
    }
    if (q.writeFails) {
        st.lastError = -6;
        return;
    }
    st.querySent = true;
    if (q.answer.size() < 2) {
        st.lastError = -4;
        return;
    }
    if (q.answer[1] == 0x06) {
        st.result = true;
        return;
    }
    st.unexpected = q.answer[1];
    st.lastError = -7;
}

// The reply read: all of `waiting` has arrived before it.
bool ModelReadBytes(State& st, const Bytes& waiting, std::size_t count, std::size_t& taken) {
    const std::size_t got = std::min(count, waiting.size());
    taken = got;
    if (got == 0) {
        st.lastError = -4;
        st.errorText = u"Timeout, ingen inkommande data";
        return false;
    }
    if (got < count) {
        st.errorText = u"Timeout, för få tecken i inkommande buffer, " +
                       fuzzrig::DecText(static_cast<std::uint32_t>(got)) + u" av önskade " +
                       fuzzrig::DecText(static_cast<std::uint32_t>(count));
        st.lastError = -5;
        return false;
    }
    return true;
}

// The wait for a reply of count bytes, all of `waiting` having arrived before it: it keeps the
// newest count bytes.
bool ModelWaitForReply(State& st, const Bytes& waiting, std::size_t count, std::size_t& dropped) {
    dropped = 0;
    if (waiting.empty()) {
        st.lastError = -4;
        return false;
    }
    if (waiting.size() < count) {
        st.lastError = -5;
        return false;
    }
    dropped = waiting.size() - count;
    return true;
}

std::string Describe(const State& s) {
    return std::string(s.result ? "true" : "false") + " LastError " + std::to_string(s.lastError) + " ErrorText \"" +
           fuzzrig::Utf8(s.errorText) + "\" StatusFlags " + std::to_string(s.statusFlags) + " UnexpectedByte " +
           std::to_string(s.unexpected) + (s.querySent ? " query sent" : " no query");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
    if (timing == 0) line.device.Reply({0x2A, 0x63, 0x00}, answer, 2000);
    if (timing == 1) line.device.Reply({0x2A, 0x63, 0x00}, answer, 3'000'000);
    line.device.Send(before);
    line.clock.Advance(static_cast<sim::Micros>(before.size()) * 1042 + 10'000);
    line.serial.Trace().Clear();

    dev.LastError = presetError;
    dev.ErrorText = presetText ? u"från förut" : u"";
    dev.StatusFlags = presetFlags;
    dev.UnexpectedByte = presetUnexpected;

    State want;
    want.lastError = presetError;
    want.errorText = dev.ErrorText;
    want.statusFlags = presetFlags;
    want.unexpected = presetUnexpected;
    Query q;
    q.writeFails = writeFails;
    if (timing == 0) q.answer = answer;

    std::string what;
    const sim::Micros start = line.NowUs();
    State got;
    if (order == 0) {
        what = quiet ? "CheckAckQuiet()"
                     : "CheckAck(" + std::to_string(queryOnNak) + ", " + std::to_string(accept) + ", " +
                           std::to_string(readAckByte) + ", " + std::to_string(ackByte) + ")";
        const bool have = !readAckByte || !before.empty();
        const std::uint8_t s = readAckByte ? (before.empty() ? 0 : before[0]) : ackByte;
        line.serial.FailWrites(writeFails);
        if (quiet) {
            got.result = dev.CheckAckQuiet();
            ModelCheckAckQuiet(want, !before.empty(), before.empty() ? 0 : before[0], q);
        } else {
            got.result = dev.CheckAck(queryOnNak, accept, readAckByte, ackByte);
            ModelCheckAck(want, queryOnNak, accept, have, s, q);
        }
    } else if (order == 1) {
        // The reply and its status byte in one read; the last byte goes to the check.
        what = "ReadBytes(" + std::to_string(replyLength + 1) + ") then CheckAck(" + std::to_string(queryOnNak) + ", " +
               std::to_string(accept) + ", false, last byte)";
        const int read = dev.ReadBytes(static_cast<unsigned>(replyLength + 1));
        std::size_t taken = 0;
        const bool whole = ModelReadBytes(want, before, replyLength + 1, taken);
        FUZZ_CHECK(read == (whole ? static_cast<int>(replyLength + 1) : 0),
                   what + "; ReadBytes gave " + std::to_string(read));
        if (whole) {
            for (std::size_t i = 0; i <= replyLength; ++i)
                FUZZ_CHECK(dev.ReplyBuffer[i] == before[i], what + "; reply byte " + std::to_string(i));
            line.serial.FailWrites(writeFails);
            got.result = dev.CheckAck(queryOnNak, accept, false, dev.ReplyBuffer[replyLength]);
            ModelCheckAck(want, queryOnNak, accept, true, before[replyLength], q);
        } else {
            got.result = false;
            want.result = false;
        }
    } else if (order == 3) {
        // The wait for the reply and its status byte, the reply read, the status byte read.
        what = "WaitForReply(" + std::to_string(replyLength + 1) + "), ReadBytes(" + std::to_string(replyLength) +
               ") then CheckAck(" + std::to_string(queryOnNak) + ", " + std::to_string(accept) + ", true)";
        const bool waited = dev.WaitForReply(static_cast<int>(replyLength + 1));
        std::size_t dropped = 0;
        const bool wantWaited = ModelWaitForReply(want, before, replyLength + 1, dropped);
        FUZZ_CHECK(waited == wantWaited, what + "; WaitForReply gave " + std::to_string(waited));
        got.result = false;
        want.result = false;
        if (waited && wantWaited) {
            const Bytes left(before.begin() + static_cast<std::ptrdiff_t>(dropped), before.end());
            const int read = dev.ReadBytes(static_cast<unsigned>(replyLength));
            std::size_t taken = 0;
            const bool whole = ModelReadBytes(want, left, replyLength, taken);
            FUZZ_CHECK(read == (whole ? static_cast<int>(replyLength) : 0),
                       what + "; ReadBytes gave " + std::to_string(read));
            for (std::size_t i = 0; whole && i < replyLength; ++i)
                FUZZ_CHECK(dev.ReplyBuffer[i] == left[i], what + "; reply byte " + std::to_string(i));
            if (whole) {
                line.serial.FailWrites(writeFails);
                got.result = dev.CheckAck(queryOnNak, accept, true, 0);
                ModelCheckAck(want, queryOnNak, accept, true, left[replyLength], q);
            }
        }
    } else {
        // The reply, then the status byte read by the check.
        what = "ReadBytes(" + std::to_string(replyLength) + ") then CheckAck(" + std::to_string(queryOnNak) + ", " +
               std::to_string(accept) + ", true)";
        const int read = dev.ReadBytes(static_cast<unsigned>(replyLength));
        std::size_t taken = 0;
        const bool whole = ModelReadBytes(want, before, replyLength, taken);
        FUZZ_CHECK(read == (whole ? static_cast<int>(replyLength) : 0),
                   what + "; ReadBytes gave " + std::to_string(read));
        if (whole) {
            line.serial.FailWrites(writeFails);
            got.result = dev.CheckAck(queryOnNak, accept, true, 0);
            const bool have = before.size() > replyLength;
            ModelCheckAck(want, queryOnNak, accept, have, have ? before[replyLength] : 0, q);
        } else {
            got.result = false;
            want.result = false;
        }
    }
    const sim::Micros elapsed = line.NowUs() - start;

    got.lastError = dev.LastError;
    got.errorText = dev.ErrorText;
    got.statusFlags = dev.StatusFlags;
    got.unexpected = dev.UnexpectedByte;
    const Bytes sent = line.SentToDevice();
    got.querySent = sent == Bytes{0x2A, 0x63, 0x00};
    FUZZ_CHECK(sent.empty() || got.querySent, what + "; sent " + fuzzrig::Hex(sent));

    const auto both = [&] {
        return what + " before " + fuzzrig::Hex(before) + " answer " + fuzzrig::Hex(answer) + "\n  got  " +
               Describe(got) + "\n  want " + Describe(want);
    };
    FUZZ_CHECK(got.result == want.result && got.lastError == want.lastError && got.errorText == want.errorText &&
                   got.statusFlags == want.statusFlags && got.unexpected == want.unexpected &&
                   got.querySent == want.querySent,
               both());
    // The wait for a reply (up to 1000 ms of sleeps and its message processing), a reply read, a
    // status byte read and the report read, each under the port's time-out.
    const sim::Micros bound = 1000'000 + 7 * line.pump.costUs +
                              (1000 + 2 * static_cast<sim::Micros>(replyLength + 1)) * 1000 + 1002'000 + 1004'000 +
                              50'000;
    FUZZ_CHECK(elapsed <= bound, both() + "\n  took " + std::to_string(elapsed) + " us");
    return 0;
}

/*
 * Simulates the unit's side of the link: it reacts to the host driver's line events and to bytes
 * from both the PC and the module. Host bytes enter OnByteFromHost, and the mode decides what
 * happens to them: they are dropped, relayed to the module through a scheduled UART that sends one
 * byte at a time, or fed to the binary or hex-text parser. A completed command is recorded,
 * matched against the scenario's faults and answered through Answer and QueueToHost, which
 * schedule the reply on the link's scheduler. OnHostOpen, OnLineRate and OnHostClose share the
 * state that detects the 300-baud command-mode signal. Every scheduled callback holds a weak
 * reference to alive_ and does nothing once the unit is gone.
 */
#include "sim/SimTovrel.h"

#include <algorithm>

namespace sim {

namespace {

constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kNak = 0x15;
constexpr std::uint32_t kSignalBaud = 300;
// A host configures the port right after opening it; a rate set later is no longer the open's.
constexpr Micros kOpeningUs = 20'000;
// The hex-text unit relays the module's stream at this rate.
constexpr std::uint32_t kTextRelayBaud = 9600;
// Largest "*e"/"*s" stretch the unit takes; larger asks are refused with NAK.
constexpr std::uint32_t kMaxFlashStretch = 65536;
// A hex-text line longer than this is garbage.
constexpr std::size_t kMaxLine = 64;
// "&F" reads this many flash bytes per command, then moves the text address on by the same amount.
constexpr std::size_t kTextFlashBlock = 1024;
// Once the log reaches this size, Record drops the older half of it.
constexpr std::size_t kMaxRecorded = 65536;

// Microseconds for one 10-bit character, rounded up: at 9600 baud, (10,000,000 + 9599) / 9600 =
// 1042. A rate of 0 costs no time.
Micros ByteTime(std::uint32_t baud) { return baud == 0 ? 0 : (10'000'000 + baud - 1) / baud; }

// Argument bytes of each binary command letter; -1: not a command.
int BinaryArgs(std::uint8_t letter) {
    // ParseBinary waits for exactly this many bytes after the letter, so "*g" is four bytes in all
    // and "*e" is eight.
    switch (letter) {
        case 'a': case 'b': case 'k': return 0;
        case 'c': return 1;
        case 'g': case 'l': return 2;
        case 'u': return 4;
        case 'e': case 's': return 6;
        default: return -1;
    }
}

// Each argument byte arrives as two hex digits, so an "&E" line carries six digits after its
// letter.
int TextArgs(char letter) {
    switch (letter) {
        case 'A': case 'B': case 'D': case 'F': case 'J': return 0;
        case 'C': return 1;
        case 'E': return 3;
        default: return -1;
    }
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // the PC sends upper-case digits only
}

// Codes not listed use 500000 / (code + 1), so code 0x04 gives 100000 and 0x00 gives 500000.
// Listed codes return exact rates where the formula would not, for example 500000 / 52 = 9615 for
// 0x33.
std::uint32_t TextRateForCode(std::uint8_t code) {
    switch (code) {
        case 0x01: return 250000;
        case 0x33: return 9600;
        case 0x67: return 4800;
        default: return 500000u / (code + 1u);
    }
}

// The sum is seeded with 0xAA, so an empty stretch sums to 0xAA and not 0.
std::uint8_t XorSum(const std::vector<std::uint8_t>& bytes) {
    std::uint8_t x = 0xAA;
    for (std::uint8_t b : bytes) x ^= b;
    return x;
}

}  // namespace

// The hex-text serial rate starts at the scenario's command rate. A unit started in command mode
// answers before any line signal is seen.
SimTovrel::SimTovrel(TovrelScenario scenario) : scenario_(std::move(scenario)) {
    unitBaud_ = scenario_.textCommandBaud;
    if (scenario_.startInCommandMode) mode_ = Mode::Command;
}

SimTovrel::~SimTovrel() = default;

void SimTovrel::Attach(DeviceLink& link) {
    SimDevice::Attach(link);
    // Either order of Attach and AttachModule ends with the module holding the scheduler:
    // whichever call comes second hands it over.
    if (module_) module_->AttachUnit(*this, link.Sched());
}

void SimTovrel::AttachModule(GnssModuleEnd& module) {
    module_ = &module;
    // Without a line yet, Attach hands the module the scheduler later.
    if (link_) module.AttachUnit(*this, link_->Sched());
}

void SimTovrel::DetachModule() { module_ = nullptr; }

// Without a link, the time is 0, so all time stamps taken before Attach are 0.
Micros SimTovrel::Now() const { return link_ ? link_->Sched().Now() : 0; }

int SimTovrel::CommandCount(char letter) const {
    return static_cast<int>(std::count_if(commands_.begin(), commands_.end(),
                                          [letter](const ReceivedCommand& c) { return c.letter == letter; }));
}

std::string SimTovrel::CommandLetters() const {
    std::string s;
    for (const auto& c : commands_) s += c.letter;
    return s;
}

// ---- line events -------------------------------------------------------------------------

void SimTovrel::EnterCommandMode() {
    // The unit's own serial rate stays: an FTDI unit left at 250000 stays there, and one coming
    // back from pass-through takes commands at the relay rate.
    mode_ = Mode::Command;
    // Any half-parsed command or line from before the signal is thrown away, so it cannot merge
    // with the first new command.
    ResetParsers();
    ++commandModeEntries_;
}

void SimTovrel::ResetParsers() {
    cmd_.clear();
    need_ = -1;
    line_.clear();
}

// An open starts a new signal window: OnLineRate uses openedAt_ and freshSession_ to treat a
// switch to 300 within kOpeningUs as the open's own rate.
void SimTovrel::OnHostOpen(std::uint32_t baud) {
    ResetParsers();
    freshSession_ = true;
    openedAt_ = Now();
    hostRateSince_ = Now();
    signalGuarded_ = true;
    openedAt300_ = baud == kSignalBaud;
    at300Since_ = openedAt300_ ? Now() : -1;
    // A coalescing driver may never report the open's 300 baud, so every open enters command mode
    // at once.
    if (link_ && link_->CoalescesLineChanges()) EnterCommandMode();
    // A negative chatter delay is clamped to 0, and the chatter goes through QueueToHost like any
    // answer.
    if (!scenario_.openChatter.empty())
        QueueToHost(scenario_.openChatter, static_cast<Micros>(std::max(scenario_.openChatterMs, 0)) * 1000);
}

void SimTovrel::OnHostClose() {
    ResetParsers();
    freshSession_ = false;
    openedAt300_ = false;
    at300Since_ = -1;
    // Bumping the epoch makes every answer still queued from this session return without sending.
    ++epoch_;
    // Answers of the next session are not held behind the delayed answers of this one.
    replyFreeAt_ = 0;
    // A close drops DTR, but the unit's reset line follows DTR only while the port is open: a
    // close is no reset, and a reset still held ends with it.
    ++dtrGeneration_;
    dtrLow_ = false;
    if (resetHeld_) {
        resetHeld_ = false;
        if (module_) module_->OnReset(false);
    }
}

bool SimTovrel::TextSignalGuarded(std::uint32_t oldBaud) const {
    // Only a hex-text unit in pass-through with a guard configured is checked; in every other case
    // a stay at 300 baud may count as the signal.
    if (!IsText() || mode_ != Mode::PassThrough || scenario_.textGuardMs <= 0) return true;
    if (link_ && link_->CoalescesLineChanges()) return true;  // such a driver sees no history
    // The line is quiet from whichever came later, the last rate change or the last host byte.
    // With textGuardMs 100, a byte at 1.00 s and a switch at 1.05 s, only 50 ms passed, so the
    // switch is not guarded.
    const Micros quietSince = std::max(hostRateSince_, lastHostByteAt_);
    return RatesAgree(oldBaud, kTextRelayBaud) &&
           Now() - quietSince >= static_cast<Micros>(scenario_.textGuardMs) * 1000;
}

void SimTovrel::OnLineRate(std::uint32_t oldBaud, std::uint32_t newBaud) {
    if (oldBaud == newBaud) return;
    // The guard must be computed before hostRateSince_ is moved to now; otherwise the quiet time
    // would always read zero.
    const bool guarded = TextSignalGuarded(oldBaud);
    hostRateSince_ = Now();
    if (newBaud == kSignalBaud) {
        at300Since_ = Now();
        // The guard decision is made at the moment of entering 300 and kept until the line leaves
        // it.
        signalGuarded_ = guarded;
        // The line coding set while the port is being opened is what it was opened with.
        if (freshSession_ && Now() - openedAt_ <= kOpeningUs) openedAt300_ = true;
        return;
    }
    if (oldBaud == kSignalBaud) {
        const bool coalescing = link_ && link_->CoalescesLineChanges();
        // held is -1 when the time of entering 300 is unknown, and -1 never satisfies the hold
        // test. With signalMinMs 250, a 300 ms stay that was guarded enters command mode.
        const Micros held = at300Since_ >= 0 ? Now() - at300Since_ : -1;
        const Micros minHeld = static_cast<Micros>(scenario_.signalMinMs) * 1000;
        if (openedAt300_ || (held >= 0 && (coalescing || held >= minHeld) && signalGuarded_)) EnterCommandMode();
        at300Since_ = -1;
    }
    // Any change to a rate other than 300 ends the opening window.
    freshSession_ = false;
    openedAt300_ = false;
}

void SimTovrel::OnDtr(bool on) {
    // A repeated DTR state changes nothing and does not cancel a pending reset.
    if (dtrLow_ == !on) return;
    dtrLow_ = !on;
    // Every DTR change and every close bumps the generation, so a pending reset check from an
    // earlier drop finds a newer generation and returns.
    const std::uint64_t generation = ++dtrGeneration_;
    if (on) {
        if (resetHeld_) {
            resetHeld_ = false;
            if (module_) module_->OnReset(false);
        }
        return;
    }
    // Taken up after the events of this instant, so that the DTR drop of a close, which comes
    // just before the close itself, is not taken for a reset.
    if (!link_) return;
    std::weak_ptr<int> alive = alive_;
    // The check runs only if DTR is still low, no reset is held yet, and nothing changed DTR in
    // between; only then is the module put into reset.
    link_->Sched().At(Now(), [this, alive, generation] {
        if (alive.expired() || generation != dtrGeneration_ || !dtrLow_ || resetHeld_) return;
        resetHeld_ = true;
        if (module_) module_->OnReset(true);
    });
}

void SimTovrel::OnByteFromHost(std::uint8_t b) {
    const Micros now = Now();
    // The gap and the byte time are taken before the deaf and mode checks, so even ignored bytes
    // break the quiet that TextSignalGuarded measures.
    const Micros gap = now - lastHostByteAt_;
    lastHostByteAt_ = now;
    freshSession_ = false;
    if (now < deafUntil_) return;  // switching its own rate
    switch (mode_) {
        case Mode::Idle:
            return;
        case Mode::PassThrough:
            RelayToModule(b);
            return;
        case Mode::Command:
            break;
    }
    // A command whose bytes are further apart than commandTimeoutMs is discarded, and the late
    // byte starts parsing afresh.
    if (scenario_.commandTimeoutMs > 0 && gap > static_cast<Micros>(scenario_.commandTimeoutMs) * 1000) ResetParsers();
    if (IsText()) {
        // The text unit hears the byte through Garble, from the PC's rate to its own, so a
        // mismatched rate feeds the parser garbage.
        ParseText(Garble(b, link_->HostBaud(), unitBaud_));
    } else {
        ParseBinary(b);
    }
}

// ---- pass-through ------------------------------------------------------------------------

void SimTovrel::RelayToModule(std::uint8_t b) {
    if (!module_ || !link_) return;
    // A binary unit relays at the PC's line rate; the text unit re-times each byte to its fixed
    // relay rate.
    std::uint32_t rate = link_->HostBaud();
    if (IsText()) {
        b = Garble(b, rate, kTextRelayBaud);
        rate = kTextRelayBaud;
    }
    auto& sched = link_->Sched();
    // The bytes go out one after another: two bytes sent at time t at 9600 baud reach the module
    // at t+1042 and t+2084. Without wireTime, each byte is delivered at the current time.
    const Micros start = std::max(sched.Now(), uartFreeAt_);
    uartFreeAt_ = start + (scenario_.wireTime ? ByteTime(rate) : 0);
    std::weak_ptr<int> alive = alive_;
    sched.At(uartFreeAt_, [this, alive, b, rate] {
        if (alive.expired() || !module_) return;
        module_->OnUartByte(b, rate);
    });
}

void SimTovrel::OnUartByte(std::uint8_t b, std::uint32_t txBaud) {
    // Module bytes are dropped unless the unit relays and the PC's port is open.
    if (mode_ != Mode::PassThrough || !link_ || !link_->HostOpen()) return;
    const std::uint32_t host = link_->HostBaud();
    std::uint8_t out;
    if (IsText()) {
        // The text unit's path has two stages: the module to the unit's relay rate, then the relay
        // rate to the PC's rate.
        out = Garble(Garble(b, txBaud, kTextRelayBaud), kTextRelayBaud, host);
    } else {
        out = Garble(b, txBaud, host);  // the unit's UART runs at the PC's line rate
    }
    link_->SendToHost(std::span<const std::uint8_t>(&out, 1));
}

// ---- answers -----------------------------------------------------------------------------

std::vector<const TovrelFault*> SimTovrel::FaultsFor(char letter, int occurrence) const {
    // All matching faults are returned in scenario order. The pointers point into scenario_.faults
    // and are used only within the calling method.
    std::vector<const TovrelFault*> found;
    for (const auto& f : scenario_.faults) {
        if (f.command == letter && f.AppliesTo(occurrence)) found.push_back(&f);
    }
    return found;
}

void SimTovrel::Answer(char letter, int occurrence, std::vector<std::uint8_t> data, int status) {
    const auto faults = FaultsFor(letter, occurrence);
    std::vector<std::uint8_t> stray;
    // keep starts unlimited, and each Short fault can only lower it: the smallest keep wins.
    std::size_t keep = SIZE_MAX;
    Micros extra = 0;
    const std::vector<std::uint8_t>* replacement = nullptr;
    for (const TovrelFault* f : faults) {
        switch (f->kind) {
            // A Silence fault drops the whole answer, stray bytes and delay included.
            case TovrelFault::Kind::Silence: return;
            case TovrelFault::Kind::Short: keep = std::min(keep, f->keep); break;
            case TovrelFault::Kind::StrayBefore: stray.insert(stray.end(), f->bytes.begin(), f->bytes.end()); break;
            // Answers without a status byte (status < 0, as in hex-text answers) are not affected
            // by Nak or StatusByte.
            case TovrelFault::Kind::Nak: if (status >= 0) status = kNak; break;
            case TovrelFault::Kind::StatusByte: if (status >= 0) status = f->value; break;
            // This flips the low bit of the checksum byte of an "*s" answer; any other command is
            // left untouched.
            case TovrelFault::Kind::WrongChecksum: if (letter == 's' && !data.empty()) data[0] ^= 0x01; break;
            // If several Replace faults match, the last one wins. It replaces the whole answer,
            // status byte included, while stray bytes and Short still apply.
            case TovrelFault::Kind::Replace: replacement = &f->bytes; break;
            case TovrelFault::Kind::Delay: extra += static_cast<Micros>(f->delayMs) * 1000; break;
        }
    }
    std::vector<std::uint8_t> out;
    if (replacement) {
        out = *replacement;
    } else if (IsText()) {
        static const char kUpper[] = "0123456789ABCDEF";
        static const char kLower[] = "0123456789abcdef";
        const char* digits = scenario_.textLowerCaseHex ? kLower : kUpper;
        out.reserve(data.size() * 2);
        for (std::uint8_t b : data) {
            out.push_back(static_cast<std::uint8_t>(digits[b >> 4]));
            out.push_back(static_cast<std::uint8_t>(digits[b & 0x0F]));
        }
    } else {
        out = std::move(data);
        if (status >= 0) out.push_back(static_cast<std::uint8_t>(status));
    }
    // The trim comes after the status byte is appended, so it can cut the status. Example: "*k"
    // with divisor 0x1234 answers {0x34, 0x12, 0x06}, and keep 2 leaves {0x34, 0x12}.
    if (out.size() > keep) out.resize(keep);
    // Stray bytes go before the answer and are never trimmed. An empty result queues nothing.
    stray.insert(stray.end(), out.begin(), out.end());
    if (!stray.empty()) QueueToHost(std::move(stray), extra);
}

void SimTovrel::QueueToHost(std::vector<std::uint8_t> bytes, Micros extraDelay, std::uint32_t sendBaud) {
    if (!link_) return;
    auto& sched = link_->Sched();
    // An answer is never scheduled before one queued earlier, so a delayed answer holds back the
    // answers after it.
    const Micros t = std::max(sched.Now() + static_cast<Micros>(scenario_.replyDelayMs) * 1000 + extraDelay, replyFreeAt_);
    replyFreeAt_ = t;
    std::weak_ptr<int> alive = alive_;
    const std::uint64_t epoch = epoch_;
    sched.At(t, [this, alive, epoch, sendBaud, bytes = std::move(bytes)]() mutable {
        // The epoch captured when queuing must still match when sending; a close in between drops
        // the answer.
        if (alive.expired() || epoch != epoch_ || !link_ || !link_->HostOpen()) return;
        if (IsText()) {
            // Sent at the unit's rate, heard at the PC's.
            const std::uint32_t host = link_->HostBaud();
            // The rate is read when the bytes are sent, so an answer sent after an "&C" switch
            // goes out at the new rate unless sendBaud fixed it.
            const std::uint32_t rate = sendBaud != 0 ? sendBaud : unitBaud_;
            for (auto& b : bytes) b = Garble(b, rate, host);
        }
        link_->SendToHost(bytes);
    });
}

void SimTovrel::Record(char frame, char letter, std::vector<std::uint8_t> args) {
    // A host that never stops sending commands must not grow the log without bound.
    if (commands_.size() >= kMaxRecorded) commands_.erase(commands_.begin(), commands_.begin() + kMaxRecorded / 2);
    ReceivedCommand c;
    c.frame = frame;
    c.letter = letter;
    c.args = std::move(args);
    c.time = Now();
    c.hostBaud = link_ ? link_->HostBaud() : 0;
    commands_.push_back(std::move(c));
}

std::vector<std::uint8_t> SimTovrel::FlashBytes(std::uint32_t address, std::uint32_t count) const {
    std::vector<std::uint8_t> out(count, 0xFF);
    const auto& flash = scenario_.dataFlash;
    for (std::uint32_t i = 0; i < count; ++i) {
        // The address is summed in 64 bits so it cannot wrap. Bytes past the image read 0xFF: a
        // flash of size 4, read at address 2 for 4 bytes, gives flash[2], flash[3], 0xFF, 0xFF.
        const std::uint64_t a = std::uint64_t{address} + i;
        if (a < flash.size()) out[i] = flash[a];
    }
    return out;
}

std::vector<std::uint8_t> SimTovrel::EepromBytes(std::uint32_t start, std::uint32_t count) const {
    // Bytes past the end of the EEPROM image read 0xFF, as in FlashBytes.
    std::vector<std::uint8_t> out(count, 0xFF);
    const auto& e = scenario_.eeprom;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t a = std::uint64_t{start} + i;
        if (a < e.size()) out[i] = e[a];
    }
    return out;
}

// ---- binary protocol ---------------------------------------------------------------------

void SimTovrel::ParseBinary(std::uint8_t b) {
    if (cmd_.empty()) {
        // cmd_ holds '*', the letter, then the arguments; need_ is valid only once the letter is
        // in.
        if (b == '*') cmd_.push_back(b);
        return;  // anything else between commands is dropped
    }
    if (cmd_.size() == 1) {
        const int n = BinaryArgs(b);
        if (n < 0) {
            // A second '*' is kept as a new start, so "**a" still parses as "*a".
            if (b != '*') cmd_.clear();
            return;
        }
        cmd_.push_back(b);
        need_ = n;
    } else {
        cmd_.push_back(b);
    }
    // Letters without arguments complete on the letter itself. Otherwise completion waits for 2 +
    // need_ bytes, so "*u" needs six.
    if (cmd_.size() == static_cast<std::size_t>(2 + need_)) {
        ExecuteBinary();
        ResetParsers();
    }
}

void SimTovrel::ExecuteBinary() {
    const char letter = static_cast<char>(cmd_[1]);
    const std::vector<std::uint8_t> args(cmd_.begin() + 2, cmd_.end());
    // Occurrences count from 1 for each letter over the unit's whole life, and faults select by
    // this number.
    const int occurrence = ++occurrences_[letter];
    // The command is recorded before faults are looked at, so silenced commands still appear in
    // the log.
    Record('*', letter, args);

    bool carriedOut = true;
    // A Silence or Nak fault keeps "*b" and "*l" from taking effect. Answer is still called so
    // that the fault shapes the reply.
    for (const TovrelFault* f : FaultsFor(letter, occurrence)) {
        if (f->kind == TovrelFault::Kind::Silence || f->kind == TovrelFault::Kind::Nak) carriedOut = false;
    }
    // Three argument bytes, low byte first.
    auto u24 = [&](std::size_t at) {
        return std::uint32_t{args[at]} | std::uint32_t{args[at + 1]} << 8 | std::uint32_t{args[at + 2]} << 16;
    };

    switch (letter) {
        case 'a':
            Answer(letter, occurrence, {scenario_.identity.begin(), scenario_.identity.end()}, kAck);
            break;
        case 'b':
            // No answer; a silenced "*b" is not carried out.
            if (carriedOut) mode_ = Mode::PassThrough;
            break;
        case 'c':
            Answer(letter, occurrence, {scenario_.statusFlags}, scenario_.statusReportEnd);
            break;
        case 'g':
            // Start and count are one byte each, so at most 255 bytes are read.
            Answer(letter, occurrence, EepromBytes(args[0], args[1]), kAck);
            break;
        case 'u':
            // Start and count are 16-bit values, low byte first.
            Answer(letter, occurrence,
                   EepromBytes(args[0] | args[1] << 8, static_cast<std::uint32_t>(args[2] | args[3] << 8)), kAck);
            break;
        case 'k':
            Answer(letter, occurrence,
                   {static_cast<std::uint8_t>(scenario_.divisor & 0xFF), static_cast<std::uint8_t>(scenario_.divisor >> 8)},
                   kAck);
            break;
        case 'l':
            // The divisor arrives low byte first, the same order in which "*k" reports it.
            if (carriedOut) scenario_.divisor = static_cast<std::uint16_t>(args[0] | args[1] << 8);
            Answer(letter, occurrence, {}, kAck);
            break;
        case 'e':
        case 's': {
            const std::uint32_t address = u24(0);
            const std::uint32_t count = u24(3);
            // A stretch that is too large is refused without reading. The NAK still goes through
            // Answer, so faults apply to it.
            if (count > kMaxFlashStretch) {
                Answer(letter, occurrence, {}, kNak);
                break;
            }
            std::vector<std::uint8_t> data = FlashBytes(address, count);
            // "*s" sends only the XOR of the stretch: a count of 0 answers 0xAA and the status
            // byte.
            if (letter == 's') data = {XorSum(data)};
            Answer(letter, occurrence, std::move(data), kAck);
            break;
        }
        default:
            break;
    }
}

// ---- hex-text protocol -------------------------------------------------------------------

void SimTovrel::SwitchTextRate(std::uint32_t rate, bool toPassThrough) {
    const Micros switchUs = static_cast<Micros>(std::max(scenario_.textSwitchMs, 0)) * 1000;
    // Without a switch time or a link, the rate changes at once and no switch answer is sent.
    if (switchUs == 0 || !link_) {
        unitBaud_ = rate;
        if (toPassThrough) mode_ = Mode::PassThrough;
        return;
    }
    // The switch answer is fixed to the old rate now, so it is not heard at the new rate even if
    // it is delayed. It bypasses Answer, so only Silence faults, through carriedOut, affect it.
    if (!scenario_.textSwitchAnswer.empty()) QueueToHost(scenario_.textSwitchAnswer, 0, unitBaud_);
    // Until deafUntil_, OnByteFromHost drops every byte, so the host must wait out textSwitchMs.
    deafUntil_ = Now() + switchUs;
    std::weak_ptr<int> alive = alive_;
    link_->Sched().At(deafUntil_, [this, alive, rate, toPassThrough] {
        if (alive.expired()) return;
        unitBaud_ = rate;
        if (toPassThrough) mode_ = Mode::PassThrough;
    });
}

void SimTovrel::ParseText(std::uint8_t b) {
    if (b == '&') {  // a new command starts, whatever came before
        line_.assign(1, '&');
        return;
    }
    // Bytes before the first '&' are ignored.
    if (line_.empty()) return;
    if (b == '\n') {
        // A line must end in CR LF; a bare LF counts the line as malformed.
        if (line_.back() == '\r') {
            line_.pop_back();
            ExecuteTextLine();
        } else {
            ++malformedLines_;
        }
        line_.clear();
        return;
    }
    line_.push_back(static_cast<char>(b));
    // The limit counts the '&' and any CR, so a line that runs past kMaxLine characters is dropped
    // and parsing waits for the next '&'.
    if (line_.size() > kMaxLine) {
        ++malformedLines_;
        line_.clear();
    }
}

void SimTovrel::ExecuteTextLine() {
    // line_ is "&", the letter, the argument digits (CR LF removed).
    const int n = line_.size() >= 2 ? TextArgs(line_[1]) : -1;
    // A line like "&E0012AB" has n = 3 and length 2 + 6 = 8, and gives the arguments {0x00, 0x12,
    // 0xAB}.
    if (n < 0 || line_.size() != static_cast<std::size_t>(2 + 2 * n)) {
        ++malformedLines_;
        return;
    }
    std::vector<std::uint8_t> args;
    for (int i = 0; i < n; ++i) {
        // Lower-case digits make the whole line malformed, and the line is then neither recorded
        // nor counted.
        const int hi = HexValue(line_[2 + 2 * i]);
        const int lo = HexValue(line_[3 + 2 * i]);
        if (hi < 0 || lo < 0) {
            ++malformedLines_;
            return;
        }
        args.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    const char letter = line_[1];
    // Text letters use the same occurrence map as binary letters. Their letters differ by case, so
    // their counts stay apart.
    const int occurrence = ++occurrences_[letter];
    Record('&', letter, args);

    bool carriedOut = true;
    // Only Silence blocks the effect of a text command, since a Nak needs a status byte and text
    // answers have none.
    for (const TovrelFault* f : FaultsFor(letter, occurrence)) {
        if (f->kind == TovrelFault::Kind::Silence) carriedOut = false;
    }

    switch (letter) {
        case 'A':
            Answer(letter, occurrence, {scenario_.textStatus}, -1);
            break;
        case 'B':
            Answer(letter, occurrence, {scenario_.textIdentity.begin(), scenario_.textIdentity.end()}, -1);
            break;
        case 'C':
            if (carriedOut) SwitchTextRate(TextRateForCode(args[0]), false);
            break;
        case 'D':
            if (carriedOut) SwitchTextRate(kTextRelayBaud, true);
            break;
        case 'E':
            // The text address arrives high byte first, unlike the binary u24 arguments.
            if (carriedOut) textAddress_ = std::uint32_t{args[0]} << 16 | std::uint32_t{args[1]} << 8 | args[2];
            Answer(letter, occurrence, {0x00}, -1);
            break;
        case 'F': {
            // The block and its XOR are read, and the address advances even when a fault silences
            // the answer.
            std::vector<std::uint8_t> block = FlashBytes(textAddress_, kTextFlashBlock);
            block.push_back(XorSum(block));
            // The address wraps at 24 bits: 0xFFFC00 advances to 0x000000.
            textAddress_ = (textAddress_ + kTextFlashBlock) & 0xFFFFFF;
            Answer(letter, occurrence, std::move(block), -1);
            break;
        }
        case 'J':
            if (scenario_.eeprom.empty()) break;  // a unit without EEPROM does not answer
            {
                std::vector<std::uint8_t> image = scenario_.eeprom;
                image.push_back(XorSum(scenario_.eeprom));
                Answer(letter, occurrence, std::move(image), -1);
            }
            break;
        default:
            break;
    }
}

}  // namespace sim

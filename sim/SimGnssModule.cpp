/*
 * Simulates a receiver module on a UART. It is fed byte by byte through OnUartByte and answers
 * through a queue that Pump releases one byte at a time on the scheduler. A state machine routes
 * each byte: NMEA sentences, a boot-ROM handshake entered on $PMTK180, then boot-ROM write,
 * checksum and jump commands into a word RAM, and a download agent. The agent takes a memory
 * block, erases it and accepts checksummed packets into flash. The ModuleScenario sets delays,
 * faults and the points where the module falls silent. AttachUnit must come first: without a
 * scheduler, incoming bytes are ignored.
 */
#include "sim/SimGnssModule.h"

#include <algorithm>
#include <utility>

namespace sim {

namespace {

constexpr std::uint8_t kCmdWrite16 = 0xA1;
constexpr std::uint8_t kCmdChecksum16 = 0xA4;
constexpr std::uint8_t kCmdJump = 0xA8;
constexpr std::uint8_t kCmdSetMemBlock = 0xD3;
constexpr std::uint8_t kCmdWriteData = 0xD5;
constexpr std::uint8_t kCmdFinish = 0xD9;
constexpr std::uint8_t kAck = 0x5A;
constexpr std::uint8_t kUnchangedBlockCont = 0x00;
constexpr std::uint8_t kContChar = 0x69;

// A real receiver's line buffer is small; a longer line is noise and is dropped.
constexpr std::size_t kMaxNmeaLine = 255;
// Only the most recent 32 valid sentence bodies stay in heard_.
constexpr std::size_t kHeardKept = 32;
// StartWriteData refuses a packet length of 0 or anything above this.
constexpr std::uint32_t kMaxPacketLen = 65536;
// Endless traffic is added this many bytes at a time, and only when the queue is empty, so the
// queue never grows past one chunk.
constexpr std::size_t kEndlessChunk = 64;
constexpr Micros kMs = 1000;

Micros ByteTime(std::uint32_t baud) {
    // One byte is 10 bit times, rounded to the nearest microsecond: at 9600 baud, (10,000,000 +
    // 4,800) / 9,600 = 1042 us. A rate of 0 is treated as 1, so there is no division by zero.
    const std::uint64_t rate = baud == 0 ? 1 : baud;
    return static_cast<Micros>((10'000'000ULL + rate / 2) / rate);
}

char HexDigit(unsigned v, bool upper) {
    static const char* up = "0123456789ABCDEF";
    static const char* lo = "0123456789abcdef";
    // Only the low four bits of v are used, so callers pass x >> 4 for the high digit and x itself
    // for the low one.
    return (upper ? up : lo)[v & 0x0F];
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // Both cases are accepted; any other character gives -1.
    return -1;
}

// The PC groups the agent's words into blocks of 5 while 5 or more remain, then single words.
int BlockOfWord(std::uint32_t word, std::uint32_t count, bool* lastWordOfBlock) {
    // Example: count 12 gives fullWords 10. Words 0 to 9 fall in blocks 0 and 1, with words 4 and
    // 9 ending them. Word 10 is block 2 and word 11 is block 3, and each of those is its own last
    // word.
    const std::uint32_t fullWords = (count / 5) * 5;
    if (word < fullWords) {
        *lastWordOfBlock = (word % 5) == 4;
        return static_cast<int>(word / 5);
    }
    *lastWordOfBlock = true;
    return static_cast<int>(count / 5 + (word - fullWords));
}

}  // namespace

// RAM starts zeroed with no word marked written, and flash starts erased (every byte 0xFF). The
// module speaks at the scenario's NMEA rate until a download or the boot ROM changes it.
SimGnssModule::SimGnssModule(ModuleScenario scenario)
    : scenario_(std::move(scenario)),
      ownBaud_(scenario_.nmeaBaud),
      ram_(scenario_.ramSizeWords, 0),
      ramWritten_(scenario_.ramSizeWords, false),
      flash_(scenario_.flashBytes, 0xFF) {}

SimGnssModule::~SimGnssModule() = default;

std::uint8_t SimGnssModule::NmeaChecksum(const std::string& sentence) {
    std::uint8_t x = 0;
    // The XOR starts at index 1, so the leading '$' is left out; the caller passes the body
    // without the star or the digits.
    for (std::size_t i = 1; i < sentence.size(); ++i) x ^= static_cast<std::uint8_t>(sentence[i]);
    return x;
}

std::string SimGnssModule::FrameNmea(const std::string& sentence) {
    const std::uint8_t x = NmeaChecksum(sentence);
    std::string s = sentence;
    s += '*';
    s += HexDigit(x >> 4, true);
    s += HexDigit(x, true);
    s += "\r\n";
    return s;
}

std::vector<std::uint8_t> SimGnssModule::WrittenFlash() const {
    // Returns nothing only when no block was ever defined and nothing was written. Otherwise it
    // returns the bytes from the block start up to the current write offset.
    if (!blockDefined_ && offset_ == 0) return {};
    const auto begin = flash_.begin() + blockStart_;
    return std::vector<std::uint8_t>(begin, begin + offset_);
}

std::vector<std::uint16_t> SimGnssModule::RamWords(std::uint32_t address, std::uint32_t count) const {
    std::vector<std::uint16_t> words;
    // address is in bytes and is halved to a word index. Words past the end of RAM are left out,
    // so the result can be shorter than count.
    const std::size_t first = address / 2;
    for (std::size_t i = 0; i < count && first + i < ram_.size(); ++i) words.push_back(ram_[first + i]);
    return words;
}

// ---- line side ----

void SimGnssModule::AttachUnit(UartEnd& unit, Scheduler& sched) {
    // Firmware starts as soon as a unit is attached, so background or flood traffic can begin
    // right away.
    unit_ = &unit;
    sched_ = &sched;
    StartFirmware();
}

Micros SimGnssModule::Now() const { return sched_ ? sched_->Now() : 0; }

void SimGnssModule::OnUartByte(std::uint8_t b, std::uint32_t txBaud) {
    if (!sched_) return;
    ++stats_.bytesHeard;
    // When the sender's rate and the module's own rate do not agree, every state sees the byte
    // only as Garble returns it.
    if (!RatesAgree(txBaud, ownBaud_)) {
        b = Garble(b, txBaud, ownBaud_);
        ++stats_.bytesGarbled;
    }
    switch (state_) {
    case State::Nmea: OnNmeaByte(b); break;
    case State::Handshake: OnHandshakeByte(b); break;
    case State::BootRom: OnRomByte(b); break;
    case State::Agent: OnAgentByte(b); break;
    // In these states, bytes are counted but otherwise ignored.
    case State::Reset:
    case State::Finished:
    case State::Silent:
    case State::Hung: break;
    }
}

void SimGnssModule::OnReset(bool held) {
    // Only edges count; repeating the same level does nothing. Holding reset drops queued output
    // and pending timers. Releasing it records the time, which opens the $PMTK180 window, and
    // restarts the firmware.
    if (held == resetHeld_) return;
    resetHeld_ = held;
    if (held) {
        ++stats_.resets;
        ClearOutput();
        state_ = State::Reset;
        return;
    }
    lastResetRelease_ = Now();
    StartFirmware();
}

void SimGnssModule::Send(std::uint8_t b, Micros pauseBefore) {
    // pauseBefore is idle line time before this byte, added to its wire time.
    out_.push_back(Out{b, pauseBefore});
    Pump();
}

void SimGnssModule::Send(const std::string& s) {
    for (char c : s) out_.push_back(Out{static_cast<std::uint8_t>(c), 0});
    Pump();
}

void SimGnssModule::ClearOutput() {
    out_.clear();
    sending_ = false;
    endless_ = false;
    ++outEpoch_;  // the byte on the line belongs to the old life...
    ++epoch_;     // ...and so does every pending timer
}

void SimGnssModule::Later(Micros delay, std::function<void()> fn) {
    if (!sched_) return;
    // When a timer fires it acts only if the weak pointer has not expired and epoch_ has not
    // changed since it was set. A reset, a boot-ROM entry or falling silent therefore cancels
    // everything pending.
    std::weak_ptr<int> alive = alive_;
    const std::uint64_t epoch = epoch_;
    sched_->At(sched_->Now() + delay, [this, alive, epoch, fn = std::move(fn)] {
        if (alive.expired() || epoch != epoch_) return;
        fn();
    });
}

void SimGnssModule::Pump() {
    // Only one byte is in flight at a time. sending_ blocks further scheduling until that byte's
    // timer delivers it, and the timer then calls Pump for the next byte.
    if (sending_ || !sched_ || !unit_) return;
    // An empty queue is refilled first; this is how flood and endless traffic keep going without
    // end.
    if (out_.empty()) Refill();
    if (out_.empty()) return;
    const Out o = out_.front();
    out_.pop_front();
    sending_ = true;
    // The rate is captured when the byte starts, so a later rate change does not alter the byte
    // already on the wire. Example: at 9600 baud with no pauses, each byte lands 1042 us after the
    // one before it.
    const std::uint32_t rate = ownBaud_;
    std::weak_ptr<int> alive = alive_;
    const std::uint64_t epoch = outEpoch_;
    const Micros wire = scenario_.wireTime ? ByteTime(rate) : 0;
    sched_->At(sched_->Now() + o.pauseBefore + wire, [this, alive, epoch, o, rate] {
        if (alive.expired() || epoch != outEpoch_) return;
        sending_ = false;
        unit_->OnUartByte(o.b, rate);
        Pump();
    });
}

// Traffic that never ends is made as it goes out, so it costs no memory.
void SimGnssModule::Refill() {
    // Traffic is generated only in NMEA mode with valid firmware, and endless mode takes
    // precedence over flood.
    if (state_ != State::Nmea || !firmwareValid_) return;
    if (endless_) {
        for (std::size_t i = 0; i < kEndlessChunk; ++i)
            out_.push_back(Out{static_cast<std::uint8_t>('A' + (endlessCount_++ % 26)), 0});
    } else if (scenario_.flood) {
        for (char c : FrameNmea(BackgroundSentence())) out_.push_back(Out{static_cast<std::uint8_t>(c), 0});
    }
}

bool SimGnssModule::SilentAt(ModuleStep step, int packet) {
    // Returns true, and silences the module, only at the step the scenario names; for ContChar it
    // must also be the named packet. Callers return at once on true, so the step they were about
    // to take never happens.
    if (scenario_.silentAt != step) return false;
    if (step == ModuleStep::ContChar && packet != scenario_.silentPacket) return false;
    FallSilent();
    return true;
}

void SimGnssModule::FallSilent() {
    // What is already on its way still goes out; nothing new follows.
    ++epoch_;
    endless_ = false;
    state_ = State::Silent;
}

void SimGnssModule::ProtocolError(const std::string& what) {
    // The error is counted and its text kept. The caller decides the phase that follows.
    ++stats_.protocolErrors;
    lastError_ = what;
}

// ---- firmware ----

void SimGnssModule::StartFirmware() {
    // Each start drops old output and timers, resets both receive parsers and the boot-ROM and
    // agent phases, and picks the upgraded rate once a download has completed. Without valid
    // firmware (after an erase with no completed download), the module listens for sentences but
    // sends nothing.
    ClearOutput();
    state_ = State::Nmea;
    ownBaud_ = upgraded_ ? scenario_.upgradedBaud : scenario_.nmeaBaud;
    rxLine_.clear();
    rxCollecting_ = false;
    romPhase_ = RomPhase::Cmd;
    agentPhase_ = AgentPhase::Idle;
    if (!firmwareValid_) return;
    // Flood starts the queue at once and Refill keeps it full. Otherwise one background sentence
    // goes out per period, the first one a full period after the start.
    if (scenario_.flood) Pump();
    else if (scenario_.backgroundPeriodMs > 0) Later(scenario_.backgroundPeriodMs * kMs, [this] { BackgroundTick(); });
}

std::string SimGnssModule::BackgroundSentence() const {
    return "$" + scenario_.backgroundTalker + scenario_.backgroundBody;
}

void SimGnssModule::BackgroundTick() {
    // The tick stops rescheduling itself once the module leaves NMEA mode or loses its firmware.
    if (state_ != State::Nmea || !firmwareValid_) return;
    Send(FrameNmea(BackgroundSentence()));
    Later(scenario_.backgroundPeriodMs * kMs, [this] { BackgroundTick(); });
}

void SimGnssModule::OnNmeaByte(std::uint8_t b) {
    // A '$' always starts a new line, even in the middle of one, and drops what was gathered.
    // Bytes outside a line are ignored, and CR or LF ends the line. A line that already holds 255
    // characters is dropped when one more non-terminator arrives.
    if (b == '$') {
        rxLine_.assign(1, '$');
        rxCollecting_ = true;
        return;
    }
    if (!rxCollecting_) return;
    if (b == '\r' || b == '\n') {
        rxCollecting_ = false;
        OnSentence(rxLine_);
        rxLine_.clear();
        return;
    }
    if (rxLine_.size() >= kMaxNmeaLine) {
        rxCollecting_ = false;
        rxLine_.clear();
        return;
    }
    rxLine_ += static_cast<char>(b);
}

void SimGnssModule::OnSentence(const std::string& line) {
    // Only a sentence with exactly two checksum digits that match is taken.
    const std::size_t star = line.find('*', 1);
    // Example: for "$A*12" the star is at 2 and the size is 6 = 2 + 3, so the length test passes;
    // any byte after the two digits fails it.
    if (star == std::string::npos || line.size() != star + 3) return;
    const int hi = HexValue(line[star + 1]);
    const int lo = HexValue(line[star + 2]);
    const std::string body = line.substr(0, star);
    if (hi < 0 || lo < 0 || NmeaChecksum(body) != static_cast<std::uint8_t>(hi * 16 + lo)) return;
    ++stats_.sentencesHeard;
    heard_.push_back(body);
    if (heard_.size() > kHeardKept) heard_.pop_front();

    // $PMTK605 is answered after replyDelayMs, and only with valid firmware. $PMTK180 enters the
    // boot ROM if it comes within pmtk180WindowMs of a reset release (a negative lastResetRelease_
    // means no release yet), or always when the scenario lets it enter alone.
    if (body == "$PMTK605") {
        if (firmwareValid_) Later(scenario_.replyDelayMs * kMs, [this] { AnswerPmtk605(); });
    } else if (body == "$PMTK180") {
        const bool afterReset =
            lastResetRelease_ >= 0 && Now() - lastResetRelease_ <= static_cast<Micros>(scenario_.pmtk180WindowMs) * kMs;
        if (afterReset || scenario_.pmtk180AloneEntersBootRom) EnterBootRom();
    }
}

void SimGnssModule::AnswerPmtk605() {
    // The state is checked again because the answer runs later, from a timer.
    if (state_ != State::Nmea || !scenario_.answerPmtk605) return;
    if (SilentAt(ModuleStep::Answer605)) return;
    ++stats_.pmtk605Answered;
    // The noise is queued ahead of the reply, with no pause.
    for (char c : scenario_.noiseBeforeReply) out_.push_back(Out{static_cast<std::uint8_t>(c), 0});
    // In endless mode the header is sent, and Refill then generates letters forever, so the reply
    // never ends and never carries a checksum.
    if (scenario_.replyEndless) {
        Send("$PMTK705,");
        endless_ = true;
        Pump();
        return;
    }
    // After a completed download the reply reports the upgraded identity.
    std::string body = "$PMTK705," + (upgraded_ ? scenario_.upgradedRelease : scenario_.release) + "," +
                       (upgraded_ ? scenario_.upgradedBuildId : scenario_.buildId) + "," +
                       (upgraded_ ? scenario_.upgradedModel : scenario_.model);
    for (const auto& f : scenario_.extraFields) body += "," + f;
    const std::uint8_t x = NmeaChecksum(body);
    std::string reply = body;
    switch (scenario_.replyChecksum) {
    case NmeaChecksumStyle::Correct: reply += {'*', HexDigit(x >> 4, true), HexDigit(x, true)}; break;
    case NmeaChecksumStyle::Wrong: {
        // XOR with 0x11 flips one bit in each hex digit, so both digits differ from the correct
        // ones.
        const std::uint8_t w = static_cast<std::uint8_t>(x ^ 0x11);
        reply += {'*', HexDigit(w >> 4, true), HexDigit(w, true)};
        break;
    }
    case NmeaChecksumStyle::LowerCase: reply += {'*', HexDigit(x >> 4, false), HexDigit(x, false)}; break;
    case NmeaChecksumStyle::NoStar: break;
    case NmeaChecksumStyle::OneDigit: reply += {'*', HexDigit(x >> 4, true)}; break;
    case NmeaChecksumStyle::NonHex: reply += {'*', 'G', HexDigit(x, true)}; break;
    }
    reply += "\r\n";
    for (std::size_t i = 0; i < reply.size(); ++i) {
        const Micros pause =
            (scenario_.replySplitAt > 0 && i == scenario_.replySplitAt) ? scenario_.replySplitPauseMs * kMs : 0;
        out_.push_back(Out{static_cast<std::uint8_t>(reply[i]), pause});
    }
    // A correctly framed copy can follow a faulty reply, so a reader that rejects the first still
    // gets a good one. It is skipped when the first reply was already correct.
    if (scenario_.correctReplyFollows && scenario_.replyChecksum != NmeaChecksumStyle::Correct) {
        for (char c : FrameNmea(body)) out_.push_back(Out{static_cast<std::uint8_t>(c), 0});
    }
    Pump();
}

void SimGnssModule::EnterBootRom() {
    // Switches to the boot-ROM rate at once, times the handshake from now, and restarts the count
    // of handshake tries on every entry.
    ClearOutput();
    state_ = State::Handshake;
    ownBaud_ = scenario_.bootRomBaud;
    hsStage_ = 0;
    bootRomStart_ = Now();
    romPhase_ = RomPhase::Cmd;
    ++stats_.bootRomEntries;
    stats_.handshakeTries = 0;
}

// ---- boot ROM ----

void SimGnssModule::OnHandshakeByte(std::uint8_t b) {
    // The opening byte is answered only once scenario.fiveFAfterTries tries have come in and
    // fiveFAfterMs has passed since entry. Before that, each try resets the handshake and gets no
    // answer. When it is due, max(fiveFCount, 1) answer bytes are sent.
    if (b == 0xA0) {
        ++stats_.handshakeTries;
        const bool due = stats_.handshakeTries >= scenario_.fiveFAfterTries &&
                         Now() - bootRomStart_ >= static_cast<Micros>(scenario_.fiveFAfterMs) * kMs;
        if (!due) {
            hsStage_ = 0;
            return;
        }
        if (SilentAt(ModuleStep::Handshake5F)) return;
        for (std::uint32_t i = 0; i < std::max<std::uint32_t>(scenario_.fiveFCount, 1); ++i) Send(0x5F);
        hsStage_ = 1;
        return;
    }
    static const std::uint8_t expected[] = {0x0A, 0x50, 0x05};
    static const ModuleStep steps[] = {ModuleStep::HandshakeF5, ModuleStep::HandshakeAF, ModuleStep::HandshakeFA};
    // After the opening exchange, the next three bytes must come in exact order. Any other byte
    // resets to stage 0, which needs the opening byte again. Each accepted byte is answered with
    // its bitwise complement, and the third one moves the module into command mode.
    if (hsStage_ < 1 || hsStage_ > 3 || b != expected[hsStage_ - 1]) {
        hsStage_ = 0;
        return;
    }
    if (SilentAt(steps[hsStage_ - 1])) return;
    Send(static_cast<std::uint8_t>(~b));
    if (++hsStage_ == 4) {
        state_ = State::BootRom;
        romPhase_ = RomPhase::Cmd;
    }
}

void SimGnssModule::Echo(std::uint8_t b, EchoItem item, bool lastOfItem, int block) {
    // Applies the scenario's fault to one echo item: Missing drops every byte of it, Short drops
    // its last byte, and Wrong flips the lowest bit of its last byte. For written data, block
    // picks which block is affected.
    const EchoFault& f = scenario_.echoFault;
    if (f.item == item && (item != EchoItem::Write16Block || f.block == block)) {
        switch (f.kind) {
        case EchoFaultKind::Missing: return;
        case EchoFaultKind::Short:
            if (lastOfItem) return;
            break;
        case EchoFaultKind::Wrong:
            if (lastOfItem) b ^= 0x01;
            break;
        }
    }
    Send(b);
}

void SimGnssModule::OnRomByte(std::uint8_t b) {
    const auto itemOf = [this](EchoItem w16, EchoItem c16, EchoItem jump) {
        return romCmd_ == kCmdWrite16 ? w16 : romCmd_ == kCmdChecksum16 ? c16 : jump;
    };
    switch (romPhase_) {
    case RomPhase::Cmd:
        // An unknown command is not echoed, and the phase stays at Cmd.
        if (b != kCmdWrite16 && b != kCmdChecksum16 && b != kCmdJump) {
            ProtocolError("boot ROM: unknown command");
            return;
        }
        romCmd_ = b;
        Echo(b, itemOf(EchoItem::Write16Command, EchoItem::Checksum16Command, EchoItem::JumpCommand), true);
        romPhase_ = RomPhase::Addr;
        acc_ = 0;
        accGot_ = 0;
        return;
    case RomPhase::Addr:
    case RomPhase::Count: {
        const bool addr = romPhase_ == RomPhase::Addr;
        // Address and count each arrive as four bytes, most significant first, and each byte is
        // echoed as it comes.
        acc_ = (acc_ << 8) | b;
        ++accGot_;
        Echo(b,
             addr ? itemOf(EchoItem::Write16Address, EchoItem::Checksum16Address, EchoItem::JumpAddress)
                  : itemOf(EchoItem::Write16Count, EchoItem::Checksum16Count, EchoItem::None),
             accGot_ == 4);
        if (accGot_ < 4) return;
        accGot_ = 0;
        if (addr) {
            romAddress_ = acc_;
            acc_ = 0;
            // A jump has only an address, a checksum request ends after its count, and a write
            // with count 0 ends with no data.
            if (romCmd_ == kCmdJump) {
                romPhase_ = RomPhase::Cmd;
                Jump();
            } else {
                romPhase_ = RomPhase::Count;
            }
            return;
        }
        romCount_ = acc_;
        acc_ = 0;
        if (romCmd_ == kCmdChecksum16) {
            romPhase_ = RomPhase::Cmd;
            AnswerChecksum();
        } else {
            romWord_ = 0;
            romHighByte_ = true;
            romPhase_ = romCount_ == 0 ? RomPhase::Cmd : RomPhase::Data;
        }
        return;
    }
    case RomPhase::Data: {
        bool lastWordOfBlock = false;
        const int block = BlockOfWord(romWord_, romCount_, &lastWordOfBlock);
        // Each word comes high byte first, and both bytes are echoed. Only the low byte of a
        // block's last word counts as the last byte of the item for Echo.
        Echo(b, EchoItem::Write16Block, lastWordOfBlock && !romHighByte_, block);
        if (romHighByte_) {
            romHigh_ = b;
            romHighByte_ = false;
            return;
        }
        romHighByte_ = true;
        // romAddress_ is in bytes, so it is halved. A word outside RAM is still counted in
        // wordsWritten but is stored nowhere.
        const std::size_t index = romAddress_ / 2 + static_cast<std::size_t>(romWord_);
        if (index < ram_.size()) {
            ram_[index] = static_cast<std::uint16_t>((romHigh_ << 8) | b);
            ramWritten_[index] = true;
        } else {
            ProtocolError("boot ROM: write outside RAM");
        }
        ++stats_.wordsWritten;
        if (++romWord_ == romCount_) romPhase_ = RomPhase::Cmd;
        return;
    }
    }
}

void SimGnssModule::AnswerChecksum() {
    ++stats_.checksumRequests;
    std::uint16_t x = 0;
    const std::size_t first = romAddress_ / 2;
    // Words outside RAM read as 0; the loop never runs past RAM whatever count is asked.
    for (std::size_t i = first; i < ram_.size() && i - first < romCount_; ++i) x ^= ram_[i];
    if (SilentAt(ModuleStep::Checksum16Answer)) return;
    switch (scenario_.checksumAnswer) {
    case AnswerFault::None: break;
    case AnswerFault::Wrong: x = static_cast<std::uint16_t>(~x); break;
    case AnswerFault::Short: Send(static_cast<std::uint8_t>(x >> 8)); return;
    case AnswerFault::Missing: return;
    }
    Send(static_cast<std::uint8_t>(x >> 8));
    Send(static_cast<std::uint8_t>(x & 0xFF));
}

void SimGnssModule::Jump() {
    const std::size_t index = romAddress_ / 2;
    // A jump needs its target word to have been written. Otherwise the module stays Hung until a
    // reset restarts the firmware.
    if (index >= ram_.size() || !ramWritten_[index]) {
        ProtocolError("boot ROM: jump to empty RAM");
        state_ = State::Hung;
        return;
    }
    state_ = State::Agent;
    agentPhase_ = AgentPhase::Idle;
    blockDefined_ = false;
    // After syncDelayMs the sync block is sent: its fields packed most significant byte first into
    // 20 bytes, of which only the first syncBlockBytes go out.
    Later(scenario_.syncDelayMs * kMs, [this] {
        if (SilentAt(ModuleStep::SyncBlock)) return;
        const SyncBlockFields& s = scenario_.syncBlock;
        const std::uint8_t block[20] = {
            s.syncChar,
            s.versionMajor,
            s.versionMinor,
            s.flashId,
            static_cast<std::uint8_t>(s.flashSize >> 24),
            static_cast<std::uint8_t>(s.flashSize >> 16),
            static_cast<std::uint8_t>(s.flashSize >> 8),
            static_cast<std::uint8_t>(s.flashSize),
            static_cast<std::uint8_t>(s.manufactureCode >> 8),
            static_cast<std::uint8_t>(s.manufactureCode),
            static_cast<std::uint8_t>(s.deviceCode >> 8),
            static_cast<std::uint8_t>(s.deviceCode),
            static_cast<std::uint8_t>(s.extDeviceCode1 >> 8),
            static_cast<std::uint8_t>(s.extDeviceCode1),
            static_cast<std::uint8_t>(s.extDeviceCode2 >> 8),
            static_cast<std::uint8_t>(s.extDeviceCode2),
            static_cast<std::uint8_t>(s.sramSize >> 24),
            static_cast<std::uint8_t>(s.sramSize >> 16),
            static_cast<std::uint8_t>(s.sramSize >> 8),
            static_cast<std::uint8_t>(s.sramSize),
        };
        const std::size_t n = std::min<std::size_t>(scenario_.syncBlockBytes, sizeof block);
        for (std::size_t i = 0; i < n; ++i) Send(block[i]);
    });
}

// ---- download agent ----

void SimGnssModule::OnAgentByte(std::uint8_t b) {
    // In Idle, the set-memory-block command starts the block definition, and the write-data
    // command needs a defined block. The finish command ends the agent from Idle or Done. Any
    // other byte is an error and leaves the phase unchanged.
    switch (agentPhase_) {
    case AgentPhase::Idle:
    case AgentPhase::Done:
        if (b == kCmdSetMemBlock && agentPhase_ == AgentPhase::Idle) {
            agentPhase_ = AgentPhase::MemCount;
        } else if (b == kCmdWriteData && agentPhase_ == AgentPhase::Idle) {
            if (!blockDefined_) {
                ProtocolError("agent: CMD_WriteData before CMD_SetMemBlock");
                return;
            }
            agentPhase_ = AgentPhase::WriteLen;
            acc_ = 0;
            accGot_ = 0;
        } else if (b == kCmdFinish) {
            finishReceived_ = true;
            state_ = State::Finished;
        } else {
            ProtocolError("agent: unexpected byte");
        }
        return;
    case AgentPhase::MemCount:
        if (b == 0) {
            ProtocolError("agent: no memory block");
            agentPhase_ = AgentPhase::Idle;
            return;
        }
        memCount_ = b;
        memGot_ = 0;
        agentPhase_ = AgentPhase::MemAddrs;
        return;
    case AgentPhase::MemAddrs:
        if (memGot_ < sizeof memBuf_) memBuf_[memGot_] = b;
        // Each block takes two 4-byte addresses. Bytes beyond memBuf_ are counted but not stored,
        // and all count × 8 bytes are read before DefineMemBlock rejects any count other than 1.
        if (++memGot_ == memCount_ * 8) DefineMemBlock();
        return;
    case AgentPhase::WriteLen:
        acc_ = (acc_ << 8) | b;
        if (++accGot_ == 4) StartWriteData();
        return;
    case AgentPhase::Packet: {
        packet_.push_back(b);
        // A packet is packetLen_ bytes, or fewer when BlockBytes() minus offset_ is smaller.
        // Example: with BlockBytes() 1000 and 256-byte packets, the fourth packet, at offset 768,
        // is 232 bytes.
        const std::uint32_t n = std::min(packetLen_, BlockBytes() - offset_);
        if (packet_.size() == n) {
            agentPhase_ = AgentPhase::Sum;
            sum_ = 0;
            sumGot_ = 0;
        }
        return;
    }
    case AgentPhase::Sum:
        // The sum follows the packet as two bytes, high byte first.
        sum_ = static_cast<std::uint16_t>((sum_ << 8) | b);
        if (++sumGot_ == 2) OnPacketSum();
        return;
    case AgentPhase::RetryWaitCont:
        // After a refused packet, only the continue character resumes, and the packet is then
        // received again from its start.
        if (b == kContChar) agentPhase_ = AgentPhase::Packet;
        else ProtocolError("agent: expected CONT_CHAR");
        return;
    case AgentPhase::Saving:
    case AgentPhase::Erasing:
    case AgentPhase::RetryWaitAck:
    case AgentPhase::FinalAcks: ProtocolError("agent: byte while busy"); return;
    }
}

void SimGnssModule::DefineMemBlock() {
    agentPhase_ = AgentPhase::Idle;
    if (memCount_ != 1) {
        ProtocolError("agent: only one memory block is supported");
        return;
    }
    const auto be32 = [](const std::uint8_t* p) {
        return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    };
    const std::uint32_t start = be32(memBuf_);
    const std::uint32_t end = be32(memBuf_ + 4);
    // end is inclusive and must lie inside flash.
    if (start > end || end >= flash_.size()) {
        ProtocolError("agent: memory block outside flash");
        return;
    }
    blockStart_ = start;
    blockEnd_ = end;
    blockDefined_ = true;
    offset_ = 0;
    // The acknowledgement is followed by one more byte, and either one can be silenced.
    if (SilentAt(ModuleStep::SetMemBlockAck)) return;
    Send(kAck);
    if (SilentAt(ModuleStep::UnchangedBlockCont)) return;
    Send(kUnchangedBlockCont);
}

void SimGnssModule::StartWriteData() {
    // The length sets the packet size for the whole write, which starts at the block's first byte.
    // The module answers in two delayed steps, an ACK after saveDelayMs and the erase after
    // eraseDelayMs. Bytes that arrive in between are protocol errors.
    if (acc_ == 0 || acc_ > kMaxPacketLen) {
        ProtocolError("agent: bad packet length");
        agentPhase_ = AgentPhase::Idle;
        return;
    }
    packetLen_ = acc_;
    offset_ = 0;
    contMissed_ = 0;
    refusals_ = 0;
    packet_.clear();
    packet_.reserve(packetLen_);
    agentPhase_ = AgentPhase::Saving;
    Later(scenario_.saveDelayMs * kMs, [this] {
        if (SilentAt(ModuleStep::SaveAck)) return;
        Send(kAck);
        agentPhase_ = AgentPhase::Erasing;
        Later(scenario_.eraseDelayMs * kMs, [this] {
            // The block is erased even when the acknowledgement that follows is silenced, which
            // leaves the module without valid firmware.
            std::fill(flash_.begin() + blockStart_, flash_.begin() + blockEnd_ + 1, std::uint8_t{0xFF});
            firmwareValid_ = false;
            if (SilentAt(ModuleStep::EraseAck)) return;
            Send(kAck);
            agentPhase_ = AgentPhase::Packet;
        });
    });
}

void SimGnssModule::OnPacketSum() {
    ++stats_.packetAttempts;
    std::uint16_t sum = 0;
    // The sum is the 16-bit wrap-around total of the packet's bytes. index is the packet's number
    // within the write: offset 512 with 256-byte packets is packet 2.
    for (std::uint8_t v : packet_) sum = static_cast<std::uint16_t>(sum + v);
    const int index = static_cast<int>(offset_ / packetLen_);
    if (sum != sum_) {
        ++stats_.badSums;
        BeginRetry();
        return;
    }
    // The packet the scenario names is refused contCharMissingTimes times even when its sum is
    // good.
    if (index == scenario_.contCharMissingPacket && contMissed_ < scenario_.contCharMissingTimes) {
        ++contMissed_;
        BeginRetry();
        return;
    }
    std::copy(packet_.begin(), packet_.end(), flash_.begin() + blockStart_ + offset_);
    offset_ += static_cast<std::uint32_t>(packet_.size());
    packet_.clear();
    refusals_ = 0;
    ++stats_.packetsTaken;
    if (SilentAt(ModuleStep::ContChar, index)) return;
    Send(kContChar);
    if (offset_ < BlockBytes()) {
        agentPhase_ = AgentPhase::Packet;
        return;
    }
    // The last packet makes the new firmware valid and marks it upgraded, so the next start uses
    // the upgraded rate and identity.
    firmwareValid_ = true;
    upgraded_ = true;
    agentPhase_ = AgentPhase::FinalAcks;
    Later(scenario_.finalAckDelayMs * kMs, [this] { SendFinalAcks(); });
}

void SimGnssModule::BeginRetry() {
    ++stats_.retries;
    packet_.clear();
    // refusals_ counts refusals of the same packet and is reset by each accepted one. When it
    // passes refusalLimit, the module falls silent.
    if (++refusals_ > scenario_.refusalLimit) {
        FallSilent();
        return;
    }
    agentPhase_ = AgentPhase::RetryWaitAck;
    // Silent long enough for the PC's one-byte read to give up, then the ACK it waits for next.
    Later(scenario_.retryAckDelayMs * kMs, [this] {
        if (SilentAt(ModuleStep::RetryAck)) return;
        Send(kAck);
        agentPhase_ = AgentPhase::RetryWaitCont;
    });
}

void SimGnssModule::SendFinalAcks() {
    // Done is set first, so the finish command is accepted even when the acks are left out.
    agentPhase_ = AgentPhase::Done;
    if (scenario_.omitFirstFinalAck) return;
    if (SilentAt(ModuleStep::FirstFinalAck)) return;
    Send(kAck);
    if (scenario_.omitSecondFinalAck) return;
    if (SilentAt(ModuleStep::SecondFinalAck)) return;
    Send(kAck);
}

}  // namespace sim

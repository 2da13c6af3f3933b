// The agent start and SyncBlock reader over arbitrary module answers. The module's side echoes
// each of the five bytes of the jump (0xA8, then the base address), each echo as sent, changed,
// left out or doubled as the input says, and a chosen time after the last one sends the rest of
// the input as its report. The log lines and the result are held against a plain model: the echo
// of the jump, then of the address, then 20 bytes, each read off one stream in order; nine lines
// of the block's fields, unsigned, big-endian, upper-case hex of fixed width; or the one failure
// line, with the device's text for a short read.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzRig.h"
#include "upgrader/TForm1.h"
#include "upgrader/UpgradeTargets.h"

using fuzzrig::Bytes;
using fuzzrig::DecText;
using fuzzrig::HexText;
using fuzzrig::Input;

namespace {

using Lines = std::vector<std::u16string>;

std::uint32_t Be(const Bytes& b, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | b[at + static_cast<std::size_t>(i)];
    return v;
}

Lines ModelLines(const Bytes& echo0, const Bytes& rest, bool& result) {
    result = false;
    if (echo0.empty() || echo0[0] != 0xA8) return {u"Error sendning jump command 0xA8"};
    const Bytes address = {0x00, 0x00, 0x0C, 0x00};
    if (rest.size() < 4 || !std::equal(address.begin(), address.end(), rest.begin()))
        return {u"Error setting base address"};
    Lines lines = {u"Waiting for Syncblock..."};
    const std::size_t got = std::min<std::size_t>(rest.size() - 4, 20);
    if (got == 0) {
        lines.push_back(u"Error receiving SyncBlock Error: Timeout, ingen inkommande data");
        return lines;
    }
    if (got < 20) {
        lines.push_back(u"Error receiving SyncBlock Error: Timeout, för få tecken i inkommande buffer, " +
                        DecText(static_cast<std::uint32_t>(got)) + u" av önskade 20");
        return lines;
    }
    const Bytes sb(rest.begin() + 4, rest.begin() + 24);
    lines.push_back(u"SyncChar: " + HexText(sb[0], 2));
    lines.push_back(u"DA Version: " + DecText(sb[1]) + u"." + DecText(sb[2]));
    lines.push_back(u"Flash ID: " + HexText(sb[3], 2));
    lines.push_back(u"Flash Size: " + HexText(Be(sb, 4, 4), 8));
    lines.push_back(u"Manufacture Code: " + HexText(Be(sb, 8, 2), 4));
    lines.push_back(u"Flash Device Code: " + HexText(Be(sb, 10, 2), 4));
    lines.push_back(u"Flash Extended Device Code 1: " + HexText(Be(sb, 12, 2), 4));
    lines.push_back(u"Flash Extended Device Code 2: " + HexText(Be(sb, 14, 2), 4));
    lines.push_back(u"SRAM Size: " + HexText(Be(sb, 16, 4), 8));
    result = true;
    return lines;
}

std::string Dump(const Lines& lines) {
    std::string s;
    for (const auto& l : lines)
        s += "\n    | " + fuzzrig::Utf8(l);
    return s;
}

// Report delays: with the echoes, in good time, or after every read has given up.
const sim::Micros kReportDelays[] = {0, 2000, 300'000, 5'000'000};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    std::uint8_t echoes[5];
    for (auto& e : echoes)
        e = in.Byte();
    const sim::Micros reportDelay = kReportDelays[in.Below(std::size(kReportDelays))];
    Bytes report = in.Rest();
    if (report.size() > 256) report.resize(256);

    fuzzrig::Line line;
    const images::ImageSet noImages{};
    const UpgradeTargets targets(noImages);
    TForm1 form(line.platform, targets);
    if (!form.Device->Port->OpenPort(u"COM7", 57600))
        fuzzrig::Fail(__FILE__, __LINE__, "the simulated port did not open");
    line.Settle(50'000);

    // Each host byte's echo: 0 as sent, 0xFF none, 0xFE twice, else changed by XOR.
    std::vector<Bytes> echoOf(5);
    int seen = 0;
    line.device.OnByte = [&](std::uint8_t b) {
        if (seen >= 5) return;
        const std::uint8_t e = echoes[seen];
        Bytes& out = echoOf[static_cast<std::size_t>(seen)];
        if (e == 0xFE)
            out = {b, b};
        else if (e != 0xFF)
            out = {static_cast<std::uint8_t>(b ^ e)};
        line.device.Send(out);
        if (++seen == 5 && reportDelay < 1'000'000) line.device.SendAfter(reportDelay, report);
    };

    const sim::Micros start = line.NowUs();
    const bool result = form.JumpAndSync();
    const sim::Micros elapsed = line.NowUs() - start;
    const Lines got = form.Memo1.Lines.All();

    // What the reads after the jump's echo see, in order: the rest of that echo, the other
    // echoes, and the report when it comes in time.
    Bytes rest;
    if (!echoOf[0].empty()) rest.assign(echoOf[0].begin() + 1, echoOf[0].end());
    for (std::size_t i = 1; i < 5; ++i)
        rest.insert(rest.end(), echoOf[i].begin(), echoOf[i].end());
    if (seen == 5 && reportDelay < 1'000'000) rest.insert(rest.end(), report.begin(), report.end());
    bool wantResult = false;
    const Lines want = ModelLines(echoOf[0], rest, wantResult);

    const Bytes sent = line.SentToDevice();
    const std::string what = "echoes " + fuzzrig::Hex(Bytes(echoes, echoes + 5)) + "report after " +
                             std::to_string(reportDelay) + " us: " + fuzzrig::Hex(report) + "\n  got " +
                             (result ? "true" : "false") + Dump(got) + "\n  want " + (wantResult ? "true" : "false") +
                             Dump(want);
    FUZZ_CHECK(result == wantResult && got == want, what);
    const Bytes jumpOnly = {0xA8};
    const Bytes jumpAndAddress = {0xA8, 0x00, 0x00, 0x0C, 0x00};
    FUZZ_CHECK(sent == (want.size() == 1 && want[0] == u"Error sendning jump command 0xA8" ? jumpOnly : jumpAndAddress),
               what + "\n  sent " + fuzzrig::Hex(sent));
    // One echo read, one address echo read and the block read, each under the port's time-out.
    FUZZ_CHECK(elapsed <= (1002 + 1008 + 1040 + 50) * 1000, what + "\n  took " + std::to_string(elapsed) + " us");
    form.Device->Port->Close();
    return 0;
}

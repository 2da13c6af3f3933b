// A hex-text unit on the simulated line, listed as a CDC port (COM3) or behind an FTDI bridge
// (COM4), with the device object that talks to it; and a reader that turns the bytes sent into
// command tokens ("*a", "&A", "&C01", "&E000000"), so tests can state the road taken.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DeviceFixture.h"
#include "sim/SimTovrel.h"
#include "sim/TovrelScenario.h"

namespace hextest {

using devtest::Bytes;

enum class PortKind { Cdc, Ftdi };

inline const char* Name(PortKind k) { return k == PortKind::Cdc ? "CDC" : "FTDI"; }

// Lower-case letters of the binary frames a hex-text road can meet, with their argument bytes.
inline std::size_t BinaryArgs(std::uint8_t letter) {
    switch (letter) {
        case 'c': return 1;
        case 'g': case 'l': return 2;
        case 'u': return 4;
        case 'e': case 's': return 6;
        default: return 0;
    }
}

// "*a" for a binary frame (arguments dropped); a hex-text line without its CR LF; anything else
// as "?XX".
inline std::vector<std::string> Tokens(const Bytes& sent) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < sent.size()) {
        const std::uint8_t b = sent[i];
        if (b == '*' && i + 1 < sent.size()) {
            out.push_back(std::string("*") + static_cast<char>(sent[i + 1]));
            i += 2 + BinaryArgs(sent[i + 1]);
        } else if (b == '&') {
            std::string line;
            std::size_t j = i;
            while (j < sent.size() && !(sent[j] == '\r' && j + 1 < sent.size() && sent[j + 1] == '\n'))
                line += static_cast<char>(sent[j++]);
            out.push_back(line);
            i = j + 2;
        } else {
            static const char kDigits[] = "0123456789ABCDEF";
            out.push_back(std::string("?") + kDigits[b >> 4] + kDigits[b & 0x0F]);
            ++i;
        }
    }
    return out;
}

inline std::string Joined(const std::vector<std::string>& tokens) {
    std::string s;
    for (const auto& t : tokens) s += (s.empty() ? "" : " ") + t;
    return s;
}

inline int CountOf(const std::vector<std::string>& tokens, const std::string& token) {
    int n = 0;
    for (const auto& t : tokens) n += t == token ? 1 : 0;
    return n;
}

// The hex text a unit sends for these bytes.
inline Bytes HexText(const Bytes& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    Bytes out;
    for (std::uint8_t b : bytes) {
        out.push_back(static_cast<std::uint8_t>(kDigits[b >> 4]));
        out.push_back(static_cast<std::uint8_t>(kDigits[b & 0x0F]));
    }
    return out;
}

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct HexBench {
    explicit HexBench(sim::TovrelScenario scenario, PortKind kind = PortKind::Cdc)
        : unit(std::move(scenario)), port(kind == PortKind::Cdc ? u"COM3" : u"COM4") {
        if (kind == PortKind::Cdc)
            rig.ListCdcPort(port);
        else
            rig.ListFtdiPort(port);
        rig.Attach(unit, port);
        dev = std::make_unique<PemsatTovrel>(rig.platform);
    }
    ~HexBench() { dev.reset(); }

    static sim::TovrelScenario Scenario(PortKind kind) {
        return kind == PortKind::Cdc ? sim::TovrelScenario::HexTextCdc() : sim::TovrelScenario::HexTextFtdi();
    }

    // The hex-text road alone (the binary attempt skipped), probing on an FTDI port.
    bool ConnectText() { return dev->Connect(false, true, true, false); }

    std::vector<std::string> SentTokens() { return Tokens(rig.Sent()); }
    std::string SentRoad() { return Joined(SentTokens()); }
    std::vector<sim::TraceEvent> Events(sim::TraceEvent::Kind k) { return rig.serial.Trace().OfKind(k); }
    std::string Dump() { return rig.serial.Trace().Dump(400); }

    sim::SimTovrel unit;  // outlives the rig's serial API
    std::u16string port;
    devtest::Rig rig;
    std::unique_ptr<PemsatTovrel> dev;
};

}  // namespace hextest

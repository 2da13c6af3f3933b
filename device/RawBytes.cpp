// Raw byte operations on the owned port, for driving the module's boot ROM and download agent.
// They add no framing, keep no state and record nothing in LastError or ErrorText.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "device/PemsatTovrel.h"

namespace {
constexpr std::uint32_t kMaxSkippedBytes = 8192;
}  // namespace

std::uint8_t PemsatTovrel::ReadByte() {
    // Callers read only while bytes are waiting; when none came there is nothing to hand out,
    // and on a closed port there is no buffer to look at.
    if (Port->Read(1) != 1 || Port->RxBuffer == nullptr) return 0;
    return Port->RxBuffer[0];
}

bool PemsatTovrel::WaitForByte(std::uint8_t value) {
    // A line that never falls silent would keep this reading for ever: past a port buffer's worth
    // of other bytes the awaited one is not coming (the protocol leaves at most a few strays).
    for (std::uint32_t skipped = 0; skipped <= kMaxSkippedBytes; ++skipped) {
        if (Port->Read(1) != 1 || Port->RxBuffer == nullptr) return false;
        if (Port->RxBuffer[0] == value) return true;
    }
    return false;
}

bool PemsatTovrel::WriteByte(std::uint8_t value) {
    if (!Port->IsOpen || Port->TxBuffer == nullptr) return false;
    Port->TxBuffer[0] = value;
    if (!Port->Write(1)) return false;
    return Port->Flush();
}

bool PemsatTovrel::WriteByteEcho(std::uint8_t value) {
    WriteByte(value);  // a failed write shows as the missing echo
    if (Port->Read(1) != 1 || Port->RxBuffer == nullptr) return false;
    return Port->RxBuffer[0] == value;
}

bool PemsatTovrel::WriteBlock(const std::uint8_t* data, std::int32_t length) {
    if (length <= 0 || data == nullptr) return false;
    if (!Port->IsOpen || Port->TxBuffer == nullptr || Port->TxBufferSize == 0) return false;
    const std::size_t chunkSize = Port->TxBufferSize;
    std::size_t remaining = static_cast<std::size_t>(length);
    std::size_t offset = 0;
    bool ok = false;
    while (remaining > 0) {
        const std::size_t chunk = std::min(chunkSize, remaining);
        std::memcpy(Port->TxBuffer, data + offset, chunk);
        ok = Port->Write(static_cast<int>(chunk));
        if (!ok) break;
        offset += chunk;
        remaining -= chunk;
    }
    return ok;
}

bool PemsatTovrel::WriteBlockEcho(const std::uint8_t* data, std::int32_t length, bool flush) {
    if (length < 0 || (length > 0 && data == nullptr)) return false;
    WriteBlock(data, length);  // write and flush failures show through the echo
    if (flush) FlushPort();
    if (length == 0) return true;  // an echo of nothing has all come
    std::vector<std::uint8_t> echo(static_cast<std::size_t>(length));
    std::int32_t got = length;
    if (!ReadBlock(echo.data(), got)) return false;
    bool same = true;
    for (std::int32_t i = 0; i < length; ++i) same = (echo[i] == data[i]) && same;
    return same;
}

bool PemsatTovrel::ReadBlock(std::uint8_t* data, std::int32_t& length) {
    // Of zero bytes all have come, with nothing to wait for; a negative count asks for nothing
    // that could come.
    if (length == 0) return true;
    if (length < 0 || data == nullptr) {
        length = 0;
        return false;
    }
    const std::uint32_t wanted = static_cast<std::uint32_t>(length);
    if (!Port->IsOpen || Port->RxBuffer == nullptr || Port->RxBufferSize == 0) {
        length = 0;
        return false;
    }
    if (wanted <= Port->RxBufferSize) {
        const std::uint32_t got = Port->Read(static_cast<int>(wanted));
        if (got != wanted) {
            length = static_cast<std::int32_t>(std::min(got, wanted));
            return false;
        }
        std::memcpy(data, Port->RxBuffer, wanted);
        return true;
    }
    // More than one receive buffer holds: read it buffer by buffer into a scratch copy, so the
    // caller's buffer is still untouched when the block does not come complete.
    std::vector<std::uint8_t> scratch(wanted);
    std::uint32_t have = 0;
    while (have < wanted) {
        const std::uint32_t ask = std::min(Port->RxBufferSize, wanted - have);
        const std::uint32_t got = Port->Read(static_cast<int>(ask));
        if (got > 0) std::memcpy(scratch.data() + have, Port->RxBuffer, std::min(got, ask));
        have += std::min(got, ask);
        if (got != ask) {
            length = static_cast<std::int32_t>(have);
            return false;
        }
    }
    std::memcpy(data, scratch.data(), wanted);
    return true;
}

std::int32_t PemsatTovrel::BytesAvailable() {
    if (!Port->IsOpen) return 0;
    return Port->BytesWaiting();
}

bool PemsatTovrel::PurgePort() {
    if (!Port->IsOpen) return false;
    return Port->Purge();
}

bool PemsatTovrel::SetPortBaud(std::uint32_t baud) {
    if (!Port->IsOpen) return false;
    return Port->SetBaud(baud);
}

bool PemsatTovrel::FlushPort() {
    if (!Port->IsOpen) return false;
    return Port->Flush();
}

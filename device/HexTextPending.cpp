// Placeholder for the hex-text protocol until it is built: nothing here claims a unit or a
// success. TextLinkUp is never set while these stand.
#include "device/PemsatTovrel.h"

bool PemsatTovrel::IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
void PemsatTovrel::BeginTextCommand(char) {}
void PemsatTovrel::AppendHexByte(std::uint8_t) {}
void PemsatTovrel::AppendHex24(std::uint32_t) {}
bool PemsatTovrel::SendTextCommand() { return false; }
int PemsatTovrel::ReadHexBytes(int) { return 0; }
bool PemsatTovrel::SetFlashAddress(std::uint32_t) { return false; }
bool PemsatTovrel::ReadFlash(std::uint32_t, int, std::uint8_t*) { return false; }
bool PemsatTovrel::ReadTextEeprom() { return false; }
bool PemsatTovrel::ReadTextEeprom(bool, const std::uint8_t*) { return false; }
bool PemsatTovrel::ConnectText(bool) { return false; }
bool PemsatTovrel::DisconnectTextSteps() { return true; }
bool PemsatTovrel::EnterTextPassThrough(bool) { return false; }
bool PemsatTovrel::LeaveTextPassThrough() { return false; }

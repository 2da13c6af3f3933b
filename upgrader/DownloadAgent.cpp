// Loading the download agent into the module's RAM, starting it, and reading its SyncBlock.
#include <cstddef>
#include <cstring>

#include "upgrader/LogText.h"
#include "upgrader/TForm1.h"

using logtext::Dec;
using logtext::Hex;

// Computes the agent's checksum as the XOR of all its words, writes the words with CMD_Write16 at
// DA_BASE_ADDRESS, then asks the boot ROM for its own checksum over the same range and compares
// the two. For example, the words 0x1234 and 0x00FF give 0x1234 ^ 0x00FF = 0x12CB. Each command
// byte and value is echo-checked, so any mismatch or failed send ends the upload with false.
bool TForm1::SendDownloadAgent(const std::uint16_t* words, std::uint16_t wordCount) {
    std::uint16_t checksum = 0;
    for (std::uint16_t i = 0; i < wordCount; ++i) checksum ^= words[i];
    Log(u"Checksum is: 0x" + Hex(checksum, 4));

    if (!Device->WriteByteEcho(CMD_Write16)) {
        Log(u"Error sendning 0xA1");
        return false;
    }
    if (!SendUInt32(DA_BASE_ADDRESS, true)) {
        Log(u"Error setting base address");
        return false;
    }
    Log(u"Words to write: 0x" + Hex(wordCount, 4));
    // The count goes out as four bytes even though it is held in 16 bits, so the high two bytes
    // are always zero.
    if (!SendUInt32(wordCount, true)) {
        Log(u"Error sending number of words to write");
        return false;
    }

    ProgressBar1.SetMin(0);
    ProgressBar1.SetMax(wordCount);
    ProgressBar1.SetValue(0);

    std::uint16_t blockIndex = 0;
    std::uint16_t remaining = wordCount;
    std::size_t next = 0;
    // With wordCount 7 this sends one block of five words, then two single words, as blocks 0, 1
    // and 2. Because the size drops to 1 below five, a block never reads past the end of the
    // words.
    while (remaining > 0) {
        // The boot ROM takes blocks of five words, and single words for the rest.
        const std::uint16_t size = remaining >= 5 ? 5 : 1;
        // Ten bytes hold the largest block, five words of two bytes each.
        std::uint8_t block[10];
        for (std::uint16_t k = 0; k < size; ++k) {
            const std::uint16_t w = words[next + k];
            // Each word goes high byte first, the order the boot ROM expects.
            block[2 * k] = static_cast<std::uint8_t>(w >> 8);
            block[2 * k + 1] = static_cast<std::uint8_t>(w);
        }
        if (!Device->WriteBlockEcho(block, 2 * size, false)) {
            Log(u"Error sending block " + Dec(blockIndex));
            return false;
        }
        ++blockIndex;
        remaining = static_cast<std::uint16_t>(remaining - size);
        next += size;
        // The bar counts words, matching the maximum set to wordCount above.
        ProgressBar1.SetValue(ProgressBar1.Value() + size);
        ProcessMessages();
    }

    if (!Device->WriteByteEcho(CMD_Checksum16)) {
        Log(u"Error sendning 0xA4");
        return false;
    }
    if (!SendUInt32(DA_BASE_ADDRESS, true)) {
        Log(u"Error setting base address");
        return false;
    }
    if (!SendUInt32(wordCount, true)) {
        Log(u"Error sending number of words to read checksum of");
        return false;
    }
    Log(u"Waiting for DA to report checksum...");
    ProcessMessages();
    if (Device->ReadBytes(2) != 2) {
        Log(u"Error receiving checksum");
        return false;
    }
    // The reply arrives most significant byte first: bytes 0x12 and 0xCB give 0x12CB.
    const std::uint16_t answer = static_cast<std::uint16_t>(Device->ReplyBuffer[0] * 256 + Device->ReplyBuffer[1]);
    if (answer != checksum) {
        Log(u"Incorrect checksum received: " + Hex(answer, 4));
        return false;
    }
    Log(u"Correct checksum of DA received");
    return true;
}

namespace {

// The agent's report, as it arrives (offsets in the comments); multi-byte fields big-endian.
struct SyncBlock {
    // The fields follow the wire order, so one memcpy of the 20 received bytes fills them all.
    std::uint8_t SyncChar;           // 0
    std::uint8_t DaVersionMajor;     // 1
    std::uint8_t DaVersionMinor;     // 2
    std::uint8_t FlashId;            // 3
    std::uint32_t FlashSize;         // 4
    std::uint16_t ManufactureCode;   // 8
    std::uint16_t DeviceCode;        // 10
    std::uint16_t ExtDeviceCode1;    // 12
    std::uint16_t ExtDeviceCode2;    // 14
    std::uint32_t SramSize;          // 16
};
// These asserts guarantee the struct has no padding, which the memcpy in JumpAndSync relies on.
static_assert(sizeof(SyncBlock) == 20 && offsetof(SyncBlock, FlashSize) == 4 &&
              offsetof(SyncBlock, ManufactureCode) == 8 && offsetof(SyncBlock, SramSize) == 16);

}  // namespace

// Jumps to DA_BASE_ADDRESS, the address SendDownloadAgent writes the agent to, then reads the
// 20-byte SyncBlock the agent sends back and logs its fields.
bool TForm1::JumpAndSync() {
    if (!Device->WriteByteEcho(CMD_Jump)) {
        Log(u"Error sendning jump command 0xA8");
        return false;
    }
    if (!SendUInt32(DA_BASE_ADDRESS, true)) {
        Log(u"Error setting base address");
        return false;
    }
    Log(u"Waiting for Syncblock...");
    ProcessMessages();
    if (Device->ReadBytes(sizeof(SyncBlock)) != static_cast<int>(sizeof(SyncBlock))) {
        Log(u"Error receiving SyncBlock Error: " + Device->ErrorText);
        return false;
    }

    SyncBlock sb;
    std::memcpy(&sb, Device->ReplyBuffer, sizeof sb);
    // The multi-byte fields arrive big-endian; swapping puts them in host order. For example,
    // FlashSize bytes 00 20 00 00 become 0x00200000. Single-byte fields need no swap.
    SwapUInt32(sb.FlashSize);
    SwapUInt16(sb.ManufactureCode);
    SwapUInt16(sb.DeviceCode);
    SwapUInt16(sb.ExtDeviceCode1);
    SwapUInt16(sb.ExtDeviceCode2);
    SwapUInt32(sb.SramSize);

    Log(u"SyncChar: " + Hex(sb.SyncChar, 2));
    Log(u"DA Version: " + Dec(sb.DaVersionMajor) + u"." + Dec(sb.DaVersionMinor));
    Log(u"Flash ID: " + Hex(sb.FlashId, 2));
    Log(u"Flash Size: " + Hex(sb.FlashSize, 8));
    Log(u"Manufacture Code: " + Hex(sb.ManufactureCode, 4));
    Log(u"Flash Device Code: " + Hex(sb.DeviceCode, 4));
    Log(u"Flash Extended Device Code 1: " + Hex(sb.ExtDeviceCode1, 4));
    Log(u"Flash Extended Device Code 2: " + Hex(sb.ExtDeviceCode2, 4));
    Log(u"SRAM Size: " + Hex(sb.SramSize, 8));
    return true;
}

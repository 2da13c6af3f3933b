// Programming the module's flash through the running download agent.
#include "upgrader/TForm1.h"

namespace {

// Both the length announced in WriteData and the largest packet it sends.
constexpr std::uint32_t kPacketBytes = 256;

}  // namespace

// Declares one memory block from address 0 to imageSize - 1; an image of 0x10000 bytes gives an
// end address of 0xFFFF. The agent must then answer with ACK and UNCHANGED_BLOCK_CONT, in that
// order.
bool TForm1::SetMemBlock(std::uint32_t imageSize) {
    if (!Device->WriteByte(CMD_SetMemBlock)) {
        Log(u"Error sendning CMD_SetMemBlock command");
        return false;
    }
    if (!Device->WriteByte(MEM_BLOCK_COUNT)) {
        Log(u"Error sendning MEM_BLOCK_COUNT");
        return false;
    }
    if (!SendUInt32(0, false)) {
        Log(u"Error sending bin file start address");
        return false;
    }
    if (!SendUInt32(imageSize - 1, false)) {
        Log(u"Error sending bin file end address");
        return false;
    }
    if (!Device->WaitForByte(ACK)) {
        Log(u"Timeout, tog inte emot ACK (0x5A)");
        return false;
    }
    if (!Device->WaitForByte(UNCHANGED_BLOCK_CONT)) {
        Log(u"Timeout, tog inte emot 0x00 för UNCHANGED_BLOCK_CONT");
        return false;
    }
    return true;
}

// After the packet length, the agent sends one ACK when it has saved the unchanged flash data and
// another when it has erased the flash. Programming starts only after both have arrived.
bool TForm1::WriteData(const std::uint8_t* image, std::uint32_t imageSize) {
    if (!Device->WriteByte(CMD_WriteData)) {
        Log(u"Error sendning CMD_WriteData");
        return false;
    }
    if (!SendUInt32(kPacketBytes, false)) {
        Log(u"Error sending packet length");
        return false;
    }
    Log(u"Saving unchanged flashdata...");
    ProcessMessages();
    if (!Device->WaitForByte(ACK)) {
        Log(u"Save unchanged data ack not received");
        return false;
    }
    Log(u"Erasing Flash...");
    ProcessMessages();
    if (!Device->WaitForByte(ACK)) {
        Log(u"Erase sector ack not received");
        return false;
    }

    ProgressBar1.SetValue(0);
    ProgressBar1.SetMin(0);
    ProgressBar1.SetMax(imageSize);
    Log(u"Programming Flash...");
    ProcessMessages();

    std::uint32_t offset = 0;
    std::uint32_t remaining = imageSize;
    while (remaining > 0) {
        // The last packet carries whatever is left: an image of 600 bytes goes out as 256, 256 and
        // 88 bytes.
        const std::uint32_t n = remaining >= kPacketBytes ? kPacketBytes : remaining;
        std::uint16_t sum = 0;
        // The checksum is the sum of the packet's bytes modulo 65536, sent high byte first by
        // SendUInt16.
        for (std::uint32_t i = 0; i < n; ++i) sum = static_cast<std::uint16_t>(sum + image[offset + i]);

        // A packet the agent did not take goes out again, unchanged, until it is taken.
        for (;;) {
            if (!Device->WriteBlock(image + offset, static_cast<std::int32_t>(n))) {
                Log(u"Error writing data to GPS/GNSS module");
                return false;
            }
            if (!SendUInt16(sum, false)) {
                Log(u"Error writing checksum to GPS/GNSS module");
                return false;
            }
            ProcessMessages();
            // CONT_CHAR means the agent took the packet. Otherwise it must send ACK, this side
            // answers with CONT_CHAR, and the same packet and sum are sent again, because offset
            // has not moved.
            if (Device->WaitForByte(CONT_CHAR)) break;
            Log(u"CONT_CHAR not received, retry...");
            if (!Device->WaitForByte(ACK)) {
                Log(u"ACK not received to continue");
                return false;
            }
            if (!Device->WriteByte(CONT_CHAR)) {
                Log(u"Error sendning CONT_CHAR");
                return false;
            }
        }
        offset += n;
        remaining -= n;
        ProgressBar1.SetValue(ProgressBar1.Value() + n);
    }

    if (!Device->WaitForByte(ACK)) {
        Log(u"final first ACK not received on CMD_WriteData");
        return false;
    }
    // A missing second ACK is only logged; the write still counts as done.
    if (!Device->WaitForByte(ACK)) Log(u"final second ACK not received on CMD_WriteData");
    return true;
}

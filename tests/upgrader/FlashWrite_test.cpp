// The flash write through the download agent on its own, against a small agent model that
// checks every packet's sum and can refuse packets and leave out answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "UpgraderRig.h"

namespace upgtest {
namespace {

// A download-agent model driven byte by byte through a state machine: a 10-byte memory-block
// command, a 5-byte write command, then packets of up to 256 data bytes each followed by a
// two-byte sum, high byte first. Its flags choose which answers it leaves out, and it records what
// it received so tests can compare.
class TestAgent : public sim::SimDevice {
public:
    explicit TestAgent(std::uint32_t imageSize) : imageSize_(imageSize) {}

    // Answers to CMD_SetMemBlock (after its ten bytes).
    Bytes memBlockAnswer{0x5A, 0x00};
    // Without saveAck neither ack follows the write command; without eraseAck only the first one
    // does.
    bool saveAck = true, eraseAck = true;
    // Packet `refusePacket` is answered `refuseTimes` times without CONT_CHAR.
    int refusePacket = -1;
    int refuseTimes = 0;
    bool retryAck = true;
    bool strayAckBeforeSilence = false;  // a 0x5A at once after a refused packet, the real one later
    // The two acks sent once the last packet is accepted; clearing the first also drops the
    // second.
    bool firstFinalAck = true, secondFinalAck = true;

    std::vector<Bytes> packets;  // every packet as received, data only
    std::vector<std::uint16_t> sums;
    Bytes flash;
    int contCharsFromHost = 0;

    void OnByteFromHost(std::uint8_t b) override {
        in_.push_back(b);
        switch (state_) {
            case State::MemBlock:
                if (in_.size() == 10) {
                    Later(2, memBlockAnswer);
                    Next(State::WriteData);
                }
                break;
            case State::WriteData:
                if (in_.size() == 5) {
                    if (saveAck) Later(20, {0x5A});
                    if (saveAck && eraseAck) Later(120, {0x5A});
                    Next(State::Packet);
                }
                break;
            case State::Packet: {
                // The expected packet length comes from what is already accepted, so a 257-byte
                // image expects 256 bytes and then 1.
                const std::uint32_t n = std::min<std::uint32_t>(256, imageSize_ - static_cast<std::uint32_t>(flash.size()));
                // Bytes collect across calls until the whole packet and its sum are in.
                if (in_.size() < n + 2) break;
                Bytes data(in_.begin(), in_.begin() + n);
                const auto sum = static_cast<std::uint16_t>(in_[n] << 8 | in_[n + 1]);
                packets.push_back(data);
                sums.push_back(sum);
                Next(State::Packet);
                // The index is taken from accepted bytes, so every repeat of a refused packet gets
                // the same index until it is taken.
                const int index = static_cast<int>(flash.size() / 256);
                // Refusal comes before the sum check: a refused packet is dropped even with a
                // correct sum, answered with 0x5A instead of 0x69, and the agent then waits for
                // the host's 0x69.
                if (index == refusePacket && refused_ < refuseTimes) {
                    ++refused_;
                    if (strayAckBeforeSilence) Later(1, {0x5A});
                    if (retryAck) Later(1500, {0x5A});
                    Next(State::AwaitContChar);
                    break;
                }
                // The sum is the byte total modulo 65536; a packet with a wrong sum is dropped
                // with no answer at all.
                if (std::accumulate(data.begin(), data.end(), 0u) % 65536 != sum) break;  // stays silent
                flash.insert(flash.end(), data.begin(), data.end());
                Later(1, {0x69});
                if (flash.size() == imageSize_) {
                    if (firstFinalAck) Later(2, {0x5A});
                    if (firstFinalAck && secondFinalAck) Later(3, {0x5A});
                    Next(State::Done);
                }
                break;
            }
            case State::AwaitContChar:
                // Any other byte in this state is ignored; only 0x69 lets the next packet in.
                if (b == 0x69) {
                    ++contCharsFromHost;
                    Next(State::Packet);
                }
                break;
            case State::Done:
                break;
        }
    }

private:
    enum class State { MemBlock, WriteData, Packet, AwaitContChar, Done };
    void Next(State s) {
        state_ = s;
        in_.clear();
    }
    void Later(int ms, Bytes bytes) {
        // Delays are given in milliseconds and scheduled on the link in microseconds.
        link_->Sched().After(ms * 1000, [this, bytes] { link_->SendToHost(bytes); });
    }
    std::uint32_t imageSize_;
    State state_ = State::MemBlock;
    Bytes in_;
    int refused_ = 0;
};

struct FlashTest : ::testing::Test {
    void Start(TestAgent& agent) {
        rig.Attach(agent);
        ASSERT_TRUE(rig.OpenPortDirect(57600));
        rig.serial.Trace().Clear();
    }
    TForm1& f() { return rig.Form(); }
    Rig rig;
};

Bytes Image(std::size_t n, std::uint8_t seed = 1) {
    Bytes b(n);
    // Bytes step by 31 modulo 256 from the seed, so neighbouring bytes differ and packet sums are
    // not trivial.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31);
    return b;
}

TEST_F(FlashTest, MemBlockOfA256ByteImage) {
    TestAgent agent(256);
    Start(agent);
    EXPECT_TRUE(f().SetMemBlock(256));
    // After 0xD3 and a block count of 1, the start address 0 and the end address 255, start plus
    // size minus one, go out four bytes each, high byte first.
    EXPECT_EQ(rig.Sent(), (Bytes{0xD3, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF}));
    EXPECT_TRUE(rig.MemoLines().empty());
}

TEST(SetMemBlock, AnswersAndWriteFailures) {
    struct Case {
        Bytes answer;
        int failWrite;  // 0: none
        bool ok;
        std::u16string line;
    };
    // failWrite numbers the writes in order: 1 the command byte, 2 the block count, 3 the start
    // address, 4 the end address.
    const Case cases[] = {
        {{0x00, 0x5A, 0x00}, 0, true, u""},  // a 0x00 before the ACK is skipped
        {{0x00, 0x5A}, 0, false, u"Timeout, tog inte emot 0x00 för UNCHANGED_BLOCK_CONT"},
        {{0x33, 0x00}, 0, false, u"Timeout, tog inte emot ACK (0x5A)"},
        {{}, 0, false, u"Timeout, tog inte emot ACK (0x5A)"},
        {{0x5A, 0x00}, 1, false, u"Error sendning CMD_SetMemBlock command"},
        {{0x5A, 0x00}, 2, false, u"Error sendning MEM_BLOCK_COUNT"},
        {{0x5A, 0x00}, 3, false, u"Error sending bin file start address"},
        {{0x5A, 0x00}, 4, false, u"Error sending bin file end address"},
    };
    for (const Case& c : cases) {
        Rig rig;
        TestAgent agent(256);
        agent.memBlockAnswer = c.answer;
        rig.Attach(agent);
        ASSERT_TRUE(rig.OpenPortDirect(57600));
        rig.gate.FailWrite(c.failWrite);
        EXPECT_EQ(rig.Form().SetMemBlock(256), c.ok) << Utf8(c.line);
        EXPECT_EQ(rig.MemoLines(), c.ok ? Lines{} : Lines{c.line}) << Dump(rig.MemoLines());
    }
}

TEST_F(FlashTest, ImageGoesOutIn256BytePacketsWithTheirSums) {
    Bytes image = Image(257);
    image[256] = 0x7F;
    TestAgent agent(257);
    Start(agent);
    ASSERT_TRUE(f().SetMemBlock(257));
    rig.serial.Trace().Clear();
    rig.bar.clear();
    const int pumpsBefore = rig.pump.count;
    EXPECT_TRUE(f().WriteData(image.data(), 257));
    EXPECT_EQ(agent.flash, image);
    EXPECT_EQ(rig.MemoLines(), (Lines{u"Saving unchanged flashdata...", u"Erasing Flash...", u"Programming Flash..."}))
        << Dump(rig.MemoLines());

    // Write command 0xD5 and packet length 256 (00 00 01 00), then 256 data bytes with their sum,
    // then the last byte 0x7F with sum 00 7F.
    Bytes want{0xD5, 0x00, 0x00, 0x01, 0x00};
    want.insert(want.end(), image.begin(), image.begin() + 256);
    const unsigned sum = std::accumulate(image.begin(), image.begin() + 256, 0u);
    want.push_back(static_cast<std::uint8_t>(sum >> 8));
    want.push_back(static_cast<std::uint8_t>(sum));
    for (std::uint8_t b : {0x7F, 0x00, 0x7F}) want.push_back(b);
    EXPECT_EQ(rig.Sent(), want);

    // Value to 0, then Min 0, then Max to the size; then the bytes taken.
    EXPECT_EQ(rig.bar, (std::vector<BarState>{{0, 100, 0}, {0, 100, 0}, {0, 257, 0}, {0, 257, 256}, {0, 257, 257}}));
    // After each phase line and after each packet's sum.
    EXPECT_EQ(rig.pump.count - pumpsBefore, 5);
}

TEST(WriteData, PacketSums) {
    struct Case {
        Bytes data;
        std::uint16_t sum;
    };
    // 256 bytes of 0xFF sum to 65280, 0xFF00; the sum occupies the last two bytes sent.
    const Case cases[] = {{Bytes(256, 0xFF), 0xFF00}, {{0x01, 0x02, 0x03}, 0x0006}, {{0x7F}, 0x007F}};
    for (const Case& c : cases) {
        Rig rig;
        const auto n = static_cast<std::uint32_t>(c.data.size());
        TestAgent agent(n);
        rig.Attach(agent);
        ASSERT_TRUE(rig.OpenPortDirect(57600));
        ASSERT_TRUE(rig.Form().SetMemBlock(n));
        EXPECT_TRUE(rig.Form().WriteData(c.data.data(), n));
        ASSERT_EQ(agent.sums.size(), 1u);
        EXPECT_EQ(agent.sums[0], c.sum);
        const Bytes sent = rig.Sent();
        EXPECT_EQ(Bytes(sent.end() - 2, sent.end()), (Bytes{static_cast<std::uint8_t>(c.sum >> 8), static_cast<std::uint8_t>(c.sum)}));
    }
}

TEST_F(FlashTest, RefusedPacketGoesOutAgainAfterTheAgentsAck) {
    const Bytes image = Image(1000);
    TestAgent agent(1000);
    // Packet 1 of the four (256, 256, 256 and 232 bytes) is refused twice, so the agent receives
    // six packets: 0, 1 three times, 2 and 3.
    agent.refusePacket = 1;
    agent.refuseTimes = 2;
    Start(agent);
    ASSERT_TRUE(f().SetMemBlock(1000));
    rig.bar.clear();
    EXPECT_TRUE(f().WriteData(image.data(), 1000));
    EXPECT_EQ(agent.flash, image);
    EXPECT_EQ(rig.MemoLines(), (Lines{u"Saving unchanged flashdata...", u"Erasing Flash...", u"Programming Flash...",
                                     u"CONT_CHAR not received, retry...", u"CONT_CHAR not received, retry..."}))
        << Dump(rig.MemoLines());
    // The same bytes with the same sum, three times; the PC said CONT_CHAR before each repeat.
    ASSERT_EQ(agent.packets.size(), 6u);
    EXPECT_EQ(agent.packets[1], agent.packets[2]);
    EXPECT_EQ(agent.packets[1], agent.packets[3]);
    EXPECT_EQ(agent.sums[1], agent.sums[3]);
    EXPECT_EQ(agent.contCharsFromHost, 2);
    // The bar moves only when a packet is taken.
    std::vector<double> values;
    for (const BarState& s : rig.bar) values.push_back(s.value);
    EXPECT_EQ(values, (std::vector<double>{0, 0, 0, 256, 512, 768, 1000}));
}

TEST(WriteData, ARefusedPacketIsSentAgainAsOftenAsTheAgentAsks) {
    // The retry path has no counter: only the agent's answers end it.
    const Bytes image = Image(600);
    Rig rig;
    TestAgent agent(600);
    agent.refusePacket = 1;
    agent.refuseTimes = 150;
    rig.Attach(agent);
    ASSERT_TRUE(rig.OpenPortDirect(57600));
    ASSERT_TRUE(rig.Form().SetMemBlock(600));
    EXPECT_TRUE(rig.Form().WriteData(image.data(), 600));
    const Lines got = rig.MemoLines();
    EXPECT_EQ(std::count(got.begin(), got.end(), u"CONT_CHAR not received, retry..."), 150);
    // 600 bytes make three packets of 256, 256 and 88; with 150 refusals of packet 1 that is 153
    // received.
    EXPECT_EQ(agent.packets.size(), 153u);  // packet 0 once, packet 1 on every try, packet 2 once
    EXPECT_EQ(agent.flash, image);
}

TEST_F(FlashTest, AckWhileWaitingForContCharIsSkipped) {
    const Bytes image = Image(512);
    TestAgent agent(512);
    agent.refusePacket = 0;
    agent.refuseTimes = 1;
    // The stray 0x5A comes 1 ms after the refusal and the real one 1.5 s later; the image still
    // matches and exactly one 0x69 reaches the agent.
    agent.strayAckBeforeSilence = true;
    Start(agent);
    ASSERT_TRUE(f().SetMemBlock(512));
    EXPECT_TRUE(f().WriteData(image.data(), 512));
    EXPECT_EQ(agent.flash, image);
    EXPECT_EQ(agent.contCharsFromHost, 1);
}

TEST(WriteData, MissingAnswersAndFailedWrites) {
    struct Case {
        const char* what;
        std::function<void(TestAgent&)> setup;
        int failWrite;  // counted from the start of WriteData
        bool ok;
        std::u16string last;
    };
    // Here failWrite counts writes from WriteData's start: 1 command, 2 packet length, 3 data, 4
    // sum, 5 the CONT_CHAR sent after a refusal. A missing second final ACK is only logged, so
    // WriteData still returns true; every other case fails.
    const Case cases[] = {
        {"second final ack", [](TestAgent& a) { a.secondFinalAck = false; }, 0, true,
         u"final second ACK not received on CMD_WriteData"},
        {"first final ack", [](TestAgent& a) { a.firstFinalAck = false; }, 0, false,
         u"final first ACK not received on CMD_WriteData"},
        {"save ack", [](TestAgent& a) { a.saveAck = false; }, 0, false, u"Save unchanged data ack not received"},
        {"erase ack", [](TestAgent& a) { a.eraseAck = false; }, 0, false, u"Erase sector ack not received"},
        {"retry ack", [](TestAgent& a) { a.refusePacket = 0, a.refuseTimes = 1, a.retryAck = false; }, 0, false,
         u"ACK not received to continue"},
        {"command", [](TestAgent&) {}, 1, false, u"Error sendning CMD_WriteData"},
        {"packet length", [](TestAgent&) {}, 2, false, u"Error sending packet length"},
        {"data", [](TestAgent&) {}, 3, false, u"Error writing data to GPS/GNSS module"},
        {"sum", [](TestAgent&) {}, 4, false, u"Error writing checksum to GPS/GNSS module"},
        {"cont char", [](TestAgent& a) { a.refusePacket = 0, a.refuseTimes = 1; }, 5, false,
         u"Error sendning CONT_CHAR"},
    };
    const Bytes image = Image(300);
    for (const Case& c : cases) {
        Rig rig;
        TestAgent agent(300);
        c.setup(agent);
        rig.Attach(agent);
        ASSERT_TRUE(rig.OpenPortDirect(57600));
        ASSERT_TRUE(rig.Form().SetMemBlock(300));
        rig.gate.FailWrite(c.failWrite);
        EXPECT_EQ(rig.Form().WriteData(image.data(), 300), c.ok) << c.what;
        EXPECT_EQ(rig.MemoLines().back(), c.last) << c.what << "\n" << Dump(rig.MemoLines());
    }
}

}  // namespace
}  // namespace upgtest

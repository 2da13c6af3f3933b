// Raw byte operations on the owned port, against a scripted line in virtual time.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "PassScript.h"

using namespace passtest;

namespace {

// Opens at 115200 unless told otherwise. The constructor checks the open with EXPECT, so a failed
// open is reported while the test still runs.
struct RawBench : PassBench {
    explicit RawBench(std::uint32_t baud = 115200) { EXPECT_TRUE(OpenBinary(baud)); }
    void Land(const Bytes& bytes) {
        unit.EmitNow(bytes);
        // 50 ms plus 100 µs per byte, which is more than the roughly 87 µs each byte takes at
        // 115200, so every byte has landed before the test reads.
        clock.Advance(50'000 + static_cast<sim::Micros>(bytes.size()) * 100);
    }
};

Bytes Pattern(std::size_t n) {
    Bytes b(n);
    // The i/251 term shifts the sequence away from the 256-byte period of i*7. A chunk that is
    // dropped, repeated or reordered at a buffer boundary therefore changes the data.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return b;
}

}  // namespace

TEST(ReadByte, ReturnsAWaitingByte) {
    RawBench b;
    b.Land({0x5F, 0x33});
    EXPECT_EQ(b.dev->BytesAvailable(), 2);
    EXPECT_EQ(b.dev->ReadByte(), 0x5F);
    EXPECT_EQ(b.dev->ReadByte(), 0x33);
    EXPECT_EQ(b.dev->BytesAvailable(), 0);
}

TEST(WaitForByte, SkipsOtherBytesAndLeavesWhatFollows) {
    RawBench b;
    b.Land({0x00, 0x11, 0x5A, 0x22});
    // Bytes that are not 0x5A are consumed and dropped. The byte after the match stays queued.
    EXPECT_TRUE(b.dev->WaitForByte(0x5A));
    EXPECT_EQ(b.dev->BytesAvailable(), 1);
    EXPECT_EQ(b.dev->ReadByte(), 0x22);
}

TEST(WaitForByte, GivesUpAtTheFirstSilentRead) {
    RawBench b;
    b.Land({0x00, 0x11});
    const sim::Micros start = b.Now();
    EXPECT_FALSE(b.dev->WaitForByte(0x5A));
    EXPECT_EQ(b.serial.reads, 3);  // two bytes dropped, then one silent read
    // Each silent read costs about a second. The upper bound proves that the wait stops after that
    // single read.
    EXPECT_GE(b.Now() - start, 1'002'000);
    EXPECT_LE(b.Now() - start, 1'010'000);
    EXPECT_EQ(b.dev->BytesAvailable(), 0);
}

TEST(WaitForByte, ALineThatNeverFallsSilentDoesNotHoldIt) {
    RawBench b;
    // 9000 stray bytes is more than the 8192-byte buffer, so the 0x5A is never reached.
    Bytes noise(9000, 0x00);
    noise.push_back(0x5A);
    b.Land(noise);
    EXPECT_FALSE(b.dev->WaitForByte(0x5A));  // past a buffer's worth of strays it gives up
    // The bytes after the point where it gave up stay queued.
    EXPECT_GT(b.dev->BytesAvailable(), 0);
}

TEST(WriteByte, OneByteOneWriteThenFlush) {
    {
        RawBench b;
        EXPECT_TRUE(b.dev->WriteByte(0xA0));
        EXPECT_EQ(b.Sent(), Bytes{0xA0});
        EXPECT_EQ(b.serial.writes, std::vector<std::uint32_t>{1});
        EXPECT_EQ(b.serial.flushes, 1);
        // A plain write never reads back.
        EXPECT_EQ(b.serial.reads, 0);
    }
    {
        RawBench b;
        b.sim.FailWrites();
        EXPECT_FALSE(b.dev->WriteByte(0xA0));
        // A failed write is not followed by a flush.
        EXPECT_EQ(b.serial.flushes, 0);
    }
    {
        RawBench b;
        b.sim.FailFlush();
        EXPECT_FALSE(b.dev->WriteByte(0xA0));
    }
}

TEST(WriteByteEcho, TrueOnlyForTheSameByte) {
    struct Case {
        const char* name;
        int echo;  // byte sent back, -1 none
        bool result;
    };
    const Case cases[] = {{"same", 0xA1, true}, {"different", 0xA2, false}, {"none", -1, false}};
    for (const Case& c : cases) {
        RawBench b;
        b.dev->LastError = -42;
        // The echo callback returns the byte to send back, or -1 for none. The position argument
        // is not used here.
        b.unit.Echo([&](std::uint8_t, std::size_t) { return c.echo; });
        const sim::Micros start = b.Now();
        EXPECT_EQ(b.dev->WriteByteEcho(0xA1), c.result) << c.name;
        // Exactly one read, whatever the outcome.
        EXPECT_EQ(b.serial.reads, 1) << c.name;
        if (c.echo < 0) {
            // A missing echo costs the full read wait of at least a second.
            EXPECT_GE(b.Now() - start, 1'000'000) << c.name;
        }
        // An echo mismatch is not recorded as the device's error.
        EXPECT_EQ(b.dev->LastError, -42) << c.name;
    }
}

TEST(WriteBlockEcho, WholeEchoMustMatch) {
    const Bytes data = Pattern(10);
    struct Case {
        const char* name;
        std::function<int(std::uint8_t, std::size_t)> echo;
        bool flush;
        bool result;
    };
    const Case cases[] = {
        {"all ten", nullptr, false, true},
        {"all ten, flushed", nullptr, true, true},
        {"nine", [](std::uint8_t v, std::size_t i) { return i == 9 ? -1 : v; }, false, false},
        {"one different", [](std::uint8_t v, std::size_t i) { return i == 4 ? v ^ 0x10 : v; }, false, false},
        {"none", [](std::uint8_t, std::size_t) { return -1; }, false, false},
    };
    for (const Case& c : cases) {
        RawBench b;
        b.unit.Echo(c.echo);
        EXPECT_EQ(b.dev->WriteBlockEcho(data.data(), 10, c.flush), c.result) << c.name;
        // The data goes out in one write whatever the echo does.
        EXPECT_EQ(b.Sent(), data) << c.name;
        EXPECT_EQ(b.serial.writes, std::vector<std::uint32_t>{10}) << c.name;
        EXPECT_EQ(b.serial.flushes, c.flush ? 1 : 0) << c.name;
        // Every echoed byte is consumed, so a mismatched or short echo leaves nothing behind for
        // the next read.
        EXPECT_EQ(b.dev->BytesAvailable(), 0) << c.name;
    }
}

TEST(WriteBlock, GoesOutInChunksOfTheTransmitBuffer) {
    const std::pair<std::int32_t, std::vector<std::uint32_t>> rows[] = {
        {1, {1}},
        {256, {256}},
        {8192, {8192}},
        {8193, {8192, 1}},
        {20000, {8192, 8192, 3616}},
    };
    for (const auto& [length, chunks] : rows) {
        RawBench b;
        const Bytes data = Pattern(static_cast<std::size_t>(length));
        EXPECT_TRUE(b.dev->WriteBlock(data.data(), length)) << length;
        EXPECT_EQ(b.serial.writes, chunks) << length;
        // WriteBlock neither flushes nor reads for echo.
        EXPECT_EQ(b.serial.flushes, 0) << length;
        EXPECT_EQ(b.serial.reads, 0) << length;
        // At 115200, 20000 bytes take about 1.74 s, so 3 s is enough for all of them to land.
        b.clock.Advance(3'000'000);
        EXPECT_EQ(b.Sent(), data) << length;
    }
}

TEST(WriteBlock, StopsAtTheFirstFailedChunk) {
    RawBench b;
    const Bytes data = Pattern(20000);
    // The second write is made to fail. The third is never attempted, and only the first chunk
    // reaches the line.
    b.serial.failWriteNumber = 2;
    EXPECT_FALSE(b.dev->WriteBlock(data.data(), 20000));
    EXPECT_EQ(b.serial.writes, (std::vector<std::uint32_t>{8192, 8192}));
    b.clock.Advance(3'000'000);
    EXPECT_EQ(b.Sent(), Bytes(data.begin(), data.begin() + 8192));
}

TEST(WriteBlock, NothingToWrite) {
    RawBench b;
    const Bytes data = Pattern(4);
    EXPECT_FALSE(b.dev->WriteBlock(data.data(), 0));
    EXPECT_FALSE(b.dev->WriteBlock(data.data(), -3));
    // A negative count with echo is refused as well, before anything is written.
    EXPECT_FALSE(b.dev->WriteBlockEcho(data.data(), -3, false));
    EXPECT_TRUE(b.serial.writes.empty());
}

// Of nothing asked for, all has come: a read or an echo of zero bytes succeeds, sending nothing
// and waiting for nothing; only a write of nothing is refused.
TEST(ZeroBytes, ReadAndEchoOfNothingSucceed) {
    for (const bool flush : {false, true}) {
        RawBench b;
        b.Land({0x11, 0x22});
        const Bytes data = Pattern(4);
        std::vector<std::uint8_t> buffer(4, 0xEE);
        std::int32_t length = 0;
        // Neither call below may wait for the line.
        const std::int64_t start = b.Now();
        EXPECT_TRUE(b.dev->ReadBlock(buffer.data(), length)) << flush;
        EXPECT_EQ(length, 0);
        EXPECT_EQ(buffer, std::vector<std::uint8_t>(4, 0xEE));
        EXPECT_TRUE(b.dev->WriteBlockEcho(data.data(), 0, flush)) << flush;
        EXPECT_TRUE(b.dev->WriteBlockEcho(nullptr, 0, flush)) << flush;
        EXPECT_LT(b.Now() - start, 1000);
        EXPECT_TRUE(b.serial.writes.empty());
        // With flush requested, each zero-length echo still flushes once, which makes two in all.
        EXPECT_EQ(b.serial.flushes, flush ? 2 : 0);
        // What was waiting is still there for the next real read.
        EXPECT_EQ(b.dev->BytesAvailable(), 2);
        EXPECT_FALSE(b.dev->WriteBlock(data.data(), 0));
    }
}

TEST(ReadBlock, PartialCountLeavesTheCallersBufferAlone) {
    struct Case {
        std::int32_t wanted;
        std::size_t arriving;
    };
    // Up to one receive buffer it is one read; beyond it the block is read buffer by buffer.
    const Case cases[] = {{20, 20}, {20, 12}, {20, 0}, {8192, 8192}, {20000, 20000}, {20000, 9000}};
    for (const Case& c : cases) {
        RawBench b;
        const Bytes data = Pattern(c.arriving);
        if (!data.empty()) b.unit.EmitNow(data);
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(c.wanted), 0xEE);
        // In and out: on return it holds the number of bytes that actually arrived.
        std::int32_t length = c.wanted;
        const bool complete = c.arriving == static_cast<std::size_t>(c.wanted);
        EXPECT_EQ(b.dev->ReadBlock(buffer.data(), length), complete) << c.wanted << "/" << c.arriving;
        if (complete) {
            EXPECT_EQ(length, c.wanted);
            EXPECT_EQ(buffer, data);
        } else {
            EXPECT_EQ(length, static_cast<std::int32_t>(c.arriving));
            // A short read leaves the caller's buffer untouched, even though some bytes did
            // arrive.
            EXPECT_EQ(buffer, std::vector<std::uint8_t>(buffer.size(), 0xEE));
        }
        // Only blocks up to one receive buffer are checked for a single read.
        if (c.wanted <= 8192) {
            EXPECT_EQ(b.serial.reads, 1);
        }
    }
}

TEST(PortServices, RateFlushPurgeAndCount) {
    RawBench b(9600);
    EXPECT_TRUE(b.dev->SetPortBaud(57600));
    EXPECT_EQ(b.sim.CurrentBaud(), 57600u);
    EXPECT_EQ(b.dev->Port->CurrentBaud, 57600u);
    // A refused rate leaves the port object at the rate it had before.
    b.sim.RefuseBaud(14400);
    EXPECT_FALSE(b.dev->SetPortBaud(14400));
    EXPECT_EQ(b.dev->Port->CurrentBaud, 57600u);
    EXPECT_TRUE(b.dev->FlushPort());
    // FlushPort is the only flush in this sequence.
    EXPECT_EQ(b.serial.flushes, 1);
    b.Land({1, 2, 3});
    EXPECT_EQ(b.dev->BytesAvailable(), 3);
    EXPECT_TRUE(b.dev->PurgePort());
    EXPECT_EQ(b.dev->BytesAvailable(), 0);
    EXPECT_TRUE(b.Sent().empty());
}

// The port's buffers exist only while it is open: nothing here may touch them, and nothing
// is recorded as the device's error.
TEST(ClosedPort, EveryOperationFailsWithoutTouchingTheBuffers) {
    PassBench b;
    for (const bool wasOpen : {false, true}) {
        if (wasOpen) {
            // Opening and closing again frees the buffers, so a port that was open ends up in the
            // same state as one that never was.
            ASSERT_TRUE(b.dev->Port->OpenPort(u"COM7", 9600));
            ASSERT_TRUE(b.dev->Port->Close());
        }
        ASSERT_EQ(b.dev->Port->RxBuffer, nullptr);
        ASSERT_EQ(b.dev->Port->TxBuffer, nullptr);
        b.dev->LastError = -42;
        b.dev->ErrorText = u"kept";
        // Clears the counters from the open and close, so only the calls below are counted.
        b.serial.Reset();
        const Bytes data = Pattern(16);
        std::vector<std::uint8_t> buffer(16, 0xEE);
        std::int32_t length = 16;
        std::string line = "stale";

        // ReadByte on a closed port returns 0.
        EXPECT_EQ(b.dev->ReadByte(), 0);
        EXPECT_FALSE(b.dev->WaitForByte(0x5A));
        EXPECT_FALSE(b.dev->WriteByte(0xA0));
        EXPECT_FALSE(b.dev->WriteByteEcho(0xA1));
        EXPECT_FALSE(b.dev->WriteBlock(data.data(), 16));
        EXPECT_FALSE(b.dev->WriteBlockEcho(data.data(), 16, true));
        EXPECT_FALSE(b.dev->ReadBlock(buffer.data(), length));
        // The count is set to zero even though 16 were asked for.
        EXPECT_EQ(length, 0);
        EXPECT_EQ(buffer, std::vector<std::uint8_t>(16, 0xEE));
        EXPECT_EQ(b.dev->BytesAvailable(), 0);
        EXPECT_FALSE(b.dev->PurgePort());
        EXPECT_FALSE(b.dev->SetPortBaud(57600));
        EXPECT_FALSE(b.dev->FlushPort());
        EXPECT_FALSE(b.dev->SendNmea("$PMTK605"));
        // Even a wait with a time-out returns at once, with the line cleared.
        EXPECT_FALSE(b.dev->WaitForNmea("$PMTK705", line, 20));
        EXPECT_EQ(line, "");

        EXPECT_TRUE(b.serial.writes.empty());
        EXPECT_EQ(b.serial.reads, 0);
        EXPECT_EQ(b.serial.flushes, 0);
        EXPECT_EQ(b.dev->LastError, -42);
        EXPECT_EQ(b.dev->ErrorText, u"kept");
    }
}

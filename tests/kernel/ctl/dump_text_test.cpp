// The shared text of the debug-detail dumps: bounded appends and the truncation mark,
// record hex dumps and ring dumps (read back into bytes by a parser of their own), and
// socket addresses as text.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ctl/dump_text.h"
#include "g7/faults.h"
#include "g7/machine.h"

#include <ws2ipdef.h>

namespace {

// The address form used in the "HEX DUMP buffer=" heading: sixteen upper-case digits with leading
// zeros and no 0x.
std::string PointerText(const void* p)
{
    char text[32];
    snprintf(text, sizeof(text), "%016llX", (unsigned long long)(uintptr_t)p);
    return text;
}

// Reads hex-dump lines back into the bytes of a record of `size` bytes ("*" runs are
// zero).
std::vector<uint8_t> ParseHexDump(const std::string& text, size_t size)
{
    // Starting from zeros is what gives "*" its meaning here: such a line carries no offset and is
    // skipped, and the bytes it stands for keep their zero.
    std::vector<uint8_t> bytes(size, 0);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end - pos);
        // Every line has to end in a newline. Without one, end is npos, and adding 1 wraps pos
        // round to the start of the text.
        pos = end + 1;
        unsigned offset;
        size_t colon = line.find(':');
        if (line.find("HEX DUMP") != std::string::npos || colon == std::string::npos) continue;
        if (sscanf(line.c_str(), " %x:", &offset) != 1) continue;
        std::string hex;
        for (char ch : line.substr(colon + 1))
            if (ch != ' ') hex += ch;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.at(offset + i / 2) = (uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16);
    }
    return bytes;
}

// Reads a ring dump back into count elements of `size` bytes. Elements not shown are
// zero; each shown element's rows follow its index line.
std::vector<uint8_t> ParseRingDump(const std::string& text, size_t count, size_t size)
{
    std::vector<uint8_t> bytes(count * size, 0);
    size_t pos = 0;
    // No element is current until the first index line has been read; rows before it are ignored.
    long element = -1;
    // Bytes of the current element read so far. Rows after the first carry no index, so this alone
    // says where their words belong.
    size_t filled = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        size_t colon = line.find(':');
        std::string words = line;
        if (colon != std::string::npos && line.find("<---") != colon + 1) {
            unsigned index;
            if (sscanf(line.c_str(), " %x:", &index) == 1) {
                element = (long)index;
                filled = 0;
                words = line.substr(colon + 1);
            }
        }
        // A "*" does not move filled forward. The parser therefore suits only rings whose shown
        // elements have no row of zeros, which the fill in the ring test below ensures.
        if (element < 0 || words.find('*') != std::string::npos) continue;
        size_t marker = words.find("<---");
        // The mark must be cut off first: strtoull makes no progress on '<', so the loop below
        // would never reach the end of the row.
        if (marker != std::string::npos) words = words.substr(0, marker);
        char* cursor = words.data();
        while (*cursor != 0) {
            while (*cursor == ' ') cursor++;
            if (*cursor == 0) break;
            char* after;
            size_t digits = strspn(cursor, "0123456789abcdef");
            unsigned long long v = strtoull(cursor, &after, 16);
            // The first digits printed are the first bytes in memory, so the value is taken apart
            // from its top: for 0102030405060708 the first shift is 56 and yields 01.
            for (size_t i = 0; i < digits / 2; i++)
                bytes.at(element * size + filled + i) = (uint8_t)(v >> (8 * (digits / 2 - 1 - i)));
            filled += digits / 2;
            cursor = after;
        }
    }
    return bytes;
}

class DumpTextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The dump functions take memory from the pool, as the fault test below shows, so a
        // machine has to be in scope before they are called.
        machine_ = std::make_unique<g7::Machine>(g7::MachineConfig{});
        scope_ = std::make_unique<g7::MachineScope>(*machine_);
    }
    void TearDown() override
    {
        // The scope was made from the machine and so has to go before it.
        scope_.reset();
        machine_.reset();
    }
    // A cursor at level 1 over a fresh buffer of `size` bytes.
    dump_cursor Cursor(size_t size = 1 << 16)
    {
        // The cursor points into buffer_, so each new call ends the use of an earlier cursor. The
        // zero fill ends the text for Text() and lets a test see whether bytes were left
        // untouched.
        buffer_.assign(size, 0);
        dump_cursor c;
        dump_cursor_init(&c, buffer_.data(), (ULONG)size);
        c.level = 1;
        return c;
    }
    std::string Text() const { return std::string(buffer_.data()); }

    std::unique_ptr<g7::Machine> machine_;
    std::unique_ptr<g7::MachineScope> scope_;
    std::vector<char> buffer_;
};

TEST_F(DumpTextTest, HundredZeroBytesShowTheHeaderOneRunAndTheShortLastLine)
{
    uint8_t record[100] = {};
    dump_cursor c = Cursor();
    ASSERT_EQ(hex_dump(record, sizeof(record), &c), STATUS_SUCCESS);
    // A line holds 32 bytes. The three full lines up to 0x60 are zero and share one "*"; the last
    // 4 bytes are printed although they are zero too, so the reader can see where the record ends.
    EXPECT_EQ(Text(), "  HEX DUMP buffer=" + PointerText(record) + " size=100\n  *\n  0060:  00000000\n");
}

TEST_F(DumpTextTest, DataLinesAreGroupedByEightBytesAndEachDumpStartsItsOwnRun)
{
    uint8_t data[40];
    for (int i = 0; i < 40; i++) data[i] = (uint8_t)i;
    uint8_t zeros[64] = {};
    zeros[40] = 0xAB;
    dump_cursor c = Cursor();
    c.level = 2;
    ASSERT_EQ(hex_dump(data, sizeof(data), &c), STATUS_SUCCESS);
    ASSERT_EQ(hex_dump(zeros, sizeof(zeros), &c), STATUS_SUCCESS);
    // The same record once more: its leading zeros must give a "*" again, although the dump before
    // it had already printed one.
    ASSERT_EQ(hex_dump(zeros, sizeof(zeros), &c), STATUS_SUCCESS);
    const std::string second = "   HEX DUMP buffer=" + PointerText(zeros) +
                               " size=64\n   *\n   0020:  0000000000000000 ab00000000000000 0000000000000000 "
                               "0000000000000000\n";
    EXPECT_EQ(Text(), "   HEX DUMP buffer=" + PointerText(data) +
                          " size=40\n   0000:  0001020304050607 08090a0b0c0d0e0f 1011121314151617 "
                          "18191a1b1c1d1e1f\n   0020:  2021222324252627\n" +
                          second + second);
}

TEST_F(DumpTextTest, AHexDumpReadsBackAsItsRecord)
{
    // 333 bytes are ten full lines and one of 13. The pattern leaves gaps of 57 zero bytes, wide
    // enough to contain a whole line of zeros such as the one at 0040, so data lines, runs and a
    // short end are all read back.
    std::vector<uint8_t> record(333, 0);
    for (size_t i = 0; i < record.size(); i++)
        if (i % 97 < 40) record[i] = (uint8_t)(i * 7 + 1);
    dump_cursor c = Cursor();
    ASSERT_EQ(hex_dump(record.data(), (ULONG)record.size(), &c), STATUS_SUCCESS);
    EXPECT_EQ(ParseHexDump(Text(), record.size()), record);
}

TEST_F(DumpTextTest, RingsOfEverySizeReadBackAsTheirElements)
{
    // Each row width is covered. Elements of 72 and 320 bytes also need further rows: 64 + 8 makes
    // two, and 5 times 64 makes five.
    for (ULONG size : {8u, 16u, 32u, 64u, 72u, 320u}) {
        SCOPED_TRACE(size);
        const ULONG count = 6;
        std::vector<uint8_t> ring(count * size, 0);
        // Elements 0, 2 and 5 hold data in every word; 1, 3 and 4 are zero.
        for (ULONG e : {0u, 2u, 5u})
            for (ULONG i = 0; i < size; i++) ring[e * size + i] = (uint8_t)(e * 31 + i + 1);
        dump_cursor c = Cursor();
        // The marks go on elements 2 and 5, which hold data; on an element of zeros no mark would
        // be printed.
        ASSERT_EQ(hex_dump_ring(&c, ring.data(), count, size, 2, 5), STATUS_SUCCESS);
        EXPECT_EQ(ParseRingDump(Text(), count, size), ring) << Text();
        // Words per row: 8 from 64 bytes, 4 from 32, 2 from 16, else 1.
        const ULONG k = size >= 64 ? 8 : size >= 32 ? 4 : size >= 16 ? 2 : 1;
        const std::string first = Text().substr(0, Text().find('\n'));
        // The prefix takes 8 characters and each word 17 with its space, less the space after the
        // last one: 8 + 17 * 8 - 1 = 143 for eight words. Element 0 has no mark that would
        // lengthen its row.
        EXPECT_EQ(first.size(), std::string("  0000: ").size() + 17 * k - 1) << first;
        EXPECT_NE(Text().find("  <---cidx"), std::string::npos);
        EXPECT_NE(Text().find("  <---pidx"), std::string::npos);
    }
}

TEST_F(DumpTextTest, RingMarksAndZeroRunsFollowTheElementRules)
{
    struct Case {
        const char* name;
        std::vector<uint64_t> words;  // 2 elements of 16 bytes, words in big-endian view
        ULONG cidx, pidx;
        std::string text;
    };
    // An element of zeros is folded into "*" and loses its mark, even if an index points at it. An
    // index outside the ring, like the 7 in the last case, marks nothing.
    const std::vector<Case> cases = {
        {"both marks on one element", {1, 2, 0, 0}, 0, 0,
         "  0000: 0000000000000001 0000000000000002  <---cidx  <---pidx\n  *\n"},
        {"an all-zero cidx element has no mark", {0, 0, 3, 0}, 0, 1,
         "  *\n  0001: 0000000000000003 0000000000000000  <---pidx\n"},
        {"marks only on the element's first row", {5, 6, 7, 8}, 1, 7,
         "  0000: 0000000000000005 0000000000000006\n  0001: 0000000000000007 0000000000000008  <---cidx\n"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        uint8_t ring[32];
        // The words are stored with their highest byte first, so that the dump, which prints
        // memory order, shows them as the same number.
        for (size_t i = 0; i < 4; i++)
            for (int b = 0; b < 8; b++) ring[i * 8 + b] = (uint8_t)(t.words[i] >> (56 - 8 * b));
        dump_cursor c = Cursor();
        ASSERT_EQ(hex_dump_ring(&c, ring, 2, 16, t.cidx, t.pidx), STATUS_SUCCESS);
        EXPECT_EQ(Text(), t.text);
    }
    // A zero row inside an element of 64-byte rows: its own "*", and the rows around it.
    std::vector<uint8_t> big(128, 0);
    big[0] = 1;
    big[127] = 2;
    dump_cursor c = Cursor();
    // Neither index 9 names the single element, so its rows are compared without marks.
    ASSERT_EQ(hex_dump_ring(&c, big.data(), 1, 128, 9, 9), STATUS_SUCCESS);
    EXPECT_EQ(Text(), "  0000: 0100000000000000 0000000000000000 0000000000000000 0000000000000000 "
                      "0000000000000000 0000000000000000 0000000000000000 0000000000000000\n"
                      "        0000000000000000 0000000000000000 0000000000000000 0000000000000000 "
                      "0000000000000000 0000000000000000 0000000000000000 0000000000000002\n");
}

TEST_F(DumpTextTest, ARingWithoutElementsIsRefusedAndNothingIsWritten)
{
    uint8_t ring[64] = {1};
    // Each case breaks one condition only: no ring, no elements, or elements of no size.
    for (auto [r, count, size] : {std::tuple<const void*, ULONG, ULONG>{nullptr, 1, 64}, {ring, 0, 64}, {ring, 1, 0}}) {
        dump_cursor c = Cursor();
        PCHAR start = c.next;
        EXPECT_EQ(hex_dump_ring(&c, r, count, size, 0, 0), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(c.next, start);
        EXPECT_EQ(Text(), "");
    }
}

TEST_F(DumpTextTest, AFullBufferEndsWithTheMarkAndTwoNuls)
{
    std::vector<uint8_t> record(4096, 0x5A);
    dump_cursor c = Cursor(1000);
    const NTSTATUS status = hex_dump(record.data(), (ULONG)record.size(), &c);
    EXPECT_EQ(status, STATUS_BUFFER_OVERFLOW);
    // One byte always stays unused, so the cursor rests on the second of the two NULs.
    EXPECT_EQ(c.remaining, 1u);
    EXPECT_EQ(c.next, buffer_.data() + 999);
    const std::string mark = "\n***Debug details truncated *** \n";
    // The 33 characters of the mark and the two NULs fill the last 35 bytes: the mark lies at 965
    // to 997, the NULs at 998 and 999.
    EXPECT_EQ(std::string(buffer_.data() + 1000 - 35, 33), mark);
    EXPECT_EQ(buffer_[998], 0);
    EXPECT_EQ(buffer_[999], 0);
    // Further appends write nothing and fail the same way.
    EXPECT_EQ(dump_text_append(&c, "%s", "more"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::string(buffer_.data() + 1000 - 35, 33), mark);
}

TEST_F(DumpTextTest, NoMemoryForThePatternWritesNothingAndNoMark)
{
    // The mark belongs only to a full buffer: after a failed allocation at the start of
    // the text it would land before the buffer.
    std::vector<char> guard(64, 'G');
    uint8_t record[64] = {1};
    dump_cursor c = Cursor(256);
    // The fault stays in force until it is cleared, so both dumps below meet it.
    g7::InjectFault(*machine_, "pool:bufz", g7::FaultRule{.skip = 0, .count = 0});
    EXPECT_EQ(hex_dump(record, sizeof(record), &c), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(hex_dump_ring(&c, record, 1, 64, 0, 0), STATUS_INSUFFICIENT_RESOURCES);
    g7::ClearFaults(*machine_);
    EXPECT_EQ(c.next, buffer_.data());
    EXPECT_EQ(c.remaining, 256u);
    // All 256 bytes are compared, since a string read up to its first NUL would look empty
    // whatever came after.
    EXPECT_EQ(std::string(buffer_.data(), 256), std::string(256, '\0'));
    // Called directly with a status that is not an overflow, it must leave the text alone.
    dump_text_truncated(&c, STATUS_INSUFFICIENT_RESOURCES);
    dump_text_truncated(&c, STATUS_BUFFER_OVERFLOW);  // a cursor at the start: no room before it
    EXPECT_EQ(std::string(buffer_.data(), 256), std::string(256, '\0'));
}

TEST_F(DumpTextTest, SocketAddressesAsText)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> addr;  // IPv6 address bytes, or 4 for IPv4
        ULONG scope;
        USHORT port;
        std::string text;
    };
    auto v6 = [](std::initializer_list<uint8_t> b) { return std::vector<uint8_t>(b); };
    // The third case has two zero runs of equal length, 2001:db8:0:0:1:0:0:1, and the first of
    // them is the one shortened. A scope id of zero is not printed, while any other follows the
    // address after a "%".
    const std::vector<Case> cases = {
        {"IPv4 with its port", {192, 168, 1, 20}, 0, 4791, "192.168.1.20:4791"},
        {"RFC 5952 documentation address", v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 0, 443,
         "[2001:db8::1]:443"},
        {"the longest zero run compressed, scope id and port",
         v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}), 5, 80, "[2001:db8::1:0:0:1%5]:80"},
        {"a single zero group is not compressed",
         v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}), 0, 1, "[2001:db8:0:1:1:1:1:1]:1"},
        {"link-local with scope", v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55}),
         12, 4420, "[fe80::211:22ff:fe33:4455%12]:4420"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        SOCKADDR_INET a{};
        if (t.addr.size() == 4) {
            a.Ipv4.sin_family = AF_INET;
            a.Ipv4.sin_port = RtlUshortByteSwap(t.port);
            memcpy(&a.Ipv4.sin_addr, t.addr.data(), 4);
        } else {
            a.Ipv6.sin6_family = AF_INET6;
            a.Ipv6.sin6_port = RtlUshortByteSwap(t.port);
            a.Ipv6.sin6_scope_id = t.scope;
            memcpy(&a.Ipv6.sin6_addr, t.addr.data(), 16);
        }
        char text[65];
        // The filler shows up in the comparison if the function leaves out the terminating NUL.
        memset(text, 'x', sizeof(text));
        sockaddr_to_string((const SOCKADDR*)&a, text);
        EXPECT_EQ(std::string(text), t.text);
    }
    SOCKADDR_INET other{};
    other.si_family = 17;
    char text[65];
    memset(text, 'x', sizeof(text));
    sockaddr_to_string((const SOCKADDR*)&other, text);
    // For a family that is neither IPv4 nor IPv6 the whole buffer of 65 bytes is cleared, not just
    // its first character.
    EXPECT_EQ(std::string(text, 65), std::string(65, '\0'));
}

}  // namespace

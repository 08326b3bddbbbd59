// The controller's codec against bytes laid out by hand from the published NVMe, NVMe over
// Fabrics and NVMe/RDMA formats, and its readers taking those bytes apart again.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "golden_capsules.h"

namespace {

using namespace nvmfctl;
using nvmfctltest::Golden;
using nvmfctltest::MakeGolden;

std::vector<uint8_t> Hex(const std::string& text)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            i++;
            continue;
        }
        v.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return v;
}

// `size` bytes (a 64-byte entry by default): the given head, zeros after.
std::vector<uint8_t> Entry(const std::string& head, size_t size = kSqeSize)
{
    std::vector<uint8_t> v = Hex(head);
    v.resize(size, 0);
    return v;
}

TEST(WireGolden, EntriesAnswersAndRequestDataAsPublished)
{
    const Golden g = MakeGolden();
    struct Case {
        const char* name;
        const std::vector<uint8_t>& built;
        std::vector<uint8_t> expected;
    };
    const Case cases[] = {
        {"admin request data", g.admin_request, Entry("0000 0000 2000 1f00", kPrivateDataSize)},
        {"I/O request data (QID 3)", g.io_request, Entry("0000 0300 8000 7f00", kPrivateDataSize)},
        // Opcode 7F, PSDT SGL, CID 1, FCTYPE Connect; keyed SGL with invalidation;
        // RECFMT 0, QID 0, SQSIZE 31, CATTR 0, KATO 0.
        {"Connect, admin", g.connect_admin,
         Entry("7f40 0100 0100 0000 0000000000000000 0000000000000000"
               "0010adde00000000 000400 44332211 4f"
               "0000 0000 1f00 00 00 00000000")},
        {"Connect, I/O queue 1", g.connect_io,
         Entry("7f40 0200 0100 0000 0000000000000000 0000000000000000"
               "0020adde00000000 000400 45332211 4f"
               "0000 0100 7f00 00 00 00000000")},
        // Property Set: ATTRIB 0 (4 bytes), OFST 0x14, VALUE 0x460001; no data (0x40).
        {"Property Set CC", g.prop_set_cc,
         Entry("7f40 0300 0000 0000 0000000000000000 0000000000000000"
               "0000000000000000 000000 00000000 40"
               "00 000000 14000000 0100460000000000")},
        {"Property Get CSTS", g.prop_get_csts,
         Entry("7f40 0400 0400 0000 0000000000000000 0000000000000000"
               "0000000000000000 000000 00000000 40"
               "00 000000 1c000000")},
        {"Property Get CAP, 8 bytes", g.prop_get_cap,
         Entry("7f40 0500 0400 0000 0000000000000000 0000000000000000"
               "0000000000000000 000000 00000000 40"
               "01 000000 00000000")},
        // Read: NSID 1, SLBA 0x100, NLB 7 (8 blocks), keyed SGL of 4096 bytes.
        {"Read, keyed SGL", g.read,
         Entry("0240 0600 01000000 0000000000000000 0000000000000000"
               "0000341200 7f0000 001000 ddccbbaa 4f"
               "0001000000000000 07000000")},
        // Flush: no data, the keyed descriptor all zero with type 0x40.
        {"Flush", g.flush,
         Entry("0040 0700 01000000 0000000000000000 0000000000000000"
               "0000000000000000 000000 00000000 40")},
        // DW0 = CNTLID 1, SQHD 1, SQID 0, CID 1, status 0.
        {"Connect answer", g.connect_answer, Hex("01000000 00000000 0100 0000 0100 0000")},
        // SCT 2, SC 0x81, DNR: status field (0x281 << 1) | 0x8000.
        {"Unrecovered Read Error", g.read_error, Hex("00000000 00000000 0200 0100 0600 0285")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.built, c.expected);
    }
}

TEST(WireGolden, ConnectDataCutsA300CharacterNqnTo223AndANul)
{
    const Golden g = MakeGolden();
    const std::vector<uint8_t>& d = g.connect_data_admin;
    ASSERT_EQ(d.size(), 1024u);
    EXPECT_EQ(0, std::memcmp(d.data(), nvmfctltest::kGoldenHostId.data(), 16));
    EXPECT_EQ(Le16(d.data() + 16), 0xFFFF);
    for (size_t i = 18; i < 256; i++) ASSERT_EQ(d[i], 0) << i;
    const std::string nqn = nvmfctltest::LongSubNqn();
    EXPECT_EQ(0, std::memcmp(d.data() + 256, nqn.data(), 223));
    for (size_t i = 256 + 223; i < 512; i++) ASSERT_EQ(d[i], 0) << i;
    bool terminated = false;
    EXPECT_EQ(NqnField(d.data() + 256, &terminated), nqn.substr(0, 223));
    EXPECT_TRUE(terminated);
    EXPECT_EQ(NqnField(d.data() + 512, &terminated), nvmfctltest::kGoldenHostNqn);
    EXPECT_EQ(Le16(g.connect_data_io.data() + 16), 1);
    // A field with no NUL is not an NQN the controller takes.
    std::vector<uint8_t> full(256, 'n');
    NqnField(full.data(), &terminated);
    EXPECT_FALSE(terminated);
}

TEST(WireGolden, ReadersTakeThePublishedBytesApart)
{
    const Golden g = MakeGolden();
    const Sgl s = ReadSgl(g.read.data());
    EXPECT_EQ(s.address, 0x7F0012340000ull);
    EXPECT_EQ(s.length, 4096u);
    EXPECT_EQ(s.key, 0xAABBCCDDu);
    EXPECT_EQ(s.type, kSglKeyedDataBlock);
    EXPECT_EQ(s.subtype, kSglSubInvalidate);
    const Sgl none = ReadSgl(g.flush.data());
    EXPECT_EQ(none.type, kSglKeyedDataBlock);
    EXPECT_EQ(none.subtype, kSglSubAddress);
    EXPECT_EQ(none.length, 0u);
    // A length of 2^24 - 1 and a key with the high bit: no field spills into the next.
    uint8_t e[kSqeSize] = {};
    WriteKeyedSgl(e, ~0ull, 0xFFFFFF, 0x80000001, false);
    const Sgl big = ReadSgl(e);
    EXPECT_EQ(big.length, 0xFFFFFFu);
    EXPECT_EQ(big.key, 0x80000001u);
    EXPECT_EQ(big.address, ~0ull);
    EXPECT_EQ(e[39], 0x40);

    const Cqe c = ReadCqe(g.read_error.data());
    EXPECT_EQ(c.status, kScUnrecoveredRead);
    EXPECT_TRUE(c.dnr);
    EXPECT_EQ(c.cid, 6);
    EXPECT_EQ(c.sqid, 1);
    EXPECT_EQ(StatusName(c.status), "Unrecovered Read Error");
    EXPECT_EQ(StatusName(Status(7, 0xC1)), "SCT 7 SC 0xc1");
    const RdmaRequest r = ReadRdmaRequest(g.io_request.data());
    EXPECT_EQ(r.qid, 3);
    EXPECT_EQ(r.hrqsize, 128);
    EXPECT_EQ(r.hsqsize, 127);
    uint8_t accept[kPrivateDataSize];
    WriteRdmaAccept(accept, 128);
    EXPECT_EQ(std::vector<uint8_t>(accept, accept + kPrivateDataSize), Entry("0000 8000", kPrivateDataSize)) << "RECFMT 0, CRQSIZE 128";
}

}  // namespace

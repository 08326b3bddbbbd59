// The PF-VF channel's byte formats: chunk ids, ring entry headers, read answers, the
// ring's wrap, request and response layouts written out by hand, and random responses
// through the ring and back.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include <g7_pfvf.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Owns the 2 MiB of entries (16,384 of 128 bytes) that `ring` writes into. `ring` keeps pointing
// at this object's `storage`, so a copied Ring would still work on the original's bytes.
struct Ring {
    std::vector<UCHAR> storage = std::vector<UCHAR>(PFVF_RING_ENTRIES * PFVF_ENTRY_SIZE);
    PFVF_RING ring;
    Ring() { PfVfRingInit(&ring, reinterpret_cast<UCHAR(*)[PFVF_ENTRY_SIZE]>(storage.data())); }
    // Reads the first four bytes of an entry straight from memory, past the ring's own functions,
    // so a test sees what the producer really wrote.
    ULONG Header(ULONG index) const { return PfVfGet32(storage.data() + index * PFVF_ENTRY_SIZE); }
};

// Bytes that differ from their neighbours and repeat only every 256, so data put one entry (124
// bytes) off shows up as a mismatch. The seed sets the first byte and thereby tells responses
// apart.
Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(seed + i * 7);
    return b;
}

// The block ids and sizes a message of Length bytes goes out as.
std::vector<std::pair<ULONG, ULONG>> Chunks(ULONG Slot, ULONG Length, BOOLEAN Direct)
{
    std::vector<std::pair<ULONG, ULONG>> out;
    for (ULONG done = 0; done < Length;) {
        const ULONG part = Length - done < PFVF_CHUNK_MAX ? Length - done : PFVF_CHUNK_MAX;
        // The id is built from what remains before this chunk is taken off, which decides the last
        // bit: for 129 bytes the first call sees 129 and leaves it clear, the second sees 1 and
        // sets it.
        out.emplace_back(PfVfChunkBlockId(Slot + PFVF_BLOCK_FIRST_SLOT, Length - done, Direct), part);
        done += part;
    }
    return out;
}

// Every response of a read answer, as bytes.
std::vector<Bytes> Walk(const UCHAR* Answer, ULONG Length)
{
    std::vector<Bytes> out;
    PFVF_ANSWER_WALK walk;
    // A refused answer and an empty one both come back as an empty list, so callers check the size
    // before they index.
    if (!PfVfAnswerBegin(&walk, Answer, Length)) return out;
    const UCHAR* entries;
    ULONG count;
    while (PfVfAnswerNext(&walk, &entries, &count)) {
        // The length comes from the response's own entry header, so a wrong count or last length
        // shows as a wrong size in the caller's comparison.
        Bytes b(PfVfResponseLength(entries, count));
        EXPECT_TRUE(PfVfCopyFromEntries(entries, count, 0, b.data(), (ULONG)b.size()));
        out.push_back(b);
    }
    return out;
}

TEST(PfVfCodec, MessagesGoOutInChunksOf128WithTheLastAndDirectBits)
{
    struct Case {
        ULONG length;
        BOOLEAN direct;
        std::vector<std::pair<ULONG, ULONG>> chunks;
    };
    const Case cases[] = {
        {48, TRUE, {{0xC0000003 + 5, 48}}},
        {128, FALSE, {{0x80000003 + 5, 128}}},
        {129, FALSE, {{0x00000003 + 5, 128}, {0x80000003 + 5, 1}}},
        {184, FALSE, {{0x00000003 + 5, 128}, {0x80000003 + 5, 56}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(Chunks(5, c.length, c.direct), c.chunks);
    }
    // The slot of an id drops both flags and wraps at 32: block 35 is slot 0.
    EXPECT_EQ(PfVfSlotOf(0xC0000003 + 5), 5u);
    // Slots count from block 3: 35 - 3 = 32 wraps to 0, and 34 - 3 = 31 is the last slot.
    EXPECT_EQ(PfVfSlotOf(35), 0u);
    EXPECT_EQ(PfVfSlotOf(34), 31u);
}

TEST(PfVfCodec, TheFirstEntrysHeaderCountsEntriesAndTheLastOnesBytes)
{
    // A header holds the generation in bit 0, the entry count from bit 1 and the last entry's
    // length from bit 7, that length including the entry's own 4 header bytes. So 0x409 is 1 | 4
    // << 1 | 8 << 7, where 8 is 4 bytes of data and 4 of header.
    const std::pair<ULONG, ULONG> cases[] = {
        {PFVF_INIT_RSP_SIZE, 0x409},  // 4 entries, 4 bytes in the last
        {PFVF_WR_RSP_SIZE, 0x1603},
        {PFVF_RES_RSP_SIZE, 0x1C05},
        {PFVF_CPL_RSP_HEADER, 0x3A03},  // a forwarded CPL without payload
    };
    for (const auto& [length, header] : cases) {
        SCOPED_TRACE(length);
        Ring r;
        Bytes b = Pattern(length, 1);
        ASSERT_TRUE(PfVfRingPut(&r.ring, b.data(), length));
        EXPECT_EQ(r.Header(0), header);
        // Credits are the free entries: a put takes one for each entry it fills, and a harvest
        // gives them back.
        EXPECT_EQ(r.ring.Credits, PFVF_RING_ENTRIES - PfVfEntriesFor(length));
        // The bytes fill the data parts 124 at a time; later entries keep no header.
        EXPECT_EQ(0, memcmp(r.storage.data() + 4, b.data(), length < 124 ? length : 124));
        if (length > 124) {
            EXPECT_EQ(0, memcmp(r.storage.data() + 128 + 4, b.data() + 124, 4));
        }
    }
}

TEST(PfVfCodec, SevenOneEntryResponsesMakeA912ByteAnswerAndAnEightEntryOneIsNeverQueued)
{
    Ring r;
    for (int i = 0; i < 7; i++) {
        Bytes b = Pattern(PFVF_WR_RSP_SIZE, (uint8_t)i);
        ASSERT_TRUE(PfVfRingPut(&r.ring, b.data(), (ULONG)b.size()));
    }
    Bytes b = Pattern(PFVF_WR_RSP_SIZE, 9);
    ASSERT_TRUE(PfVfRingPut(&r.ring, b.data(), (ULONG)b.size()));  // an eighth stays for the next read

    UCHAR answer[PFVF_STAGE_SIZE];
    // Filled with a nonzero byte so that a header field the harvest failed to write can't pass for
    // a zero.
    memset(answer, 0xEE, sizeof(answer));
    // The harvest returns entries, not responses. An eighth would need 16 + 8 * 128 = 1,040 bytes,
    // more than the 1,024 of the answer, so it stays queued and the flags say that more waits.
    EXPECT_EQ(PfVfRingHarvest(&r.ring, answer), 7u);
    EXPECT_EQ(PfVfGet32(answer + PFVF_ANSWER_TOTAL), 896u);
    EXPECT_EQ(PfVfGet32(answer + PFVF_ANSWER_FIRST), 16u);
    EXPECT_EQ(PfVfGet32(answer + PFVF_ANSWER_FLAGS), PFVF_ANSWER_MORE);
    EXPECT_EQ(16u + 896u, 912u);
    const std::vector<Bytes> got = Walk(answer, 912);
    ASSERT_EQ(got.size(), 7u);
    for (int i = 0; i < 7; i++) EXPECT_EQ(got[i], Pattern(PFVF_WR_RSP_SIZE, (uint8_t)i)) << i;

    // The next read takes the eighth; then the ring is empty and the answer says so.
    EXPECT_EQ(PfVfRingHarvest(&r.ring, answer), 1u);
    EXPECT_EQ(PfVfGet32(answer + PFVF_ANSWER_FLAGS), 0u);
    EXPECT_EQ(PfVfRingHarvest(&r.ring, answer), 0u);
    EXPECT_EQ(PfVfGet32(answer + PFVF_ANSWER_TOTAL), 0u);
    EXPECT_EQ(PfVfGet32(answer + PFVF_ANSWER_FIRST), 16u);
    PFVF_ANSWER_WALK walk;
    // With a total of 0 there is nothing to walk, so a reader stops at Begin and never looks for
    // an entry behind the header.
    EXPECT_FALSE(PfVfAnswerBegin(&walk, answer, 16));

    // 868 bytes (7 entries) still fit a read answer; 869 never could and would hold back
    // every later response, so the ring refuses it.
    Bytes big = Pattern(PFVF_READ_MAX_RESPONSE + 1, 3);
    EXPECT_FALSE(PfVfRingPut(&r.ring, big.data(), (ULONG)big.size()));
    // The refusal comes before any credit is taken, so the ring is as empty as it was.
    EXPECT_EQ(r.ring.Credits, PFVF_RING_ENTRIES);
    ASSERT_TRUE(PfVfRingPut(&r.ring, big.data(), PFVF_READ_MAX_RESPONSE));
    EXPECT_EQ(PfVfRingHarvest(&r.ring, answer), 7u);
    const std::vector<Bytes> one = Walk(answer, PFVF_STAGE_SIZE);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], Bytes(big.begin(), big.begin() + PFVF_READ_MAX_RESPONSE));
}

TEST(PfVfCodec, AfterTheWrapEntriesCarryGenerationZeroAndAreTakenAfterTheConsumersWrap)
{
    Ring r;
    UCHAR answer[PFVF_STAGE_SIZE];
    // Fill the ring to its last entry with 7-entry responses, reading as it goes.
    ULONG written = 0;
    Bytes seven = Pattern(PFVF_READ_MAX_RESPONSE, 4);
    // Each response is harvested at once, so credits never run out. 2,340 rounds of 7 reach entry
    // 16,380; another 7 would run past the end.
    while (written + 7 <= PFVF_RING_ENTRIES - 1) {
        ASSERT_TRUE(PfVfRingPut(&r.ring, seven.data(), (ULONG)seven.size()));
        ASSERT_EQ(PfVfRingHarvest(&r.ring, answer), 7u);
        written += 7;
    }
    // Three one-entry responses cover 16,380 to 16,382 and leave the producer on the last entry,
    // so that the next response has to span the ring's end.
    while (written < PFVF_RING_ENTRIES - 1) {
        Bytes one = Pattern(10, 5);
        ASSERT_TRUE(PfVfRingPut(&r.ring, one.data(), 10));
        ASSERT_EQ(PfVfRingHarvest(&r.ring, answer), 1u);
        written++;
    }
    EXPECT_EQ(r.ring.ProdIdx, 16383);
    // A 2-entry response now takes entry 16,383 and entry 0; the producer's phase flips.
    Bytes two = Pattern(200, 6);
    ASSERT_TRUE(PfVfRingPut(&r.ring, two.data(), 200));
    EXPECT_EQ(r.ring.ProdIdx, 1);
    EXPECT_EQ(r.ring.Phase & 1, 0);
    // The response began before the wrap, so its header keeps the old generation although its
    // second entry lies in the new lap.
    EXPECT_EQ(PfVfEntryGeneration(r.Header(16383)), 1u);
    // The next lap's first response carries generation 0.
    Bytes next = Pattern(30, 7);
    ASSERT_TRUE(PfVfRingPut(&r.ring, next.data(), 30));
    EXPECT_EQ(PfVfEntryGeneration(r.Header(1)), 0u);
    // Two entries of the spanning response and one of the next. The consumer must flip its own
    // expectation at entry 0, or it would take the generation 0 in entry 1 for an entry not yet
    // written.
    ASSERT_EQ(PfVfRingHarvest(&r.ring, answer), 3u);
    const std::vector<Bytes> got = Walk(answer, PFVF_STAGE_SIZE);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], two);
    EXPECT_EQ(got[1], next);
    // The whole field is compared here, not just the producer's bit 0, so the consumer's phase
    // must have flipped as well.
    EXPECT_EQ(r.ring.Phase, 0);
    EXPECT_EQ(r.ring.Credits, PFVF_RING_ENTRIES);
}

TEST(PfVfCodec, AFullRingRefusesAndKeepsWhatItHolds)
{
    Ring r;
    Bytes seven = Pattern(PFVF_READ_MAX_RESPONSE, 8);
    ULONG puts = 0;
    while (PfVfRingPut(&r.ring, seven.data(), (ULONG)seven.size())) puts++;
    // 16,384 entries hold 2,340 responses of 7 with 4 left over. The next put needs 7 and is
    // refused whole rather than written in part.
    EXPECT_EQ(puts, PFVF_RING_ENTRIES / 7);
    EXPECT_EQ(r.ring.Credits, PFVF_RING_ENTRIES % 7);
    UCHAR answer[PFVF_STAGE_SIZE];
    EXPECT_EQ(PfVfRingHarvest(&r.ring, answer), 7u);
    EXPECT_EQ(Walk(answer, PFVF_STAGE_SIZE)[0], seven);
}

TEST(PfVfCodec, AReaderRefusesAnswersAPeerCouldForge)
{
    UCHAR answer[PFVF_STAGE_SIZE] = {};
    PFVF_ANSWER_WALK walk;
    const UCHAR* entries;
    ULONG count;
    struct Case {
        const char* name;
        ULONG total, first, header;
        BOOLEAN begins;
    };
    // The first three break the answer's header and fail at Begin: 100 is no multiple of 128, 16 +
    // 1,024 and 200 + 896 both exceed 1,024. The others have a sound answer header, so only Next
    // can catch them: 0x3A01 counts 0 entries, and 0x3A07 counts 3 where 256 bytes hold 2.
    const Case cases[] = {
        {"total not whole entries", 100, 16, 0x3A03, FALSE},
        {"total past the 1,024 bytes", 1024, 16, 0x3A03, FALSE},
        {"entries behind the buffer", 896, 200, 0x3A03, FALSE},
        {"an entry count of 0", 128, 16, 0x3A01, TRUE},
        {"a count past the answer", 256, 16, 0x3A07, TRUE},
        {"a last length over 124", 128, 16, 0x7FFFF << 7 | 3, TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PfVfPut32(answer, c.total);
        PfVfPut32(answer + 4, c.first);
        PfVfPut32(answer + 16, c.header);
        ASSERT_EQ(PfVfAnswerBegin(&walk, answer, sizeof(answer)), c.begins);
        // After a refused Begin the walk must not be used, so Next is tried only where Begin
        // succeeded.
        if (c.begins) {
            EXPECT_FALSE(PfVfAnswerNext(&walk, &entries, &count));
        }
    }
    // Copies stay within the response's entries.
    UCHAR out[8];
    // One entry carries 124 data bytes: 120 + 8 = 128 runs past them, while 116 + 8 ends exactly
    // on the last.
    EXPECT_FALSE(PfVfCopyFromEntries(answer + 16, 1, 120, out, 8));
    EXPECT_TRUE(PfVfCopyFromEntries(answer + 16, 1, 116, out, 8));
}

TEST(PfVfCodec, RequestAndResponseHeadersHoldTheirFieldsAtTheirOffsets)
{
    // Left uninitialised on purpose of the comparison below: all 48 bytes are checked, so the
    // builder has to zero those it gives no value.
    UCHAR init[PFVF_IWARP_MSG_SIZE];
    PfVfBuildRequest(init, sizeof(init), PFVF_MSG_IWARP, 0, PFVF_OP_INIT, 0x1122334455667788ULL);
    const Bytes expectedInit = {2, 0, 0, 0, 8, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0,  // block header
                                1, 0, 0, 1, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // type 1, op 1
                                0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(init, init + sizeof(init)), expectedInit);

    UCHAR res[PFVF_RES_MSG_SIZE];
    PfVfBuildRequest(res, sizeof(res), PFVF_MSG_RES, PFVF_RES_STAG, PFVF_OP_ALLOC, 7);
    EXPECT_EQ(PfVfGet32(res + PFVF_MSG_CLASS), 1u);
    EXPECT_EQ(PfVfGet32(res + PFVF_MSG_SIZE_HINT), 168u);
    EXPECT_EQ(res[PFVF_MSG_KIND], 13);
    EXPECT_EQ(PfVfGet32(res + PFVF_MSG_PAYLOAD_HINT), 144u);
    // Kinds that never travel go as 0.
    PfVfBuildRequest(res, sizeof(res), PFVF_MSG_RES, PFVF_RES_ACT_CONN, PFVF_OP_ALLOC, 7);
    EXPECT_EQ(res[PFVF_MSG_KIND], 0);
    // Runs over every value a one-byte kind can take: 8 to 18 travel as they are, the rest become
    // 0.
    for (ULONG k = 0; k < 256; k++) EXPECT_EQ(PfVf_WireResKind(k), k >= 8 && k <= 18 ? k : 0u) << k;
    EXPECT_STREQ(PfVfResKindName(PFVF_RES_L2T_IDX), "L2T_IDX");
    EXPECT_STREQ(PfVfResKindName(99), "");

    UCHAR rsp[PFVF_RES_RSP_SIZE];
    PfVfBuildResponse(rsp, sizeof(rsp), PFVF_MSG_RES, PFVF_RES_PBL, PFVF_OP_ALLOC, 0xAABBCCDD, 0x0102030405060708ULL);
    EXPECT_EQ(PfVfGet16(rsp), 3u);
    EXPECT_EQ(rsp[2], 8);
    EXPECT_EQ(rsp[3], 1);
    // The length counts what follows the 32-byte response header: 176 - 32 = 144.
    EXPECT_EQ(PfVfGet32(rsp + 4), 144u);
    EXPECT_EQ(PfVfGet32(rsp + 8), 0xAABBCCDDu);
    EXPECT_EQ(PfVfGet64(rsp + 24), 0x0102030405060708ULL);
}

TEST(PfVfCodec, RandomResponsesComeBackByteIdentical)
{
    // The fixed seed makes a failure repeatable. On average the rounds put about 18,000 entries,
    // more than the ring's 16,384, so wraps are exercised too.
    std::mt19937 rng(41);
    Ring r;
    std::vector<Bytes> sent, got;
    UCHAR answer[PFVF_STAGE_SIZE];
    for (int round = 0; round < 3000; round++) {
        const int puts = (int)(rng() % 4);
        for (int i = 0; i < puts; i++) {
            Bytes b((size_t)(1 + rng() % PFVF_READ_MAX_RESPONSE));
            for (auto& x : b) x = (uint8_t)rng();
            // A full ring may refuse a response; only accepted ones are expected back, and in the
            // order they were put.
            if (PfVfRingPut(&r.ring, b.data(), (ULONG)b.size())) sent.push_back(b);
        }
        const ULONG taken = PfVfRingHarvest(&r.ring, answer);
        const ULONG total = PfVfGet32(answer);
        // The total counts whole 128-byte entries, headers and unused tail included, not the bytes
        // of the responses.
        ASSERT_EQ(total, taken * PFVF_ENTRY_SIZE);
        for (Bytes& b : Walk(answer, PFVF_ANSWER_HEADER + total)) got.push_back(std::move(b));
    }
    // A round can put more than one read carries away, so a backlog may remain; it is read until a
    // harvest takes nothing.
    while (PfVfRingHarvest(&r.ring, answer) != 0)
        for (Bytes& b : Walk(answer, PFVF_STAGE_SIZE)) got.push_back(std::move(b));
    // Compared first and fatally, because the loop below indexes both lists by the same position.
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++) ASSERT_EQ(got[i], sent[i]) << i;
}

}  // namespace

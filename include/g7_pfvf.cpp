// The PF-VF channel's codec: the response ring, read answers and the builders.
#include "g7_pfvf.h"

// The returned string is static and never null, so callers can print it without a check. A kind of
// 19 or more gets the same empty string as kind 0.
const char* PfVfResKindName(ULONG Kind)
{
    static const char* const names[PFVF_RES_KINDS] = {
        "",    "RI",   "CQ",   "SQ",   "RQ",    "ACT_CONN", "PASS_CONN", "LISTENER", "PBL",  "OCQ",
        "RQT", "PDID", "QID",  "STAG", "ATID",  "STID",     "SFTID",     "L2T_IDX",  "CLIP",
    };
    return Kind < PFVF_RES_KINDS ? names[Kind] : "";
}

// The entries are kept by pointer and not cleared here. They must arrive zeroed and outlive the
// ring.
void PfVfRingInit(PFVF_RING* Ring, UCHAR (*Entries)[PFVF_ENTRY_SIZE])
{
    RtlZeroMemory(Ring, sizeof(*Ring));
    Ring->RingSize = (USHORT)(PFVF_RING_ENTRIES & 0xFFFF);  // 16,384 fits
    Ring->Credits = (USHORT)PFVF_RING_ENTRIES;
    // Both generation bits start at 1. A zeroed entry carries generation 0, so it cannot pass for
    // a written one on the first lap.
    Ring->Phase = 3;
    Ring->Entries = Entries;
}

BOOLEAN PfVfRingPut(PFVF_RING* Ring, const UCHAR* Response, ULONG Length)
{
    // A response longer than a read answer would stay at the head of the ring and hold
    // back every later one: it is never queued.
    if (Length == 0 || Length > PFVF_READ_MAX_RESPONSE) return FALSE;
    // A 300-byte response takes 3 entries, holding 124, 124 and 52 bytes. In generation 1 its
    // header is 1 | 3 << 1 | 56 << 7 = 0x1C07.
    const ULONG needed = PfVfEntriesFor(Length);
    if (Ring->Credits < needed) return FALSE;
    const ULONG first = Ring->ProdIdx;
    // Taken before the loop, because a response that wraps flips the producer's bit halfway. The
    // header must carry the generation of the lap its first entry lies in, which is what the
    // harvest compares.
    const ULONG generation = Ring->Phase & 1;
    ULONG done = 0;
    for (ULONG i = 0; i < needed; i++) {
        PUCHAR entry = Ring->Entries[Ring->ProdIdx];
        const ULONG part = Length - done < PFVF_ENTRY_DATA ? Length - done : PFVF_ENTRY_DATA;
        RtlCopyMemory(entry + 4, Response + done, part);
        // Clears what an earlier lap left behind the response's end, since the harvest copies
        // whole entries.
        if (part < PFVF_ENTRY_DATA) RtlZeroMemory(entry + 4 + part, PFVF_ENTRY_DATA - part);
        done += part;
        Ring->Credits--;
        if (++Ring->ProdIdx >= PFVF_RING_ENTRIES) {
            Ring->ProdIdx = 0;
            Ring->Phase ^= 1;
        }
    }
    // Only the first entry's header is written: bits 19-31 stay as they were.
    PUCHAR head = Ring->Entries[first];
    const ULONG kept = PfVfGet32(head) & 0xFFF80000u;
    PfVfPut32(head, kept | PfVfEntryHeader(generation, Length));
    return TRUE;
}

ULONG PfVfRingHarvest(PFVF_RING* Ring, PUCHAR Answer)
{
    ULONG taken = 0;
    ULONG flags = 0;
    // Equal indices can mean an empty or a full ring. Only the credits tell them apart: all 16,384
    // back means nothing is queued.
    while (Ring->Credits < PFVF_RING_ENTRIES) {
        const UCHAR* entry = Ring->Entries[Ring->ConsIdx];
        const ULONG header = PfVfGet32(entry);
        if (PfVfEntryGeneration(header) != ((Ring->Phase >> 1) & 1)) break;
        const ULONG count = PfVfEntryCount(header);
        // Responses are never split across answers. With 5 entries taken, a 3-entry response would
        // make 8, over the limit of 7, so it stays queued and the flag tells the reader to come
        // back.
        if (count == 0 || taken + count > PFVF_ANSWER_MAX_ENTRIES) {
            flags |= PFVF_ANSWER_MORE;
            break;
        }
        for (ULONG i = 0; i < count; i++) {
            RtlCopyMemory(Answer + PFVF_ANSWER_HEADER + (taken + i) * PFVF_ENTRY_SIZE, Ring->Entries[Ring->ConsIdx],
                          PFVF_ENTRY_SIZE);
            if (++Ring->ConsIdx >= PFVF_RING_ENTRIES) {
                Ring->ConsIdx = 0;
                // The consumer's bit flips at its own wrap, so the next lap expects the generation
                // the producer switched to at the same point.
                Ring->Phase ^= 2;
            }
        }
        // Credits return per whole response, matching the one credit per entry that PfVfRingPut
        // took.
        Ring->Credits = (USHORT)(Ring->Credits + count);
        taken += count;
    }
    PfVfPut32(Answer + PFVF_ANSWER_TOTAL, taken * PFVF_ENTRY_SIZE);
    PfVfPut32(Answer + PFVF_ANSWER_FIRST, PFVF_ANSWER_HEADER);
    PfVfPut32(Answer + 8, 0);
    PfVfPut32(Answer + PFVF_ANSWER_FLAGS, flags);
    return taken;
}

BOOLEAN PfVfAnswerBegin(PFVF_ANSWER_WALK* Walk, const UCHAR* Answer, ULONG Length)
{
    if (Length < PFVF_ANSWER_HEADER) return FALSE;
    const ULONG total = PfVfGet32(Answer + PFVF_ANSWER_TOTAL);
    const ULONG first = PfVfGet32(Answer + PFVF_ANSWER_FIRST);
    if (total == 0 || total % PFVF_ENTRY_SIZE != 0 || total > PFVF_ANSWER_MAX_ENTRIES * PFVF_ENTRY_SIZE) return FALSE;
    // Testing first against Length before subtracting keeps the difference from wrapping. With
    // first 16 and total 256, Length must be at least 272.
    if (first < PFVF_ANSWER_HEADER || first > Length || Length - first < total) return FALSE;
    Walk->Answer = Answer;
    Walk->Length = Length;
    Walk->Position = first;
    Walk->End = first + total;
    return TRUE;
}

BOOLEAN PfVfAnswerNext(PFVF_ANSWER_WALK* Walk, const UCHAR** Entries, ULONG* Count)
{
    if (Walk->Position >= Walk->End) return FALSE;
    const ULONG header = PfVfGet32(Walk->Answer + Walk->Position);
    const ULONG count = PfVfEntryCount(header);
    // An entry count of 0 would never move the walk; one past the answer reads beyond it.
    if (count == 0 || count > (Walk->End - Walk->Position) / PFVF_ENTRY_SIZE) {
        // Without a usable count the next response cannot be located, so the walk ends for good
        // and later calls also return FALSE.
        Walk->Position = Walk->End;
        return FALSE;
    }
    const ULONG last = ((header >> 7) & 0xFFF);
    // The field counts the 4 header bytes, so its range is 4..128. Checking it here keeps the
    // subtraction in PfVfEntryLastBytes from wrapping, and a single entry with no data is refused.
    if (last < 4 || last - 4 > PFVF_ENTRY_DATA || (count == 1 && last == 4)) {
        Walk->Position = Walk->End;
        return FALSE;
    }
    *Entries = Walk->Answer + Walk->Position;
    *Count = count;
    Walk->Position += count * PFVF_ENTRY_SIZE;
    return TRUE;
}

// Count must be at least 1, as PfVfAnswerNext guarantees. Three entries whose header field is 56
// give 2 * 124 + 52 = 300.
ULONG PfVfResponseLength(const UCHAR* Entries, ULONG Count)
{
    return (Count - 1) * PFVF_ENTRY_DATA + PfVfEntryLastBytes(PfVfGet32(Entries));
}

BOOLEAN PfVfCopyFromEntries(const UCHAR* Entries, ULONG Count, ULONG Offset, PUCHAR Destination, ULONG Length)
{
    // The limit is the entries' capacity, padding included: 3 entries allow reads up to byte 372
    // even for a 300-byte response. PfVfResponseLength gives the exact length.
    const ULONG available = Count * PFVF_ENTRY_DATA;
    if (Offset > available || Length > available - Offset) return FALSE;
    ULONG done = 0;
    while (done < Length) {
        const ULONG at = Offset + done;
        const ULONG entry = at / PFVF_ENTRY_DATA;
        const ULONG within = at % PFVF_ENTRY_DATA;
        // Each pass stops at an entry's end. Offset 120 with Length 10 copies 4 bytes from entry
        // 0, then 6 from the start of entry 1's data.
        ULONG part = PFVF_ENTRY_DATA - within;
        if (part > Length - done) part = Length - done;
        RtlCopyMemory(Destination + done, Entries + entry * PFVF_ENTRY_SIZE + 4 + within, part);
        done += part;
    }
    return TRUE;
}

void PfVfBuildRequest(PUCHAR Block, ULONG Length, USHORT Type, UCHAR Kind, UCHAR Op, ULONG64 Cookie)
{
    // Clears the whole block, so body fields must be filled in after this call.
    RtlZeroMemory(Block, Length);
    // A block too short for the header gets nothing written past its end.
    if (Length < PFVF_MSG_COOKIE + 8) return;
    ULONG cls = PFVF_CLASS_IWARP, sizeHint = 8, payloadHint = 8;
    if (Type == PFVF_MSG_RES) {
        cls = PFVF_CLASS_RES;
        sizeHint = 168;
        payloadHint = 144;
        Kind = PfVf_WireResKind(Kind);
    } else if (Type == PFVF_MSG_WR) {
        sizeHint = 40;
        payloadHint = 16;
    }
    PfVfPut32(Block + PFVF_MSG_CLASS, cls);
    PfVfPut32(Block + PFVF_MSG_SIZE_HINT, sizeHint);
    PfVfPut32(Block + PFVF_MSG_BODY_OFFSET, PFVF_MSG_BODY);
    PfVfPut16(Block + PFVF_MSG_TYPE, Type);
    Block[PFVF_MSG_KIND] = Type == PFVF_MSG_RES ? Kind : 0;
    Block[PFVF_MSG_OP] = Op;
    PfVfPut32(Block + PFVF_MSG_PAYLOAD_HINT, payloadHint);
    PfVfPut64(Block + PFVF_MSG_COOKIE, Cookie);
}

// Length must cover the 32-byte header, as it is not checked here. Kind is written as given for
// resource answers, without the mapping that requests get.
void PfVfBuildResponse(PUCHAR Response, ULONG Length, USHORT Type, UCHAR Kind, UCHAR Op, ULONG Reserved,
                       ULONG64 Cookie)
{
    RtlZeroMemory(Response, Length);
    ULONG sizeHint = 0;
    if (Type == PFVF_MSG_IWARP || Type == PFVF_MSG_WR) sizeHint = 344;
    else if (Type == PFVF_MSG_RES) sizeHint = 144;
    else if (Type == PFVF_MSG_CPL) sizeHint = 16;
    PfVfPut16(Response + PFVF_RSP_TYPE, Type);
    Response[PFVF_RSP_KIND] = Type == PFVF_MSG_RES ? Kind : 0;
    Response[PFVF_RSP_OP] = Op;
    PfVfPut32(Response + PFVF_RSP_SIZE_HINT, sizeHint);
    PfVfPut32(Response + PFVF_RSP_RESERVED, Type == PFVF_MSG_RES ? Reserved : 0);
    // A forwarded CPL ignores Cookie and leaves those 8 bytes zero.
    if (Type != PFVF_MSG_CPL) PfVfPut64(Response + PFVF_RSP_COOKIE, Cookie);
}

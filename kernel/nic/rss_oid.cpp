// Receive-side scaling requests from the OID path: the classic and RSSv2 parameter sets
// with their checks, the stored key, hash types and tables, and their reprogramming.
#include "nic/trace_log.h"

#include "nic/rss.h"

#include "nic/adapter.h"
#include "nic/bus_commands.h"
#include "nic/rss_internal.h"

// The RSSv2 table's entries are NDIS's set-indirection-entry records: one layout.
static_assert(sizeof(RssIndirectionEntryV2) == sizeof(NDIS_RSS_SET_INDIRECTION_ENTRY));
// Equal size alone would still let two fields trade places, so each field the code touches is
// pinned by offset as well. G7Nic_NicUpdateRssEntries casts the request's own memory to
// RssIndirectionEntryV2, and a shifted field would make it move the wrong slot or VPort.
static_assert(offsetof(RssIndirectionEntryV2, SwitchId) == offsetof(NDIS_RSS_SET_INDIRECTION_ENTRY, SwitchId));
static_assert(offsetof(RssIndirectionEntryV2, VPortId) == offsetof(NDIS_RSS_SET_INDIRECTION_ENTRY, VPortId));
static_assert(offsetof(RssIndirectionEntryV2, Flags) == offsetof(NDIS_RSS_SET_INDIRECTION_ENTRY, Flags));
static_assert(offsetof(RssIndirectionEntryV2, IndirectionTableIndex) ==
              offsetof(NDIS_RSS_SET_INDIRECTION_ENTRY, IndirectionTableIndex));
static_assert(offsetof(RssIndirectionEntryV2, TargetProcessorNumber) ==
              offsetof(NDIS_RSS_SET_INDIRECTION_ENTRY, TargetProcessorNumber));
// EntryStatus is written as well as read: the result of each entry goes back to NDIS through this
// offset, inside the request buffer.
static_assert(offsetof(RssIndirectionEntryV2, EntryStatus) == offsetof(NDIS_RSS_SET_INDIRECTION_ENTRY, EntryStatus));

namespace {

// Pool tags for the stored keys and the stored tables. On a little-endian machine the characters
// lie in memory in reverse order, so a pool listing shows the first as "kash".
constexpr ULONG kHashKeyTag = 'hsak';
constexpr ULONG kTableTag = 'indt';

// Hash types the adapter can hash on, and bits no hash type uses.
constexpr ULONG kKnownHashTypes = 0x1FF00;
constexpr ULONG kUnknownHashTypes = 0xFE0000;
// IPv6 hashing over extension headers, which the adapter does not do.
constexpr ULONG kIpv6ExHashTypes = NDIS_HASH_IPV6_EX | NDIS_HASH_TCP_IPV6_EX | NDIS_HASH_UDP_IPV6_EX;

// The key is 40 bytes, which makes ten 32-bit words for the key command. _KeySizeValid, the clamp
// in _WriteHashKey and its word order all depend on these two values agreeing.
constexpr ULONG kRssKeyBytes = NDIS_RSS_HASH_SECRET_KEY_MAX_SIZE_REVISION_1;
constexpr ULONG kRssKeyWords = kRssKeyBytes / 4;

// Returns a zeroed block, or NULL when memory is short. The blocks are owned by an RssState, and
// the tables among them are used by G7Nic_SetIndirectionTable, which the entries request calls
// with a spin lock held at dispatch level, so they must not come from pageable memory.
PVOID _AllocateNdisBlock(NicCtx* Adapter, ULONG Length, ULONG Tag)
{
    PVOID block = NdisAllocateMemoryWithTagPriority(Adapter->AdapterHandle, Length, Tag, NormalPoolPriority);
    if (block != NULL) NdisZeroMemory(block, Length);
    return block;
}

// Accepts NULL, so the save functions can release a previous block without first asking whether
// there was one.
void _FreeNdisBlock(PVOID Block)
{
    if (Block != NULL) NdisFreeMemory(Block, 0, 0);
}

// Key sizes of both forms: a multiple of 8 up to 40 bytes (0 leaves the key as it is).
// The adapter hashes with 40 key bytes; those a shorter key lacks go to it as zeros.
bool _KeySizeValid(ULONG KeySize) { return KeySize % 8 == 0 && KeySize <= kRssKeyBytes; }

// A word without a hash function passes whatever its type bits say, because the classic path takes
// it as a request to turn RSS off. Otherwise the function must be Toeplitz with at least one known
// type and no unknown bit: 0x101 (Toeplitz, IPv4) passes, 0x001 has no type and fails, 0x20101
// fails on bit 17.
bool _HashInformationValid(ULONG HashInformation)
{
    const ULONG function = HashInformation & NDIS_HASH_FUNCTION_MASK;
    if (function == 0) return true;
    return function == NDIS_HASH_FUNCTION_TOEPLITZ && (HashInformation & kKnownHashTypes) != 0 &&
           (HashInformation & kUnknownHashTypes) == 0;
}

// The hash-information check of both forms; *HashFunction gets the request's function.
NDIS_STATUS _CheckHashInformation(ULONG Number, ULONG HashInformation, PULONG HashFunction)
{
    *HashFunction = HashInformation & NDIS_HASH_FUNCTION_MASK;
    if (!_HashInformationValid(HashInformation)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%u] rss params hash type invalid\n", Number);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // The extension-header types lie inside kKnownHashTypes, so the check above lets them through
    // and they need this refusal of their own. It also applies to a word without a hash function.
    if ((HashInformation & kIpv6ExHashTypes) != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%u] rss params hash type invalid for ipv6\n", Number);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    return NDIS_STATUS_SUCCESS;
}

// Whether Size bytes at Offset lie within Length. The sum is made in 64 bits because in 32 bits an
// offset of 0xFFFFFFF0 with size 0x20 would wrap to 0x10 and seem to fit. A range that ends
// exactly at Length passes, as does an empty one there.
bool _Covers(ULONG Length, ULONG Offset, ULONG Size) { return (ULONG64)Offset + Size <= Length; }

// Keeps a copy of the key so that it can be compared with later requests and replayed after
// power-up. The target must exist and Length must not be 0, both of which are settled before the
// call. Key must not point into the stored key, since that block may be freed before the copy is
// made.
NDIS_STATUS _SaveHashKey(NicCtx* Adapter, ULONG Length, const UCHAR* Key, ULONG VPortId)
{
    RssState* rss = G7Nic_RssTarget(Adapter, VPortId);
    // HashKeyLength serves as both the key's length and the known room of the block. After a
    // 16-byte key was copied into a 40-byte block the room counts as 16, so the next 40-byte key
    // gets a new block.
    if (rss->HashKey == NULL || Length > rss->HashKeyLength) {
        _FreeNdisBlock(rss->HashKey);
        rss->HashKey = (PUCHAR)_AllocateNdisBlock(Adapter, Length, kHashKeyTag);
        // The old key is already gone here. Pointer and length are cleared together so that
        // G7Nic_NicReplayRss finds no key instead of a length without bytes.
        if (rss->HashKey == NULL) {
            rss->HashKeyLength = 0;
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    RtlCopyMemory(rss->HashKey, Key, Length);
    rss->HashKeyLength = Length;
    return STATUS_SUCCESS;
}

// Stores the classic table, an array of PROCESSOR_NUMBER whose size is counted in bytes. The copy
// relies on _ReqVerifyRssParams having proved that the table's offset and size stay inside the
// request.
NDIS_STATUS _SaveIndirectionTable(NicCtx* Adapter, const NDIS_RECEIVE_SCALE_PARAMETERS* Parameters, ULONG VPortId)
{
    RssState* rss = G7Nic_RssTarget(Adapter, VPortId);
    const ULONG length = Parameters->IndirectionTableSize;
    // While an RSSv2 table exists the shared size field counts its entries, not the
    // classic copy's bytes: the copy's room is unknown then and the field stays its.
    const bool sizeIsClassic = rss->EntryTable == NULL;
    // The block is reused only when its room is known and large enough. With an RSSv2 table of 128
    // entries present, TableSize is 128 entries and says nothing about this block's bytes, so a
    // fresh block is taken.
    if (rss->IndirectionTable == NULL || !sizeIsClassic || length > rss->TableSize) {
        _FreeNdisBlock(rss->IndirectionTable);
        rss->IndirectionTable = (PPROCESSOR_NUMBER)_AllocateNdisBlock(Adapter, length, kTableTag);
        if (rss->IndirectionTable == NULL) {
            if (sizeIsClassic) rss->TableSize = 0;
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    RtlCopyMemory(rss->IndirectionTable, (const UCHAR*)Parameters + Parameters->IndirectionTableOffset, length);
    if (sizeIsClassic) rss->TableSize = length;
    return STATUS_SUCCESS;
}

// Gives the target an RSSv2 table of the requested number of entries. The request carries only the
// count; the processors come from the existing table or from the adapter's base processor, and
// single entries are moved later by the indirection-entries request. From here on TableSize counts
// entries, no longer bytes.
NDIS_STATUS _SaveIndirectionTablev2(NicCtx* Adapter, const NDIS_RECEIVE_SCALE_PARAMETERS_V2* Parameters,
                                    ULONG VPortId)
{
    RssState* rss = G7Nic_RssTarget(Adapter, VPortId);
    const ULONG entries = Parameters->NumberOfIndirectionTableEntries;
    // Zero would later be a divisor in the modulo below, and more than 128 entries would exceed
    // the fixed-size table that the entries request builds on its stack.
    if (entries == 0 || entries > G7NIC_MAX_RSS_TABLE_ENTRIES) return NDIS_STATUS_INVALID_PARAMETER;
    // The size field may hold a classic table's bytes: only an existing RSSv2 table can
    // be reused.
    if (rss->EntryTable != NULL && rss->TableSize >= entries) {
        // Shrinking, or asking for the same size, keeps the block and its first entries. The
        // larger room is not remembered: after going from 128 to 64 entries, a request for 128
        // allocates again and repeats the 64.
        rss->TableSize = entries;
        return STATUS_SUCCESS;
    }
    auto* table = (RssIndirectionEntryV2*)_AllocateNdisBlock(Adapter, entries * sizeof(RssIndirectionEntryV2), kTableTag);
    // Without memory the target ends up with no RSSv2 table at all. Pointer and count are cleared
    // together, as a NULL EntryTable is what the other code tests before it reads TableSize as a
    // number of entries.
    if (table == NULL) {
        _FreeNdisBlock(rss->EntryTable);
        rss->EntryTable = NULL;
        rss->TableSize = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (rss->EntryTable != NULL) {
        // A grown table repeats the old one, so the spread over processors stays as it was: going
        // from 4 entries to 8, entries 4 to 7 become copies of 0 to 3. The old block must live
        // until this copy is done, which is why it is freed only afterwards.
        for (ULONG i = 0; i < entries; i++) table[i] = rss->EntryTable[i % rss->TableSize];
    } else {
        // A first table sends every entry to one processor, the base of the adapter's RSS
        // processor list. Without that list it is group 0, number 0.
        PROCESSOR_NUMBER base = {};
        const ADD_DEVICE_CONTEXT* context = Adapter->AddDeviceContext;
        if (context != NULL && context->RssProcessorInfo != NULL) base = context->RssProcessorInfo->RssBaseProcessor;
        for (ULONG i = 0; i < entries; i++) {
            table[i].TargetProcessorNumber = base;
            table[i].IndirectionTableIndex = (USHORT)i;
        }
    }
    _FreeNdisBlock(rss->EntryTable);
    rss->EntryTable = table;
    rss->TableSize = entries;
    return STATUS_SUCCESS;
}

// The hash information a new one is compared with: the adapter's hash types, or a
// VPort's whole stored word.
ULONG _StoredHashInformation(const RssVi& Vi, const RssState* Rss)
{
    // A VPort's word keeps its hash-function bits, the adapter's loses them. The result is also
    // tested against 0 in G7Nic_NicRestoreRss, where it tells whether there is hash information to
    // write again.
    return Vi.VPort != NULL ? Rss->HashInformation : Rss->HashInformation & NDIS_HASH_TYPE_MASK;
}

// Command 16 for the VI: the hash flags, the queue that takes what RSS does not spread
// (the first receive queue of the VI) and the key slot.
int _ConfigViRss(NicCtx* Adapter, const RssVi& Vi, ULONG HashInformation)
{
    // The result is the command's own code, 0 for success, not an NDIS status; callers translate
    // it.
    return G7Nic_VbdConfigRss(&Adapter->Common, Vi.ViId, G7Nic_RssHashFlags(HashInformation),
                              G7Nic_RssQueueId(Adapter, Vi, 0), Vi.KeySlot);
}

// Stores new hash information for the target and sends it to the VI when there is one to program.
// Unlike the key functions it checks for a missing target itself.
NDIS_STATUS _UpdateHashInfo(NicCtx* Adapter, ULONG VPortId, ULONG HashInformation)
{
    const ULONG number = G7Nic_AdapterNumber(Adapter);
    RssState* rss = G7Nic_RssTarget(Adapter, VPortId);
    RssVi vi;
    if (rss == NULL || !G7Nic_RssViOf(Adapter, VPortId, &vi)) return NDIS_STATUS_INVALID_PARAMETER;
    if (vi.VPort != NULL) G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%d] on VPortId:%u\n", number, VPortId);
    // For the adapter this skips a command that would change nothing: 0x101 against a stored 0x101
    // compares 0x100 with 0x100. For a VPort the right side keeps the function bit, 0x100 against
    // 0x101, so the same request is stored and sent again.
    if ((HashInformation & NDIS_HASH_TYPE_MASK) == _StoredHashInformation(vi, rss)) return NDIS_STATUS_SUCCESS;
    // Stored before the Programmable test, so that a VPort whose VI cannot be programmed yet keeps
    // the setting for a later G7Nic_NicRestoreRss.
    rss->HashInformation = HashInformation;
    if (!vi.Programmable) return NDIS_STATUS_SUCCESS;
    const int rc = _ConfigViRss(Adapter, vi, HashInformation);
    if (rc != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] config vi rss failed %d", number, rc);
        return NDIS_STATUS_FAILURE;
    }
    return NDIS_STATUS_SUCCESS;
}

// Writes Key into the key slot of VPortId's VI.
void _WriteHashKey(NicCtx* Adapter, ULONG VPortId, const UCHAR* Key, ULONG KeyLength)
{
    // Word 9 holds key bytes 0-3, word 0 bytes 36-39, each big-endian; the words are taken
    // from the key's own bytes only.
    ULONG words[kRssKeyWords] = {};
    // The clamp keeps the word index below from running under zero; byte 40 would already give 9 -
    // 10.
    const ULONG length = KeyLength < kRssKeyBytes ? KeyLength : kRssKeyBytes;
    // For example byte 5 goes to word 9 - 1 = 8, shifted left by 24 - 8 = 16. A 16-byte key fills
    // words 9 down to 6 and leaves 5 to 0 at zero.
    for (ULONG b = 0; b < length; b++) words[kRssKeyWords - 1 - b / 4] |= (ULONG)Key[b] << (24 - 8 * (b % 4));
    // A VPort without a VI of its own would write another VI's key slot.
    RssVi vi;
    if (G7Nic_RssViOf(Adapter, VPortId, &vi) && vi.Programmable)
        (void)G7Nic_VbdSetRssKey(&Adapter->Common, vi.KeySlot, words);
}

// Stores a changed key and then writes it to the VI. The target must exist, which G7Nic_NicSetRss
// and G7Nic_NicSetRssv2 check before they call.
NDIS_STATUS _UpdateHashKey(NicCtx* Adapter, ULONG VPortId, const UCHAR* Key, ULONG KeyLength)
{
    const ULONG number = G7Nic_AdapterNumber(Adapter);
    RssState* rss = G7Nic_RssTarget(Adapter, VPortId);
    if (KeyLength == 0) return NDIS_STATUS_SUCCESS;
    // An identical key is neither stored nor written again. Because of this, a replay after
    // power-up cannot go through this function: the stored key would match itself and the adapter
    // would get nothing.
    if (rss->HashKey != NULL && rss->HashKeyLength == KeyLength && RtlCompareMemory(rss->HashKey, Key, KeyLength) == KeyLength)
        return NDIS_STATUS_SUCCESS;

    const NDIS_STATUS status = _SaveHashKey(Adapter, KeyLength, Key, VPortId);
    if (status != STATUS_SUCCESS) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%d] saving RSS hash key failed %x", number, status);
        return status;
    }
    _WriteHashKey(Adapter, VPortId, Key, KeyLength);
    return NDIS_STATUS_SUCCESS;
}

void _TraceNoQueues(ULONG Number)
{
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OID, "[nic%d] Rss queues not configured (sr-iov mode?)", Number);
}

}  // namespace

// ---------------------------------------------------------------------------
// OID_GEN_RECEIVE_SCALE_PARAMETERS.

NDIS_STATUS _ReqVerifyRssParams(NicCtx* Adapter, const NDIS_RECEIVE_SCALE_PARAMETERS* Parameters, ULONG Length,
                                PULONG HashFunction)
{
    const ULONG number = G7Nic_AdapterNumber(Adapter);
    if (Adapter->Config.RssEnable == 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%u] rss capability not enabled\n", number);
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    if (Length < sizeof(NDIS_OBJECT_HEADER)) return NDIS_STATUS_BUFFER_TOO_SHORT;

    const NDIS_OBJECT_HEADER& header = Parameters->Header;
    // The size that Length must reach, chosen by revision; 0 means no revision matched with a
    // large enough header. Header.Size is the sender's claim, so the real buffer length is still
    // compared with the result further down.
    ULONG needed = 0;
    if (header.Type == NDIS_OBJECT_TYPE_RSS_PARAMETERS) {
        if (header.Revision == NDIS_RECEIVE_SCALE_PARAMETERS_REVISION_1 &&
            header.Size >= NDIS_SIZEOF_RECEIVE_SCALE_PARAMETERS_REVISION_1)
            needed = NDIS_SIZEOF_RECEIVE_SCALE_PARAMETERS_REVISION_1;
        else if (header.Revision == NDIS_RECEIVE_SCALE_PARAMETERS_REVISION_2 &&
                 header.Size >= NDIS_SIZEOF_RECEIVE_SCALE_PARAMETERS_REVISION_2)
            needed = NDIS_SIZEOF_RECEIVE_SCALE_PARAMETERS_REVISION_2;
        else if (header.Revision == NDIS_RECEIVE_SCALE_PARAMETERS_REVISION_3 &&
                 header.Size >= NDIS_SIZEOF_RECEIVE_SCALE_PARAMETERS_REVISION_3)
            needed = NDIS_SIZEOF_RECEIVE_SCALE_PARAMETERS_REVISION_3;
    }
    if (needed == 0) {
        if (header.Revision < NDIS_RECEIVE_SCALE_PARAMETERS_REVISION_3) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%u] rss params header invalid\n", number);
            return NDIS_STATUS_INVALID_DATA;
        }
        // Some test suites send newer revisions with a short header; the revision-1
        // fields are still all that is read.
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%u] HCK bug. rss param header is invalid but ignored\n",
                 number);
        // The tolerated request must still hold the revision-1 structure, otherwise the offsets
        // and sizes read next could lie beyond the buffer.
        needed = NDIS_SIZEOF_RECEIVE_SCALE_PARAMETERS_REVISION_1;
    }
    if (Length < needed) return NDIS_STATUS_BUFFER_TOO_SHORT;

    // Both ranges are checked whatever the flags say, even for a table or key marked unchanged.
    // _ReqSetRssParams computes *BytesRead from them in every case, and the apply step reads
    // through the offsets without checking again.
    if (!_Covers(Length, Parameters->IndirectionTableOffset, Parameters->IndirectionTableSize) ||
        !_Covers(Length, Parameters->HashSecretKeyOffset, Parameters->HashSecretKeySize)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%u] rss params total buffer size is small\n", number);
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }

    const ULONG flags = Parameters->Flags;
    // Only a request with this flag alone skips the remaining checks. Combined with other flags,
    // its hash information and key are examined as usual.
    if (flags == NDIS_RSS_PARAM_FLAG_DISABLE_RSS) return NDIS_STATUS_SUCCESS;

    // With the hash information unchanged, *HashFunction is left as the caller set it, which is
    // how the caller tells "no change" from "function 0".
    if ((flags & NDIS_RSS_PARAM_FLAG_HASH_INFO_UNCHANGED) == 0) {
        const NDIS_STATUS status = _CheckHashInformation(number, Parameters->HashInformation, HashFunction);
        if (status != NDIS_STATUS_SUCCESS) return status;
    }

    if ((flags & NDIS_RSS_PARAM_FLAG_HASH_KEY_UNCHANGED) != 0) return NDIS_STATUS_SUCCESS;
    const ULONG baseCpu = Parameters->BaseCpuNumber;
    // The base processor must be 0 or a power of two: 4 & 3 is 0 and passes, 6 & 5 is 4 and is
    // refused.
    if (!_KeySizeValid(Parameters->HashSecretKeySize) || (baseCpu & (baseCpu - 1)) != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%u] rss params key cpu information invalid\n", number);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS _ReqSetRssParams(NicCtx* Adapter, ULONG VPortId, NDIS_RECEIVE_SCALE_PARAMETERS* Parameters, ULONG Length,
                             PULONG BytesRead)
{
    // Cleared before anything can fail, so an early return reports no bytes.
    if (BytesRead != NULL) *BytesRead = 0;
    if (Adapter == NULL || Parameters == NULL || BytesRead == NULL || Length == 0)
        return NDIS_STATUS_INVALID_PARAMETER;

    // This start value cannot be a function taken from a request, as those are masked. If it
    // survives the check, the request did not change the hash function and RSS is not turned off
    // for it.
    ULONG hashFunction = (ULONG)-1;
    NDIS_STATUS status = _ReqVerifyRssParams(Adapter, Parameters, Length, &hashFunction);
    if (status != NDIS_STATUS_SUCCESS) return status;

    RssState* rss = G7Nic_RssTarget(Adapter, VPortId);
    if (rss == NULL) return NDIS_STATUS_INVALID_PARAMETER;

    // The request covers everything up to the later of the two ends. With a table at offset 40 of
    // 16 bytes and a key at 56 of 40 bytes, the ends are 56 and 96 and *BytesRead becomes 96. The
    // cast back to 32 bits loses nothing, since both ends were checked against Length.
    const ULONG64 tableEnd = (ULONG64)Parameters->IndirectionTableOffset + Parameters->IndirectionTableSize;
    const ULONG64 keyEnd = (ULONG64)Parameters->HashSecretKeyOffset + Parameters->HashSecretKeySize;
    *BytesRead = (ULONG)(tableEnd > keyEnd ? tableEnd : keyEnd);

    // Hash function 0 is turned into the disable flag, in the caller's own structure, so both ways
    // of switching RSS off take the same branch.
    if (hashFunction == 0) Parameters->Flags |= NDIS_RSS_PARAM_FLAG_DISABLE_RSS;
    if ((Parameters->Flags & NDIS_RSS_PARAM_FLAG_DISABLE_RSS) != 0) {
        if (G7Nic_RssIsVPort(VPortId)) {
            G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%d]  RSS disabled on VPortId:%u\n",
                     G7Nic_AdapterNumber(Adapter), VPortId);
            G7Nic_SetVPortProcessors(Adapter, G7Nic_VPortAt(Adapter, VPortId));
        }
        // Disabling clears only this flag; the stored key, hash information and tables stay.
        // G7Nic_NicUpdateRssEntries reads it to decide whether moved entries are written to the
        // slots at once.
        rss->Enabled = 0;
        return NDIS_STATUS_SUCCESS;
    }
    rss->Enabled = 1;
    return G7Nic_NicSetRss(Adapter, VPortId, Parameters, *BytesRead);
}

// Applies a classic request in the order key, hash information, table, and stops at the first
// failure with the earlier parts already in effect. The offsets are used unchecked, so
// _ReqVerifyRssParams must have accepted the request.
NDIS_STATUS G7Nic_NicSetRss(NicCtx* Adapter, ULONG VPortId, const NDIS_RECEIVE_SCALE_PARAMETERS* Parameters,
                            ULONG BytesRead)
{
    UNREFERENCED_PARAMETER(BytesRead);
    const ULONG number = G7Nic_AdapterNumber(Adapter);
    // With no Ethernet receive queue there is nothing to spread over. The request still succeeds,
    // but none of its settings is stored.
    if (G7Nic_RssEthRxQueueCount(Adapter) == 0) {
        _TraceNoQueues(number);
        return NDIS_STATUS_SUCCESS;
    }
    // _UpdateHashKey and _SaveIndirectionTable use the target without testing it, so a VPort that
    // does not exist must be stopped here.
    if (G7Nic_RssTarget(Adapter, VPortId) == NULL) return NDIS_STATUS_INVALID_PARAMETER;

    const ULONG flags = Parameters->Flags;
    NDIS_STATUS status;
    if ((flags & NDIS_RSS_PARAM_FLAG_HASH_KEY_UNCHANGED) == 0) {
        status = _UpdateHashKey(Adapter, VPortId, (const UCHAR*)Parameters + Parameters->HashSecretKeyOffset,
                                Parameters->HashSecretKeySize);
        if (status != NDIS_STATUS_SUCCESS) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%d] Updating RSS hash key failed %x", number, status);
            return status;
        }
    }
    if ((flags & NDIS_RSS_PARAM_FLAG_HASH_INFO_UNCHANGED) == 0) {
        status = _UpdateHashInfo(Adapter, VPortId, Parameters->HashInformation);
        if (status != NDIS_STATUS_SUCCESS) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%d] Updating RSS hash Info failed %x", number, status);
            return status;
        }
    }
    // The checks refuse only RssEnable 0, while a table needs exactly 1. With another value the
    // key and hash information are applied and the table is passed over. An empty table counts as
    // none.
    if (Adapter->Config.RssEnable == 1 && (flags & NDIS_RSS_PARAM_FLAG_ITABLE_UNCHANGED) == 0 &&
        Parameters->IndirectionTableSize != 0) {
        status = _SaveIndirectionTable(Adapter, Parameters, VPortId);
        if (status != STATUS_SUCCESS) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%d] saving indirection table failed failed %x", number,
                     status);
            return status;
        }
        // Works from the stored table, not from the request, so it has to follow the save.
        G7Nic_SetIndirectionTable(Adapter, VPortId);
    }
    return NDIS_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// OID_GEN_RECEIVE_SCALE_PARAMETERS_V2.

NDIS_STATUS _ReqVerifyRssParamsv2(NicCtx* Adapter, ULONG VPortId, const NDIS_RECEIVE_SCALE_PARAMETERS_V2* Parameters,
                                  ULONG Length, PULONG HashFunction)
{
    if (Adapter == NULL || Parameters == NULL || HashFunction == NULL || Length == 0)
        return NDIS_STATUS_INVALID_PARAMETER;
    const ULONG number = G7Nic_AdapterNumber(Adapter);
    if (Adapter->Config.RssEnable == 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%u] rss capability not enabled\n", number);
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    if (Length < sizeof(NDIS_OBJECT_HEADER)) return NDIS_STATUS_BUFFER_TOO_SHORT;
    const NDIS_OBJECT_HEADER& header = Parameters->Header;
    if ((header.Type != NDIS_OBJECT_TYPE_RSS_PARAMETERS && header.Type != NDIS_OBJECT_TYPE_RSS_PARAMETERS_V2) ||
        header.Revision != NDIS_RECEIVE_SCALE_PARAMETERS_V2_REVISION_1 ||
        header.Size < NDIS_SIZEOF_RECEIVE_SCALE_PARAMETERS_V2_REVISION_1)
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%u] rss params header invalid\n", number);
    // Must precede every read of a field behind the header; until here only the header is known to
    // be in the buffer.
    if (Length < NDIS_SIZEOF_RECEIVE_SCALE_PARAMETERS_V2_REVISION_1) return NDIS_STATUS_BUFFER_TOO_SHORT;
    if (!_Covers(Length, Parameters->HashSecretKeyOffset, Parameters->HashSecretKeySize)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%u] rss params total buffer size is small\n", number);
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    const ULONG flags = Parameters->Flags;
    // The table walks divide by the entry count, and the entries request overlays the
    // table on 128 slots.
    const ULONG entries = Parameters->NumberOfIndirectionTableEntries;
    if ((flags & NDIS_RECEIVE_SCALE_PARAM_NUMBER_OF_ENTRIES_CHANGED) != 0 &&
        (entries == 0 || entries > G7NIC_MAX_RSS_TABLE_ENTRIES)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%u] rss params indirection table entries invalid %u\n",
                 number, entries);
        return NDIS_STATUS_INVALID_PARAMETER;
    }

    // Also covers the G7Nic_VPortAt call further down: a target that is not NULL means the VPort
    // record exists.
    RssState* rss = G7Nic_RssTarget(Adapter, VPortId);
    if (rss == NULL) return NDIS_STATUS_INVALID_PARAMETER;

    NDIS_STATUS status;
    // A request that leaves RSS off needs only a usable primary processor, the one the entries
    // request stored last. Its hash information and key are not examined, and *HashFunction keeps
    // the caller's value.
    if ((flags & NDIS_RECEIVE_SCALE_PARAM_ENABLE_RSS) == 0) {
        status = _VerifyRssProcessor(Adapter, VPortId, G7Nic_RssPackProcessor(rss->PrimaryProcessor));
        if (status != NDIS_STATUS_SUCCESS)
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID,
                     "[nic%d] Invalid Primary Proc %d specified in RSS configuration\n", number,
                     rss->PrimaryProcessor.Number);
        return status;
    }

    status = _VerifyRssProcessor(Adapter, VPortId, G7Nic_RssPackProcessor(rss->DefaultProcessor));
    if (status != NDIS_STATUS_SUCCESS) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%d] Invalid Default Proc %d specified in RSS configuration\n",
                 number, rss->DefaultProcessor.Number);
        return status;
    }
    // Every processor that will get a queue must be one RSS may use. The adapter maps
    // them onto its Ethernet receive queues; a VPort must have a queue pair for each.
    const bool vport = G7Nic_RssIsVPort(VPortId);
    const ULONG queues = vport ? G7NIC_MAX_ETH_QUES : G7Nic_RssEthRxQueueCount(Adapter);
    // Room for 17 processors. A VPort's search stops at 16 + 1 and the adapter's at its queue
    // count of at most 16, so the array cannot overflow.
    PROCESSOR_NUMBER seen[G7NIC_MAX_ETH_QUES + 1];
    ULONG distinct = 0;
    if (queues > 0) seen[distinct++] = rss->DefaultProcessor;
    // Without an RSSv2 table TableSize may hold the bytes of a classic one, so it must not be
    // taken as a count. The table examined is the present one, before this request resizes it;
    // growing an existing table only repeats entries and adds no processor.
    const ULONG tableEntries = rss->EntryTable != NULL ? rss->TableSize : 0;
    for (ULONG i = 0; i < tableEntries && distinct < queues + (vport ? 1 : 0); i++) {
        const PROCESSOR_NUMBER& p = rss->EntryTable[i].TargetProcessorNumber;
        ULONG k = 0;
        while (k < distinct && !G7Nic_RssSameProcessor(seen[k], p)) k++;
        // Each processor is checked once, however many entries name it. An adapter with 4 queues
        // checks the default processor and the first 3 others it meets, then stops.
        if (k < distinct) continue;
        seen[distinct++] = p;
        status = _VerifyRssProcessor(Adapter, VPortId, G7Nic_RssPackProcessor(p));
        if (status != NDIS_STATUS_SUCCESS) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%d] Invalid Proc %d specified in RSS indirection table\n",
                     number, p.Number);
            return status;
        }
    }
    if (vport) {
        // When the request changes the number of queues, the new number counts, as the VPort is
        // resized before the table is mapped. A default processor 0 and a table over 2, 4 and 6
        // make four distinct processors, so 3 pairs are refused and 4 are enough.
        const ULONG pairs = (flags & NDIS_RECEIVE_SCALE_PARAM_NUMBER_OF_QUEUES_CHANGED) != 0
                                ? Parameters->NumberOfQueues
                                : G7Nic_VPortAt(Adapter, VPortId)->Params.NumQueuePairs;
        if (pairs < distinct) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%u] Invalid number of QPairs \n", number);
            return NDIS_STATUS_NO_QUEUES;
        }
    }

    if ((flags & NDIS_RECEIVE_SCALE_PARAM_HASH_INFO_CHANGED) != 0) {
        status = _CheckHashInformation(number, Parameters->HashInformation, HashFunction);
        if (status != NDIS_STATUS_SUCCESS) return status;
    }
    if ((flags & NDIS_RECEIVE_SCALE_PARAM_HASH_KEY_CHANGED) != 0 && !_KeySizeValid(Parameters->HashSecretKeySize)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%u] rss params key cpu information invalid\n", number);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    return NDIS_STATUS_SUCCESS;
}

// Applies an RSSv2 request in a fixed order: queue pairs, table size, the enabled flag, key, hash
// information, and last the slots, which depend on the queues and the table set before.
// _ReqVerifyRssParamsv2 must have accepted the request, since the key is read through its offset
// without another check.
NDIS_STATUS G7Nic_NicSetRssv2(NicCtx* Adapter, ULONG VPortId, NDIS_RECEIVE_SCALE_PARAMETERS_V2* Parameters)
{
    const ULONG number = G7Nic_AdapterNumber(Adapter);
    if (G7Nic_RssEthRxQueueCount(Adapter) == 0) {
        _TraceNoQueues(number);
        return NDIS_STATUS_SUCCESS;
    }
    RssState* rss = G7Nic_RssTarget(Adapter, VPortId);
    if (rss == NULL) return NDIS_STATUS_INVALID_PARAMETER;

    const ULONG flags = Parameters->Flags;
    const bool vport = G7Nic_RssIsVPort(VPortId);
    if ((flags & NDIS_RECEIVE_SCALE_PARAM_NUMBER_OF_QUEUES_CHANGED) != 0) {
        if (!vport) {
            // The adapter's queues are fixed at initialisation.
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%d] Invalid Rss Parameter", number);
            return NDIS_STATUS_INVALID_PARAMETER;
        }
        // A request that repeats the present number of pairs leaves the VPort's queues alone.
        if (G7Nic_VPortAt(Adapter, VPortId)->Params.NumQueuePairs != Parameters->NumberOfQueues)
            (void)G7Nic_SetVPortQueues(Adapter, VPortId, Parameters);
    }
    NDIS_STATUS status;
    // Done before the enable test, so a request that leaves RSS off still sizes the table. The
    // entries request needs that table, as it refuses every entry while there is none.
    if ((flags & NDIS_RECEIVE_SCALE_PARAM_NUMBER_OF_ENTRIES_CHANGED) != 0) {
        status = _SaveIndirectionTablev2(Adapter, Parameters, VPortId);
        if (status != STATUS_SUCCESS) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%d] saving indirection table failed failed %x", number,
                     status);
            return status;
        }
    }
    if ((flags & NDIS_RECEIVE_SCALE_PARAM_ENABLE_RSS) == 0) {
        rss->Enabled = 0;
        if (vport) {
            G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%d]  RSS disabled on VPortId:%u RssFlags=%#x\n",
                     number, VPortId, flags);
            G7Nic_SetVPortProcessors(Adapter, G7Nic_VPortAt(Adapter, VPortId));
        }
        return NDIS_STATUS_SUCCESS;
    }
    // Set ahead of the remaining steps; from now on the entries request checks moved entries and
    // reprograms the slots instead of only storing them.
    rss->Enabled = 1;
    if ((flags & NDIS_RECEIVE_SCALE_PARAM_HASH_KEY_CHANGED) != 0) {
        status = _UpdateHashKey(Adapter, VPortId, (const UCHAR*)Parameters + Parameters->HashSecretKeyOffset,
                                Parameters->HashSecretKeySize);
        if (status != NDIS_STATUS_SUCCESS) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%d] Updating RSS hash key failed %x", number, status);
            return status;
        }
    }
    if ((flags & NDIS_RECEIVE_SCALE_PARAM_HASH_INFO_CHANGED) != 0) {
        status = _UpdateHashInfo(Adapter, VPortId, Parameters->HashInformation);
        if (status != NDIS_STATUS_SUCCESS) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%d] Updating RSS hash Info failed %x", number, status);
            return status;
        }
    }
    // Runs for each enabling request, even one that changes neither key nor table size. Entries
    // moved while RSS was off were only stored, and this is where they reach the VI.
    if (Adapter->Config.RssEnable == 1) G7Nic_SetIndirectionTable(Adapter, VPortId);
    return NDIS_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// PacketDirect giving queues back.

NDIS_STATUS G7Nic_NicRestoreRss(NicCtx* Adapter, ULONG VPortId)
{
    const ULONG number = G7Nic_AdapterNumber(Adapter);
    if (G7Nic_RssEthRxQueueCount(Adapter) == 0) {
        _TraceNoQueues(number);
        return NDIS_STATUS_SUCCESS;
    }
    RssState* rss = G7Nic_RssTarget(Adapter, VPortId);
    RssVi vi;
    if (rss == NULL || !G7Nic_RssViOf(Adapter, VPortId, &vi)) return NDIS_STATUS_INVALID_PARAMETER;
    if (vi.VPort != NULL) G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%d] on VPortId:%un", number, VPortId);

    // Hash information of 0 means there is none to restore, and command 16 is skipped.
    if (_StoredHashInformation(vi, rss) != 0 && vi.Programmable) {
        // Sent directly and not through _UpdateHashInfo, which would compare the adapter's stored
        // word with itself and send nothing.
        const int rc = _ConfigViRss(Adapter, vi, rss->HashInformation);
        if (rc != 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] config vi rss failed %d", number, rc);
            return NDIS_STATUS_FAILURE;
        }
    }
    // Returns no status, so the result of this function speaks only for the target and the hash
    // configuration.
    if (Adapter->Config.RssEnable == 1) G7Nic_SetIndirectionTable(Adapter, VPortId);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS G7Nic_NicReplayRss(NicCtx* Adapter, ULONG VPortId)
{
    RssState* rss = G7Nic_RssTarget(Adapter, VPortId);
    if (rss == NULL) return NDIS_STATUS_INVALID_PARAMETER;
    // A target that was given no key, or whose key could not be stored, is skipped. The stored
    // bytes go straight to _WriteHashKey, past the comparison in _UpdateHashKey that would find
    // them unchanged.
    if (rss->HashKey != NULL && rss->HashKeyLength != 0)
        _WriteHashKey(Adapter, VPortId, (const UCHAR*)rss->HashKey, rss->HashKeyLength);
    return G7Nic_NicRestoreRss(Adapter, VPortId);
}

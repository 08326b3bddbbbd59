// Net buffer lists for tests and benches to send: each frame laid out in non-paged
// pool of the machine as the request asks (where it starts in its page, unused bytes
// before it, how its MDLs cut it), and every shape kept for reuse once released.

#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "g7/ndis_send.h"
#include "g7/pool.h"
#include "host.h"

namespace g7 {

namespace {

// Allocation and every PoolFree in the destructor must use the same tag.
constexpr ULONG kFactoryTag = 0x7946534E;  // "NSFy"

void* FactoryAllocate(size_t bytes)
{
    void* p = PoolAllocate(false, bytes, kFactoryTag, true, "SendNblFactory", nullptr);
    // Running out of pool ends in a bug check, which is why callers use the result without testing
    // it.
    if (p == nullptr) BugCheck(kPlatformMisuse, "SendNblFactory: no pool for %zu bytes", bytes);
    return p;
}

// The MDL lengths of a frame: as listed, the last taking what the others leave.
void MdlLengths(const SendNblFactory::Nb& nb, std::vector<ULONG>* out)
{
    out->clear();
    ULONG frame = static_cast<ULONG>(nb.frame.size());
    // With no lengths listed, one MDL covers the whole frame.
    if (nb.mdl_lengths.empty()) {
        out->push_back(frame);
        return;
    }
    ULONG used = 0;
    // Stops before the last listed length, whose value is ignored. A 100-byte frame with lengths
    // 14, 20 and 5 gives 14, 20 and 66.
    for (size_t i = 0; i + 1 < nb.mdl_lengths.size(); i++) {
        // Comparing with what is left keeps `used` at or below `frame`, so the unsigned
        // subtraction cannot wrap. For 100 bytes cut as 60, 50 and 1, the second length exceeds
        // the remaining 40 and is refused.
        if (nb.mdl_lengths[i] > frame - used)
            BugCheck(kPlatformMisuse, "SendNblFactory: MDL lengths cut more than the frame's %u bytes", frame);
        out->push_back(nb.mdl_lengths[i]);
        used += nb.mdl_lengths[i];
    }
    // May be 0 when the earlier lengths already use up the frame.
    out->push_back(frame - used);
}

}  // namespace

// One list as built: its memory and where each frame's bytes go.
struct FactoryEntry {
    // The key under which Release files the entry for reuse.
    std::vector<ULONG> shape;
    PNET_BUFFER_LIST nbl = nullptr;
    void* header_block = nullptr;  // the list and its net buffers
    struct Buffer {
        PNET_BUFFER nb = nullptr;
        void* data_block = nullptr;
        // Lies inside data_block, past the page rounding and the page offset, so it is not the
        // pointer to free.
        PUCHAR first_byte = nullptr;  // where the first MDL's memory starts
        ULONG leading_unused = 0;
        std::vector<PMDL> mdls;
        std::vector<ULONG> lengths;  // each MDL's, the first counting the unused bytes
    };
    std::vector<Buffer> buffers;
    // The frames last laid out whole (BuildAgain), else null.
    const std::vector<SendNblFactory::Nb>* carries = nullptr;
};

// Build and Release share this state under `mu`. An entry stays in `entries` from Make until the
// factory is destroyed, and is also in `free_by_shape` while it is not lent out.
struct SendNblFactory::Impl {
    std::mutex mu;
    std::map<std::vector<ULONG>, std::vector<FactoryEntry*>> free_by_shape;
    std::unordered_map<PNET_BUFFER_LIST, FactoryEntry*> entries;
    // Working vectors kept between builds so their storage is reused; valid only while `mu` is
    // held.
    std::vector<ULONG> scratch_shape;
    std::vector<ULONG> scratch_lengths;

    // Reads scratch_shape, so ShapeOf must have run for the same `nbs` under the same lock.
    FactoryEntry* Make(const std::vector<Nb>& nbs);
    // Lays out `nbs` in `e`, each frame's first `prefix` bytes (0: all of them).
    static void Fill(FactoryEntry* e, const std::vector<Nb>& nbs, size_t prefix = 0);
    PNET_BUFFER_LIST Build(const std::vector<Nb>& nbs, size_t prefix);
};

namespace {

// What two requests must share for one's list to serve the other.
void ShapeOf(const std::vector<SendNblFactory::Nb>& nbs, std::vector<ULONG>* shape, std::vector<ULONG>* lengths)
{
    // Flattens the request into numbers, leaving out the frames' contents. One 100-byte frame with
    // 16 unused bytes, page offset 4098 and MDL lengths 14 and 0 gives 1, 100, 16, 2, 2, 14, 86
    // with 4096-byte pages. Storing each count ahead of its items keeps different requests from
    // producing the same vector.
    shape->clear();
    shape->push_back(static_cast<ULONG>(nbs.size()));
    for (const SendNblFactory::Nb& nb : nbs) {
        MdlLengths(nb, lengths);
        shape->push_back(static_cast<ULONG>(nb.frame.size()));
        shape->push_back(nb.leading_unused);
        shape->push_back(nb.page_offset % PAGE_SIZE);
        shape->push_back(static_cast<ULONG>(lengths->size()));
        shape->insert(shape->end(), lengths->begin(), lengths->end());
    }
}

}  // namespace

FactoryEntry* SendNblFactory::Impl::Make(const std::vector<Nb>& nbs)
{
    auto* e = new FactoryEntry;
    e->shape = scratch_shape;
    // The list and its net buffers share one block, the array starting right after the list, so a
    // single free releases them all.
    size_t header = sizeof(NET_BUFFER_LIST) + nbs.size() * sizeof(NET_BUFFER);
    e->header_block = FactoryAllocate(header);
    e->nbl = static_cast<PNET_BUFFER_LIST>(e->header_block);
    auto* nbArray = reinterpret_cast<PNET_BUFFER>(static_cast<PUCHAR>(e->header_block) + sizeof(NET_BUFFER_LIST));
    e->buffers.resize(nbs.size());
    for (size_t i = 0; i < nbs.size(); i++) {
        const Nb& request = nbs[i];
        FactoryEntry::Buffer& b = e->buffers[i];
        b.nb = &nbArray[i];
        b.leading_unused = request.leading_unused;
        MdlLengths(request, &b.lengths);
        // The unused bytes belong to the first MDL. With 16 of them, lengths 14 and 86 become 30
        // and 86.
        b.lengths[0] += request.leading_unused;
        ULONG pageOffset = request.page_offset % PAGE_SIZE;
        size_t bytes = size_t{pageOffset} + request.leading_unused + request.frame.size();
        // The extra page leaves room for rounding up, which skips at most PAGE_SIZE - 1 bytes. A
        // block at 0x10010 rounds to 0x11000, and a page offset of 0x40 puts the first byte at
        // 0x11040.
        b.data_block = FactoryAllocate(bytes + PAGE_SIZE);
        auto page = (reinterpret_cast<ULONG_PTR>(b.data_block) + PAGE_SIZE - 1) & ~ULONG_PTR{PAGE_SIZE - 1};
        b.first_byte = reinterpret_cast<PUCHAR>(page) + pageOffset;
        PUCHAR va = b.first_byte;
        for (ULONG length : b.lengths) {
            // An MDL's size depends on its address as well as its length, because it holds one
            // page number for each page touched: 100 bytes starting 4090 bytes into a 4096-byte
            // page touch two.
            b.mdls.push_back(static_cast<PMDL>(FactoryAllocate(MmSizeOfMdl(va, length) + sizeof(PFN_NUMBER))));
            va += length;
        }
    }
    entries[e->nbl] = e;
    return e;
}

// Lays the records out afresh, and the frames' bytes up to `prefix` (all of them when
// 0): whatever a miniport changed in the records last time (advanced offsets, info
// slots, reserved areas) is gone.
void SendNblFactory::Impl::Fill(FactoryEntry* e, const std::vector<Nb>& nbs, size_t prefix)
{
    // Works only on an entry whose shape matches `nbs`; the sizes of its memory and MDLs were
    // fixed in Make and are not checked again.
    PNET_BUFFER_LIST nbl = e->nbl;
    memset(nbl, 0, sizeof(NET_BUFFER_LIST));
    for (size_t i = 0; i < nbs.size(); i++) {
        FactoryEntry::Buffer& b = e->buffers[i];
        PUCHAR va = b.first_byte;
        memset(va, 0, b.leading_unused);
        const size_t size = nbs[i].frame.size();
        // A prefix longer than the frame is cut to the frame. With prefix 54, a 1514-byte frame
        // has 54 bytes rewritten and the rest left from the previous layout, while DataLength
        // below still states 1514.
        memcpy(va + b.leading_unused, nbs[i].frame.data(), prefix != 0 && prefix < size ? prefix : size);
        PMDL previous = nullptr;
        for (size_t m = 0; m < b.mdls.size(); m++) {
            PMDL mdl = b.mdls[m];
            MmInitializeMdl(mdl, va, b.lengths[m]);
            MmBuildMdlForNonPagedPool(mdl);
            // MmInitializeMdl clears Next, so the chain has to be linked again on each fill, and
            // the last MDL ends it.
            if (previous != nullptr) previous->Next = mdl;
            previous = mdl;
            va += b.lengths[m];
        }
        PNET_BUFFER nb = b.nb;
        memset(nb, 0, sizeof(NET_BUFFER));
        nb->MdlChain = b.mdls[0];
        nb->CurrentMdl = b.mdls[0];
        // Both offsets equal the unused byte count because the current MDL is the first one and
        // starts with those bytes.
        nb->CurrentMdlOffset = b.leading_unused;
        nb->DataOffset = b.leading_unused;
        nb->DataLength = static_cast<ULONG>(nbs[i].frame.size());
        // The previous net buffer was zeroed on the pass before, so linking it now is not undone;
        // the last keeps a null Next.
        if (i != 0) e->buffers[i - 1].nb->Next = nb;
    }
    nbl->FirstNetBuffer = e->buffers.empty() ? nullptr : e->buffers[0].nb;
}

SendNblFactory::SendNblFactory() : impl_(std::make_unique<Impl>())
{
    if (CurrentMachine() == nullptr) BugCheck(kPlatformMisuse, "SendNblFactory made outside a machine");
}

// Frees every list the factory built, released or not, and takes no lock. No list may still be in
// use, and no other thread may be inside the factory.
SendNblFactory::~SendNblFactory()
{
    for (auto& [nbl, e] : impl_->entries) {
        for (FactoryEntry::Buffer& b : e->buffers) {
            for (PMDL mdl : b.mdls) PoolFree(mdl, kFactoryTag, nullptr);
            PoolFree(b.data_block, kFactoryTag, nullptr);
        }
        PoolFree(e->header_block, kFactoryTag, nullptr);
        delete e;
    }
}

PNET_BUFFER_LIST SendNblFactory::Build(const std::vector<Nb>& nbs) { return impl_->Build(nbs, 0); }

// Meant for sending the same vector repeatedly when only the first `prefix` bytes of its frames
// change. Frames are recognized by the vector's address, not by content, so a change beyond the
// prefix does not reach a reused list. A prefix of 0 acts as Build.
PNET_BUFFER_LIST SendNblFactory::BuildAgain(const std::vector<Nb>& nbs, size_t prefix)
{
    return impl_->Build(nbs, prefix);
}

PNET_BUFFER_LIST SendNblFactory::Impl::Build(const std::vector<Nb>& nbs, size_t prefix)
{
    if (nbs.empty()) BugCheck(kPlatformMisuse, "SendNblFactory::Build: a list needs a net buffer");
    std::lock_guard<std::mutex> lk(mu);
    // Fills scratch_shape, which serves both the search below and Make.
    ShapeOf(nbs, &scratch_shape, &scratch_lengths);
    FactoryEntry* e = nullptr;
    auto it = free_by_shape.find(scratch_shape);
    if (it != free_by_shape.end() && !it->second.empty()) {
        std::vector<FactoryEntry*>& free = it->second;
        // A list that carries these very frames needs only their prefix anew.
        size_t pick = free.size() - 1;
        // Without a prefix any free entry will do, so the last is taken. With one, the search
        // looks for an entry that already carries these frames and otherwise keeps the last.
        if (prefix != 0)
            for (size_t i = free.size(); i-- != 0;)
                if (free[i]->carries == &nbs) {
                    pick = i;
                    break;
                }
        e = free[pick];
        // Filling the gap with the last entry removes the pick without shifting the others; order
        // in the free list does not matter.
        free[pick] = free.back();
        free.pop_back();
    } else {
        e = Make(nbs);
    }
    // Must be worked out before `carries` is updated. A new entry, or one last used for other
    // frames, is laid out whole the first time, and only later rounds write the prefix alone.
    const bool same = prefix != 0 && e->carries == &nbs;
    Fill(e, nbs, same ? prefix : 0);
    // A plain Build clears the mark, so a later BuildAgain with this entry copies everything
    // again.
    e->carries = prefix != 0 ? &nbs : nullptr;
    return e->nbl;
}

void SendNblFactory::Release(PNET_BUFFER_LIST nbl)
{
    Impl& s = *impl_;
    std::lock_guard<std::mutex> lk(s.mu);
    auto it = s.entries.find(nbl);
    if (it == s.entries.end())
        BugCheck(kPlatformMisuse, "SendNblFactory::Release: list %p is not one this factory built",
                 static_cast<void*>(nbl));
    // Reusing a list a miniport still holds would rewrite its records during the send.
    if (NdisSendOutstanding(nbl))
        BugCheck(kPlatformMisuse, "SendNblFactory::Release: list %p is still outstanding at a miniport",
                 static_cast<void*>(nbl));
    FactoryEntry* e = it->second;
    std::vector<FactoryEntry*>& free = s.free_by_shape[e->shape];
    // An entry filed twice could be handed to two callers at once.
    for (FactoryEntry* f : free)
        if (f == e)
            BugCheck(kPlatformMisuse, "SendNblFactory::Release: list %p released twice", static_cast<void*>(nbl));
    free.push_back(e);
}

// Collects the net buffer's data from its current position, leaving out the unused bytes before
// it. If the MDL chain ends early, the result is shorter than the stated data length.
std::vector<uint8_t> SendNblFactory::Bytes(PNET_BUFFER nb)
{
    std::vector<uint8_t> out;
    ULONG remaining = NET_BUFFER_DATA_LENGTH(nb);
    out.reserve(remaining);
    ULONG offset = NET_BUFFER_CURRENT_MDL_OFFSET(nb);
    // The starting offset applies to the current MDL only and is reset for each one after it. With
    // 100 bytes, offset 16 and MDLs of 30 and 86 bytes, the loop takes 14 and then 86.
    for (PMDL mdl = NET_BUFFER_CURRENT_MDL(nb); remaining != 0 && mdl != nullptr; mdl = mdl->Next, offset = 0) {
        // Passes over an empty MDL, which MdlLengths can produce.
        if (offset >= mdl->ByteCount) continue;
        ULONG take = mdl->ByteCount - offset;
        if (take > remaining) take = remaining;
        auto* va = static_cast<const uint8_t*>(MmGetMdlVirtualAddress(mdl)) + offset;
        out.insert(out.end(), va, va + take);
        remaining -= take;
    }
    return out;
}

SendInfo SendInfoFor(const FrameFields& flow, const SendOffloads& offloads)
{
    SendInfo info;
    const FrameOffsets off = OffsetsOf(flow);
    const bool encapsulated = flow.encap != FrameFields::Encap::None;
    const bool inner_v4 = flow.ip_version == 4;
    // An encapsulated flow without a large send gets checksum information even when the caller did
    // not ask for checksums.
    if (offloads.checksums || (encapsulated && offloads.mss == 0)) {
        NDIS_TCP_IP_CHECKSUM_NET_BUFFER_LIST_INFO csum{};
        csum.Transmit.IsIPv4 = inner_v4;
        csum.Transmit.IsIPv6 = !inner_v4;
        // A flow that is neither TCP nor UDP sets neither transport bit.
        csum.Transmit.TcpChecksum = flow.l4 == kIpProtoTcp;
        csum.Transmit.UdpChecksum = flow.l4 == kIpProtoUdp;
        csum.Transmit.IpHeaderChecksum = inner_v4;
        csum.Transmit.TcpHeaderOffset = static_cast<ULONG>(off.inner_l4);
        info.checksum = csum.Value;
    }
    if (offloads.mss != 0) {
        NDIS_TCP_LARGE_SEND_OFFLOAD_NET_BUFFER_LIST_INFO lso{};
        lso.LsoV2Transmit.MSS = offloads.mss;
        lso.LsoV2Transmit.TcpHeaderOffset = static_cast<ULONG>(off.inner_l4);
        lso.LsoV2Transmit.Type = NDIS_TCP_LARGE_SEND_OFFLOAD_V2_TYPE;
        // A tunnelled large send names the outer IP version, as the adapter reads it.
        const bool v6 = encapsulated ? flow.outer_ip_version == 6 : flow.ip_version == 6;
        lso.LsoV2Transmit.IPVersion = v6 ? NDIS_TCP_LARGE_SEND_OFFLOAD_IPv6 : NDIS_TCP_LARGE_SEND_OFFLOAD_IPv4;
        info.large_send = lso.Value;
    }
    // Either value alone is enough: priority 5 with VLAN 0 still fills the slot.
    if (offloads.vlan_id != 0 || offloads.priority != 0) {
        NDIS_NET_BUFFER_LIST_8021Q_INFO q{};
        q.TagHeader.VlanId = offloads.vlan_id;
        q.TagHeader.UserPriority = offloads.priority;
        info.ieee8021q = q.Value;
    }
    if (encapsulated) {
        NDIS_TCP_SEND_OFFLOADS_SUPPLEMENTAL_NET_BUFFER_LIST_INFO e{};
        e.EncapsulatedPacketOffsets.IsEncapsulatedPacket = 1;
        e.EncapsulatedPacketOffsets.EncapsulatedPacketOffsetsValid = 1;
        e.EncapsulatedPacketOffsets.InnerFrameOffset = static_cast<ULONG>(off.inner_l2);
        // This offset and the next are distances between headers, not positions in the frame. With
        // the inner frame at 50, its IP header at 64 and its TCP header at 84, the three fields
        // hold 50, 14 and 20.
        e.EncapsulatedPacketOffsets.TransportIpHeaderRelativeOffset = static_cast<ULONG>(off.inner_l3 - off.inner_l2);
        e.EncapsulatedPacketOffsets.TcpHeaderRelativeOffset = static_cast<ULONG>(off.inner_l4 - off.inner_l3);
        e.EncapsulatedPacketOffsets.IsInnerIPv6 = !inner_v4;
        info.encapsulation = e.Value;
    }
    return info;
}

// Call it after Build or BuildAgain, since both clear the list's info slots. All four slots are
// written, so values from an earlier call do not remain.
void ApplySendInfo(PNET_BUFFER_LIST nbl, const SendInfo& info)
{
    NET_BUFFER_LIST_INFO(nbl, TcpIpChecksumNetBufferListInfo) = info.checksum;
    NET_BUFFER_LIST_INFO(nbl, TcpLargeSendNetBufferListInfo) = info.large_send;
    NET_BUFFER_LIST_INFO(nbl, Ieee8021QNetBufferListInfo) = info.ieee8021q;
    NET_BUFFER_LIST_INFO(nbl, TcpSendOffloadsSupplementalNetBufferListInfo) = info.encapsulation;
}

}  // namespace g7

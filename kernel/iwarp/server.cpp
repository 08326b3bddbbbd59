// Listening servers and connection ids at the adapter.
#include "iwarp/server.h"

#include <g7_formats.h>

#include "iwarp/tid_table.h"
#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "nic/tx_wr.h"
#include "rdma/mem.h"

namespace {

// Each request type has its own pool tag, and SendServerBlock must be handed the tag its block was
// allocated with.
constexpr ULONG kServer4Tag = RDMA_TAG("st03");
constexpr ULONG kServer6Tag = RDMA_TAG("st01");
// A server request block: the pkt_ctx header with the request behind it.
constexpr ULONG kServer4BlockSize = PKT_CTX_HEADER_SIZE + G7NIC_PASS_OPEN_REQ_SIZE;
constexpr ULONG kServer6BlockSize = PKT_CTX_HEADER_SIZE + G7NIC_PASS_OPEN_REQ6_SIZE;
// Stops the build if the packet header or a request layout changes size; the IPv6 block is 24
// bytes larger than the IPv4 one.
static_assert(kServer4BlockSize == 224 && kServer6BlockSize == 248);

// Fills the option words of a server request at Opt0 and Opt1.
void PutServerOptions(lld_port* Port, PUCHAR Opt0, PUCHAR Opt1, ULONG ReplyQueue)
{
    // The channel is widened to 64 bits before the shift, so no bits are lost for a field in the
    // upper half of the word.
    ULONG64 opt0 = (ULONG64)G7Nic_GetTxChan(Port) << G7NIC_OPT0_TX_CHAN_SHIFT;
    // A virtual function's servers answer only for its own MAC address.
    if (Port->Common->Adapter->NicModeOps->IsVfMode != 0) opt0 |= (ULONG64)Port->UnicastMacIndex << G7NIC_OPT0_MAC_INDEX_SHIFT;
    G7PutBe64(Opt0, opt0);
    // The queue id is masked to its field first, so an id that is too large cannot spill into
    // neighbouring option bits.
    G7PutBe64(Opt1, G7NIC_OPT1_PASS_OPEN |
                        (ULONG64)(ReplyQueue & G7NIC_OPT1_QUEUE_MASK) << G7NIC_OPT1_QUEUE_SHIFT);
}

// Sends a server request block; one the send refuses stays the caller's to free.
int SendServerBlock(lld_port* Port, pkt_ctx* Block, ULONG Length, ULONG Tag)
{
    // The request lies inside the block itself, so the block must stay allocated until the
    // transmit side is done with it.
    Block->Data = Block->Inline;
    Block->DataLength = Length;
    Block->ControlQueue = 1;
    int rc = Port->Common->Adapter->IwarpModeOps->ofld_send(Port, Block);
    // Only a negative result leaves the block here to be freed. After any other result it belongs
    // to the transmit path and must not be touched again.
    if (rc < 0) ExFreePoolWithTag(Block, Tag);
    return rc;
}

}  // namespace

int G7Iwarp_CreateServer(lld_port* Port, ULONG Stid, ULONG Address, USHORT PortNumber, ULONG ReplyQueue)
{
    // The block comes zeroed, so request fields that are not written below go out as zero.
    auto* block = (pkt_ctx*)rdma_zalloc(kServer4BlockSize, kServer4Tag);
    if (block == NULL) return -12;
    PUCHAR req = block->Inline;
    // The work request header carries 0 as its tid; the server tid travels in the CPL word that
    // follows.
    G7PutTpWrHeader(req, G7NIC_PASS_OPEN_REQ_SIZE, 0);
    G7PutBe32(req + G7NIC_TP_WR_CPL, G7CplWord(G7NIC_CPL_PASS_OPEN_REQ, Stid));
    // Port and address are copied as they stand because they are already in network order; a
    // big-endian put would swap them on a little-endian machine.
    RtlCopyMemory(req + G7NIC_PASS_OPEN_LOCAL_PORT, &PortNumber, sizeof(PortNumber));
    RtlCopyMemory(req + G7NIC_PASS_OPEN_LOCAL_IP, &Address, sizeof(Address));
    PutServerOptions(Port, req + G7NIC_PASS_OPEN_OPT0, req + G7NIC_PASS_OPEN_OPT1, ReplyQueue);
    // The length covers the request alone, without the pkt_ctx header that the block size
    // includes.
    return SendServerBlock(Port, block, G7NIC_PASS_OPEN_REQ_SIZE, kServer4Tag);
}

int G7Iwarp_CreateServer6(lld_port* Port, ULONG Stid, const UCHAR* Address, USHORT PortNumber, ULONG ReplyQueue)
{
    auto* block = (pkt_ctx*)rdma_zalloc(kServer6BlockSize, kServer6Tag);
    if (block == NULL) return -12;
    PUCHAR req = block->Inline;
    G7PutTpWrHeader(req, G7NIC_PASS_OPEN_REQ6_SIZE, 0);
    G7PutBe32(req + G7NIC_TP_WR_CPL, G7CplWord(G7NIC_CPL_PASS_OPEN_REQ6, Stid));
    RtlCopyMemory(req + G7NIC_PASS_OPEN_LOCAL_PORT, &PortNumber, sizeof(PortNumber));
    RtlCopyMemory(req + G7NIC_PASS_OPEN_LOCAL_IP, Address, 16);
    // The longer addresses move the option words, so the IPv6 request needs its own offsets here,
    // while the local port and local address start where they do in the IPv4 one.
    PutServerOptions(Port, req + G7NIC_PASS_OPEN6_OPT0, req + G7NIC_PASS_OPEN6_OPT1, ReplyQueue);
    return SendServerBlock(Port, block, G7NIC_PASS_OPEN_REQ6_SIZE, kServer6Tag);
}

int G7Iwarp_RemoveServer(pkt_ctx* Packet, lld_port* Port, ULONG Stid, ULONG ReplyQueue, int Ipv6,
                         pkt_ctx_completion Completion)
{
    // The packet is the caller's and may have been used before, so the request area is cleared
    // first. Its inline space must hold the whole request, and a failed send does not free it
    // here.
    PUCHAR req = Packet->Inline;
    RtlZeroMemory(req, G7NIC_CLOSE_LISTSRV_REQ_SIZE);
    G7PutTpWrHeader(req, G7NIC_CLOSE_LISTSRV_REQ_SIZE, 0);
    G7PutBe32(req + G7NIC_TP_WR_CPL, G7CplWord(G7NIC_CPL_CLOSE_LISTSRV_REQ, Stid));
    // The id is cut to its field before the IPv6 flag joins it in the same 16-bit word.
    USHORT queue = (USHORT)(ReplyQueue & G7NIC_CLOSE_LISTSRV_QUEUE_MASK);
    if (Ipv6 != 0) queue |= G7NIC_CLOSE_LISTSRV_IPV6;
    G7PutBe16(req + G7NIC_CLOSE_LISTSRV_QUEUE, queue);
    Packet->Data = req;
    Packet->DataLength = G7NIC_CLOSE_LISTSRV_REQ_SIZE;
    Packet->ControlQueue = 1;
    Packet->Completion = Completion;
    return Port->Common->Adapter->IwarpModeOps->ofld_send(Port, Packet);
}

int G7Iwarp_RemoveTid(pkt_ctx* Packet, lld_port* Port, tid_tables* Tids, ULONG Tid, pkt_ctx_completion Completion,
                      pkt_ctx* ChainLink)
{
    // The owner is cleared before the release is sent: once the adapter has the tid back it may
    // give it to a new connection, whose owner a later clear would wipe out.
    if (Tids != NULL && G7Iwarp_LookupTid(Tids, Tid) != NULL) G7Iwarp_ClearTid(Tids, Tid);
    // Without a packet only the table is updated, and the adapter is told nothing.
    if (Packet == NULL) return 0;
    PUCHAR req = Packet->Inline;
    RtlZeroMemory(req, G7NIC_TID_RELEASE_SIZE);
    // Unlike the server requests, this one names the tid in the work request header as well as in
    // the CPL word.
    G7PutTpWrHeader(req, G7NIC_TID_RELEASE_SIZE, Tid);
    G7PutBe32(req + G7NIC_TP_WR_CPL, G7CplWord(G7NIC_CPL_TID_RELEASE, Tid));
    Packet->Data = req;
    Packet->DataLength = G7NIC_TID_RELEASE_SIZE;
    Packet->ControlQueue = 1;
    Packet->Completion = Completion;
    Packet->ChainNext = ChainLink;
    return Port->Common->Adapter->IwarpModeOps->ofld_send(Port, Packet);
}

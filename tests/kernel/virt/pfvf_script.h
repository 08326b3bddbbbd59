// A scripted end of the PF-VF channel, built from the channel's codec: as a virtual
// function it writes messages to the physical function's OIDs in chunks and reads its
// answers back; as a physical function it answers a virtual function's bus commands.
// Tests drive each real end against one of these, never the other real end alone.
#pragma once

#include <cstring>
#include <functional>
#include <vector>

#include <g7_formats.h>
#include <g7_pfvf.h>
#include <g7_rdma_formats.h>
#include <g7_tcp_offload_formats.h>
#include <gtest/gtest.h>

#include "nic/adapter.h"
#include "virt/pfvf_config.h"

namespace pfvftest {

using Bytes = std::vector<uint8_t>;

// Builds the OID requests a hypervisor builds for a virtual function's block access.
struct BlockOid {
    NDIS_OID_REQUEST request{};
    Bytes buffer;
    BlockOid(bool write, ULONG vf, ULONG blockId, const Bytes& data, ULONG length)
    {
        buffer.assign(sizeof(NDIS_SRIOV_WRITE_VF_CONFIG_BLOCK_PARAMETERS) + length, 0);
        NDIS_SRIOV_WRITE_VF_CONFIG_BLOCK_PARAMETERS p{};
        p.Header.Type = 0x80;
        p.Header.Revision = 1;
        p.Header.Size = sizeof(p);
        p.VFId = vf;
        p.BlockId = blockId;
        p.Length = length;
        p.BufferOffset = sizeof(p);
        std::memcpy(buffer.data(), &p, sizeof(p));
        if (!data.empty()) std::memcpy(buffer.data() + sizeof(p), data.data(), data.size());
        request.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
        if (write) {
            request.RequestType = NdisRequestSetInformation;
            request.DATA.SET_INFORMATION.Oid = OID_SRIOV_WRITE_VF_CONFIG_BLOCK;
            request.DATA.SET_INFORMATION.InformationBuffer = buffer.data();
            request.DATA.SET_INFORMATION.InformationBufferLength = (UINT)buffer.size();
        } else {
            request.RequestType = NdisRequestMethod;
            request.DATA.METHOD_INFORMATION.Oid = OID_SRIOV_READ_VF_CONFIG_BLOCK;
            request.DATA.METHOD_INFORMATION.InformationBuffer = buffer.data();
            request.DATA.METHOD_INFORMATION.InputBufferLength = (ULONG)buffer.size();
            request.DATA.METHOD_INFORMATION.OutputBufferLength = (ULONG)buffer.size();
        }
    }
    PUCHAR data() { return buffer.data() + sizeof(NDIS_SRIOV_WRITE_VF_CONFIG_BLOCK_PARAMETERS); }
};

// A virtual function as the physical function sees it.
class ScriptedVf {
public:
    ScriptedVf(NicCtx* Pf, ULONG VfId) : pf_(Pf), vf_(VfId) {}

    ULONG vf() const { return vf_; }

    // Writes a message in chunks on the next slot: the status of the first refused chunk.
    NDIS_STATUS Send(const Bytes& Message, bool Direct = false)
    {
        const ULONG block = ((++writeSeq_) & 31) + PFVF_BLOCK_FIRST_SLOT;
        for (ULONG done = 0; done < Message.size();) {
            const ULONG left = (ULONG)Message.size() - done;
            const ULONG part = left < PFVF_CHUNK_MAX ? left : PFVF_CHUNK_MAX;
            const NDIS_STATUS s = WriteChunk(PfVfChunkBlockId(block, left, Direct),
                                             Bytes(Message.begin() + done, Message.begin() + done + part));
            if (s != NDIS_STATUS_SUCCESS) return s;
            done += part;
        }
        return NDIS_STATUS_SUCCESS;
    }
    NDIS_STATUS WriteChunk(ULONG BlockId, const Bytes& Chunk)
    {
        BlockOid oid(true, vf_, BlockId, Chunk, (ULONG)Chunk.size());
        return PfVf_Pf_WriteConfigBlock(pf_, &oid.request);
    }

    // Reads every response waiting: whole responses in order.
    std::vector<Bytes> Read()
    {
        std::vector<Bytes> out;
        for (int rounds = 0; rounds < 64; rounds++) {
            const ULONG block = ((++readSeq_) & 31) + PFVF_BLOCK_FIRST_SLOT;
            Bytes answer(PFVF_STAGE_SIZE, 0xA5);
            // Zeroed, as the VF clears its header: a read with nothing new copies nothing.
            BlockOid first(false, vf_, block, {}, PFVF_CHUNK_MAX);
            if (PfVf_Pf_OidReadConfigBlock(pf_, &first.request) != NDIS_STATUS_SUCCESS) break;
            std::memcpy(answer.data(), first.data(), PFVF_CHUNK_MAX);
            const ULONG total = PfVfGet32(answer.data());
            if (total == 0) break;
            for (ULONG at = PFVF_CHUNK_MAX; at < total + PFVF_ANSWER_HEADER; at += PFVF_CHUNK_MAX) {
                BlockOid more(false, vf_, block, {}, PFVF_CHUNK_MAX);
                EXPECT_EQ(PfVf_Pf_OidReadConfigBlock(pf_, &more.request), NDIS_STATUS_SUCCESS);
                std::memcpy(answer.data() + at, more.data(), PFVF_CHUNK_MAX);
            }
            PFVF_ANSWER_WALK walk;
            if (!PfVfAnswerBegin(&walk, answer.data(), (ULONG)answer.size())) break;
            const UCHAR* entries;
            ULONG count;
            while (PfVfAnswerNext(&walk, &entries, &count)) {
                Bytes r(PfVfResponseLength(entries, count));
                PfVfCopyFromEntries(entries, count, 0, r.data(), (ULONG)r.size());
                out.push_back(r);
            }
        }
        return out;
    }
    // The one response waiting (none: empty).
    Bytes ReadOne()
    {
        std::vector<Bytes> r = Read();
        EXPECT_EQ(r.size(), 1u);
        return r.empty() ? Bytes{} : r.front();
    }

    Bytes InitMessage(UCHAR Op, ULONG64 Cookie = 0x1111)
    {
        Bytes m(PFVF_IWARP_MSG_SIZE);
        PfVfBuildRequest(m.data(), (ULONG)m.size(), PFVF_MSG_IWARP, 0, Op, Cookie);
        return m;
    }
    NDIS_STATUS Init() { return Send(InitMessage(PFVF_OP_INIT), true); }
    NDIS_STATUS Teardown() { return Send(InitMessage(PFVF_OP_TEARDOWN), true); }

    Bytes ResourceMessage(UCHAR Op, UCHAR Kind, ULONG Value, ULONG Id, const Bytes& Inline = {}, ULONG64 Handle = 0,
                          ULONG64 Cookie = 0x2222)
    {
        Bytes m(PFVF_RES_MSG_SIZE);
        PfVfBuildRequest(m.data(), (ULONG)m.size(), PFVF_MSG_RES, Kind, Op, Cookie);
        PfVfPut32(m.data() + PFVF_MSG_VALUE, Value);
        PfVfPut32(m.data() + PFVF_MSG_ID, Id);
        PfVfPut64(m.data() + PFVF_MSG_HANDLE, Handle);
        if (!Inline.empty()) std::memcpy(m.data() + PFVF_MSG_INLINE, Inline.data(), Inline.size());
        return m;
    }
    // Allocates at the PF: the answer's result word (0xDEAD when none came).
    ULONG Alloc(UCHAR Kind, ULONG Value, const Bytes& Inline = {}, Bytes* Answer = nullptr)
    {
        EXPECT_EQ(Send(ResourceMessage(PFVF_OP_ALLOC, Kind, Value, 0, Inline)), NDIS_STATUS_SUCCESS);
        Bytes r = ReadOne();
        if (Answer != nullptr) *Answer = r;
        if (r.size() != PFVF_RES_RSP_SIZE) return 0xDEAD;
        EXPECT_EQ(PfVfGet16(r.data()), PFVF_MSG_RES);
        EXPECT_EQ(PfVfGet64(r.data() + PFVF_RSP_COOKIE), 0x2222u);
        return PfVfGet32(r.data() + PFVF_RSP_STATUS);
    }
    void Free(UCHAR Kind, ULONG Id, ULONG Value, const Bytes& Inline = {}, ULONG64 Handle = 0)
    {
        EXPECT_EQ(Send(ResourceMessage(PFVF_OP_FREE, Kind, Value, Id, Inline, Handle)), NDIS_STATUS_SUCCESS);
    }

    Bytes WrMessage(const Bytes& Wr, ULONG QueueClass = PFVF_QUEUE_CLASS_RDMA, ULONG Flags = 0,
                    ULONG64 Cookie = 0x3333)
    {
        Bytes m(PFVF_WR_MSG_HEADER + Wr.size());
        PfVfBuildRequest(m.data(), (ULONG)m.size(), PFVF_MSG_WR, 0, 0, Cookie);
        PfVfPut32(m.data() + PFVF_MSG_WR_FLAGS, Flags);
        PfVfPut32(m.data() + PFVF_MSG_WR_CLASS, QueueClass);
        PfVfPut32(m.data() + PFVF_MSG_WR_OFFSET, PFVF_WR_BODY_OFFSET);
        PfVfPut32(m.data() + PFVF_MSG_WR_LENGTH, (ULONG)Wr.size());
        std::memcpy(m.data() + PFVF_MSG_WR_DATA, Wr.data(), Wr.size());
        return m;
    }
    // Submits a work request: the answer's status (0xDEAD when none came).
    ULONG Submit(const Bytes& Wr, ULONG QueueClass = PFVF_QUEUE_CLASS_RDMA)
    {
        return SubmitMessage(WrMessage(Wr, QueueClass));
    }
    ULONG SubmitMessage(const Bytes& Message)
    {
        EXPECT_EQ(Send(Message), NDIS_STATUS_SUCCESS);
        Bytes r = ReadOne();
        if (r.size() != PFVF_WR_RSP_SIZE) return 0xDEAD;
        EXPECT_EQ(PfVfGet16(r.data()), PFVF_MSG_WR);
        EXPECT_EQ(PfVfGet64(r.data() + PFVF_RSP_COOKIE), 0x3333u);
        return PfVfGet32(r.data() + PFVF_RSP_STATUS);
    }

    // Rewrites word 1's flow id of a work request.
    static void PutFlow(Bytes& Wr, ULONG Flow) { G7PutBe32(Wr.data() + 4, (Flow & 0xFFFFF) << 8 | Wr[7]); }

private:
    NicCtx* pf_;
    ULONG vf_;
    ULONG writeSeq_ = 0;
    ULONG readSeq_ = 0;
};

// Work requests as a virtual function's lower layer builds them (adapter formats): a
// TP_WR of the CPL's own size (0: 48 bytes), its flow id the CPL's id.
inline Bytes TpWr(UCHAR Cpl, ULONG Id, size_t Length = 0)
{
    if (Length == 0) {
        // The G9 adapter of the tests takes the chip's longest active-open form.
        Length = Cpl == 0x1A || Cpl == 0x09 ? G7NIC_TID_RELEASE_SIZE
                 : Cpl == 0x81             ? G7NIC_PASS_OPEN_REQ6_SIZE
                 : Cpl == 0x03             ? G7NIC_ACT_OPEN_REQ_SIZE[2]
                                           : 48;
    }
    Bytes w((Length + 15) / 16 * 16, 0);
    G7PutBe32(w.data(), 0x05000000 | (ULONG)(Length - 16));  // immediate bytes: the CPL
    G7PutBe32(w.data() + 4, (Id & 0xFFFFF) << 8 | (ULONG)(w.size() / 16));
    w[16] = Cpl;
    w[17] = (uint8_t)(Id >> 16);
    w[18] = (uint8_t)(Id >> 8);
    w[19] = (uint8_t)Id;
    return w;
}
// A whole IPv4 active open of a G9 adapter as a virtual function's connection manager
// builds one: its atid, the ports and addresses, the L2T entry the PF gave it for the
// peer, and the ingress queue the PF's init answer named for the adapter's replies.
inline Bytes ActOpenWr(ULONG Atid, const uint8_t (&LocalIp)[4], USHORT LocalPort, const uint8_t (&PeerIp)[4],
                       USHORT PeerPort, ULONG L2tIndex, ULONG ReplyQueue)
{
    Bytes w = TpWr(G7NIC_CPL_ACT_OPEN_REQ, Atid);
    G7PutBe16(w.data() + G7NIC_ACT_OPEN_LOCAL_PORT, LocalPort);
    G7PutBe16(w.data() + G7NIC_ACT_OPEN_PEER_PORT, PeerPort);
    std::memcpy(w.data() + G7NIC_ACT_OPEN_LOCAL_IP, LocalIp, 4);
    std::memcpy(w.data() + G7NIC_ACT_OPEN_PEER_IP, PeerIp, 4);
    const ULONG64 opt0 = (ULONG64)8 << G7NIC_OPT0_MTU_INDEX_SHIFT |  // 1,500 bytes
                         (ULONG64)(L2tIndex & G7NIC_OPT0_L2T_MASK) << G7NIC_OPT0_L2T_SHIFT |
                         (ULONG64)64 << G7NIC_OPT0_RCV_BUF_SHIFT;
    G7PutBe64(w.data() + G7NIC_ACT_OPEN_OPT0, opt0);
    G7PutBe32(w.data() + G7NIC_ACT_OPEN_ISS, 0x10000);
    G7PutBe32(w.data() + G7NIC_ACT_OPEN_OPT2, ReplyQueue & G7NIC_OPT2_QUEUE_MASK);
    return w;
}
// The firmware's offload-connection request (filter mode) as a function builds one:
// active on an atid, or passive for a server's SYN, with a cookie the firmware echoes.
inline Bytes OfldConnWr(bool Active, ULONG Id, ULONG64 Cookie, const uint8_t (&LocalIp)[4], USHORT LocalPort,
                        const uint8_t (&PeerIp)[4], USHORT PeerPort, ULONG L2tIndex, ULONG ReplyQueue)
{
    Bytes w(G7NIC_OFLD_CONNECTION_SIZE, 0);
    G7PutBe32(w.data(), (ULONG)G7NIC_WR_OP_OFLD_CONNECTION << 24 | (Active ? 0 : 0x00200000));
    G7PutBe32(w.data() + 4, (ULONG)(w.size() / 16));
    std::memcpy(w.data() + G7NIC_OFLD_CONN_COOKIE, &Cookie, 8);
    G7PutBe16(w.data() + G7NIC_OFLD_CONN_LOCAL_PORT, LocalPort);
    G7PutBe16(w.data() + G7NIC_OFLD_CONN_PEER_PORT, PeerPort);
    std::memcpy(w.data() + G7NIC_OFLD_CONN_PEER_IP, PeerIp, 4);
    std::memcpy(w.data() + G7NIC_OFLD_CONN_LOCAL_IP, LocalIp, 4);
    G7PutBe32(w.data() + G7NIC_OFLD_CONN_ID, Active ? G7NIC_OFLD_CONN_ACTIVE | Id : 0x30000000 | Id);
    if (Active) {
        G7PutBe64(w.data() + G7NIC_OFLD_CONN_OPT0, (ULONG64)8 << G7NIC_OPT0_MTU_INDEX_SHIFT |
                                                      (ULONG64)(L2tIndex & G7NIC_OPT0_L2T_MASK) << G7NIC_OPT0_L2T_SHIFT);
        G7PutBe32(w.data() + G7NIC_OFLD_CONN_OPT2, ReplyQueue & G7NIC_OPT2_QUEUE_MASK);
    } else {
        G7PutBe16(w.data() + G7NIC_OFLD_CONN_SYN_WINDOW, 65535);
        G7PutBe32(w.data() + G7NIC_OFLD_CONN_SYN_SEQ, 0x1001);
        G7PutBe32(w.data() + G7NIC_OFLD_CONN_OPT2, ReplyQueue & G7NIC_OPT2_QUEUE_MASK);
    }
    return w;
}
inline Bytes FlowWr(UCHAR Opcode, ULONG Tid, size_t Length = 32)
{
    Bytes w(Length, 0);
    w[0] = Opcode;
    w[4] = (uint8_t)(Tid >> 16);
    w[5] = (uint8_t)(Tid >> 8);
    w[6] = (uint8_t)Tid;
    w[7] = (uint8_t)(Length / 16);
    return w;
}
inline Bytes CqResWr(ULONG Cqid, UCHAR Op, ULONG64 Cookie)
{
    Bytes w(64, 0);
    w[0] = 0x0C;
    w[1] = 0x20;
    w[3] = 1;
    w[7] = 4;
    std::memcpy(w.data() + 8, &Cookie, 8);
    w[16] = 2;
    w[17] = Op;
    w[20] = (uint8_t)(Cqid >> 24);
    w[21] = (uint8_t)(Cqid >> 16);
    w[22] = (uint8_t)(Cqid >> 8);
    w[23] = (uint8_t)Cqid;
    return w;
}
// An inline write of Length32 32-byte units at Address, as the memory registration
// builds one.
inline Bytes UlpTxWr(ULONG Address, ULONG Length32, ULONG64 Cookie = 0)
{
    const ULONG bytes = Length32 * 32;
    Bytes w(G7UlptxInlineLength(bytes), 0);
    G7PutBe32(w.data(), G7NIC_ULPTX_WORD0);
    w[7] = (uint8_t)(w.size() / 16);
    std::memcpy(w.data() + 8, &Cookie, 8);
    G7PutBe32(w.data() + G7NIC_ULPTX_CMD, G7NIC_ULPTX_MEM_WRITE_INLINE);
    G7PutBe32(w.data() + G7NIC_ULPTX_CMD_LEN16, (ULONG)w.size() / 16 - 1);
    G7PutBe32(w.data() + G7NIC_ULPTX_LEN32, Length32);
    G7PutBe32(w.data() + G7NIC_ULPTX_ADDR, Address / 32);
    G7PutBe32(w.data() + G7NIC_ULPTX_SUBCMD, G7NIC_ULPTX_IMMEDIATE);
    G7PutBe32(w.data() + G7NIC_ULPTX_DATA_LEN, bytes);
    return w;
}

}  // namespace pfvftest

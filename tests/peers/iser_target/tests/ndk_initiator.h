// A small iSER initiator for the target's own tests: adapter A's NDK consumer (PD, CQ,
// QP, a registered buffer) connects to the target on adapter B with the iSER CM private
// data, sends PDUs built with the target's codec as Sends and reads the target's
// messages from its receives. Machine time passes while it waits.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cm_two_adapter_fixture.h"
#include "iser_target.h"
#include "ndk_consumer.h"
#include "rdma/ndk_objects.h"

namespace isertgt_test {

using namespace isertgt;

// A test calls Open, Connect, then the sends and Next, and at last Close itself, as there is no
// destructor that does it. One registered buffer is divided into a send, a receive and an RDMA
// area. Sends and receives complete on one CQ, where Poll tells them apart by request context: 100
// and up for receives, 1 for a send. The provider is given a pointer to this object, so it must
// stay in place until Close.
class NdkInitiator {
public:
    static constexpr ULONG kPages = 64;              // 256 KiB
    static constexpr ULONG kRecvSize = 8192 + 128;
    static constexpr ULONG kRecvs = 16;
    static constexpr ULONG kSendArea = 0;            // page 0-3: what goes out
    // Sixteen slots of 8320 bytes end at offset 149504, below kDataArea at 196608; a larger count
    // or size must not reach into that area.
    static constexpr ULONG kRecvArea = 4 * PAGE_SIZE;  // receives
    static constexpr ULONG kDataArea = 48 * PAGE_SIZE;  // 64 KiB for RDMA by the target

    NdkInitiator(g7::Machine& m, NicCtx* nic) : m_(m), consumer_(m, nic), nic_(nic) {}

    void Open()
    {
        ASSERT_EQ(consumer_.Open(G7Ndk_Version(), nic_->NetIfIndex), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(consumer_.CreatePd(&pd_), STATUS_SUCCESS);
        ASSERT_EQ(consumer_.CreateCq(128, &cq_), STATUS_SUCCESS);
        ASSERT_EQ(consumer_.CreateQp(pd_, cq_, cq_, this, &qp_, 32, 2), STATUS_SUCCESS);
        buffer_ = std::make_unique<ndktest::Buffer>(kPages);
        ASSERT_EQ(consumer_.CreateMr(pd_, false, &mr_), STATUS_SUCCESS);
        // One registration covers the whole buffer: local write lets receives land in it, and the
        // remote rights let the target's RDMA reach it through one token.
        ASSERT_EQ(consumer_.Register(mr_, buffer_->Mdl(0, kPages * PAGE_SIZE), kPages * PAGE_SIZE,
                                     NDK_MR_FLAG_ALLOW_LOCAL_WRITE | NDK_MR_FLAG_ALLOW_REMOTE_READ |
                                         NDK_MR_FLAG_ALLOW_REMOTE_WRITE),
                  STATUS_SUCCESS);
    }

    // Takes things down against the order of their making: the connection, adopted objects, then
    // MR, QP, CQ and PD, the adapter, and last the memory the MR covered. Objects that were not
    // made are skipped.
    void Close()
    {
        if (connector_ != nullptr) {
            if (connected_) {
                // The outcome is dropped because the target may have ended the connection already.
                ndktest::Done d;
                (void)ndktest::Settle(m_, connector_->Dispatch->NdkDisconnect(connector_, ndktest::Done::Request, &d), d);
            }
            EXPECT_EQ(consumer_.Close(ndktest::H(connector_)), STATUS_SUCCESS);
            connector_ = nullptr;
        }
        for (NDK_OBJECT_HEADER* o : adopted_) EXPECT_EQ(consumer_.Close(o), STATUS_SUCCESS);
        adopted_.clear();
        for (NDK_OBJECT_HEADER* o : {ndktest::H(mr_), ndktest::H(qp_), ndktest::H(cq_), ndktest::H(pd_)})
            if (o != nullptr) {
                EXPECT_EQ(consumer_.Close(o), STATUS_SUCCESS);
            }
        mr_ = nullptr;
        qp_ = nullptr;
        cq_ = nullptr;
        pd_ = nullptr;
        if (consumer_.adapter() != nullptr) {
            EXPECT_EQ(consumer_.CloseAdapter(), NDIS_STATUS_SUCCESS);
        }
        buffer_.reset();
    }

    // An object of the test's (a fast-register MR) closed with the others, before the PD.
    void Adopt(NDK_OBJECT_HEADER* o) { adopted_.push_back(o); }

    // Connects to the target with `private_data`; false when the target refused.
    // False when the connect failed, or found no answer within `limit` (then the
    // provider still holds the request: give a limit past its own time-out).
    bool Connect(const char* to, USHORT port, std::vector<uint8_t> private_data = {0x80, 0, 0, 0},
                 g7::Ticks limit = g7::Seconds(10))
    {
        // Receives are posted before connecting, so the target's first message finds a buffer
        // waiting.
        for (ULONG i = 0; i < kRecvs; i++) PostReceive(i);
        EXPECT_EQ(consumer_.adapter()->Dispatch->NdkCreateConnector(consumer_.adapter(), ndktest::Done::Create,
                                                                    nullptr, &connector_),
                  STATUS_SUCCESS);
        // Port 0 leaves the choice of the local port to the provider; the 16s below are the length
        // of an IPv4 socket address.
        const SOCKADDR_INET src = g7::InetAddress("10.9.0.1", 0);
        const SOCKADDR_INET dst = g7::InetAddress(to, port);
        ndktest::Done connected;
        const NTSTATUS s = connector_->Dispatch->NdkConnect(connector_, qp_, (const SOCKADDR*)&src, 16,
                                                            (const SOCKADDR*)&dst, 16, 8, 8, private_data.data(),
                                                            ULONG(private_data.size()), ndktest::Done::Request,
                                                            &connected);
        if (s != STATUS_PENDING) return false;
        if (!ndktest::WaitFor(m_, connected, limit) || connected.status != STATUS_SUCCESS) return false;
        EXPECT_EQ(connector_->Dispatch->NdkCompleteConnect(connector_, Disconnected, this, ndktest::Consumer::Ignore,
                                                           nullptr),
                  STATUS_SUCCESS);
        connected_ = true;
        return true;
    }

    // One message as one Send.
    void SendMessage(const std::vector<uint8_t>& m)
    {
        // More than four pages would run into the receive slots, which the target's messages may
        // be filling.
        ASSERT_LE(m.size(), 4 * PAGE_SIZE);
        std::memcpy(bytes() + kSendArea, m.data(), m.size());
        NDK_SGE s = Sge(kSendArea, ULONG(m.size()));
        ASSERT_EQ(qp_->Dispatch->NdkSend(qp_, (PVOID)1, &s, 1, 0), STATUS_SUCCESS);
        // Waiting here keeps a single message in flight, so the next call can overwrite the send
        // area.
        ASSERT_TRUE(WaitSend());
    }
    void SendPdu(const Pdu& p, bool pad = true) { SendMessage(BuildMessage(p, pad)); }

    // The target's next message, parsed; nullopt when none came within `limit`.
    std::optional<Pdu> Next(g7::Ticks limit = g7::Seconds(5), NDK_RESULT_EX* how = nullptr)
    {
        // Polls before it advances the clock, so a limit of 0 still takes a message that is
        // already there.
        for (g7::Ticks t = 0; t <= limit; t += g7::Milliseconds(1)) {
            Poll();
            if (!messages_.empty()) {
                // auto copies the pair, so bytes and result outlive the erase.
                auto [bytes, result] = messages_.front();
                messages_.erase(messages_.begin());
                if (how != nullptr) *how = result;
                Pdu p;
                EXPECT_EQ(ParseMessage(bytes.data(), bytes.size(), &p), FrameError::kNone);
                return p;
            }
            m_.Advance(g7::Milliseconds(1));
        }
        return std::nullopt;
    }
    bool WaitDisconnected(g7::Ticks limit = g7::Seconds(5))
    {
        // Does not poll the CQ: the flag comes from the callback, and completions that arrive
        // meanwhile stay queued for Next.
        for (g7::Ticks t = 0; t <= limit && !disconnected_; t += g7::Milliseconds(1)) m_.Advance(g7::Milliseconds(1));
        return disconnected_;
    }
    bool disconnected() const { return disconnected_; }

    PUCHAR bytes() { return buffer_->base(); }
    ULONG remote_token() { return mr_->Dispatch->NdkGetRemoteTokenFromMr(mr_); }
    ULONG64 address(ULONG offset) { return (ULONG64)(ULONG_PTR)(bytes() + offset); }
    NDK_PD* pd() { return pd_; }
    NDK_QP* qp() { return qp_; }
    ndktest::Consumer& consumer() { return consumer_; }

private:
    static void Disconnected(PVOID ctx) { static_cast<NdkInitiator*>(ctx)->disconnected_ = true; }
    NDK_SGE Sge(ULONG offset, ULONG length)
    {
        NDK_SGE s{};
        s.VirtualAddress = bytes() + offset;
        s.Length = length;
        s.MemoryRegionToken = mr_->Dispatch->NdkGetLocalTokenFromMr(mr_);
        return s;
    }
    void PostReceive(ULONG i)
    {
        // Slot 2, for example, is at 16384 + 2 * 8320 = 33024 and posted with context 102, from
        // which Poll finds the slot again.
        NDK_SGE s = Sge(kRecvArea + i * kRecvSize, kRecvSize);
        ASSERT_EQ(qp_->Dispatch->NdkReceive(qp_, (PVOID)(ULONG_PTR)(100 + i), &s, 1), STATUS_SUCCESS);
    }
    // Takes up to 8 completions; others wait for the next call. A receive that failed, as when the
    // connection's end flushes the queue, is neither kept nor posted again.
    void Poll()
    {
        NDK_RESULT_EX r[8];
        const ULONG n = cq_->Dispatch->NdkGetCqResultsEx(cq_, r, 8);
        for (ULONG i = 0; i < n; i++) {
            const ULONG_PTR ctx = (ULONG_PTR)r[i].RequestContext;
            if (ctx >= 100 && ctx < 100 + kRecvs) {
                if (r[i].Status == STATUS_SUCCESS) {
                    const PUCHAR at = bytes() + kRecvArea + (ctx - 100) * kRecvSize;
                    // The bytes are copied out before the slot is posted again, since the next
                    // message may then overwrite it.
                    messages_.push_back({std::vector<uint8_t>(at, at + r[i].BytesTransferred), r[i]});
                    PostReceive(ULONG(ctx - 100));
                }
            } else {
                // What is not a receive counts as a send, including requests a test posts itself
                // through qp(). Those need a context outside 100 to 115.
                sends_done_++;
                send_status_ = r[i].Status;
            }
        }
    }
    bool WaitSend()
    {
        // Read after the send was posted, but no completion is lost: the count changes only in
        // Poll, and none runs in between.
        const int before = sends_done_;
        for (g7::Ticks t = 0; t < g7::Seconds(5); t += g7::Microseconds(100)) {
            Poll();
            if (sends_done_ > before) return send_status_ == STATUS_SUCCESS;
            m_.Advance(g7::Microseconds(100));
        }
        return false;
    }

    g7::Machine& m_;
    ndktest::Consumer consumer_;
    NicCtx* nic_;
    NDK_PD* pd_ = nullptr;
    NDK_CQ* cq_ = nullptr;
    NDK_QP* qp_ = nullptr;
    NDK_MR* mr_ = nullptr;
    NDK_CONNECTOR* connector_ = nullptr;
    std::unique_ptr<ndktest::Buffer> buffer_;
    std::vector<NDK_OBJECT_HEADER*> adopted_;
    bool connected_ = false;
    std::atomic<bool> disconnected_{false};
    int sends_done_ = 0;
    NTSTATUS send_status_ = STATUS_SUCCESS;
    std::vector<std::pair<std::vector<uint8_t>, NDK_RESULT_EX>> messages_;
};

// PDU builders of the tests (initiator side).
inline Pdu LoginPdu(uint8_t csg, uint8_t nsg, bool transit, const std::vector<KeyValue>& keys, uint32_t cmdsn = 1,
                    uint16_t tsih = 0, uint32_t itt = 0x10)
{
    Pdu p;
    p.bhs.set_opcode(kLoginRequest, true);
    // From stage 1 to stage 3 with transit, the low bits are 1 << 2 | 3 = 7 beside the flag.
    // Without transit the next-stage bits stay 0 whatever nsg is.
    p.bhs.b[1] = uint8_t((transit ? kLoginTransit : 0) | csg << 2 | (transit ? nsg : 0));
    const uint8_t isid[6] = {0x40, 0x00, 0x01, 0x37, 0x00, 0x01};  // type 1 (IANA enterprise number)
    std::memcpy(&p.bhs.b[off::kIsid], isid, 6);
    p.bhs.set_u16(off::kTsih, tsih);
    p.bhs.set_u32(off::kItt, itt);
    p.bhs.set_u16(off::kCid, 1);
    p.bhs.set_u32(off::kCmdSn, cmdsn);
    p.data = FormatKeys(keys);
    return p;
}

// Class in the high byte, detail in the low: class 2, detail 1 reads 0x0201, failed
// authentication.
inline uint16_t LoginStatus(const Pdu& p) { return uint16_t(p.bhs.b[off::kStatusClass] << 8 | p.bhs.b[off::kStatusDetail]); }

inline std::vector<KeyValue> Keys(const Pdu& p)
{
    std::vector<KeyValue> k;
    std::string why;
    EXPECT_TRUE(ParseKeys(p.data.data(), p.data.size(), &k, &why)) << why;
    return k;
}

inline std::string KeyOf(const Pdu& p, const std::string& key)
{
    for (const KeyValue& kv : Keys(p))
        if (kv.key == key) return kv.value;
    return "<absent>";
}

// A SCSI command with a 10-byte READ or WRITE CDB.
inline Pdu ScsiRw(bool write, uint32_t lba, uint16_t blocks, uint32_t itt, uint32_t cmdsn, uint32_t edtl)
{
    // No STag is set; a caller with data to move adds the iSER flags, token and base offset.
    Pdu p;
    p.bhs.set_opcode(kScsiCommand);
    p.bhs.b[1] = uint8_t(0x80 | (write ? kCmdWrite : kCmdRead) | 1);  // simple task attribute
    p.bhs.set_u64(off::kLun, EncodeLun(0));
    p.bhs.set_u32(off::kItt, itt);
    // Passed in and not worked out from blocks, so a test can make the two disagree.
    p.bhs.set_u32(off::kExpectedLength, edtl);
    p.bhs.set_u32(off::kCmdSn, cmdsn);
    p.bhs.b[32] = write ? 0x2a : 0x28;
    // The CDB starts at byte 32: its bytes 2 to 5 hold the LBA and 7 to 8 the block count, hence
    // 34 and 39.
    G7PutBe32(&p.bhs.b[34], lba);
    G7PutBe16(&p.bhs.b[39], blocks);
    return p;
}

}  // namespace isertgt_test

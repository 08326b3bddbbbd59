// A scripted NVMe over Fabrics host for the controller's tests: raw NDK objects on machine
// A, one connection per queue, capsules sent from a registered buffer, the data area
// offered to the controller through a fast-registered region whose key each command's
// keyed SGL carries. Waits let machine time pass; nothing sleeps.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ndk_consumer.h"
#include "nvme_wire.h"

namespace nvmfctltest {

using namespace nvmfctl;

struct HostDisconnects {
    std::atomic<int> count{0};
    static void Disconnected(PVOID ctx) { static_cast<HostDisconnects*>(ctx)->count++; }
};

// What arrived for the host: a response capsule (or a short one) and how it came.
struct Arrival {
    std::vector<uint8_t> bytes;
    bool invalidated = false;
    ULONG invalidated_key = 0;
    Cqe cqe() const
    {
        uint8_t c[kCqeSize] = {};
        std::memcpy(c, bytes.data(), std::min(bytes.size(), kCqeSize));
        return ReadCqe(c);
    }
};

class HostQueue {
public:
    static constexpr ULONG kCapsuleArea = 0;        // 64 capsules of 64 bytes
    static constexpr ULONG kResponseArea = 4096;    // receive slots of 64 bytes
    static constexpr ULONG kDataArea = 3 * 4096;    // what the keyed SGLs describe
    static constexpr ULONG kDataPages = 34;
    static constexpr ULONG kReceives = 64;
    static constexpr ULONG64 kDataVa = 0x5500000000ull;  // the address the descriptors carry

    HostQueue(g7::Machine& m, ndktest::Consumer& consumer, NDK_PD* pd) : m_(m), consumer_(consumer), pd_(pd) {}
    ~HostQueue() { Close(); }

    // Creates the objects and connects to ip:port with `private_data`. The connect's
    // status (STATUS_SUCCESS when accepted).
    NTSTATUS Connect(const std::string& ip, USHORT port, const std::vector<uint8_t>& private_data)
    {
        if (!Open()) return STATUS_INSUFFICIENT_RESOURCES;
        for (ULONG i = 0; i < kReceives; i++) EXPECT_EQ(PostReceive(i), STATUS_SUCCESS);
        EXPECT_EQ(adapter()->Dispatch->NdkCreateConnector(adapter(), ndktest::Done::Create, nullptr, &connector_),
                  STATUS_SUCCESS);
        const SOCKADDR_INET src = g7::InetAddress("10.9.0.1", 0), dst = g7::InetAddress(ip.c_str(), port);
        ndktest::Done done;
        NTSTATUS s = connector_->Dispatch->NdkConnect(connector_, qp_, (const SOCKADDR*)&src, 16, (const SOCKADDR*)&dst,
                                                      16, 8, 8, private_data.data(), (ULONG)private_data.size(),
                                                      ndktest::Done::Request, &done);
        if (s == STATUS_PENDING) {
            if (!ndktest::WaitFor(m_, done, g7::Seconds(30))) return STATUS_TIMEOUT;
            s = done.status;
        }
        if (s != STATUS_SUCCESS) return s;
        uint8_t reply[64] = {};
        ULONG len = sizeof(reply);
        EXPECT_EQ(connector_->Dispatch->NdkGetConnectionData(connector_, nullptr, nullptr, reply, &len), STATUS_SUCCESS);
        accept_data.assign(reply, reply + len);
        EXPECT_EQ(connector_->Dispatch->NdkCompleteConnect(connector_, HostDisconnects::Disconnected, &disconnects,
                                                           ndktest::Consumer::Ignore, nullptr),
                  STATUS_SUCCESS);
        connected_ = true;
        return STATUS_SUCCESS;
    }
    NTSTATUS Connect(const std::string& ip, USHORT port, uint16_t qid, uint16_t hrqsize, uint16_t hsqsize)
    {
        std::vector<uint8_t> pd(kPrivateDataSize);
        WriteRdmaRequest(pd.data(), RdmaRequest{0, qid, hrqsize, hsqsize});
        return Connect(ip, port, pd);
    }

    uint8_t* data() { return bytes() + kDataArea; }

    // Offers `length` bytes of the data area to the controller under a fresh key: the
    // descriptor of `sqe` describes it (invalidation asked when `invalidate`).
    bool Offer(uint8_t* sqe, ULONG length, bool invalidate = true) { return OfferRegion(0, sqe, length, invalidate); }
    // The same pages under a second region and key (`other_key`), so that two commands
    // can hold keys at once.
    bool OfferOther(uint8_t* sqe, ULONG length) { return OfferRegion(1, sqe, length, true); }

    // Sends a capsule (without waiting for its send completion: that comes with the
    // results the next wait takes).
    bool Send(const uint8_t* sqe, ULONG length = kSqeSize)
    {
        const ULONG slot = next_capsule_++ % 64;
        std::memcpy(bytes() + kCapsuleArea + slot * 64, sqe, length);
        NDK_SGE s = Sge(kCapsuleArea + slot * 64, length);
        return qp_->Dispatch->NdkSend(qp_, (PVOID)(ULONG_PTR)(0x10000 + slot), &s, 1, 0) == STATUS_SUCCESS;
    }

    // The next arrival, machine time passing up to `limit`.
    std::optional<Arrival> Next(g7::Ticks limit = g7::Seconds(5))
    {
        for (g7::Ticks t = 0; t <= limit; t += g7::Microseconds(100)) {
            Poll();
            if (!arrivals_.empty()) {
                Arrival a = arrivals_.front();
                arrivals_.erase(arrivals_.begin());
                return a;
            }
            m_.Advance(g7::Microseconds(100));
        }
        return std::nullopt;
    }
    // Sends and waits for the answer.
    std::optional<Arrival> Exchange(const uint8_t* sqe)
    {
        if (!Send(sqe)) return std::nullopt;
        return Next();
    }
    // An answer whose key came back invalidated by the controller needs no local
    // invalidation before the region is registered again.
    void Settled(const Arrival& a)
    {
        if (a.invalidated && a.invalidated_key == key) registered_[0] = false;
        if (a.invalidated && a.invalidated_key == other_key) registered_[1] = false;
    }

    size_t pending() { Poll(); return arrivals_.size(); }
    bool connected() const { return connected_; }

    void Disconnect()
    {
        if (!connected_) return;
        ndktest::Done d;
        ndktest::Settle(m_, connector_->Dispatch->NdkDisconnect(connector_, ndktest::Done::Request, &d), d);
        connected_ = false;
    }

    void Close()
    {
        if (qp_ == nullptr && connector_ == nullptr) return;
        Disconnect();
        if (connector_ != nullptr) consumer_.Close(ndktest::H(connector_), g7::Seconds(90));
        connector_ = nullptr;
        for (NDK_OBJECT_HEADER* o : {ndktest::H(qp_), ndktest::H(fr_[0]), ndktest::H(fr_[1]), ndktest::H(mr_),
                                     ndktest::H(cq_)})
            if (o != nullptr) consumer_.Close(o);
        qp_ = nullptr;
        fr_[0] = fr_[1] = nullptr;
        mr_ = nullptr;
        cq_ = nullptr;
        if (lam_ != nullptr) adapter()->Dispatch->NdkReleaseLam(adapter(), lam_);
        lam_ = nullptr;
        buffer_.reset();
    }

    std::vector<uint8_t> accept_data;
    HostDisconnects disconnects;
    // How Offer registers the data area: whole pages both ways, unless a test asks for
    // the command's bytes alone and the access its direction needs.
    ULONG offer_access = NDK_OP_FLAG_ALLOW_REMOTE_READ | NDK_OP_FLAG_ALLOW_REMOTE_WRITE | NDK_OP_FLAG_ALLOW_LOCAL_WRITE;
    bool offer_exact = false;
    ULONG key = 0;
    ULONG other_key = 0;
    uint64_t failed_requests = 0;

private:
    NDK_ADAPTER* adapter() { return consumer_.adapter(); }
    uint8_t* bytes() { return buffer_->base(); }
    NDK_SGE Sge(ULONG offset, ULONG length)
    {
        NDK_SGE s{};
        s.VirtualAddress = bytes() + offset;
        s.Length = length;
        s.MemoryRegionToken = mr_->Dispatch->NdkGetLocalTokenFromMr(mr_);
        return s;
    }

    bool Open()
    {
        buffer_ = std::make_unique<ndktest::Buffer>(3 + kDataPages);
        if (consumer_.CreateCq(512, &cq_) != STATUS_SUCCESS) return false;
        if (consumer_.CreateQp(pd_, cq_, cq_, this, &qp_, 128, 2) != STATUS_SUCCESS) return false;
        if (consumer_.CreateMr(pd_, false, &mr_) != STATUS_SUCCESS) return false;
        if (consumer_.Register(mr_, buffer_->Mdl(0, (3 + kDataPages) * PAGE_SIZE), (3 + kDataPages) * PAGE_SIZE,
                               NDK_MR_FLAG_ALLOW_LOCAL_WRITE) != STATUS_SUCCESS)
            return false;
        for (NDK_MR*& fr : fr_) {
            if (consumer_.CreateMr(pd_, true, &fr) != STATUS_SUCCESS) return false;
            ndktest::Done ready;
            if (ndktest::Settle(m_, fr->Dispatch->NdkInitializeFastRegisterMr(fr, kDataPages, TRUE,
                                                                              ndktest::Done::Request, &ready),
                                ready) != STATUS_SUCCESS)
                return false;
        }
        lam_storage_.assign(kDataPages + 4, 0);
        lam_ = (NDK_LOGICAL_ADDRESS_MAPPING*)lam_storage_.data();
        ULONG lam_size = (ULONG)(lam_storage_.size() * 8), fbo = 0;
        return adapter()->Dispatch->NdkBuildLam(adapter(), buffer_->Mdl(kDataArea, kDataPages * PAGE_SIZE),
                                                kDataPages * PAGE_SIZE, nullptr, nullptr, lam_, &lam_size,
                                                &fbo) == STATUS_SUCCESS;
    }

    NTSTATUS PostReceive(ULONG slot)
    {
        NDK_SGE s = Sge(kResponseArea + slot * 64, 64);
        return qp_->Dispatch->NdkReceive(qp_, (PVOID)(ULONG_PTR)(0x20000 + slot), &s, 1);
    }

    void LocalInvalidate(int region)
    {
        Post([&](PVOID ctx) { return qp_->Dispatch->NdkInvalidate(qp_, ctx, ndktest::H(fr_[region]), 0); });
        registered_[region] = false;
    }

    bool OfferRegion(int region, uint8_t* sqe, ULONG length, bool invalidate)
    {
        if (registered_[region]) LocalInvalidate(region);
        const ULONG pages = (length + PAGE_SIZE - 1) / PAGE_SIZE;
        if (pages == 0 || pages > kDataPages) return false;
        const ULONG64 va = kDataVa + (ULONG64)region * 0x100000000ull;
        if (!Post([&](PVOID ctx) {
                return qp_->Dispatch->NdkFastRegister(qp_, ctx, fr_[region], pages, lam_->AdapterPageAddress, 0,
                                                      offer_exact ? length : (SIZE_T)pages * PAGE_SIZE,
                                                      (const VOID*)va, offer_access);
            }))
            return false;
        registered_[region] = true;
        ULONG& k = region == 0 ? key : other_key;
        k = fr_[region]->Dispatch->NdkGetRemoteTokenFromMr(fr_[region]);
        WriteKeyedSgl(sqe, va, length, k, invalidate);
        return true;
    }

    // Posts one work request and waits for its own completion (others are kept).
    template <typename F>
    bool Post(F post)
    {
        const PVOID ctx = (PVOID)(ULONG_PTR)(0x30000 + ++serial_);
        if (post(ctx) != STATUS_SUCCESS) return false;
        for (g7::Ticks t = 0; t <= g7::Seconds(5); t += g7::Microseconds(100)) {
            if (Poll(ctx)) return own_status_ == STATUS_SUCCESS;
            m_.Advance(g7::Microseconds(100));
        }
        return false;
    }

    // Takes the CQ's results: receives become arrivals (their buffer posted again).
    // True when `own` completed.
    bool Poll(PVOID own = nullptr)
    {
        bool seen = false;
        NDK_RESULT_EX r[16];
        ULONG n;
        while ((n = cq_->Dispatch->NdkGetCqResultsEx(cq_, r, 16)) != 0) {
            for (ULONG i = 0; i < n; i++) {
                const ULONG_PTR ctx = (ULONG_PTR)r[i].RequestContext;
                if (ctx == (ULONG_PTR)own && own != nullptr) {
                    seen = true;
                    own_status_ = r[i].Status;
                    continue;
                }
                if (r[i].Status != STATUS_SUCCESS) {
                    failed_requests++;
                    continue;
                }
                if (ctx >= 0x20000 && ctx < 0x30000) {
                    const ULONG slot = (ULONG)(ctx - 0x20000);
                    Arrival a;
                    const uint8_t* at = bytes() + kResponseArea + slot * 64;
                    a.bytes.assign(at, at + std::min<ULONG>(r[i].BytesTransferred, 64));
                    a.invalidated = r[i].Type == NDK_OP_TYPE_RECEIVE_AND_INVALIDATE;
                    a.invalidated_key = (ULONG)r[i].TypeSpecificCompletionOutput;
                    arrivals_.push_back(a);
                    // Refused once the connection broke under an arrival: nothing more comes.
                    (void)PostReceive(slot);
                }
            }
        }
        return seen;
    }

    g7::Machine& m_;
    ndktest::Consumer& consumer_;
    NDK_PD* pd_;
    NDK_CQ* cq_ = nullptr;
    NDK_QP* qp_ = nullptr;
    NDK_MR* mr_ = nullptr;
    NDK_MR* fr_[2] = {nullptr, nullptr};
    NDK_CONNECTOR* connector_ = nullptr;
    std::unique_ptr<ndktest::Buffer> buffer_;
    std::vector<ULONG64> lam_storage_;
    NDK_LOGICAL_ADDRESS_MAPPING* lam_ = nullptr;
    bool registered_[2] = {false, false};
    bool connected_ = false;
    ULONG next_capsule_ = 0;
    ULONG serial_ = 0;
    NTSTATUS own_status_ = STATUS_PENDING;
    std::vector<Arrival> arrivals_;
};

}  // namespace nvmfctltest

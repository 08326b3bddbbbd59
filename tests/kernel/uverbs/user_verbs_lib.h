// The test user library: what a process's verbs library does through \\.\G7ND<n>, in an
// emulated process. A control handle, a bound handle per file (VERBS, UCMA, EVENT),
// commands written with their 16-byte header and the result read back from the file's
// slot, responses landing in process memory that the command names, event reads.
//
// Command header (little-endian): 0 u32 command; 4 u64 handle (unused by the files);
// 12 u16 in; 14 u16 out. For VERBS files in and out count 4-byte words and in counts the
// header; for UCMA files both are byte counts of the body.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "user_app.h"
#include "user_rings.h"

namespace uvlib {

using ndtest::App;
using ndtest::Bytes;

constexpr ULONG kVerbsWrite = 0x220033;
constexpr ULONG kUcmaWrite = 0x22005F;

// A command body under construction: little-endian fields at fixed offsets.
struct Body {
    Bytes b;
    explicit Body(size_t size = 0) : b(size, 0) {}
    Body& u8(size_t at, UCHAR v)
    {
        Grow(at + 1);
        b[at] = v;
        return *this;
    }
    Body& u16(size_t at, USHORT v) { return Put(at, &v, 2); }
    Body& u32(size_t at, ULONG v) { return Put(at, &v, 4); }
    Body& u64(size_t at, ULONG64 v) { return Put(at, &v, 8); }
    Body& bytes(size_t at, const void* p, size_t n) { return Put(at, p, n); }
    Body& Put(size_t at, const void* p, size_t n)
    {
        Grow(at + n);
        const auto* from = static_cast<const UCHAR*>(p);
        for (size_t i = 0; i < n; i++) b[at + i] = from[i];
        return *this;
    }
    void Grow(size_t n)
    {
        if (b.size() < n) b.resize(n);
    }
};

inline ULONG Get32(const UCHAR* p)
{
    ULONG v;
    std::memcpy(&v, p, 4);
    return v;
}
inline ULONG64 Get64(const UCHAR* p)
{
    ULONG64 v;
    std::memcpy(&v, p, 8);
    return v;
}

// One process's library state on one device.
class UserLib {
public:
    explicit UserLib(App& app) : app_(app) { control_ = app_.Control(); }

    App& app() { return app_; }
    HANDLE control() const { return control_; }

    // A bound handle with a new file of the kind opened on it (0x220038 VERBS, 0x220054
    // UCMA): the handle, or nullptr when the open failed.
    HANDLE OpenFile(ULONG open_code)
    {
        HANDLE h = app_.Bound(control_);
        if (app_.Ioctl(h, open_code).status != STATUS_SUCCESS) return nullptr;
        return h;
    }
    HANDLE OpenVerbs() { return verbs_ = OpenFile(ndtest::kOpenVerbs); }
    HANDLE OpenUcma() { return ucma_ = OpenFile(ndtest::kOpenUcma); }

    // A bound handle for an EVENT file the driver handed out by key.
    HANDLE BindEvent(ULONG64 key)
    {
        HANDLE h = app_.Bound(control_);
        Bytes in(16, 0);
        std::memcpy(in.data() + 4, &key, 8);
        if (app_.Ioctl(h, ndtest::kEventBind, in).status != STATUS_SUCCESS) return nullptr;
        return h;
    }

    // Process memory for a response of `size` bytes (kept until the process ends).
    UCHAR* Memory(size_t size) { return (UCHAR*)app_.process.Allocate(size); }
    ULONG64 Addr(const void* p) { return (ULONG64)(ULONG_PTR)p; }

    // A raw write of `in` (header included) on a handle: the slot result of `command`.
    LONG Raw(HANDLE h, ULONG code, const Bytes& in, ULONG slot)
    {
        const NTSTATUS status = app_.Ioctl(h, code, in).status;
        if (status != STATUS_SUCCESS) ndtest::Failure("command " + std::to_string(slot), status);
        return app_.Slot(h, slot);
    }

    // A VERBS command: header with in-words counting the header, `out_bytes` / 4 out.
    LONG Verbs(ULONG command, const Body& body, ULONG out_bytes, HANDLE h = nullptr)
    {
        Bytes in = ndtest::Header(command);
        in.insert(in.end(), body.b.begin(), body.b.end());
        while (in.size() % 4 != 0) in.push_back(0);
        const USHORT in_words = (USHORT)(in.size() / 4);
        const USHORT out_words = (USHORT)(out_bytes / 4);
        std::memcpy(in.data() + 12, &in_words, 2);
        std::memcpy(in.data() + 14, &out_words, 2);
        return Raw(h != nullptr ? h : verbs_, kVerbsWrite, in, command);
    }

    // A UCMA command: in and out are byte counts of the body.
    LONG Ucma(ULONG command, const Body& body, ULONG out_bytes, HANDLE h = nullptr)
    {
        Bytes in = ndtest::Header(command);
        in.insert(in.end(), body.b.begin(), body.b.end());
        const USHORT in_bytes = (USHORT)body.b.size();
        const USHORT out = (USHORT)out_bytes;
        std::memcpy(in.data() + 12, &in_bytes, 2);
        std::memcpy(in.data() + 14, &out, 2);
        return Raw(h != nullptr ? h : ucma_, kUcmaWrite, in, command);
    }

    // get_context: the async event file's key (0 when it failed), result in *result.
    ULONG64 GetContext(LONG* result, const Bytes& tail = {}, ULONG tail_out = 0)
    {
        UCHAR* resp = Memory(16 + tail_out);
        Body body;
        body.u64(0, Addr(resp));
        if (!tail.empty()) body.bytes(8, tail.data(), tail.size());
        *result = Verbs(0, body, 16 + tail_out);
        async_key_ = Get64(resp);
        context_tail_ = resp + 16;
        return async_key_;
    }

    // A command with a response: the response bytes (result in *result).
    Bytes WithResponse(ULONG command, Body body, ULONG resp_size, LONG* result, ULONG out_bytes = 0)
    {
        UCHAR* resp = Memory(resp_size == 0 ? 1 : resp_size);
        body.u64(0, Addr(resp));
        *result = Verbs(command, body, out_bytes != 0 ? out_bytes : resp_size);
        return Bytes(resp, resp + resp_size);
    }

    // alloc_pd: the handle, or -1.
    LONG AllocPd(ULONG tail_out = 0)
    {
        LONG result;
        Bytes r = WithResponse(3, Body(8), 4 + tail_out, &result);
        return result > 0 ? (LONG)Get32(r.data()) : -1;
    }
    LONG DeallocPd(ULONG pd) { return Verbs(4, Body().u32(0, pd), 0); }

    // create_ah, alloc_mw and create_srq on a PD: the handle, or -1.
    LONG CreateAh(ULONG pd, UCHAR port = 0)
    {
        LONG result;
        Bytes r = WithResponse(5, Body(56).u32(16, pd).u8(24 + 29, port), 4, &result);
        return result > 0 ? (LONG)Get32(r.data()) : -1;
    }
    LONG AllocMw(ULONG pd)
    {
        LONG result;
        Bytes r = WithResponse(14, Body(16).u32(8, pd), 8, &result);
        return result > 0 ? (LONG)Get32(r.data()) : -1;
    }
    LONG CreateSrq(ULONG pd, ULONG max_wr = 16, ULONG max_sge = 1)
    {
        LONG result;
        Bytes r = WithResponse(32, Body(32).u32(16, pd).u32(20, max_wr).u32(24, max_sge), 16, &result);
        return result > 0 ? (LONG)Get32(r.data()) : -1;
    }

    // create_cq with an optional channel and a provider tail: the handle or -1.
    LONG CreateCq(ULONG cqe, ULONG64 user_handle = 0x1111, ULONG64 channel = 0, ULONG vector = 0,
                  const Bytes& tail = {}, ULONG tail_out = 0, LONG* result_out = nullptr, Bytes* reply = nullptr)
    {
        LONG result;
        Body body(32);
        body.u64(8, user_handle).u32(16, cqe).u32(20, vector).u64(24, channel);
        if (!tail.empty()) body.bytes(32, tail.data(), tail.size());
        Bytes r = WithResponse(18, body, 8 + tail_out, &result);
        if (result_out != nullptr) *result_out = result;
        if (reply != nullptr) *reply = r;
        return result > 0 ? (LONG)Get32(r.data()) : -1;
    }
    LONG DestroyCq(ULONG cq, Bytes* reply = nullptr)
    {
        LONG result;
        Bytes r = WithResponse(20, Body(16).u32(8, cq), 8, &result);
        if (reply != nullptr) *reply = r;
        return result;
    }

    // create_qp: the handle or -1.
    LONG CreateQp(ULONG pd, ULONG scq, ULONG rcq, ULONG depth = 8, UCHAR qp_type = 2, const Bytes& tail = {},
                  ULONG tail_out = 0, LONG* result_out = nullptr, Bytes* reply = nullptr)
    {
        LONG result;
        Body body(56);
        body.u64(8, 0x2222).u32(16, pd).u32(20, scq).u32(24, rcq).u32(32, depth).u32(36, depth).u32(40, 1).u32(44, 1);
        body.u8(53, qp_type);
        if (!tail.empty()) body.bytes(56, tail.data(), tail.size());
        Bytes r = WithResponse(24, body, 32 + tail_out, &result);
        if (result_out != nullptr) *result_out = result;
        if (reply != nullptr) *reply = r;
        return result > 0 ? (LONG)Get32(r.data()) : -1;
    }
    LONG DestroyQp(ULONG qp)
    {
        LONG result;
        (void)WithResponse(27, Body(16).u32(8, qp), 4, &result);
        return result;
    }

    // reg_mr over process memory: {handle, lkey, rkey} or handle -1.
    struct Mr {
        LONG handle = -1;
        ULONG lkey = 0;
        ULONG rkey = 0;
        LONG result = 0;
    };
    Mr RegMr(ULONG pd, const void* start, ULONG64 length, ULONG access, ULONG64 hca_va = ~0ull)
    {
        Mr mr;
        Body body(40);
        body.u64(8, Addr(start)).u64(16, length).u64(24, hca_va == ~0ull ? Addr(start) : hca_va).u32(32, pd).u32(36, access);
        Bytes r = WithResponse(9, body, 12, &mr.result);
        if (mr.result > 0) {
            mr.handle = (LONG)Get32(r.data());
            mr.lkey = Get32(r.data() + 4);
            mr.rkey = Get32(r.data() + 8);
        }
        return mr;
    }

    // A read of `length` bytes from an EVENT handle: the result slot and the bytes.
    LONG ReadEvent(HANDLE h, ULONG length, Bytes* out)
    {
        App::Answer a = app_.Ioctl(h, ndtest::kRead, ndtest::Header(0), length);
        if (a.status != STATUS_SUCCESS) ndtest::Failure("event read", a.status);
        if (out != nullptr) *out = Bytes(a.out.begin(), a.out.begin() + a.bytes);
        return app_.Slot(h, 0);
    }

    HANDLE verbs() const { return verbs_; }
    HANDLE ucma() const { return ucma_; }
    ULONG64 async_key() const { return async_key_; }
    UCHAR* context_tail() const { return context_tail_; }

private:
    App& app_;
    HANDLE control_ = nullptr;
    HANDLE verbs_ = nullptr;
    HANDLE ucma_ = nullptr;
    ULONG64 async_key_ = 0;
    UCHAR* context_tail_ = nullptr;
};

// --- A process's connection end: its objects and its queues mapped into it ----------

// A user CM id on the library's UCMA file: its handle, or -1.
inline LONG CreateId(UserLib& lib, ULONG64 uid)
{
    UCHAR* resp = lib.Memory(4);
    return lib.Ucma(0, Body(24).u64(0, uid).u64(8, lib.Addr(resp)).u16(16, 0x0106), 4) > 0 ? (LONG)Get32(resp) : -1;
}

// The connection parameters of connect and accept: QP number, private data, read depths 1.
inline Body ConnParams(ULONG qpn, const void* data, size_t length)
{
    if (length > 255) length = 255;  // the record's length byte
    Body p(272);
    p.u32(0, qpn).bytes(8, data, length).u8(264, (UCHAR)length);
    p.u8(266, 1).u8(267, 1).u8(271, 1);
    return p;
}
inline Body ConnParams(ULONG qpn, const char* data) { return ConnParams(qpn, data, std::strlen(data)); }

// A mapping of `length` bytes by key: the view in the process, or null.
inline PUCHAR MapKey(UserLib& lib, ULONG64 key, ULONG64 length)
{
    Bytes in(40, 0);
    std::memcpy(in.data() + 16, &length, 8);
    in[24] = 3;  // read and write
    std::memcpy(in.data() + 32, &key, 8);
    App::Answer a = lib.app().Ioctl(lib.verbs(), ndtest::kMap, in, 8);
    if (a.status != STATUS_SUCCESS) return nullptr;
    return (PUCHAR)(ULONG_PTR)Get64(a.out.data());
}

// A process's end of a connection: its objects' handles and its mapped queues.
struct UserEnd {
    UserLib* lib = nullptr;
    LONG pd = -1;
    LONG cq_handle = -1;
    LONG qp_handle = -1;
    MappedCq cq;
    MappedQp qp;
    MappedQp* qps[1] = {&qp};
    LONG id = -1;  // the user CM id of its connection
};

// The kernel's ring for a library whose doorbells are stopped: modify_qp with the SQ or
// RQ PSN mask bit (0x10000, 0x1000) carrying the increment.
inline int RingByKernel(void* context, bool send, ULONG increment)
{
    auto* end = (UserEnd*)context;
    Body body(112);
    body.u32(64, (ULONG)end->qp_handle).u32(68, send ? 0x10000 : 0x1000);
    body.u32(send ? 80 : 76, increment);
    return end->lib->Verbs(26, body, 0) == 16 + 112 ? 0 : -1;
}

// Context, PD, a CQ of `cqe` entries and an RC QP of `depth` on it, every ring and
// doorbell page mapped into the process: false when a step failed.
inline bool MappedUserQp(UserLib& lib, UserEnd* end, ULONG depth = 16, ULONG cqe = 64)
{
    end->lib = &lib;
    if (lib.OpenVerbs() == nullptr || lib.OpenUcma() == nullptr) return false;
    LONG result = 0;
    lib.GetContext(&result, {}, 16);
    if (result <= 0) return false;
    end->pd = lib.AllocPd(4);
    if (end->pd < 0) return false;
    Bytes tail(24, 0);
    const ULONG64 size = hw::kCqeSize;  // the library's CQE size, which the provider checks
    std::memcpy(tail.data(), &size, 8);
    Bytes cq_reply;
    end->cq_handle = lib.CreateCq(cqe, 1, 0, 0, tail, 40, &result, &cq_reply);
    if (end->cq_handle < 0) return false;
    const UCHAR* c = cq_reply.data() + 8;  // key, doorbell key, memsize, cqid, size, qid mask
    end->cq.ring = MapKey(lib, Get64(c), Get64(c + 16));
    PUCHAR cq_page = MapKey(lib, Get64(c + 8), hw::kDbPage);
    if (end->cq.ring == nullptr || cq_page == nullptr) return false;
    end->cq.cqid = Get32(c + 24);
    end->cq.size = Get32(c + 28);
    end->cq.doorbell = DoorbellSegment(cq_page, end->cq.cqid, Get32(c + 32));
    Bytes qp_reply;
    end->qp_handle = lib.CreateQp((ULONG)end->pd, (ULONG)end->cq_handle, (ULONG)end->cq_handle, depth, 2, {}, 80,
                                  &result, &qp_reply);
    if (end->qp_handle < 0) return false;
    const UCHAR* q = qp_reply.data() + 32;  // keys at 8..39, memsizes, qids, sizes, qid mask
    MappedQp& qp = end->qp;
    qp.qpn = Get32(qp_reply.data() + 4);
    qp.sq = MapKey(lib, Get64(q + 8), Get64(q + 40));
    qp.rq = MapKey(lib, Get64(q + 16), Get64(q + 48));
    PUCHAR sq_page = MapKey(lib, Get64(q + 24), hw::kDbPage);
    PUCHAR rq_page = MapKey(lib, Get64(q + 32), hw::kDbPage);
    if (qp.sq == nullptr || qp.rq == nullptr || sq_page == nullptr || rq_page == nullptr) return false;
    qp.rqid = Get32(q + 60);
    qp.sq_size = Get32(q + 64);
    qp.rq_size = Get32(q + 68);
    qp.qid_mask = Get32(q + 72);
    qp.sq_db = DoorbellSegment(sq_page, Get32(q + 56), qp.qid_mask);
    qp.rq_db = DoorbellSegment(rq_page, qp.rqid, qp.qid_mask);
    qp.ring_by_kernel = RingByKernel;
    qp.ring_context = end;
    InitMappedQp(qp);
    return qp.qpn == Get32(q + 56);
}


}  // namespace uvlib

// The test user library: what a process's verbs library does through \\.\G7ND<n>, in an
// emulated process. A control handle, a bound handle per file (VERBS, UCMA, EVENT),
// commands written with their 16-byte header and the result read back from the file's
// slot, responses landing in process memory that the command names, event reads.
//
// Command header (little-endian): 0 u32 command; 4 u64 handle (unused by the files);
// 12 u16 in; 14 u16 out. For VERBS files in and out count 4-byte words and in counts the
// header; for UCMA files both are byte counts of the body.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "nd_fixture.h"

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
        std::copy(from, from + n, b.begin() + static_cast<std::ptrdiff_t>(at));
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
        EXPECT_EQ(app_.Ioctl(h, code, in).status, STATUS_SUCCESS);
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
        EXPECT_EQ(a.status, STATUS_SUCCESS);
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

}  // namespace uvlib

// A user process on A that does not play by the rules of the NetworkDirect device and
// the control device (the hostile-user peer mode). Each time the mode begins, two
// processes open A's NetworkDirect device: one that plays by the rules (its PD, CQ, QP
// and region made, its CQ ring mapped) and a hostile one with objects of its own. While
// the mode lasts the hostile one sends, a step at a time, requests drawn from the seed:
// commands whose header claims more or fewer words than it carries or names no command,
// requests on the other process's handles, binds of its files, its event key and its
// ring's mapping key, destroys of ids the other holds, of freed objects and twice, uses
// of a freed CQ, commands before the context or on the wrong kind of file, reads of
// slots out of range, and requests of the control device at wrong lengths. The oracles,
// on A: a request that cannot be honoured is refused (a claimed length beyond the
// buffer, another process's handle, key or file, a second destroy); nothing past what
// the driver says it returned reaches the process's buffers; no request waits; the
// other process's objects still stand (each destroy of its own succeeds at the end);
// and once both processes closed (the hostile one sometimes just ends) the memory the
// driver keeps for processes is where it was before them.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ctl/ioctl_codes.h"
#include "g7/machine.h"
#include "g7/pool.h"
#include "g7/process.h"
#include "g7/stress.h"
#include "g7/user_io.h"
#include "kernel/uverbs/user_rings.h"
#include "kernel/uverbs/user_verbs_lib.h"
#include "rdma/err.h"
#include "rdma/mem.h"
#include "stress_hostile.h"

namespace g7sim {

namespace {

using ndtest::Bytes;
using uvlib::Body;

// How often the hostile process sends one request.
constexpr g7::Ticks kRequestEvery = g7::Milliseconds(5);
// What the driver must not write past: the bytes a request's output starts with.
constexpr UCHAR kCanary = 0xA5;

// The pool tags of what a process makes on the NetworkDirect device (see uverbs_run.h);
// the driver-wide tables and caches are not among them. Of these, the provider's QPs and
// CQs are made and freed under the same tags by the machine's kernel consumers (the
// round's NDK connections) while the processes run.
constexpr const char* kTags[] = {"1asp", "1asy", "2ucm", "3ucm", "4ucm", "5ucm", "6ucm", "Qiwp", "cmp1", "fil1",
                                 "fil2", "fil3", "fil4", "im01", "im02", "im03", "vc02", "vc03", "vc04", "vc05",
                                 "vc06", "vc07", "vc08", "vc09", "vc10", "vc11", "vc12", "vc13", "vc14", "vc15",
                                 "vc16", "vc17", "vc18", "vmm1", "vmm2", "vmn1", "vmn2", "vmn3", "vmn4", "vmn5",
                                 "vmn6", "qp23", "cq04"};
constexpr const char* kProviderTags[] = {"qp23", "cq04"};

// The user CM's records. The processes here open no user CM file, but the round's
// user-verbs process on A does: its CM's threads queue its events (on a connection's end,
// say) while these processes come and go, and it holds them until it reads them or
// closes, when its own check counts what it left. Of these tags, only what the
// processes' own requests made is theirs.
constexpr const char* kOtherProcessesTags[] = {"2ucm", "3ucm", "4ucm", "5ucm", "6ucm"};

bool IsOneOf(const char* name, const char* const* tags, size_t count)
{
    for (size_t i = 0; i < count; i++)
        if (strcmp(tags[i], name) == 0) return true;
    return false;
}
bool IsProviderTag(const char* name) { return IsOneOf(name, kProviderTags, std::size(kProviderTags)); }
bool IsOtherProcessesTag(const char* name)
{
    return IsOneOf(name, kOtherProcessesTags, std::size(kOtherProcessesTags));
}

enum class UserHostility {
    WordsPastBuffer,  // a command whose header claims more in or out words than given
    NoCommand,        // a command number no file knows, at odd lengths
    OthersHandle,     // a request on a handle of the other process
    BindOthers,       // a bind naming the other process's handle
    EventOthers,      // a bind to the other process's event key
    MapOthers,        // a map of the other process's CQ ring key
    DestroyOthersId,  // destroys of the ids the other process holds
    DestroyTwice,     // an object of its own destroyed, then again
    UseFreed,         // a QP on a CQ it destroyed
    OutOfPhase,       // commands before the context, or on the wrong kind of file
    SlotOdd,          // a slot read out of range, or with a short buffer
    ShortIoctl,       // a device request with less than its header
    ControlOdd,       // a control-device request at a wrong length
    kCount
};
const char* UserHostilityName(UserHostility k)
{
    static const char* const names[] = {"words past buffer", "no command", "other's handle", "bind other's",
                                        "event other's", "map other's", "destroy other's id", "destroy twice",
                                        "use freed", "out of phase", "slot odd", "short ioctl", "control odd"};
    return names[static_cast<size_t>(k)];
}

uint64_t MixUser(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// One process with its library on A's NetworkDirect device.
struct Proc {
    std::unique_ptr<ndtest::App> app;
    std::unique_ptr<uvlib::UserLib> lib;
    LONG pd = -1, cq = -1, qp = -1;
    uvlib::UserLib::Mr mr;
    ULONG64 event_key = 0, ring_key = 0, ring_size = 0;
    UCHAR* ring = nullptr;
};

}  // namespace

struct HostileProcess::Impl {
    RoundEnv& env;
    bool hostile = false;
    uint64_t state = 0;
    g7::Ticks next = 0;
    Proc good, bad;
    std::map<ULONG, uint64_t> pool_before;
    g7::Ticks began = 0;  // when the processes opened
    // The ids of every process opened since (those that tried and ended too): what the
    // pool holds under them once they ended is what their requests made and nobody freed.
    std::vector<ULONG> owners;
    UserHostileReport report;

    explicit Impl(RoundEnv& e) : env(e) {}

    uint64_t Draw() { return state = MixUser(state); }
    uint64_t Draw(uint64_t below) { return below == 0 ? 0 : Draw() % below; }
    void Breach(const std::string& what)
    {
        if (report.breaches.size() < 16) report.breaches.push_back(what);
    }
    g7::Machine& a() { return env.a(); }

    // A process opened, with its context, PD, a CQ whose ring it maps, a QP and a region.
    // With resources running low on A a request may be refused: the process ends and a
    // new one tries again, a few times.
    bool Open(Proc& p, const char* who)
    {
        for (int attempt = 0; attempt < 8; attempt++) {
            if (TryOpen(p, who, attempt == 7)) return true;
            p.lib.reset();
            p.app.reset();
            p = Proc{};
        }
        return false;
    }
    bool TryOpen(Proc& p, const char* who, bool last)
    {
        p.app = std::make_unique<ndtest::App>();
        owners.push_back(p.app->process.id());
        p.app->name = "\\\\.\\G7ND0";
        p.lib = std::make_unique<uvlib::UserLib>(*p.app);
        if (p.lib->control() == nullptr || p.lib->OpenVerbs() == nullptr) {
            if (last) env.outcome().Fail(Printf("A: the %s process could not open its device", who));
            return false;
        }
        LONG result = 0;
        p.event_key = p.lib->GetContext(&result, {}, 16);
        p.pd = result > 0 ? p.lib->AllocPd(4) : -1;
        Bytes tail(24, 0);
        const ULONG64 cqe = uvlib::hw::kCqeSize;
        memcpy(tail.data(), &cqe, 8);
        Bytes reply;
        p.cq = p.pd >= 0 ? p.lib->CreateCq(64, 1, 0, 0, tail, 40, &result, &reply) : -1;
        if (p.cq >= 0) {
            p.ring_key = uvlib::Get64(reply.data() + 8);
            p.ring_size = uvlib::Get64(reply.data() + 8 + 16);
            p.ring = uvlib::MapKey(*p.lib, p.ring_key, p.ring_size);
        }
        // The provider answers a QP with its rings' keys: the library's reply has room for them.
        p.qp = p.cq >= 0 ? p.lib->CreateQp(static_cast<ULONG>(p.pd), static_cast<ULONG>(p.cq), static_cast<ULONG>(p.cq),
                                           16, 2, {}, 80, &result, &reply)
                         : -1;
        UCHAR* memory = p.lib->Memory(4096);
        if (p.qp >= 0) p.mr = p.lib->RegMr(static_cast<ULONG>(p.pd), memory, 4096, 1);
        if (p.qp < 0 || p.ring == nullptr || p.mr.result <= 0) {
            if (last)
                env.outcome().Fail(Printf("A: the %s process could not make its objects (PD %d, CQ %d, QP %d, region %d)",
                                      who, static_cast<int>(p.pd), static_cast<int>(p.cq), static_cast<int>(p.qp),
                                      static_cast<int>(p.mr.result)));
            return false;
        }
        return true;
    }

    std::map<ULONG, uint64_t> Pool()
    {
        std::map<ULONG, uint64_t> counts;
        for (const char* name : kTags) {
            const ULONG tag = RDMA_TAG(*(const char(*)[5])name);
            counts[tag] = g7::PoolLiveCount(a(), tag);
        }
        return counts;
    }

    // A request of the hostile process: its status, the bytes the driver said it
    // returned, and a breach when the driver wrote past them in the process's output.
    NTSTATUS Ioctl(Proc& p, HANDLE h, ULONG code, const Bytes& in, ULONG out_length, Bytes* out = nullptr)
    {
        void* input = nullptr;
        if (!in.empty()) {
            input = p.app->process.Allocate(in.size());
            memcpy(input, in.data(), in.size());
        }
        auto* output = out_length != 0 ? static_cast<UCHAR*>(p.app->process.Allocate(out_length + 64)) : nullptr;
        if (output != nullptr) memset(output, kCanary, out_length + 64);
        ULONG returned = 0;
        const NTSTATUS s = g7::UserDeviceIoControl(p.app->process, h, code, input, static_cast<ULONG>(in.size()), output,
                                                   out_length, &returned);
        report.requests++;
        if (s != STATUS_SUCCESS) report.refused++;
        if (returned > out_length)
            Breach(Printf("request %#x said it returned %u bytes into %u", code, returned, out_length));
        if (output != nullptr) {
            for (ULONG i = out_length; i < out_length + 64; i++)
                if (output[i] != kCanary) {
                    Breach(Printf("request %#x wrote past the process's %u-byte output", code, out_length));
                    break;
                }
            if (out != nullptr) out->assign(output, output + out_length);
        }
        if (p.app->process.state() != nullptr && g7::UserPendingCount(p.app->process) != 0)
            Breach(Printf("request %#x left a request of the process pending", code));
        return s;
    }

    // A verbs command as the library writes it, with the header's word counts as given:
    // the command's result slot (or the status when the write was refused).
    LONG Verbs(Proc& p, HANDLE h, ULONG command, const Bytes& body, int in_words, int out_words, NTSTATUS* status)
    {
        Bytes in = ndtest::Header(command);
        in.insert(in.end(), body.begin(), body.end());
        while (in.size() % 4 != 0) in.push_back(0);
        const USHORT iw = static_cast<USHORT>(in_words < 0 ? in.size() / 4 : static_cast<size_t>(in_words));
        const USHORT ow = static_cast<USHORT>(out_words);
        memcpy(in.data() + 12, &iw, 2);
        memcpy(in.data() + 14, &ow, 2);
        *status = Ioctl(p, h, uvlib::kVerbsWrite, in, 0);
        if (*status != STATUS_SUCCESS) return -1;
        Bytes slot;
        if (Ioctl(p, h, ndtest::kSlotRead, ndtest::Header(command), 4, &slot) != STATUS_SUCCESS) return -1;
        LONG v;
        memcpy(&v, slot.data(), 4);
        return v;
    }

    // A response buffer in the hostile process's memory, for a command that writes one.
    Bytes WithResponse(Proc& p, size_t size, Bytes body)
    {
        UCHAR* resp = p.lib->Memory(std::max<size_t>(size, 8));
        const ULONG64 at = p.lib->Addr(resp);
        if (body.size() < 8) body.resize(8);
        memcpy(body.data(), &at, 8);
        return body;
    }

    void Request()
    {
        Proc& x = bad;
        Proc& v = good;
        const auto kind = static_cast<UserHostility>(Draw(static_cast<uint64_t>(UserHostility::kCount)));
        report.by_kind[static_cast<size_t>(kind)]++;
        report.acts++;
        NTSTATUS s = STATUS_SUCCESS;
        switch (kind) {
        case UserHostility::WordsPastBuffer: {
            // alloc_pd, create_cq, reg_mr or destroy_qp with a header claiming more than it carries.
            static const ULONG commands[] = {3, 18, 9, 27, 4, 20};
            const ULONG command = commands[Draw(6)];
            Bytes body = WithResponse(x, 64, Bytes(8 + Draw(24), 0));
            // The words the request carries once padded, and more claimed.
            const size_t carried = (16 + body.size() + 3) / 4;
            const int words = static_cast<int>(carried + 1 + Draw(200));
            const LONG r = Verbs(x, x.lib->verbs(), command, body, words, static_cast<int>(Draw(64)), &s);
            if (s == STATUS_SUCCESS && r > 0)
                Breach(Printf("verbs command %u with %d in-words over a %zu-byte buffer succeeded (%d)", command, words,
                              carried * 4, static_cast<int>(r)));
            break;
        }
        case UserHostility::NoCommand: {
            Bytes body(Draw(64));
            for (auto& b : body) b = static_cast<UCHAR>(Draw());
            const ULONG command = 64 + static_cast<ULONG>(Draw(0x10000));
            const LONG r = Verbs(x, Draw(2) ? x.lib->verbs() : x.lib->control(), command, body, -1,
                                 static_cast<int>(Draw(32)), &s);
            if (s == STATUS_SUCCESS && r > 0) Breach(Printf("verbs command %u, which none knows, succeeded", command));
            break;
        }
        case UserHostility::OthersHandle: {
            static const ULONG codes[] = {uvlib::kVerbsWrite, ndtest::kSlotRead, ndtest::kQueryHandle, ndtest::kMap,
                                          ndtest::kOpenVerbs};
            const HANDLE h = Draw(2) ? v.lib->verbs() : v.lib->control();
            s = Ioctl(x, h, codes[Draw(5)], ndtest::Header(static_cast<ULONG>(Draw(32))), 8);
            if (s == STATUS_SUCCESS) Breach("a request on another process's handle succeeded");
            break;
        }
        case UserHostility::BindOthers: {
            // Handles are the process's own: the other's, named in a bind, is refused.
            const bool others = Draw(4) != 0;
            Bytes in(16, 0);
            ndtest::Put64(in, 8, (ULONG64)(ULONG_PTR)(others ? v.lib->verbs() : x.lib->verbs()));
            const ULONG code = Draw(2) ? ndtest::kBind : ndtest::kBindFile;
            s = Ioctl(x, x.lib->control(), code, in, 8);
            if (others && s == STATUS_SUCCESS) Breach(Printf("a bind (%#x) naming another process's handle succeeded", code));
            break;
        }
        case UserHostility::EventOthers: {
            Bytes in(16, 0);
            memcpy(in.data() + 4, &v.event_key, 8);
            HANDLE h = x.app->Bound(x.lib->control());
            s = Ioctl(x, h, ndtest::kEventBind, in, 0);
            if (s == STATUS_SUCCESS) Breach("a bind to another process's event key succeeded");
            break;
        }
        case UserHostility::MapOthers: {
            Bytes in(40, 0);
            const ULONG64 length = Draw(4) == 0 ? Draw() : v.ring_size;
            memcpy(in.data() + 16, &length, 8);
            memcpy(in.data() + 32, &v.ring_key, 8);
            Bytes out;
            s = Ioctl(x, x.lib->verbs(), ndtest::kMap, in, 8, &out);
            if (s == STATUS_SUCCESS && uvlib::Get64(out.data()) != 0)
                Breach("another process's CQ ring was mapped into the hostile process");
            break;
        }
        case UserHostility::DestroyOthersId: {
            // The other's ids, in the hostile process's context: at most its own objects of
            // the same number go (made again then), never the other's.
            static const ULONG commands[] = {27, 20, 4, 13};  // destroy_qp, destroy_cq, dealloc_pd, dereg_mr
            const size_t which = Draw(4);
            const ULONG ids[] = {static_cast<ULONG>(v.qp), static_cast<ULONG>(v.cq), static_cast<ULONG>(v.pd),
                                 static_cast<ULONG>(v.mr.handle)};
            Bytes body = WithResponse(x, 8, Bytes(16, 0));
            memcpy(body.data() + 8, &ids[which], 4);
            if (commands[which] == 4 || commands[which] == 13) body = Bytes(reinterpret_cast<const UCHAR*>(&ids[which]),
                                                                            reinterpret_cast<const UCHAR*>(&ids[which]) + 4);
            (void)Verbs(x, x.lib->verbs(), commands[which], body, -1, commands[which] == 4 || commands[which] == 13 ? 0 : 2, &s);
            break;
        }
        case UserHostility::DestroyTwice: {
            LONG r1 = -1, r2 = -1;
            if (Draw(2)) {
                const LONG pd = x.lib->AllocPd(4);
                if (pd < 0) break;
                r1 = x.lib->DeallocPd(static_cast<ULONG>(pd));
                r2 = Verbs(x, x.lib->verbs(), 4, Body().u32(0, static_cast<ULONG>(pd)).b, -1, 0, &s);
            } else {
                const LONG cq = x.lib->CreateCq(8);
                if (cq < 0) break;
                r1 = x.lib->DestroyCq(static_cast<ULONG>(cq));
                Bytes body = WithResponse(x, 8, Bytes(16, 0));
                const ULONG id = static_cast<ULONG>(cq);
                memcpy(body.data() + 8, &id, 4);
                r2 = Verbs(x, x.lib->verbs(), 20, body, -1, 2, &s);
            }
            if (r1 > 0 && r2 > 0) Breach("an object destroyed twice: the second destroy succeeded");
            break;
        }
        case UserHostility::UseFreed: {
            const LONG cq = x.lib->CreateCq(8);
            if (cq < 0) break;
            (void)x.lib->DestroyCq(static_cast<ULONG>(cq));
            LONG result = 0;
            const LONG qp = x.lib->CreateQp(static_cast<ULONG>(x.pd), static_cast<ULONG>(cq), static_cast<ULONG>(cq), 8, 2,
                                            {}, 0, &result);
            if (qp >= 0) {
                Breach("a QP was made on a CQ destroyed before");
                (void)x.lib->DestroyQp(static_cast<ULONG>(qp));
            }
            break;
        }
        case UserHostility::OutOfPhase: {
            // A verbs file with no context yet, or a verbs command on the UCMA code.
            HANDLE h = x.lib->OpenFile(ndtest::kOpenVerbs);
            if (h == nullptr) break;
            Bytes body = WithResponse(x, 8, Bytes(8, 0));
            const LONG r = Verbs(x, h, Draw(2) ? 3 : 18, body, -1, 2, &s);
            if (s == STATUS_SUCCESS && r > 0) Breach("a verbs command before the file's context succeeded");
            (void)Ioctl(x, h, Draw(2) ? uvlib::kUcmaWrite : ndtest::kRead, ndtest::Header(0), 64);
            (void)g7::UserCloseHandle(x.app->process, h);
            std::lock_guard<std::mutex> lk(x.app->handles_lock);
            std::erase(x.app->handles, h);
            break;
        }
        case UserHostility::SlotOdd: {
            const ULONG slot = Draw(2) ? static_cast<ULONG>(Draw()) : 64 + static_cast<ULONG>(Draw(64));
            (void)Ioctl(x, x.lib->verbs(), ndtest::kSlotRead, ndtest::Header(slot), static_cast<ULONG>(Draw(8)));
            break;
        }
        case UserHostility::ShortIoctl: {
            static const ULONG codes[] = {ndtest::kOpen, ndtest::kBind, uvlib::kVerbsWrite, ndtest::kRead, ndtest::kMap,
                                          ndtest::kUnmap, ndtest::kEventBind, ndtest::kSlotRead, ndtest::kBindFile,
                                          ndtest::kProxyGet, ndtest::kL2tDump, ndtest::kAddress4};
            Bytes in(Draw(16));
            for (auto& b : in) b = static_cast<UCHAR>(Draw());
            (void)Ioctl(x, Draw(2) ? x.lib->verbs() : x.lib->control(), codes[Draw(12)], in, static_cast<ULONG>(Draw(3) * 8));
            break;
        }
        case UserHostility::ControlOdd: {
            NTSTATUS opened = STATUS_SUCCESS;
            HANDLE h = g7::UserCreateFile(x.app->process, "\\\\.\\G7NIC0", &opened);
            if (h == nullptr) break;
            const ULONG code = G7NicIoctlCode(0x900 + static_cast<ULONG>(Draw(0x30)));
            Bytes in(Draw(3) == 0 ? Draw(512) : Draw(8));
            for (auto& b : in) b = static_cast<UCHAR>(Draw());
            (void)Ioctl(x, h, code, in, static_cast<ULONG>(Draw(3) == 0 ? Draw(4096) : Draw(8)));
            (void)g7::UserCloseHandle(x.app->process, h);
            break;
        }
        case UserHostility::kCount: break;
        }
    }

    // The good process's objects still stand: each destroy of its own succeeds. With
    // resources running low on A, the adapter may not answer a destroy: it times out and
    // the driver keeps the object for a retry, since the adapter may still use it. Such
    // an object was found and stands, kept; what it holds on to (the PD under a kept
    // region or QP, the CQ under a kept QP) is then busy. Both only for a destroy during
    // which an answer was withheld.
    void CheckGood()
    {
        Proc& v = good;
        if (v.lib == nullptr) return;
        bool qp_kept = false, mr_kept = false;
        auto destroy = [&](const std::function<LONG()>& request, bool* kept, bool busy_allowed) {
            const uint64_t withheld = g7::FirmwareAnswersWithheld(a());
            const LONG r = request();
            if (r == -RDMA_ETIMEDOUT && kept != nullptr && g7::FirmwareAnswersWithheld(a()) != withheld) *kept = true;
            return r > 0 || (kept != nullptr && *kept) || (r == -RDMA_EBUSY && busy_allowed);
        };
        LONG qp = 0, mr = 0, cq = 0, pd = 0;
        bool stood = destroy([&] { return qp = v.lib->DestroyQp(static_cast<ULONG>(v.qp)); }, &qp_kept, false);
        stood &= destroy([&] { return mr = v.lib->Verbs(13, Body().u32(0, static_cast<ULONG>(v.mr.handle)), 0); },
                         &mr_kept, false);
        stood &= destroy([&] { return cq = v.lib->DestroyCq(static_cast<ULONG>(v.cq)); }, nullptr, qp_kept);
        stood &= destroy([&] { return pd = v.lib->DeallocPd(static_cast<ULONG>(v.pd)); }, nullptr, qp_kept || mr_kept);
        if (!stood)
            Breach(Printf("the other process's objects did not all stand after the hostile one's requests (destroys: "
                          "QP %d, region %d, CQ %d, PD %d)",
                          static_cast<int>(qp), static_cast<int>(mr), static_cast<int>(cq), static_cast<int>(pd)));
        if (qp_kept || mr_kept)
            printf("A: the other process's %s kept for a destroy the adapter did not answer\n",
                   qp_kept && mr_kept ? "QP and region" : qp_kept ? "QP" : "region");
    }

    // Both processes go: the good one closes what it opened, the hostile one closes or
    // just ends.
    void Close(bool just_end)
    {
        CheckGood();
        for (Proc* p : {&good, &bad}) {
            if (p->app == nullptr) continue;
            if (p == &good || !just_end) {
                if (p->ring != nullptr) {
                    Bytes in(16, 0);
                    const ULONG64 at = (ULONG64)(ULONG_PTR)p->ring;
                    memcpy(in.data(), &at, 8);
                    (void)p->app->Ioctl(p->lib->verbs(), ndtest::kUnmap, in);
                }
                (void)p->app->CloseAll();
                if (g7::UserHandleCount(p->app->process) != 0)
                    Breach(Printf("a process keeps %zu handle(s) after closing them all",
                                  g7::UserHandleCount(p->app->process)));
            }
            p->lib.reset();
            p->app.reset();
            *p = Proc{};
        }
    }

    // Then what the driver keeps for processes is where it was before them.
    void End(bool just_end)
    {
        {
            g7::MachineScope scope(a());
            Close(just_end);
        }
        env.Wait([] { return false; }, g7::Milliseconds(200));
        g7::MachineScope scope(a());
        const std::map<ULONG, uint64_t> after = Pool();
        // Queues kept for creates or destroys the adapter never answered, at most one for
        // each answer withheld since the processes opened: the adapter may have made them
        // and write their rings, so the driver keeps them until the device ends. Their
        // creates were the processes' requests, so they count as theirs; no leak.
        uint64_t kept = g7::FirmwareAnswersWithheldSince(a(), began);
        std::string grew;
        for (const char* name : kTags) {
            const ULONG tag = RDMA_TAG(*(const char(*)[5])name);
            // What the processes' own requests made that the pool still holds.
            uint64_t left = 0;
            for (const ULONG id : owners) left += g7::PoolLiveCountOf(a(), tag, id);
            if (!IsProviderTag(name) && !IsOtherProcessesTag(name)) {
                // Only processes make these, some on the system's threads for them (a
                // verbs file's events): what the machine holds beyond what it held before
                // them is theirs too.
                const uint64_t now = after.at(tag), was = pool_before[tag];
                left = std::max(left, now > was ? now - was : 0);
            } else if (left != 0 && kept != 0) {
                const uint64_t off = std::min(kept, left);
                kept -= off;
                left -= off;
                printf("A: %" PRIu64 " '%s' kept for requests the adapter did not answer\n", off, name);
            }
            if (left != 0) grew += Printf("%s'%s' %" PRIu64, grew.empty() ? "" : ", ", name, left);
        }
        if (!grew.empty()) Breach("the processes left memory behind after their end: " + grew);
    }
};

HostileProcess::HostileProcess(RoundEnv& env) : impl_(std::make_unique<Impl>(env)) {}
HostileProcess::~HostileProcess() = default;

void HostileProcess::SetHostile(uint64_t seed)
{
    Impl& d = *impl_;
    d.state = seed ^ 0x05e7;
    g7::MachineScope scope(d.a());
    d.pool_before = d.Pool();
    d.began = d.a().Now();
    d.owners.clear();
    if (!d.Open(d.good, "good") || !d.Open(d.bad, "hostile")) return;
    d.hostile = true;
    d.next = d.a().Now();
}

void HostileProcess::EndHostile()
{
    Impl& d = *impl_;
    const bool was = d.hostile;
    d.hostile = false;
    d.End(was && d.Draw(2) == 0);
}

void HostileProcess::Step()
{
    Impl& d = *impl_;
    if (!d.hostile) return;
    g7::MachineScope scope(d.a());
    const g7::Ticks now = d.a().Now();
    if (now < d.next) return;
    d.next = now + kRequestEvery;
    d.Request();
}

void HostileProcess::Stop()
{
    Impl& d = *impl_;
    if (d.good.app != nullptr || d.bad.app != nullptr) {
        d.hostile = false;
        d.End(false);
    }
}

UserHostileReport HostileProcess::Hostile() const { return impl_->report; }

const char* HostileProcessRequestName(size_t kind) { return UserHostilityName(static_cast<UserHostility>(kind)); }

std::string HostileProcess::Counts() const
{
    return Printf("the hostile process: %" PRIu64 " request(s), %" PRIu64 " refused", impl_->report.requests,
                  impl_->report.refused);
}

}  // namespace g7sim

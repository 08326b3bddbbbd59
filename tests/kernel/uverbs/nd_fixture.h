// A running adapter with its NetworkDirect device, user processes that open it, and
// file kinds for tests: for the device's tests and its fuzz target.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../iwarp/device_fixture.h"
#include "../nic/adapter_fixture.h"
#include "g7/netio.h"
#include "g7/pool.h"
#include "g7/process.h"
#include "g7/user_io.h"
#include "nic/adapter.h"
#include "rdma/mem.h"
#include "uverbs/cm_proxy.h"
#include "uverbs/file_tables.h"
#include "uverbs/ib_file.h"
#include "uverbs/irp_queues.h"
#include "uverbs/nd_device.h"

namespace ndtest {

constexpr ULONG kOpen = 0x220004;
constexpr ULONG kBind = 0x220008;
constexpr ULONG kFetchCm = 0x220018;
constexpr ULONG kQueue = 0x2200C4;
constexpr ULONG kWrite = 0x220033;
constexpr ULONG kOpenVerbs = 0x220038;
constexpr ULONG kCloseFile = 0x22003C;
constexpr ULONG kRead = 0x220043;
constexpr ULONG kOpenUcma = 0x220054;
constexpr ULONG kQueryHandle = 0x22006B;
constexpr ULONG kBindFile = 0x22006F;
constexpr ULONG kMap = 0x220073;
constexpr ULONG kUnmap = 0x220077;
constexpr ULONG kEventBind = 0x22007B;
constexpr ULONG kAddress4 = 0x220090;
constexpr ULONG kAddress6 = 0x220094;
constexpr ULONG kSlotRead = 0x22008F;
constexpr ULONG kPageSize = 0x22009F;
constexpr ULONG kProxyReply = 0x2200A4;
constexpr ULONG kProxyNotify = 0x2200A8;
constexpr ULONG kProxyGet = 0x2200AF;
constexpr ULONG kProxyOpen = 0x2200B0;
constexpr ULONG kPreClose = 0x2200BB;
constexpr ULONG kTraceControl = 0x2200BF;
constexpr ULONG kL2tDump = 0x2200CF;

using Bytes = std::vector<UCHAR>;

inline Bytes U32s(std::initializer_list<ULONG> words)
{
    Bytes b;
    for (ULONG w : words)
        for (int i = 0; i < 4; i++) b.push_back((UCHAR)(w >> (8 * i)));
    return b;
}

inline void Put64(Bytes& b, size_t at, ULONG64 v)
{
    if (b.size() < at + 8) b.resize(at + 8);
    std::memcpy(b.data() + at, &v, 8);
}

inline Bytes Header(ULONG command, ULONG64 handle = 0)
{
    Bytes b(16, 0);
    std::memcpy(b.data(), &command, 4);
    std::memcpy(b.data() + 4, &handle, 8);
    return b;
}

inline Bytes OvpReq(ULONG64 object, ULONG64 ovp, ULONG status, ULONG type, ULONG at_once, ULONG parked)
{
    Bytes b(32, 0);
    std::memcpy(b.data(), &object, 8);
    std::memcpy(b.data() + 8, &ovp, 8);
    std::memcpy(b.data() + 16, &status, 4);
    std::memcpy(b.data() + 20, &type, 4);
    std::memcpy(b.data() + 24, &at_once, 4);
    std::memcpy(b.data() + 28, &parked, 4);
    return b;
}

// The file kinds as these tests need them: opens succeed, writes answer what the test
// sets, mappings are recorded with a made-up view address.
struct TestKind {
    static inline LONG write_result = 0;
    static inline LONG released = 0;
    static inline ULONG64 next_view = 0x7000000;
    static int Open(ib_file*) { return 0; }
    static int Release(ib_file*)
    {
        released++;
        return 0;
    }
    static LONG Write(ib_file*, const void*, ULONG, void*) { return write_result; }
    static LONG Read(ib_file*, void*, ULONG length) { return (LONG)length; }
    static int Mmap(ib_file* file, user_mmap_area* area)
    {
        area->uva = (PVOID)(ULONG_PTR)next_view;
        next_view += 0x1000;
        return add_address_mmap(file, area);
    }
};
inline const ib_file_ops kTestOps = {TestKind::Mmap,  TestKind::Open, TestKind::Release, NULL,
                              TestKind::Write, TestKind::Read, NULL,              NULL};

// One user process of an application.
struct App {
    g7::UserProcess process;
    std::string name;
    size_t ioctls = 0;  // requests the process sent to the driver

    struct Answer {
        NTSTATUS status;
        ULONG bytes;
        Bytes out;
    };

    HANDLE Open()
    {
        NTSTATUS status;
        HANDLE h = g7::UserCreateFile(process, name, &status);
        EXPECT_EQ(status, STATUS_SUCCESS);
        return h;
    }
    void* Copy(const Bytes& in)
    {
        if (in.empty()) return nullptr;
        void* p = process.Allocate(in.size());
        std::memcpy(p, in.data(), in.size());
        return p;
    }
    Answer Ioctl(HANDLE h, ULONG code, const Bytes& in = {}, ULONG out_length = 0)
    {
        void* out = out_length != 0 ? process.Allocate(out_length) : nullptr;
        ULONG bytes = 0;
        ioctls++;
        NTSTATUS status = g7::UserDeviceIoControl(process, h, code, Copy(in), (ULONG)in.size(), out, out_length, &bytes);
        Answer a{status, bytes, Bytes(out_length)};
        if (out_length != 0) std::memcpy(a.out.data(), out, out_length);
        return a;
    }
    NTSTATUS Overlapped(HANDLE h, ULONG code, const Bytes& in, g7::UserOverlapped* ov)
    {
        ioctls++;
        return g7::UserDeviceIoControlOverlapped(process, h, code, Copy(in), (ULONG)in.size(), nullptr, 0, ov);
    }
    // A control handle (client version 1).
    HANDLE Control()
    {
        HANDLE h = Open();
        EXPECT_EQ(Ioctl(h, kOpen, U32s({1, 0x1234})).status, STATUS_SUCCESS);
        return h;
    }
    HANDLE Bound(HANDLE control)
    {
        HANDLE h = Open();
        Bytes in(16, 0);
        Put64(in, 8, (ULONG64)(ULONG_PTR)h);
        EXPECT_EQ(Ioctl(control, kBind, in).status, STATUS_SUCCESS);
        return h;
    }
    LONG Slot(HANDLE h, ULONG slot)
    {
        Answer a = Ioctl(h, kSlotRead, Header(slot), 4);
        EXPECT_EQ(a.status, STATUS_SUCCESS);
        LONG v;
        std::memcpy(&v, a.out.data(), 4);
        return v;
    }
    ULONG64 FileHandle(HANDLE h)
    {
        Answer a = Ioctl(h, kQueryHandle, {}, 8);
        ULONG64 v = 0;
        std::memcpy(&v, a.out.data(), 8);
        return v;
    }
};

class NdDeviceTest : public nictest::NicAdapterTest {
protected:
    void SetUp() override
    {
        NicAdapterTest::SetUp();
        // The NDK start brings the adapter's RDMA device up, on which files open (unless
        // the test brings a device of its own).
        if (start_device_) {
            G7Ndk_AdapterInitTestHook = iwarptest::StartDevice;
            G7Ndk_AdapterExitTestHook = iwarptest::StopDevice;
        }
        saved_ops_ = ib_file_kind_ops[IB_FILE_VERBS];
        saved_ucma_ops_ = ib_file_kind_ops[IB_FILE_UCMA];
        ib_file_kind_ops[IB_FILE_VERBS] = &kTestOps;
        ib_file_kind_ops[IB_FILE_UCMA] = &kTestOps;
        TestKind::write_result = 0;
        TestKind::released = 0;
        a_ = AddBusAdapter(iwarptest::ChipConfig(0));
        SetAdapterDword(a_, "UserModeNetworkDirect", 1);
        // Files open on the adapter's RDMA device, which the NDK start registers.
        SetAdapterDword(a_, "*NetworkDirect", 1);
        ASSERT_EQ(InitializeAdapter(a_), NDIS_STATUS_SUCCESS);
        adapter_ = nic(a_);
        // The NDK start's use of the device-mapping table, which the adapter's halt gives
        // back.
        if (start_device_) {
            ASSERT_NE(io_map_hash_table_init(), nullptr);
        }
        // The NDK start makes the file table; until it does, the test does.
        if (adapter_->IbFileTables == NULL) adapter_->IbFileTables = ib_file_tables_init();
        ASSERT_NE(adapter_->IbFileTables, nullptr);
        name_ = "\\\\.\\G7ND" + std::to_string(G7Nic_AdapterNumber(adapter_));
    }
    void TearDown() override
    {
        apps_.clear();  // each process's end closes its handles
        if (adapter_ != nullptr) {
            EXPECT_EQ(adapter_->NdOpenCount, 0);
            if (adapter_->IbFileTables != NULL) {
                ib_file_tables_destroy(adapter_->IbFileTables);
                adapter_->IbFileTables = NULL;
            }
        }
        ib_file_kind_ops[IB_FILE_VERBS] = saved_ops_;
        ib_file_kind_ops[IB_FILE_UCMA] = saved_ucma_ops_;
        DropAdapters();
        // The table's use this fixture took, when the halt did not give it back.
        if (start_device_) io_map_hash_table_release(NULL);
        NicAdapterTest::TearDown();
    }
    App& NewApp()
    {
        apps_.push_back(std::make_unique<App>());
        apps_.back()->name = name_;
        return *apps_.back();
    }
    // Application contexts alive.
    size_t Contexts() { return g7::PoolLiveCount(machine(), RDMA_TAG("1asy")); }
    hca_context* ContextOf(App& app, HANDLE h)
    {
        g7::UserProcessScope scope(app.process);
        PVOID object = nullptr;
        EXPECT_EQ(ObReferenceObjectByHandle(h, 0, *IoFileObjectType, UserMode, &object, nullptr), STATUS_SUCCESS);
        auto* context = (hca_context*)((PFILE_OBJECT)object)->FsContext;
        ObDereferenceObject(object);
        return context;
    }

    bool start_device_ = true;
    size_t a_ = 0;
    NicCtx* adapter_ = nullptr;
    std::string name_;
    std::vector<std::unique_ptr<App>> apps_;
    const ib_file_ops* saved_ops_ = nullptr;
    const ib_file_ops* saved_ucma_ops_ = nullptr;
};

}  // namespace ndtest

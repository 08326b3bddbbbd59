// A running adapter with its NetworkDirect device, user processes that open it, and
// file kinds for tests: for the device's tests and its fuzz target.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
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
#include "user_app.h"

namespace ndtest {

// A refused request of a test's process is a test failure.
inline const bool kAppFailureHook = (g_app_failure = [](const std::string& what, NTSTATUS status) {
    ADD_FAILURE() << what << " failed with " << std::hex << status;
}, true);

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
    static inline std::atomic<LONG> released = 0;  // a file's last reference may go on any thread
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

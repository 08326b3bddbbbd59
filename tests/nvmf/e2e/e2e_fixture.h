// The fixture of qvnvmfx64's end-to-end tests: the two machines up with the driver
// loaded on A (TwoMachines), and the requests a management tool makes, each waited for.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "two_machines.h"

namespace nvmf_e2e {

// A power transition runs a port call that blocks until the driver is done: it runs on
// a system thread of A (whose waits A's clock sees) while the wire is pumped here.
template <typename Call>
inline bool RunPumped(TwoMachines& m, Call call, g7::Ticks limit = g7::Seconds(60))
{
    struct Job {
        Call* call;
        std::atomic<bool> done{false};
    } job{&call};
    HANDLE handle = nullptr;
    PVOID thread = nullptr;
    {
        g7::MachineScope scope(m.a_machine());
        auto routine = [](PVOID context) {
            auto* j = static_cast<Job*>(context);
            (*j->call)();
            j->done = true;
            PsTerminateSystemThread(STATUS_SUCCESS);
        };
        if (!NT_SUCCESS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, &job)))
            return false;
        ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr);
        ZwClose(handle);
    }
    // A thread of A from the wait to the join: outside every machine the clock could jump
    // past the time-out of a command whose answer still waits on the wire.
    g7::MachineScope scope(m.a_machine());
    const bool ended = m.Until([&] { return job.done.load(); }, limit);
    if (thread != nullptr) {
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread);
    }
    return ended;
}


class NvmfE2eTest : public ::testing::Test {
protected:
    // A's processors and nodes.
    virtual TwoMachines::Options Topology() { return {}; }

    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(m_.Start(Topology(), &why)) << why;
        ASSERT_TRUE(m_.LoadDriver(&why)) << why;
    }
    void TearDown() override
    {
        for (const auto& f : m_.Stop()) ADD_FAILURE() << f;
    }

    // Adds the subsystem at `port`; the target index, or -1 with a failure recorded.
    int Add(uint16_t port, const std::string& subnqn, uint32_t io_queues)
    {
        const Answer a = m_.Call(AddRequest(port, subnqn, io_queues));
        EXPECT_TRUE(a.ended) << "add of " << subnqn << " did not end";
        EXPECT_EQ(a.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(a.ReturnCode(), NVME_PT_SUCCESS) << "add of " << subnqn;
        if (!a.ended || a.ReturnCode() != NVME_PT_SUCCESS) return -1;
        m_.Settle();
        return static_cast<int>(a.TargetIndex());
    }
    // Removes target `index`: return code 0 and the slot free.
    void Remove(uint32_t index)
    {
        const Answer a = m_.Call(RemoveRequest(index));
        ASSERT_TRUE(a.ended) << "remove of " << index << " did not end";
        EXPECT_EQ(a.ReturnCode(), NVME_PT_SUCCESS);
        m_.Settle();
        EXPECT_EQ(m_.info(index).Flags, 0) << "slot " << index << " still held";
        EXPECT_EQ(m_.slot(index).Queues, nullptr);
    }
    // Identify through the pass-through: 4,096 bytes of CNS `cns` for `nsid`.
    Answer Identify(uint32_t target, uint32_t cns, uint32_t nsid = 0)
    {
        std::vector<uint8_t> r = PassThroughRequest(NVME_IDENTIFY_BYTES, NVME_ADMIN_IDENTIFY, 0, 2, target);
        Put32(r, NVME_PT_SQE + 4, nsid);
        Put32(r, NVME_PT_SQE + 40, cns);
        return m_.Call(r);
    }
    // Compare of `data` with the blocks from LBA 0 of `nsid`, on an I/O queue.
    Answer Compare(uint32_t target, uint32_t nsid, const std::vector<uint8_t>& data, uint32_t blocks)
    {
        std::vector<uint8_t> r = PassThroughRequest(data.size(), 0x05, 1, 1, target);
        Put32(r, NVME_PT_SQE + 4, nsid);
        Put32(r, NVME_PT_SQE + 48, blocks - 1);
        Put32(r, NVME_PT_DATA_LENGTH, static_cast<uint32_t>(data.size()));
        std::memcpy(&r[NVME_PT_DATA], data.data(), data.size());
        return m_.Call(r);
    }

    static void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
    {
        for (size_t i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }

    TwoMachines m_;
};

}  // namespace nvmf_e2e

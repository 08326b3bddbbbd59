// Scatter/gather lists a driver builds in its own buffer (CalculateScatterGatherList,
// BuildScatterGatherList): the same list GetScatterGatherList makes, no pool allocation,
// a buffer too small refused with nothing mapped, and PutScatterGatherList ending the
// mapping while leaving the buffer to its owner.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "g7/faults.h"
#include "g7/hw.h"
#include "g7/machine.h"
#include "g7/pool.h"

namespace {

constexpr ULONG kSgListTag = 'LGSH';  // "HSGL": the lists GetScatterGatherList allocates

class DmaSgListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dma_ = g7::CreateDmaAdapter(machine_);
        buffer_.resize(8 * PAGE_SIZE);
        base_ = buffer_.data() + (PAGE_SIZE - reinterpret_cast<uintptr_t>(buffer_.data()) % PAGE_SIZE) % PAGE_SIZE;
    }
    void TearDown() override
    {
        for (PMDL m : mdls_) IoFreeMdl(m);
        g7::FreeDmaAdapter(dma_);
        scope_.reset();
        for (const auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    // A chain of MDLs over the page-aligned buffer, each {offset, length}.
    PMDL Chain(const std::vector<std::pair<ULONG, ULONG>>& parts)
    {
        PMDL first = nullptr, prev = nullptr;
        for (auto [offset, length] : parts) {
            PMDL m = IoAllocateMdl(base_ + offset, length, FALSE, FALSE, nullptr);
            MmBuildMdlForNonPagedPool(m);
            mdls_.push_back(m);
            if (prev != nullptr) prev->Next = m;
            if (first == nullptr) first = m;
            prev = m;
        }
        return first;
    }

    // What the execution routine was called with.
    struct Seen {
        int calls = 0;
        PSCATTER_GATHER_LIST list = nullptr;
        std::vector<SCATTER_GATHER_ELEMENT> elements;
    };
    static void Record(PDEVICE_OBJECT, PIRP, PSCATTER_GATHER_LIST list, PVOID context)
    {
        auto* s = static_cast<Seen*>(context);
        s->calls++;
        s->list = list;
        s->elements.assign(list->Elements, list->Elements + list->NumberOfElements);
    }

    NTSTATUS Build(PMDL mdl, ULONG length, void* buffer, ULONG size, Seen* seen)
    {
        return dma_->DmaOperations->BuildScatterGatherList(dma_, nullptr, mdl, MmGetMdlVirtualAddress(mdl), length,
                                                          Record, seen, TRUE, buffer, size);
    }
    ULONG SizeFor(PMDL mdl, ULONG length)
    {
        ULONG size = 0;
        EXPECT_EQ(dma_->DmaOperations->CalculateScatterGatherList(dma_, mdl, MmGetMdlVirtualAddress(mdl), length, &size,
                                                                  nullptr),
                  STATUS_SUCCESS);
        return size;
    }
    void Put(PSCATTER_GATHER_LIST list) { dma_->DmaOperations->PutScatterGatherList(dma_, list, TRUE); }
    // The host byte the device reaches at the element's offset.
    void* Reached(const SCATTER_GATHER_ELEMENT& e, ULONG offset)
    {
        return g7::TranslateBusAddress(dma_, static_cast<ULONG64>(e.Address.QuadPart) + offset, 1);
    }

    g7::Machine machine_;
    std::optional<g7::MachineScope> scope_{std::in_place, machine_};
    PDMA_ADAPTER dma_ = nullptr;
    std::vector<uint8_t> buffer_;
    uint8_t* base_ = nullptr;
    std::vector<PMDL> mdls_;
};

// A list of the most elements a buffer of ULONG64s holds.
std::vector<ULONG64> ListBuffer(ULONG bytes) { return std::vector<ULONG64>((bytes + 7) / 8); }

// The built list has the Get path's elements (each reaching the same host bytes), is
// the caller's buffer itself and takes nothing from the pool; the size calculated from
// the chain is exactly what it takes.
TEST_F(DmaSgListTest, ABuiltListIsTheListGetMakesInTheCallersBuffer)
{
    struct Row {
        const char* name;
        std::vector<std::pair<ULONG, ULONG>> mdls;
        ULONG length;
    } rows[] = {
        {"one byte", {{0x7FF, 1}}, 1},
        {"three pages from inside one", {{0x100, 3 * PAGE_SIZE}}, 3 * PAGE_SIZE},
        {"a chain whose MDLs share a page", {{0x80, 0x1F80}, {0x2000, 0x2800}}, 0x3F80},
        {"a chain mapped short of its end", {{0x10, 0x2000}, {0x4000, 0x3000}}, 0x2100},
    };
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        PMDL mdl = Chain(r.mdls);
        Seen got;
        ASSERT_EQ(dma_->DmaOperations->GetScatterGatherList(dma_, nullptr, mdl, MmGetMdlVirtualAddress(mdl), r.length,
                                                            Record, &got, TRUE),
                  STATUS_SUCCESS);
        const ULONG size = SizeFor(mdl, r.length);
        EXPECT_EQ(size, offsetof(SCATTER_GATHER_LIST, Elements) + got.elements.size() * sizeof(SCATTER_GATHER_ELEMENT));
        auto room = ListBuffer(size);
        Seen built;
        const uint64_t lists_before = g7::PoolLiveCount(machine_, kSgListTag);
        ASSERT_EQ(Build(mdl, r.length, room.data(), size, &built), STATUS_SUCCESS);
        EXPECT_EQ(g7::PoolLiveCount(machine_, kSgListTag), lists_before);
        EXPECT_EQ(built.calls, 1);
        EXPECT_EQ(static_cast<void*>(built.list), static_cast<void*>(room.data()));
        ASSERT_EQ(built.elements.size(), got.elements.size());
        for (size_t i = 0; i < got.elements.size(); i++) {
            EXPECT_EQ(built.elements[i].Length, got.elements[i].Length) << "element " << i;
            for (ULONG at : {0u, got.elements[i].Length - 1}) {
                EXPECT_NE(Reached(built.elements[i], at), nullptr) << "element " << i << " byte " << at;
                EXPECT_EQ(Reached(built.elements[i], at), Reached(got.elements[i], at))
                    << "element " << i << " byte " << at;
            }
        }
        Put(got.list);
        Put(built.list);
    }
    KeLowerIrql(old);
    EXPECT_EQ(g7::DmaRegistrationCount(dma_), 0u);
}

// Without an MDL the size is that of a list over every page the range spans, the most
// any chain over it needs; with one it is the chain's page runs.
TEST_F(DmaSgListTest, TheSizeWithoutAnMdlCoversEveryPageTheRangeSpans)
{
    struct Row {
        ULONG_PTR va;
        ULONG length;
        ULONG pages;
    } rows[] = {{0, 1, 1}, {0xFFF, 2, 2}, {0, 4 * PAGE_SIZE, 4}, {0x10, 4 * PAGE_SIZE, 5}, {0x1FFF, 1, 1}};
    for (const Row& r : rows) {
        ULONG size = 0, registers = 0;
        ASSERT_EQ(dma_->DmaOperations->CalculateScatterGatherList(dma_, nullptr, reinterpret_cast<PVOID>(r.va),
                                                                  r.length, &size, &registers),
                  STATUS_SUCCESS);
        EXPECT_EQ(size, offsetof(SCATTER_GATHER_LIST, Elements) + r.pages * sizeof(SCATTER_GATHER_ELEMENT))
            << std::hex << r.va << " +" << r.length;
        EXPECT_EQ(registers, r.pages);
    }
    ULONG size = 0;
    PMDL mdl = Chain({{0, PAGE_SIZE}});
    EXPECT_EQ(dma_->DmaOperations->CalculateScatterGatherList(dma_, mdl, base_, 2 * PAGE_SIZE, &size, nullptr),
              STATUS_INVALID_PARAMETER)
        << "the chain is shorter than the length";
    EXPECT_EQ(dma_->DmaOperations->CalculateScatterGatherList(dma_, mdl, base_, 0, &size, nullptr),
              STATUS_INVALID_PARAMETER);
}

// A buffer one byte short is refused before anything is mapped or the routine called;
// the exact size and a larger one work.
TEST_F(DmaSgListTest, ABufferTooSmallIsRefusedWithNothingMapped)
{
    PMDL mdl = Chain({{0x200, 2 * PAGE_SIZE}});
    const ULONG need = SizeFor(mdl, 2 * PAGE_SIZE);
    ASSERT_EQ(need, offsetof(SCATTER_GATHER_LIST, Elements) + 3 * sizeof(SCATTER_GATHER_ELEMENT));
    struct Row {
        ULONG size;
        NTSTATUS expect;
    } rows[] = {{0, STATUS_BUFFER_TOO_SMALL},
                {need - ULONG{sizeof(SCATTER_GATHER_ELEMENT)}, STATUS_BUFFER_TOO_SMALL},
                {need - 1, STATUS_BUFFER_TOO_SMALL},
                {need, STATUS_SUCCESS},
                {need + 100, STATUS_SUCCESS}};
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (const Row& r : rows) {
        auto room = ListBuffer(need + 100);
        std::memset(room.data(), 0xEE, room.size() * 8);
        Seen seen;
        EXPECT_EQ(Build(mdl, 2 * PAGE_SIZE, room.data(), r.size, &seen), r.expect) << r.size;
        if (r.expect != STATUS_SUCCESS) {
            EXPECT_EQ(seen.calls, 0) << r.size;
            EXPECT_EQ(g7::DmaRegistrationCount(dma_), 0u) << r.size;
            EXPECT_EQ(room[0], 0xEEEEEEEEEEEEEEEEull) << r.size << ": the buffer is left as it was";
            continue;
        }
        EXPECT_EQ(seen.elements.size(), 3u);
        Put(seen.list);
    }
    KeLowerIrql(old);
}

// PutScatterGatherList of a built list ends every element's mapping and frees nothing:
// the buffer stays the caller's (a free of it would stop the machine) and the next
// build into it maps again.
TEST_F(DmaSgListTest, PuttingABuiltListBackUnmapsItAndKeepsTheBuffer)
{
    PMDL mdl = Chain({{0x40, 3 * PAGE_SIZE}});
    auto room = ListBuffer(SizeFor(mdl, 3 * PAGE_SIZE));
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (int round = 0; round < 3; round++) {
        Seen seen;
        ASSERT_EQ(Build(mdl, 3 * PAGE_SIZE, room.data(), static_cast<ULONG>(room.size() * 8), &seen), STATUS_SUCCESS);
        ASSERT_EQ(seen.elements.size(), 4u);
        EXPECT_EQ(g7::DmaRegistrationCount(dma_), 4u);
        base_[0x40] = static_cast<uint8_t>(round);
        EXPECT_EQ(Reached(seen.elements[0], 0), base_ + 0x40);
        Put(seen.list);
        EXPECT_EQ(g7::DmaRegistrationCount(dma_), 0u) << "round " << round;
        for (const SCATTER_GATHER_ELEMENT& e : seen.elements)
            EXPECT_EQ(Reached(e, 0), nullptr) << "round " << round << ": an ended mapping is no longer reached";
    }
    KeLowerIrql(old);
    EXPECT_EQ(g7::PoolLiveCount(machine_, kSgListTag), 0u);
}

// A built list never put back leaves its mappings live: the machine's shutdown names
// them, as it names a list from GetScatterGatherList left out.
TEST(DmaSgListLeakTest, ABuiltListNeverPutBackIsReportedAtShutdown)
{
    g7::Machine machine;
    std::vector<g7::VerifierFinding> findings;
    std::vector<uint8_t> buffer(3 * PAGE_SIZE);
    std::vector<ULONG64> room(64);
    {
        g7::MachineScope scope(machine);
        PDMA_ADAPTER dma = g7::CreateDmaAdapter(machine);
        PMDL mdl = IoAllocateMdl(buffer.data(), PAGE_SIZE, FALSE, FALSE, nullptr);
        MmBuildMdlForNonPagedPool(mdl);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        PSCATTER_GATHER_LIST list = nullptr;
        ASSERT_EQ(dma->DmaOperations->BuildScatterGatherList(
                      dma, nullptr, mdl, MmGetMdlVirtualAddress(mdl), PAGE_SIZE,
                      [](PDEVICE_OBJECT, PIRP, PSCATTER_GATHER_LIST l, PVOID context) {
                          *static_cast<PSCATTER_GATHER_LIST*>(context) = l;
                      },
                      &list, TRUE, room.data(), static_cast<ULONG>(room.size() * 8)),
                  STATUS_SUCCESS);
        KeLowerIrql(old);
        ASSERT_NE(list, nullptr);
        IoFreeMdl(mdl);
        g7::FreeDmaAdapter(dma);
    }
    findings = machine.Shutdown();
    size_t mappings = 0;
    for (const auto& f : findings) {
        if (f.kind == "dma" && f.text.find("DMA mapping") != std::string::npos) mappings++;
        else ADD_FAILURE() << "unexpected " << f.kind << ": " << f.text;
    }
    EXPECT_GE(mappings, 1u) << "the list's mapping is named";
}

using DmaSgListDeathTest = DmaSgListTest;

TEST_F(DmaSgListDeathTest, BuildingBelowDispatchOrIntoAMisalignedBufferStopsTheMachine)
{
    PMDL mdl = Chain({{0, PAGE_SIZE}});
    auto room = ListBuffer(256);
    Seen seen;
    EXPECT_DEATH(Build(mdl, PAGE_SIZE, room.data(), 256, &seen), "BuildScatterGatherList at IRQL");
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_DEATH(Build(mdl, PAGE_SIZE, reinterpret_cast<uint8_t*>(room.data()) + 4, 200, &seen), "not aligned");
    KeLowerIrql(old);
}

}  // namespace

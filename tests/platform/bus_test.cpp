// The g7bus stand-in's answers to the commands of the network function: the records
// it fills per chip generation, virtual interfaces and MAC entries, interrupt
// descriptions, and the commands it hands to the device behind the child.
#include "g7/bus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <set>
#include <vector>

#include "g7/hw.h"
#include "g7_formats.h"
#include "g7/iomgr.h"
#include "g7/machine.h"

namespace {

// Drives a bus child through its command entry and checks the answers against the child's
// configuration and its simulated adapter. A test attaches a child through a record, fills a
// zeroed command block that carries the child's handle, sends it with a command code, then looks
// at the result, the output buffers and the state the child and adapter report. Outputs are mostly
// filled with 0xEE beforehand, so a byte the bus did not write, or one written past the end, can
// be told from an answer. A child must be attached before it takes commands and detached before
// the machine shuts down. Teardown detaches what a test left attached and turns the machine's
// findings into test failures.
class BusCommandTest : public ::testing::Test {
protected:
    // The order matters: detach through the records while they still exist, destroy the children,
    // end the machine scope, and then shut the machine down, so that its findings are about what
    // the test left behind and not about children still alive.
    void TearDown() override
    {
        // Some tests detach a child themselves, so one that is no longer attached is passed over;
        // it has no record left to free through.
        for (auto& c : children_)
            if (c->attached()) Detach(*c);
        children_.clear();
        scope_.reset();
        auto findings = machine_.Shutdown();
        // A finding does not stop the loop: each becomes a failure of its own, even when the test
        // body passed.
        for (const auto& f : findings) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    // A child and the record it attached with.
    g7::BusChild& Attached(g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9))
    {
        // The configuration is taken by value and moved into the child, so a test's own copy stays
        // whole for later comparisons or for attaching a second child.
        children_.push_back(std::make_unique<g7::BusChild>(std::move(config)));
        // A new record goes at the end of the deque, which leaves references to earlier records
        // valid. Children attached before this one therefore keep their records.
        records_.emplace_back();
        g7::BusChild& child = *children_.back();
        VbdChildRecord& r = records_.back();
        // Clearing the record first means that what a test later finds in the windows, DMA adapter
        // and interrupt fields was put there by the attach.
        memset(&r, 0, sizeof(r));
        r.Kind = VBD_CHILD_KIND_ADAPTER;
        r.Version = VBD_CHILD_RECORD_VERSION;
        r.Size = VBD_CHILD_RECORD_SIZE_FIELD;
        r.CommandEntry = child.command_entry();
        // The attach command takes the record itself, not a command block. The check is an EXPECT
        // because an ASSERT returns without a value and cannot be used in a function that returns
        // a reference.
        EXPECT_EQ(r.CommandEntry(G7_ALLOC_CHILD_RESOURCES, &r), 0);
        return child;
    }

    // Frees through the entry stored in the record, as a function holding nothing but its record
    // would. The child must be attached, since the record pointer is used without a check.
    static void Detach(g7::BusChild& child)
    {
        VbdChildRecord* r = child.attached_record();
        EXPECT_EQ(r->CommandEntry(G7_FREE_CHILD_RESOURCES, r), 0);
    }

    // Starts from zeroes, so a pointer a test does not set reads as null. The tests for missing
    // buffers depend on this, and so do those that leave out an optional output.
    static VbdCmdBlock Block(g7::BusChild& child)
    {
        VbdCmdBlock b;
        memset(&b, 0, sizeof(b));
        b.ChildHandle = child.child_handle();
        return b;
    }

    // Passes the block by pointer and returns the bus's answer unchanged: zero or a count, index
    // or id on success, a negative number on failure. Some commands also write into the block, so
    // a test can read fields back from it afterwards.
    static int Send(g7::BusChild& child, ULONG code, VbdCmdBlock* b) { return child.command_entry()(code, b); }

    // Declared before the scope, which is built from it. Members are destroyed in reverse order,
    // so the machine also outlives the scope, the children and the records if teardown did not
    // empty them.
    g7::Machine machine_;
    // Optional so that teardown can end the scope before it shuts the machine down, while the
    // fixture object still exists.
    std::optional<g7::MachineScope> scope_{std::in_place, machine_};
    std::vector<std::unique_ptr<g7::BusChild>> children_;
    // A deque and not a vector, because Attached hands out a child whose record is used by address
    // until the detach; a growing vector would move the earlier records.
    std::deque<VbdChildRecord> records_;
};

// Copies the bytes out, so the offset need not be aligned for T. There is no bounds check: offset
// plus the size of T must lie within the vector.
template <typename T>
T At(const std::vector<uint8_t>& bytes, size_t offset)
{
    T v;
    memcpy(&v, bytes.data() + offset, sizeof(v));
    return v;
}

TEST_F(BusCommandTest, TheRecordCarriesTheDevicesWindowsDmaAdapterAndInterruptDevice)
{
    g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G8);
    // The default configuration leaves interrupts with the bus, so a test that wants vectors of
    // its own has to ask for them here.
    config.own_interrupts = true;
    config.vectors_granted = 6;
    g7::BusChild& child = Attached(config);
    const VbdChildRecord& r = *child.attached_record();
    EXPECT_EQ(r.RegisterMapping, child.adapter().register_window());
    EXPECT_EQ(r.RegisterLength, child.adapter().register_window_size());
    EXPECT_EQ(r.RegisterLength, 0x80000u);
    EXPECT_EQ(r.DoorbellMapping, child.adapter().doorbell_window());
    EXPECT_EQ(r.DoorbellLength, child.adapter().doorbell_window_size());
    // The last 4-byte register of the window, at 0x80000 - 4 = 0x7FFFC, must still count as a
    // register address. This catches a length that is larger than the mapping.
    EXPECT_TRUE(g7::IsRegisterAddress(static_cast<PUCHAR>(r.RegisterMapping) + r.RegisterLength - 4));
    EXPECT_EQ(r.DmaAdapter, child.adapter().dma_adapter());
    ASSERT_NE(r.DmaAdapter, nullptr);
    EXPECT_GE(static_cast<PDMA_ADAPTER>(r.DmaAdapter)->Version, 3);
    EXPECT_EQ(r.InterruptDevice, child.pdo());
    // The interrupt device has as many lines as vectors were granted, 6 here, so an index below
    // the grant names a line that exists.
    EXPECT_EQ(g7::InterruptLineCount(child.pdo()), 6u);
    EXPECT_EQ(r.OwnInterrupts, 1);
}

// Each command's output bytes, per generation.
TEST_F(BusCommandTest, RecordsTheFunctionReadsAreFilledPerGeneration)
{
    // What differs between the generations; the other expected bytes below are the same for the
    // three.
    struct Generation {
        g7::ChipGeneration chip;
        // Goes into the high four bits of the low byte of the chip version: 6 is expected as 6 <<
        // 4 = 0x60.
        ULONG version_nibble;
        ULONG fl_doorbell_mask;
    };
    // The three children stay attached side by side until teardown, so the answers also have to
    // come from the child whose handle and entry are used.
    for (Generation gen : {Generation{g7::ChipGeneration::G7, 4, 0}, Generation{g7::ChipGeneration::G8, 5, 0},
                           Generation{g7::ChipGeneration::G9, 6, 0x8000}}) {
        SCOPED_TRACE(g7::ChipGenerationName(gen.chip));
        g7::BusChildConfig config = g7::DefaultBusChildConfig(gen.chip);
        // The values set here are mostly different from one another, so an answer that takes the
        // wrong field, or swaps two of them, does not match.
        config.pf_number = 2;
        config.second_vi_id = 0x21;
        config.port_info_words[0] = 0x1234;
        config.port_info_words[1] = 0x5678;
        config.port_info_bytes[0] = 3;
        config.port_info_bytes[1] = 9;
        config.pause_bits = 3;
        config.adapter.packet_shift = 2;
        config.adapter.egress_status_page_size = 128;
        config.adapter.ingress_padding_boundary = 64;
        config.rss_key_slot = 5;
        config.rss_key_slots = 12;
        g7::BusChild& child = Attached(config);

        // One command and the stretches of its output that are checked. Bytes not listed are not
        // compared, so a record may hold more than the test knows about.
        struct Output {
            ULONG code;
            ULONG selector;  // +0x08
            size_t size;     // bytes of the output at +0x30
            std::vector<std::pair<size_t, std::vector<uint8_t>>> bytes;  // offset in the output, bytes
        };
        // Spells a 32-bit value as bytes, lowest first, as it lies in the output: 0x8000 becomes
        // 00 80 00 00.
        auto le32 = [](ULONG v) {
            return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        };
        // The timers are 16-bit values, low byte first, so {5, 0, 10, 0, ...} reads 5, 10, 20, 50,
        // 100 and 200, while the packet counts take one byte each. The 3 at 0x19 of the link block
        // is the pause_bits value set above.
        Output outputs[] = {
            {G7_QUERY_INFO, 2, VBD_IDENTITY_BLOCK_SIZE,
             {{VBD_IDENTITY_CONG_CHANNEL_SHIFT, {2}},
              {VBD_IDENTITY_FL_DB_MASK, le32(gen.fl_doorbell_mask)},
              {VBD_IDENTITY_CHIP_VERSION, le32(gen.version_nibble << 4)},
              {VBD_IDENTITY_BYTE_1A2, {2, 4}}}},
            {G7_GET_CHILD_PARAMS, 0, VBD_QPARAM_BLOCK_SIZE,
             {{VBD_QPARAM_HOLDOFF_TIMERS, {5, 0, 10, 0, 20, 0, 50, 0, 100, 0, 200, 0}},
              {VBD_QPARAM_PKT_COUNTS, {1, 4, 8, 16}},
              {VBD_QPARAM_EGRESS_STATUS_PAGE, le32(128)},
              {VBD_QPARAM_PKT_SHIFT, le32(2)},
              {VBD_QPARAM_INGRESS_PAD, le32(64)},
              {VBD_QPARAM_RSS_KEY_SLOT, le32(5)},
              {VBD_QPARAM_RSS_KEY_SLOTS, le32(12)}}},
            {G7_GET_PORT_STATUS, 0, sizeof(VbdLinkBlock),
             {{0x14, le32(config.link_speed_mbps)}, {0x19, {3}}, {0x1f, {1}}}},
        };
        for (const Output& o : outputs) {
            SCOPED_TRACE(o.code);
            // Eight bytes more than the record holds, so a write past its end lands in the buffer
            // and is seen, instead of damaging the heap.
            std::vector<uint8_t> out(o.size + 8, 0xEE);
            VbdCmdBlock b = Block(child);
            VbdCmdPut32(&b, 0x08, o.selector);
            VbdCmdPutPtr(&b, 0x30, out.data());
            ASSERT_EQ(Send(child, o.code, &b), 0);
            // Comparing vectors instead of calling memcmp makes a failure print both the expected
            // and the actual bytes.
            for (const auto& [offset, expected] : o.bytes)
                EXPECT_EQ(std::vector<uint8_t>(out.begin() + offset, out.begin() + offset + expected.size()),
                          expected)
                    << "offset " << offset;
            EXPECT_EQ(out[o.size], 0xEE) << "written past the record";
        }

        // 52: the bus-owned connection-id tables and the ranges record.
        void* tids = nullptr;
        // One word more than the bus is to fill; it must still read 0xEEEEEEEE afterwards.
        ULONG ranges[g7::kResourceRangeWords + 1];
        memset(ranges, 0xEE, sizeof(ranges));
        VbdCmdBlock b = Block(child);
        VbdCmdPutPtr(&b, 0x30, &tids);
        VbdCmdPutPtr(&b, 0x38, ranges);
        ASSERT_EQ(Send(child, G7_GET_TID_INFO, &b), 0);
        // The table pointer is the child's own, not a copy, so the function works on the same
        // tables as the bus.
        EXPECT_EQ(tids, child.tids());
        EXPECT_EQ(memcmp(ranges, config.resource_ranges, sizeof(config.resource_ranges)), 0);
        EXPECT_EQ(ranges[g7::kResourceRangeWords], 0xEEEEEEEEu);
        // The fresh block has the first output but not the one at +0x38. A single missing output
        // is enough to refuse the command.
        b = Block(child);
        VbdCmdPutPtr(&b, 0x30, &tids);
        EXPECT_EQ(Send(child, G7_GET_TID_INFO, &b), g7::kBusEINVAL);

        // 108: MAC, second VI id, two words and two bytes.
        UCHAR mac[6] = {};
        USHORT second = 0, w40 = 0, w48 = 0;
        UCHAR b50 = 0, b58 = 0;
        b = Block(child);
        VbdCmdPut32(&b, 0x08, 1500);
        VbdCmdPutPtr(&b, 0x30, mac);
        VbdCmdPutPtr(&b, 0x38, &second);
        VbdCmdPutPtr(&b, 0x40, &w40);
        VbdCmdPutPtr(&b, 0x48, &w48);
        VbdCmdPutPtr(&b, 0x50, &b50);
        VbdCmdPutPtr(&b, 0x58, &b58);
        ASSERT_EQ(Send(child, G7_GET_PORT_INFO, &b), 0);
        EXPECT_EQ(second, 0x21);
        EXPECT_EQ(w40, 0x1234);
        EXPECT_EQ(w48, 0x5678);
        EXPECT_EQ(b50, 3);
        EXPECT_EQ(b58, 9);
        // The function number, 2, is added to the last byte, which gives functions of one device
        // different addresses. The sum is an int, so the configured byte has to be 0xFD or less
        // for this to hold.
        EXPECT_EQ(mac[5], config.mac_address[5] + 2);
        // Bit 0 of the first byte marks a group address, which an interface must not have as its
        // own.
        EXPECT_EQ(mac[0] & 1, 0) << "a unicast address";
    }
}

TEST_F(BusCommandTest, VirtualInterfacesComeFromALimitedPoolAndNeverHaveIdZero)
{
    g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
    // Two interfaces, so the third request below has to fail.
    config.max_vis = 2;
    config.rss_table_size = 128;
    g7::BusChild& child = Attached(config);
    std::set<int> ids;
    std::set<std::vector<UCHAR>> macs;
    for (int i = 0; i < 2; i++) {
        // Eight bytes although a MAC has six: the output is a 64-bit value, and a six-byte buffer
        // would be overrun by two.
        UCHAR mac[8];
        memset(mac, 0xEE, sizeof(mac));
        VbdCmdBlock b = Block(child);
        VbdCmdPut16(&b, 0x0e, 1);
        VbdCmdPutPtr(&b, 0x10, mac);
        // Set to 0xEE so that the zeroes checked after the command must have been written by it.
        VbdCmdPut8(&b, 0x0c, 0xEE);
        VbdCmdPut8(&b, 0x0d, 0xEE);
        // The result is the id of the new interface, which is why zero cannot be a valid id: it
        // could not be told from plain success.
        int vi = Send(child, G7_ALLOC_VI, &b);
        EXPECT_GT(vi, 0);
        ids.insert(vi);
        macs.insert(std::vector<UCHAR>(mac, mac + 6));
        // A 64-bit output: the MAC, then two zero bytes.
        EXPECT_EQ(mac[6], 0);
        EXPECT_EQ(mac[7], 0);
        EXPECT_EQ(VbdCmdGet8(&b, 0x0c), 0);  // not a virtual function
        EXPECT_EQ(VbdCmdGet8(&b, 0x0d), 0);
        EXPECT_EQ(VbdCmdGet16(&b, 0x18), 128);
    }
    // The sets drop duplicates, so two elements mean that both ids and both addresses differ.
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_EQ(macs.size(), 2u);
    // This block gives no MAC output. The allocation further down succeeds without one, so the
    // refusal here comes from the full pool and not from the null pointer.
    VbdCmdBlock b = Block(child);
    VbdCmdPut16(&b, 0x0e, 1);
    EXPECT_LT(Send(child, G7_ALLOC_VI, &b), 0) << "pool exhausted";

    // The set is ordered, so this is the lower of the two ids. The other one stays allocated until
    // the detach.
    const int vi = *ids.begin();
    struct Case {
        ULONG code;
        ULONG vi;
        int result;
    };
    // Each code is sent for an id the function does not hold, 77, and the first two also for one
    // it does. The refused commands must leave the pool as it is, since the free and the new
    // allocation below count on it.
    for (Case c : {Case{G7_ENABLE_VI, (ULONG)vi, 0}, Case{G7_ENABLE_VI, 77, g7::kBusEINVAL},
                   Case{G7_SET_RX_MODE, (ULONG)vi, 0}, Case{G7_SET_RX_MODE, 77, g7::kBusEINVAL},
                   Case{G7_CONFIG_RSS, 77, g7::kBusEINVAL}, Case{G7_FREE_VI, 77, g7::kBusEINVAL}}) {
        b = Block(child);
        VbdCmdPut32(&b, 0x08, c.vi);
        VbdCmdPut8(&b, 0x1b, 1);
        EXPECT_EQ(Send(child, c.code, &b), c.result) << "command " << c.code << " vi " << c.vi;
    }
    // The enable came from the first case of the loop; the later cases, refused or not, must not
    // have undone it.
    EXPECT_TRUE(child.ViEnabled(static_cast<USHORT>(vi)));
    b = Block(child);
    VbdCmdPut32(&b, 0x08, vi);
    EXPECT_EQ(Send(child, G7_FREE_VI, &b), 0);
    // The same block again: the id was given back by the line before, so a second free is refused.
    EXPECT_EQ(Send(child, G7_FREE_VI, &b), g7::kBusEINVAL);
    b = Block(child);
    VbdCmdPut16(&b, 0x0e, 1);
    // With two ids allowed and one still held, the freed number is the one handed out again.
    EXPECT_EQ(Send(child, G7_ALLOC_VI, &b), vi) << "a freed id is used again";

    // Detach drops the function's VIs.
    Detach(child);
    // The child object outlives the detach, so its state can still be asked for. The id just
    // allocated and the one from the first loop are both gone.
    EXPECT_TRUE(child.AllocatedVis().empty());

    // Even a bus told to count from 0 hands out no VI id 0.
    config.first_vi_id = 0;
    g7::BusChild& zero = Attached(config);
    b = Block(zero);
    VbdCmdPut16(&b, 0x0e, 1);
    EXPECT_EQ(Send(zero, G7_ALLOC_VI, &b), 1);
}

// A VM resource is the caller's own record of kind 2, which the bus completes with the
// function's interrupt grant; each is had once and given back once.
TEST_F(BusCommandTest, VmResourcesAreGrantedUpToTheLimitAndGivenBackOnce)
{
    g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
    config.vm_resources = 2;
    config.own_interrupts = true;
    g7::BusChild& child = Attached(config);
    const VbdChildRecord& adapter = *child.attached_record();
    // Builds a record as a caller would hand it in: kind, version, size, handle and entry are set,
    // and the grant fields stay zero so that what the bus adds can be seen.
    auto record = [&](USHORT kind) {
        VbdChildRecord r;
        memset(&r, 0, sizeof(r));
        r.Kind = kind;
        r.Version = VBD_CHILD_RECORD_VERSION;
        r.Size = VBD_CHILD_RECORD_SIZE_FIELD;
        r.ChildHandle = child.child_handle();
        r.VectorRequest = 0x00010001;
        r.CommandEntry = child.command_entry();
        return r;
    };
    VbdChildRecord first = record(VBD_CHILD_KIND_VM_RESOURCE), second = record(VBD_CHILD_KIND_VM_RESOURCE),
                   third = record(VBD_CHILD_KIND_VM_RESOURCE), wrongKind = record(VBD_CHILD_KIND_ADAPTER),
                   stranger = record(VBD_CHILD_KIND_VM_RESOURCE);
    // Flipping the lowest bit gives a handle that is not this child's, while the rest of the
    // record stays correct.
    stranger.ChildHandle ^= 1;
    EXPECT_EQ(first.CommandEntry(G7_ALLOC_VM_RESOURCE, &first), 0);
    EXPECT_EQ(first.OwnInterrupts, 1u);
    // The grant matches the one in the adapter's own record: the resource shares the function's
    // vectors and does not get new ones.
    EXPECT_EQ(first.VectorsGranted, adapter.VectorsGranted);
    EXPECT_EQ(first.InterruptDevice, adapter.InterruptDevice);
    // The same record a second time is busy, although one of the two resources is still free. It
    // is recognised as a duplicate and not counted as a new request.
    EXPECT_EQ(first.CommandEntry(G7_ALLOC_VM_RESOURCE, &first), g7::kBusEBUSY);
    EXPECT_EQ(second.CommandEntry(G7_ALLOC_VM_RESOURCE, &second), 0);
    EXPECT_EQ(third.CommandEntry(G7_ALLOC_VM_RESOURCE, &third), g7::kBusENOSPC);
    // Both resources are taken at this point, yet the wrong kind and the foreign handle answer
    // EINVAL and not ENOSPC. What is wrong with the record counts before the limit does.
    EXPECT_EQ(wrongKind.CommandEntry(G7_ALLOC_VM_RESOURCE, &wrongKind), g7::kBusEINVAL);
    EXPECT_EQ(stranger.CommandEntry(G7_ALLOC_VM_RESOURCE, &stranger), g7::kBusEINVAL);
    // The four refused requests took nothing from the pool.
    EXPECT_EQ(child.VmResourcesInUse(), 2u);

    EXPECT_EQ(first.CommandEntry(G7_FREE_VM_RESOURCE, &first), 0);
    // A second free of the same record is refused, so it cannot lower the count twice and let in
    // more than the limit.
    EXPECT_EQ(first.CommandEntry(G7_FREE_VM_RESOURCE, &first), g7::kBusEINVAL);
    EXPECT_EQ(third.CommandEntry(G7_ALLOC_VM_RESOURCE, &third), 0);
    // A detach takes back what the function still held.
    Detach(child);
    // The second and third records were still held here, so the detach had two to take back.
    EXPECT_EQ(child.VmResourcesInUse(), 0u);
}

TEST_F(BusCommandTest, MacEntriesAreTakenKeptAndGivenBack)
{
    g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
    // Three entries: one goes to the address changed first and two to the list after it, which
    // leaves none for the last address.
    config.mac_entries = 3;
    g7::BusChild& child = Attached(config);
    VbdCmdBlock b = Block(child);
    VbdCmdPut16(&b, 0x0e, 1);
    const int vi = Send(child, G7_ALLOC_VI, &b);
    ASSERT_GT(vi, 0);
    const UCHAR mac[6] = {0x02, 1, 2, 3, 4, 5};

    // Sends the address with the index of the entry the interface has now, -1 for none. The answer
    // is the index of the entry in use, or a negative number if there was none to take.
    auto change = [&](LONG current, UCHAR* output) {
        VbdCmdBlock c = Block(child);
        VbdCmdPut32(&c, 0x08, vi);
        VbdCmdPut32(&c, 0x0c, static_cast<ULONG>(current));
        VbdCmdPutPtr(&c, 0x30, mac);
        VbdCmdPutPtr(&c, 0x38, output);
        return Send(child, G7_CHANGE_MAC, &c);
    };
    // Starts as 0xEE, so the zero expected after the command was written by it.
    UCHAR out = 0xEE;
    int index = change(-1, &out);
    ASSERT_GE(index, 0);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(change(index, &out), index) << "the current entry is kept";
    // Two calls, one entry: naming the current index reuses it. If the second call had taken
    // another entry, the table would fill up before the list below.
    EXPECT_EQ(child.MacEntriesInUse(), 1u);

    // Two more addresses fill the table; a fourth falls back to the hash.
    const UCHAR a1[6] = {0x02, 0, 0, 0, 0, 0x11}, a2[6] = {0x02, 0, 0, 0, 0, 0x12}, a3[6] = {0x02, 0, 0, 0, 0, 0x13};
    const UCHAR* addresses[] = {a1, a2, a3};
    ULONG indexes[3] = {};
    ULONG64 hash = 0;
    b = Block(child);
    VbdCmdPut32(&b, 0x08, vi);
    VbdCmdPut32(&b, 0x10, 3);
    VbdCmdPutPtr(&b, 0x30, addresses);
    VbdCmdPutPtr(&b, 0x38, indexes);
    VbdCmdPutPtr(&b, 0x40, &hash);
    // The result counts the addresses that got an entry of their own: one of three entries is
    // taken, so 2 of the 3 addresses fit.
    ASSERT_EQ(Send(child, G7_ALLOC_MAC_FILT, &b), 2) << "two exact-match entries placed";
    EXPECT_NE(indexes[0], indexes[1]);
    // All ones marks an address without an entry, so the caller must not hand this index back.
    EXPECT_EQ(indexes[2], 0xFFFFFFFFu);
    // The address ending in 0x13 sets bit 0x13 = 19 of the 64-bit hash, giving 0x80000. The two
    // that were placed set no bit.
    EXPECT_EQ(hash, 1ull << 0x13);
    EXPECT_EQ(change(-1, &out), -28) << "no entry left";

    // Command 85 gives entries back; an index the function does not hold fails.
    ULONG give_back[2] = {indexes[0], indexes[1]};
    b = Block(child);
    VbdCmdPut32(&b, 0x08, vi);
    // When entries are given back the count sits at +0x0c; when they are allocated it is at +0x10.
    // Mixing the two up sends a count of zero.
    VbdCmdPut32(&b, 0x0c, 2);
    VbdCmdPutPtr(&b, 0x30, addresses);
    VbdCmdPutPtr(&b, 0x38, give_back);
    EXPECT_EQ(Send(child, G7_FREE_MAC_FILT, &b), 0);
    // What remains is the entry taken by the change command at the start, which was not in the
    // list.
    EXPECT_EQ(child.MacEntriesInUse(), 1u);
    // The block is unchanged, but the indexes in it are no longer held, so the same list is
    // refused the second time.
    EXPECT_EQ(Send(child, G7_FREE_MAC_FILT, &b), g7::kBusEINVAL);
}

TEST_F(BusCommandTest, MacFilterListsAnswerTheEntriesPlacedAndShareAnAddressBetweenVis)
{
    g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
    // Fewer entries than the six addresses below, so one list can run over while a list of three
    // still fits.
    config.mac_entries = 4;
    g7::BusChild& child = Attached(config);
    auto allocVi = [&] {
        VbdCmdBlock b = Block(child);
        VbdCmdPut16(&b, 0x0e, 1);
        return Send(child, G7_ALLOC_VI, &b);
    };
    const int a = allocVi(), backbone = allocVi();
    ASSERT_GT(a, 0);
    ASSERT_GT(backbone, 0);
    UCHAR groups[6][6];
    const UCHAR* addresses[6];
    for (UCHAR i = 0; i < 6; i++) {
        // 01:00:5e is the Ethernet prefix for IPv4 multicast. The last byte runs from 0x20 to
        // 0x25, which makes six different group addresses.
        const UCHAR g[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, static_cast<UCHAR>(0x20 + i)};
        memcpy(groups[i], g, 6);
        // The command takes an array of pointers, so the test can change the list later by moving
        // pointers and leave the addresses alone.
        addresses[i] = groups[i];
    }
    // Sends the first count addresses of the shared list. The index array needs room for count
    // entries. A null hash tells the bus that there is no fallback for addresses that do not fit.
    auto alloc = [&](int vi, ULONG count, ULONG* indexes, ULONG64* hash) {
        VbdCmdBlock b = Block(child);
        VbdCmdPut32(&b, 0x08, static_cast<ULONG>(vi));
        VbdCmdPut32(&b, 0x10, count);
        VbdCmdPutPtr(&b, 0x30, addresses);
        VbdCmdPutPtr(&b, 0x38, indexes);
        VbdCmdPutPtr(&b, 0x40, hash);
        return Send(child, G7_ALLOC_MAC_FILT, &b);
    };
    // Takes the same addresses with the indexes the allocation answered, and gives up the use by
    // this one interface.
    auto release = [&](int vi, ULONG count, const ULONG* indexes) {
        VbdCmdBlock b = Block(child);
        VbdCmdPut32(&b, 0x08, static_cast<ULONG>(vi));
        VbdCmdPut32(&b, 0x0c, count);
        VbdCmdPutPtr(&b, 0x30, addresses);
        VbdCmdPutPtr(&b, 0x38, indexes);
        return Send(child, G7_FREE_MAC_FILT, &b);
    };
    // The interfaces that use an entry, sorted so that the order in which they joined does not
    // matter. An index the adapter does not hold gives an empty list.
    auto visOf = [&](ULONG index) {
        for (const g7::SimMacEntry& e : child.adapter().MacEntries())
            if (e.index == index) {
                std::vector<USHORT> vis = e.vis;
                std::sort(vis.begin(), vis.end());
                return vis;
            }
        return std::vector<USHORT>{};
    };

    // Every address gets an entry: the answer counts them and the hash stays empty.
    ULONG first[6], second[6];
    // Not zero, so the empty hash checked after the command must have been written and not just
    // left alone.
    ULONG64 hash = 0xF0;
    ASSERT_EQ(alloc(a, 3, first, &hash), 3);
    EXPECT_EQ(hash, 0u);
    // The second VI asks for the same addresses without a hash: it shares A's entries.
    ASSERT_EQ(alloc(backbone, 3, second, nullptr), 3);
    EXPECT_EQ(std::vector<ULONG>(second, second + 3), std::vector<ULONG>(first, first + 3));
    // Six placements in three entries: an address already in the table gains a user and takes no
    // second entry.
    EXPECT_EQ(child.MacEntriesInUse(), 3u);
    // The list is sorted, so this expects the first interface to have the lower id.
    EXPECT_EQ(visOf(first[0]), (std::vector<USHORT>{static_cast<USHORT>(a), static_cast<USHORT>(backbone)}));
    // Each VI lets go of its use; the entries are free once neither uses them.
    EXPECT_EQ(release(a, 3, first), 0);
    // The first interface has let go, but the second still uses the three entries, so the count
    // does not drop yet.
    EXPECT_EQ(child.MacEntriesInUse(), 3u);
    EXPECT_EQ(visOf(first[0]), std::vector<USHORT>{static_cast<USHORT>(backbone)});
    EXPECT_EQ(release(backbone, 3, first), 0);
    EXPECT_EQ(child.MacEntriesInUse(), 0u);

    // More addresses than entries: the answer counts the exact ones, the rest go to the hash.
    ASSERT_EQ(alloc(a, 6, first, &hash), 4);
    EXPECT_EQ(first[4], 0xFFFFFFFFu);
    EXPECT_EQ(hash, 1ull << g7::MacAddressHashBit(groups[4]) | 1ull << g7::MacAddressHashBit(groups[5]));
    // No entry left: every address goes to the hash and none is placed.
    std::swap(addresses[0], addresses[4]);
    ASSERT_EQ(alloc(a, 1, second, &hash), 0);
    EXPECT_EQ(hash, 1ull << g7::MacAddressHashBit(groups[4]));
    // Without a hash to fall back on, a list that does not fit takes nothing.
    addresses[0] = groups[5];
    EXPECT_EQ(alloc(backbone, 1, second, nullptr), -28);
    // Neither the hashed address nor the refused list changed the table.
    EXPECT_EQ(child.MacEntriesInUse(), 4u);
    // A VI the function does not have is refused.
    EXPECT_EQ(alloc(77, 1, second, &hash), g7::kBusEINVAL);
}

TEST_F(BusCommandTest, RegistersAreReadAndWrittenAtDispatchLevel)
{
    g7::BusChild& child = Attached();
    // Returns the command's result and hands the value back through the pointer, also when the
    // command failed.
    auto read = [&](ULONG offset, ULONG* value) {
        VbdCmdBlock b = Block(child);
        VbdCmdPut32(&b, VBD_REG_OFFSET, offset);
        // The answer comes back in the same field, so it starts with a value that cannot be
        // mistaken for the zero expected from an untouched register.
        VbdCmdPut32(&b, VBD_REG_VALUE, 0xDEADBEEF);
        int rc = Send(child, G7_READ_REG, &b);
        *value = VbdCmdGet32(&b, VBD_REG_VALUE);
        return rc;
    };
    auto write = [&](ULONG offset, ULONG value) {
        VbdCmdBlock b = Block(child);
        VbdCmdPut32(&b, VBD_REG_OFFSET, offset);
        VbdCmdPut32(&b, VBD_REG_VALUE, value);
        return Send(child, G7_WRITE_REG, &b);
    };
    // Callers hold a spin lock around these.
    KIRQL old;
    // Until the IRQL is lowered the checks are EXPECTs: an ASSERT that failed would leave the test
    // with the level still raised.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ULONG value = 0;
    EXPECT_EQ(read(0x19C04, &value), 0);
    EXPECT_EQ(value, 0u);
    // The shift binds before the or, so with the value just read, 0, this writes 0x20000.
    EXPECT_EQ(write(0x19C04, value | 1u << 17), 0);
    EXPECT_EQ(read(0x19C04, &value), 0);
    EXPECT_EQ(value, 1u << 17);
    // A register with a value of its own answers it.
    EXPECT_EQ(read(0x7df0, &value), 0);
    // This register starts with a configured value, unlike the one above, which reads 0 until it
    // is written.
    EXPECT_EQ(value, child.adapter().config().register_block_7df0[0]);
    KeLowerIrql(old);
    // The driver sees the same register through its mapping.
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(child.register_window() + 0x19C04)), 1u << 17);

    // Outside the window, or not on a register boundary: refused.
    const ULONG size = child.adapter().register_window_size();
    // The first offset past the window, the next register after it, and one inside the window that
    // is not a multiple of 4. Reads and writes must both refuse them.
    for (ULONG offset : {size, size + 4, 0x19C02u}) {
        SCOPED_TRACE(offset);
        EXPECT_EQ(read(offset, &value), g7::kBusEINVAL);
        EXPECT_EQ(write(offset, 1), g7::kBusEINVAL);
    }
}

using BusCommandDeathTest = BusCommandTest;

// The suite name ends in DeathTest, which makes GoogleTest run these tests before the others.
TEST_F(BusCommandDeathTest, RegistersAndTheMailboxAreRefusedAboveDispatchLevel)
{
    g7::BusChild& child = Attached();
    VbdCmdBlock b = Block(child);
    VbdCmdPut32(&b, VBD_REG_OFFSET, 0x19C04);
    // The statement runs in a process of its own, so the raised IRQL and the bugcheck do not reach
    // the other tests. The pattern expects bugcheck 0x0A, the one for an IRQL too high, and the
    // number of the refused command.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(HIGH_LEVEL, &old);
            Send(child, G7_READ_REG, &b);
        },
        "BUGCHECK 0x0000000A.*g7bus command 18 at IRQL");
}

TEST_F(BusCommandTest, TheFirmwaresClipTableCountsAllocatesPerAddress)
{
    g7::BusChild& child = Attached();
    g7::SimAdapter& adapter = child.adapter();
    // 32-byte CLIP commands: allocate (request, write) or free (request, read) one address.
    auto clip = [&](bool allocate, UCHAR last) {
        // The words are stored big-endian. The first tells allocate from free through its request
        // flags, and the second names the action again; the two have to agree, as the last part of
        // this test shows.
        UCHAR command[32] = {};
        G7PutBe32(command, allocate ? 0x28A00000u : 0x28C00000u);
        G7PutBe32(command + 4, allocate ? 0x80000002u : 0x40000002u);
        command[8] = 0xfe;
        command[9] = 0x80;
        // The address starts at byte 8 of the command, so byte 23 is its byte 15, the one the
        // lookup below compares.
        command[23] = last;
        VbdCmdBlock b = Block(child);
        VbdCmdPutPtr(&b, 0x08, command);
        VbdCmdPut32(&b, 0x10, sizeof(command));
        // The reply goes into the same buffer as the command. Each call builds its command anew,
        // so nothing is lost by that.
        VbdCmdPutPtr(&b, 0x18, command);
        return Send(child, G7_FW_MAILBOX, &b);
    };
    // The number of uses of one address, or 0 if the table has no entry for it.
    auto references = [&](UCHAR last) {
        for (const auto& e : adapter.ClipEntries())
            if (e.address[0] == 0xfe && e.address[15] == last) return e.references;
        return 0u;
    };
    EXPECT_EQ(clip(true, 1), 0);
    EXPECT_EQ(clip(true, 1), 0);
    // Two allocations of one address make one entry with two references, so it takes two frees to
    // remove it.
    EXPECT_EQ(adapter.ClipEntries().size(), 1u);
    EXPECT_EQ(references(1), 2u);
    EXPECT_EQ(clip(false, 1), 0);
    EXPECT_EQ(references(1), 1u);
    // A free must name an address that is held; the failed one must not touch the reference that
    // address 1 still has.
    EXPECT_EQ(clip(false, 2), -2) << "an address the table does not hold";
    EXPECT_EQ(clip(false, 1), 0);
    EXPECT_TRUE(adapter.ClipEntries().empty());
    EXPECT_EQ(clip(false, 1), -2) << "freed as often as allocated";

    // 64 addresses fill the table.
    for (UCHAR i = 0; i < 64; i++) ASSERT_EQ(clip(true, i), 0) << int(i);
    EXPECT_EQ(clip(true, 64), -28);
    // A full table refuses new addresses but not another use of one it holds, since that needs no
    // slot.
    EXPECT_EQ(clip(true, 63), 0) << "a held address takes another reference";
    // This address was allocated once, so a single free empties its slot for the address that was
    // refused before.
    EXPECT_EQ(clip(false, 10), 0);
    EXPECT_EQ(clip(true, 64), 0) << "a freed slot is used again";
    EXPECT_EQ(adapter.ClipEntries().size(), 64u);
    // A full table and an unknown address are ordinary answers; they must not be recorded as
    // faults of the driver.
    EXPECT_TRUE(adapter.Faults().empty());

    // A command of another shape is the driver's fault.
    UCHAR bad[32] = {};
    G7PutBe32(bad, 0x28A00000u);
    G7PutBe32(bad + 4, 0x40000002u);  // allocate flags with the free action
    VbdCmdBlock b = Block(child);
    VbdCmdPutPtr(&b, 0x08, bad);
    VbdCmdPut32(&b, 0x10, sizeof(bad));
    EXPECT_EQ(Send(child, G7_FW_MAILBOX, &b), g7::kBusEINVAL);
    // The malformed command is both refused and recorded, which tells it apart from the refusals
    // above.
    EXPECT_EQ(adapter.Faults().size(), 1u);
}

TEST_F(BusCommandTest, QueueVectorsAreDescribedWithinTheGrantAndConnectAsDescribed)
{
    g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
    config.own_interrupts = true;
    // Three vectors for the four requests below, so one has to be handed out twice.
    config.vectors_granted = 3;
    g7::BusChild& child = Attached(config);
    VbdChildRecord* r = child.attached_record();

    // The test's own picture of the output at +0x40. The bus writes by offset, so the order and
    // widths of the fields are part of the interface, and the assertion below holds them in place.
    struct Description {
        ULONG64 affinity;
        ULONG vector;
        USHORT index;
        USHORT group;
        UCHAR irql;
    };
    static_assert(offsetof(Description, vector) == 8 && offsetof(Description, index) == 0xc &&
                  offsetof(Description, group) == 0xe && offsetof(Description, irql) == 0x10);
    std::vector<USHORT> indexes;
    for (int i = 0; i < 4; i++) {
        GROUP_AFFINITY desired = {};
        // One processor per request, taken modulo the processor count so that the mask names a
        // processor the machine has.
        desired.Mask = 1ull << (i % machine_.processor_count());
        Description d;
        memset(&d, 0xEE, sizeof(d));
        VbdCmdBlock b = Block(child);
        VbdCmdPutPtr(&b, 0x30, r);
        VbdCmdPutPtr(&b, 0x38, &desired);
        VbdCmdPutPtr(&b, 0x40, &d);
        ASSERT_EQ(Send(child, G7_GET_QUEUE_VECTOR, &b), 0);
        indexes.push_back(d.index);
        EXPECT_LT(d.index, 3);
        EXPECT_EQ(d.vector, g7::InterruptVector(child.pdo(), d.index));
        EXPECT_EQ(d.irql, config.interrupt_irql);
        EXPECT_EQ(d.group, 0);
        EXPECT_EQ(d.affinity, desired.Mask);
    }
    // The vectors go round in turn: after index 2 the fourth request starts again at 0.
    EXPECT_EQ(indexes, (std::vector<USHORT>{0, 1, 2, 0}));
    // Counts the descriptions given out, not the different vectors: 4, although there are just 3.
    EXPECT_EQ(child.QueueVectorsHandedOut(), 4u);

    // What the description names connects and fires.
    static int fired;
    fired = 0;
    Description d;
    // No wanted affinity is given this time; the field at +0x38 stays null and the bus still
    // describes a vector.
    VbdCmdBlock b = Block(child);
    VbdCmdPutPtr(&b, 0x30, r);
    VbdCmdPutPtr(&b, 0x40, &d);
    ASSERT_EQ(Send(child, G7_GET_QUEUE_VECTOR, &b), 0);
    PKINTERRUPT object = nullptr;
    IO_CONNECT_INTERRUPT_PARAMETERS p = {};
    p.Version = CONNECT_FULLY_SPECIFIED_GROUP;
    p.FullySpecified.PhysicalDeviceObject = r->InterruptDevice;
    // Receives the interrupt object, which the disconnect below needs.
    p.FullySpecified.InterruptObject = &object;
    // Returns TRUE to claim the interrupt, as a routine on a shared vector has to, and counts the
    // call.
    p.FullySpecified.ServiceRoutine = [](PKINTERRUPT, PVOID) -> BOOLEAN { return ++fired > 0; };
    p.FullySpecified.SynchronizeIrql = d.irql;
    p.FullySpecified.Irql = d.irql;
    p.FullySpecified.ShareVector = TRUE;
    p.FullySpecified.Vector = d.vector;
    // The lowest bit picks the mode: 0 is level-sensitive and 1 is latched.
    p.FullySpecified.InterruptMode = static_cast<KINTERRUPT_MODE>(r->InterruptMode & 1);
    p.FullySpecified.ProcessorEnableMask = d.affinity;
    p.FullySpecified.Group = d.group;
    ASSERT_EQ(IoConnectInterruptEx(&p), STATUS_SUCCESS);
    EXPECT_TRUE(g7::FireInterrupt(child.pdo(), d.index));
    EXPECT_EQ(fired, 1);
    IO_DISCONNECT_INTERRUPT_PARAMETERS dp = {};
    // Has to name the same version the interrupt was connected with.
    dp.Version = CONNECT_FULLY_SPECIFIED_GROUP;
    dp.ConnectionContext.InterruptObject = object;
    // Disconnected before the detach, so the routine is not left connected to a device whose
    // function has gone.
    IoDisconnectInterruptEx(&dp);

    // A new attachment starts handing out from the first vector again; a function
    // without interrupts of its own gets no description.
    Detach(child);
    g7::BusChildConfig bus_owned = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
    g7::BusChild& other = Attached(bus_owned);
    b = Block(other);
    VbdCmdPutPtr(&b, 0x30, other.attached_record());
    VbdCmdPutPtr(&b, 0x40, &d);
    EXPECT_EQ(Send(other, G7_GET_QUEUE_VECTOR, &b), g7::kBusEINVAL);
}

TEST_F(BusCommandTest, DeviceCommandsReachTheAdapterAndFailWithoutTheirBuffers)
{
    g7::BusChild& child = Attached();
    g7::SimAdapter& adapter = child.adapter();

    // Command 4: the adapter sees the command as sent.
    UCHAR command[64] = {}, reply[64] = {};
    command[0] = 0x10;
    VbdCmdBlock b = Block(child);
    VbdCmdPutPtr(&b, 0x08, command);
    VbdCmdPut32(&b, 0x10, sizeof(command));
    VbdCmdPutPtr(&b, 0x18, reply);
    // The answer is not looked at; this step is about the bytes that reach the adapter.
    Send(child, G7_FW_MAILBOX, &b);
    ASSERT_EQ(adapter.MailboxLog().size(), 1u);
    EXPECT_EQ(adapter.MailboxLog()[0], std::vector<uint8_t>(command, command + sizeof(command)));
    // The failure stands for the device's answer: the bus must pass it on unchanged. The command
    // still reaches the adapter and is logged, which the count of 2 further down relies on.
    adapter.InjectMailboxFailure(-110);
    EXPECT_EQ(Send(child, G7_FW_MAILBOX, &b), -110);

    // Commands 60 and 65 answer what the adapter answers.
    ULONG ids[1] = {0x01020000}, values[1] = {0}, direct[1] = {0};
    b = Block(child);
    VbdCmdPut32(&b, 0x08, 1);
    VbdCmdPutPtr(&b, 0x30, ids);
    VbdCmdPutPtr(&b, 0x38, values);
    int bus = Send(child, G7_QUERY_FW_PARAMS, &b);
    // The same question is put to the adapter directly, so the test holds whatever the adapter
    // answers, success or failure.
    EXPECT_EQ(bus, adapter.QueryFirmwareParams(1, ids, direct));
    EXPECT_EQ(values[0], direct[0]);
    UCHAR memory[24] = {}, memory_direct[24] = {};
    b = Block(child);
    VbdCmdPut32(&b, 0x08, 0x100);
    VbdCmdPut32(&b, 0x0c, sizeof(memory));
    VbdCmdPutPtr(&b, 0x30, memory);
    EXPECT_EQ(Send(child, G7_READ_MEMORY, &b), adapter.ReadMemory(0x100, sizeof(memory), memory_direct));
    EXPECT_EQ(memcmp(memory, memory_direct, sizeof(memory)), 0);

    // Missing buffers: the bus refuses before the device sees anything.
    struct Case {
        ULONG code;
        const char* what;
    };
    // The blocks leave the buffer pointers null, so each command lacks what the text beside it
    // names.
    for (Case c : {Case{G7_FW_MAILBOX, "no command"}, Case{G7_QUERY_FW_PARAMS, "no ids"},
                   Case{G7_SET_FW_PARAMS, "no ids"}, Case{G7_READ_MEMORY, "no buffer"},
                   Case{G7_GET_QUEUE_DB_ADDR, "no outputs"}, Case{G7_GET_CHILD_PARAMS, "no block"},
                   Case{G7_GET_PORT_STATUS, "no link block"}, Case{G7_SET_LINK_PARAMS, "no link block"},
                   Case{G7_CONNECT_INTERRUPT, "no routine"}, Case{G7_GET_QUEUE_VECTOR, "no description"}}) {
        b = Block(child);
        // A count at +0x08, except where +0x08 is the missing pointer itself.
        if (c.code != G7_FW_MAILBOX && c.code != G7_CONNECT_INTERRUPT) VbdCmdPut32(&b, 0x08, 1);
        // A valid length for the mailbox command, so that its missing pointer is what gets it
        // refused.
        VbdCmdPut32(&b, 0x10, 64);
        EXPECT_EQ(Send(child, c.code, &b), g7::kBusEINVAL) << c.code << ": " << c.what;
    }
    EXPECT_EQ(adapter.MailboxLog().size(), 2u);

    // Injected failures leave the caller's record untouched.
    child.InjectCommandFailure(G7_GET_CHILD_PARAMS, -5);
    std::vector<uint8_t> params(VBD_QPARAM_BLOCK_SIZE, 0xEE);
    b = Block(child);
    VbdCmdPutPtr(&b, 0x30, params.data());
    EXPECT_EQ(Send(child, G7_GET_CHILD_PARAMS, &b), -5);
    EXPECT_EQ(params, std::vector<uint8_t>(VBD_QPARAM_BLOCK_SIZE, 0xEE));
    EXPECT_EQ(Send(child, G7_GET_CHILD_PARAMS, &b), 0);
    EXPECT_EQ(At<USHORT>(params, 0), 5);
}

// Word i of a patterned answer: the command in the top byte, first + i below.
bool Patterned(const uint8_t* out, size_t bytes, ULONG code, ULONG first = 0)
{
    // With no bytes to check the loop does not run and the answer counts as patterned, which suits
    // the commands that write nothing.
    for (size_t offset = 0; offset < bytes; offset += 4) {
        // The number is cut to 24 bits so that it cannot spill into the command byte. With first =
        // 7, the word at offset 8 carries 7 + 2 = 9.
        const ULONG word = code << 24 | ((first + ULONG(offset / 4)) & 0xFFFFFF);
        // A last piece shorter than a word is compared just as far as it goes: of 6 bytes, the
        // second word is checked for 2.
        if (memcmp(out + offset, &word, std::min<size_t>(4, bytes - offset)) != 0) return false;
    }
    return true;
}

TEST_F(BusCommandTest, DiagnosticsFillTheirFixedSizeWithTheirPatternAndNoMore)
{
    g7::BusChild& child = Attached();
    // The three words go to +0x08, +0x0c and +0x10 of the block; their meaning depends on the
    // command.
    struct Case {
        ULONG code;
        ULONG w08, w0c, w10;
        size_t filled;  // bytes written at +0x30
        int result;
        ULONG first;  // the pattern's first word number
    };
    // For queue index 2 the log holds 16 * 3 = 48 words, or 192 bytes, and the room of 768 does
    // not cut it. Index 1 has 32 words, cut to the 5 there is room for. The pattern's first number
    // often carries the index: queue 2 starts at 2 << 16, and index 7 of G7_DIAG_58 at 7 * 3 = 21,
    // as each index has three words.
    Case cases[] = {
        // A queue log holds 16 words more per queue index, cut to the room given; the
        // result is the number of words.
        {G7_DIAG_34, 1, 5, 0, 20, 5, 1 << 16},
        {G7_DIAG_35, 2, 768, 0, 192, 48, 2 << 16},
        {G7_DIAG_35, 0, 0, 0, 0, 0, 0},
        {G7_DIAG_58, 7, 0, 0, 12, 0, 21},
        {G7_DIAG_58, 8, 0, 0, 0, g7::kBusEINVAL, 0},
        {G7_DIAG_30, 0x140, 3, 0, 12, 0, 0x140 / 4},
        {G7_DIAG_82, 0, 100, 1, 100, 0, 0},
        {G7_MDIO_ACCESS, 1, 2, 0, 4, 0, 1 << 8 | 2},
        // Context memories other than the queues' (0 egress, 1 ingress) are patterned.
        {G7_READ_HW_CONTEXT, 7, 2, 0, 24, 0, 7 << 8 | 2},
        // The adapter has the large trace buffer (register 0x1180 does not read all ones).
        {G7_DIAG_31, 0, 0, 0, 16384, 0, 0},
        {G7_DIAG_36, 0, 0, 0, 16384, 0, 0},
        {G7_DIAG_42, 0, 0, 0, VBD_DIAG42_ANSWER_SIZE, 0, 0},
        {G7_DIAG_54, 0, 0, 0, VBD_DIAG54_ANSWER_SIZE, 0, 0},
        {G7_DIAG_55, 0, 0, 0, VBD_DIAG55_ANSWER_SIZE, 0, 0},
        {G7_DIAG_73, 0, 0, 0, VBD_DIAG73_ANSWER_SIZE, 0, 0},
        {G7_DIAG_75, 0, 0, 0, VBD_DIAG75_ANSWER_SIZE, 0, 0},
        {G7_DIAG_76, 0, 0, 0, VBD_DIAG76_ANSWER_SIZE, 0, 0},
        {G7_DIAG_77, 0, 0, 0, VBD_DIAG77_ANSWER_SIZE, 0, 0},
        {G7_DIAG_99, 3, 0, 0, VBD_DIAG99_ANSWER_SIZE, 0, 3 << 16},
        {G7_DIAG_99, 16, 0, 0, 0, g7::kBusEINVAL, 0},
        // Commands that hand data in write nothing back; writes of no data read nothing.
        {G7_DIAG_39, 33, 0, 0, 0, 0, 0},
        {G7_DIAG_40, 8, 0, 0, 0, 0, 0},
        {G7_DIAG_81, 0x10, 0, 0, 0, 0, 0},
        {G7_DIAG_84, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // Where a command fills nothing the buffer is just the guard, so the check at its first
        // byte shows that a refused command, or one that takes data in, wrote nothing.
        std::vector<uint8_t> out(c.filled + 8, 0xEE);
        VbdCmdBlock b = Block(child);
        VbdCmdPut32(&b, 0x08, c.w08);
        VbdCmdPut32(&b, 0x0c, c.w0c);
        VbdCmdPut32(&b, 0x10, c.w10);
        VbdCmdPutPtr(&b, 0x30, out.data());
        EXPECT_EQ(Send(child, c.code, &b), c.result);
        EXPECT_TRUE(Patterned(out.data(), c.filled, c.code, c.first));
        EXPECT_EQ(out[c.filled], 0xEE) << "written past the output";
    }
    // Adapter memory, as the device holds it.
    std::vector<uint8_t> memory(32, 0xEE), direct(24);
    VbdCmdBlock b = Block(child);
    VbdCmdPut32(&b, 0x08, 2);
    VbdCmdPut32(&b, 0x0c, 0x100);
    VbdCmdPut32(&b, 0x10, 24);
    VbdCmdPutPtr(&b, 0x30, memory.data());
    // Expected to answer like the direct read on the next line, so the test does not depend on
    // whether this address can be read.
    int result = Send(child, G7_READ_MEMTYPE, &b);
    EXPECT_EQ(result, child.adapter().ReadMemory(0x100, 24, direct.data()));
    // The contents are compared only after a successful read; a failed one need not fill the
    // buffers.
    if (result == 0) {
        EXPECT_TRUE(std::equal(direct.begin(), direct.end(), memory.begin()));
    }
    EXPECT_EQ(memory[24], 0xEE);
    // 56 and 57 answer in the block; 59 through two pointers.
    b = Block(child);
    // This field is an output here, so it is filled with another value first.
    VbdCmdPut32(&b, 0x08, 0xEEEEEEEE);
    EXPECT_EQ(Send(child, G7_DIAG_56, &b), 0);
    EXPECT_EQ(VbdCmdGet32(&b, 0x08), ULONG{G7_DIAG_56} << 24);
    ULONG halves[2] = {0xEEEEEEEE, 0xEEEEEEEE};
    b = Block(child);
    VbdCmdPut32(&b, 0x08, 127);
    VbdCmdPutPtr(&b, 0x30, &halves[0]);
    VbdCmdPutPtr(&b, 0x38, &halves[1]);
    EXPECT_EQ(Send(child, G7_DIAG_59, &b), 0);
    // Each index has two words, so 127 gives the numbers 2 * 127 = 254 and 255.
    EXPECT_EQ(halves[0], ULONG{G7_DIAG_59} << 24 | 254);
    EXPECT_EQ(halves[1], ULONG{G7_DIAG_59} << 24 | 255);
    // Several outputs, each of its own size, the pattern running on; none may be missing.
    struct MultiCase {
        ULONG code;
        std::vector<size_t> sizes;  // of the outputs at +0x30, +0x38, +0x40
    };
    // The numbering does not restart with each output: for sizes 28, 28 and 12 the outputs begin
    // at words 0, 7 and 14.
    for (const MultiCase& c : {MultiCase{G7_DIAG_32, {1280, 1280}}, MultiCase{G7_DIAG_33, {28, 28, 12}},
                               MultiCase{G7_DIAG_50, {1536, 1536}}, MultiCase{G7_DIAG_74, {32, 32}}}) {
        SCOPED_TRACE(c.code);
        std::vector<std::vector<uint8_t>> outs;
        for (size_t size : c.sizes) outs.emplace_back(size + 8, 0xEE);
        b = Block(child);
        for (size_t i = 0; i < outs.size(); i++) VbdCmdPutPtr(&b, ULONG(0x30 + 8 * i), outs[i].data());
        EXPECT_EQ(Send(child, c.code, &b), 0);
        ULONG first = 0;
        for (size_t i = 0; i < outs.size(); i++) {
            EXPECT_TRUE(Patterned(outs[i].data(), c.sizes[i], c.code, first)) << i;
            EXPECT_EQ(outs[i][c.sizes[i]], 0xEE) << i;
            first += ULONG(c.sizes[i] / 4);
        }
        // Clears the pattern left by the successful call; otherwise the check below could not tell
        // whether the refused one wrote again.
        for (auto& out : outs) out.assign(out.size(), 0xEE);
        // The last output is the one taken away, so the bus has to check the pointers before it
        // fills the first.
        VbdCmdPutPtr(&b, ULONG(0x30 + 8 * (outs.size() - 1)), nullptr);
        EXPECT_EQ(Send(child, c.code, &b), g7::kBusEINVAL);
        EXPECT_EQ(outs[0][0], 0xEE) << "filled although an output was missing";
    }
    // An adapter whose register 0x1180 reads all ones has the small trace buffer.
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(child.register_window() + 0x1180), 0xFFFFFFFF);
    std::vector<uint8_t> trace(16384, 0xEE);
    b = Block(child);
    VbdCmdPutPtr(&b, 0x30, trace.data());
    EXPECT_EQ(Send(child, G7_DIAG_31, &b), 0);
    // Half of the large size: 8192 bytes are filled and the rest of the 16384 stays untouched.
    EXPECT_TRUE(Patterned(trace.data(), 8192, G7_DIAG_31));
    EXPECT_EQ(trace[8192], 0xEE);
    // 22 answers through +0x18: count words from the first index.
    std::vector<ULONG> words(5, 0xEEEEEEEE);
    b = Block(child);
    VbdCmdPut32(&b, 0x10, 4);
    VbdCmdPut32(&b, 0x14, 0x5c);
    VbdCmdPutPtr(&b, 0x18, words.data());
    EXPECT_EQ(Send(child, G7_READ_INDIRECT_REGS, &b), 0);
    EXPECT_TRUE(Patterned(reinterpret_cast<uint8_t*>(words.data()), 16, G7_READ_INDIRECT_REGS, 0x5c));
    EXPECT_EQ(words[4], 0xEEEEEEEE);
    // A write of data that is not there is refused.
    b = Block(child);
    // Two items are announced but there is no pointer. The row of the table with a count of 0
    // passes without data, so it is the count that makes the pointer necessary.
    VbdCmdPut32(&b, 0x08, 2);
    EXPECT_EQ(Send(child, G7_DIAG_84, &b), g7::kBusEINVAL);
}

// The adapter information record: the versions the bus reports, the rest patterned.
TEST_F(BusCommandTest, TheAdapterInformationRecordCarriesTheVersions)
{
    g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
    // Four different bytes, so a version stored in the wrong byte order does not match.
    config.firmware_version = 0x01020304;
    g7::BusChild& child = Attached(config);
    std::vector<uint8_t> info(VBD_ADAPTER_INFO_SIZE + 8, 0xEE);
    VbdCmdBlock b = Block(child);
    VbdCmdPutPtr(&b, 0x30, info.data());
    EXPECT_EQ(Send(child, G7_DIAG_38, &b), 0);
    ULONG fw, boot;
    memcpy(&fw, &info[VBD_ADAPTER_INFO_FW_VERSION], 4);
    memcpy(&boot, &info[VBD_ADAPTER_INFO_BOOT_VERSION], 4);
    EXPECT_EQ(fw, 0x01020304u);
    EXPECT_EQ(boot, config.boot_version);
    // The words are numbered from the start of the record, so a block in the middle begins at its
    // own offset divided by 4.
    EXPECT_TRUE(Patterned(&info[VBD_ADAPTER_INFO_BLOCK_A], 32, G7_DIAG_38, VBD_ADAPTER_INFO_BLOCK_A / 4));
    EXPECT_EQ(info[VBD_ADAPTER_INFO_SIZE], 0xEE);
    // The identity record (selector 1) names a running clock.
    std::vector<uint8_t> record(VBD_ID_RECORD_SIZE);
    b = Block(child);
    VbdCmdPut32(&b, VBD_QINFO_SELECTOR, VBD_QINFO_SELECTOR_ID_RECORD);
    VbdCmdPutPtr(&b, VBD_QINFO_OUTPUT, record.data());
    EXPECT_EQ(Send(child, G7_QUERY_INFO, &b), 0);
    ULONG clock;
    memcpy(&clock, &record[VBD_ID_RECORD_CLOCK], 4);
    EXPECT_NE(clock, 0u);
    // Compared as a string, so the text in the record has to end in a zero byte.
    EXPECT_STREQ(reinterpret_cast<const char*>(&record[VBD_ID_RECORD_DESCRIPTION]), "G9 dual-port 100GbE");
}

// Pause set through command 53 reads back through 118 and shows in command 63's bits;
// a link change the port reports does the same.
TEST_F(BusCommandTest, PauseSetReadsBackAndShowsInThePortStatus)
{
    g7::BusChild& child = Attached();
    // Fills out[0] to out[2] with transmit, receive and auto-negotiation, in that order; the array
    // must have room for three.
    auto getPause = [&](USHORT out[3]) {
        VbdCmdBlock b = Block(child);
        VbdCmdPutPtr(&b, VBD_GET_PAUSE_TX_OUT, &out[0]);
        VbdCmdPutPtr(&b, VBD_GET_PAUSE_RX_OUT, &out[1]);
        VbdCmdPutPtr(&b, VBD_GET_PAUSE_AUTONEG_OUT, &out[2]);
        return Send(child, G7_GET_PAUSE, &b);
    };
    // Asks for the port status anew each time, so it shows the pause state at the moment of the
    // call. Its check is an EXPECT because the lambda returns a value.
    auto portPause = [&]() {
        VbdLinkBlock link{};
        VbdCmdBlock b = Block(child);
        VbdCmdPutPtr(&b, 0x30, &link);
        EXPECT_EQ(Send(child, G7_GET_PORT_STATUS, &b), 0);
        return link.PauseBits;
    };
    // Starts with 9s, so the zeroes that follow must come from the command.
    USHORT pause[3] = {9, 9, 9};
    ASSERT_EQ(getPause(pause), 0);
    // The or of the three is zero only if each of them is.
    EXPECT_EQ(pause[0] | pause[1] | pause[2], 0);
    VbdCmdBlock b = Block(child);
    VbdCmdPut32(&b, VBD_PAUSE_TX, 1);
    VbdCmdPut32(&b, VBD_PAUSE_RX, 0);
    VbdCmdPut32(&b, VBD_PAUSE_AUTONEG, 1);
    EXPECT_EQ(Send(child, G7_SET_PAUSE, &b), 0);
    ASSERT_EQ(getPause(pause), 0);
    EXPECT_EQ(pause[0], 1);
    EXPECT_EQ(pause[1], 0);
    EXPECT_EQ(pause[2], 1);
    // Just the transmit bit: auto-negotiation is on, but it does not show in these bits.
    EXPECT_EQ(portPause(), VBD_PAUSE_BIT_TX);
    // The port's report replaces what the command had set: transmit goes off and receive goes on.
    child.SetPortLink(true, 100'000, VBD_PAUSE_BIT_RX, false);
    ASSERT_EQ(getPause(pause), 0);
    EXPECT_EQ(pause[0], 0);
    EXPECT_EQ(pause[1], 1);
    // An output missing is refused.
    b = Block(child);
    VbdCmdPutPtr(&b, VBD_GET_PAUSE_TX_OUT, &pause[0]);
    EXPECT_EQ(Send(child, G7_GET_PAUSE, &b), g7::kBusEINVAL);
}

// The link configuration follows the port: its capabilities, advertised modes and
// auto-negotiation; a write takes the tool's request as it came.
TEST_F(BusCommandTest, TheLinkConfigurationFollowsThePort)
{
    g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
    config.link_supported = 0x58;
    config.link_supported2 = 1u << 23;
    g7::BusChild& child = Attached(config);
    // The record takes 32 bytes, and the eight after it are there to catch a longer write.
    std::vector<uint8_t> link(40, 0xEE);
    VbdCmdBlock b = Block(child);
    VbdCmdPutPtr(&b, 0x30, link.data());
    EXPECT_EQ(Send(child, G7_GET_LINK_CFG, &b), 0);
    ULONG supported, supported2, advertised;
    memcpy(&supported, &link[VBD_LINK_CFG_SUPPORTED], 4);
    memcpy(&supported2, &link[VBD_LINK_CFG_SUPPORTED2], 4);
    memcpy(&advertised, &link[VBD_LINK_CFG_ADVERTISED], 4);
    EXPECT_EQ(supported, 0x58u);
    EXPECT_EQ(supported2, 1u << 23);
    // Nothing has been requested yet, so the port advertises what it supports.
    EXPECT_EQ(advertised, 0x58u);
    EXPECT_EQ(link[VBD_LINK_CFG_AUTONEG], 0);
    EXPECT_EQ(link[VBD_LINK_CFG_LINK_UP], 1);
    EXPECT_EQ(link[32], 0xEE);
    std::vector<uint8_t> request(32, 0);
    request[0] = 2;
    request[30] = 1;
    b = Block(child);
    VbdCmdPutPtr(&b, 0x30, request.data());
    EXPECT_EQ(Send(child, G7_SET_LINK_CFG, &b), 0);
    // The request is kept byte for byte, including the bytes that do not show up when the
    // configuration is read back.
    EXPECT_EQ(child.LinkConfigSet(), request);
    b = Block(child);
    VbdCmdPutPtr(&b, 0x30, link.data());
    EXPECT_EQ(Send(child, G7_GET_LINK_CFG, &b), 0);
    // It read 0 before the write, so the request changes what later reads answer.
    EXPECT_EQ(link[VBD_LINK_CFG_AUTONEG], 1);
    b = Block(child);
    EXPECT_EQ(Send(child, G7_SET_LINK_CFG, &b), g7::kBusEINVAL);
}

// Four mirror slots: a write keeps the configuration and the enable, a read gives
// both back; a slot beyond them is refused.
TEST_F(BusCommandTest, MirrorSlotsKeepTheirConfigurationAndEnable)
{
    g7::BusChild& child = Attached();
    std::vector<uint8_t> config(VBD_MIRROR_CONFIG_SIZE);
    // Each byte holds its own position, so a shifted or shortened copy does not compare equal.
    for (size_t i = 0; i < config.size(); i++) config[i] = uint8_t(i);
    // One slot inside the range and the first one beyond it: the slots are numbered 0 to 3.
    for (ULONG slot : {2u, 4u}) {
        SCOPED_TRACE(slot);
        VbdCmdBlock b = Block(child);
        VbdCmdPut32(&b, VBD_MIRROR_SLOT, slot);
        VbdCmdPut32(&b, VBD_MIRROR_ENABLE, 1);
        VbdCmdPutPtr(&b, VBD_MIRROR_CONFIG, config.data());
        EXPECT_EQ(Send(child, G7_DIAG_72, &b), slot < 4 ? 0 : g7::kBusEINVAL);
        std::vector<uint8_t> read(VBD_MIRROR_CONFIG_SIZE, 0xEE);
        // Neither 0 nor 1, so the enable read back must have been written by the command.
        ULONG enabled = 7;
        b = Block(child);
        VbdCmdPut32(&b, VBD_MIRROR_SLOT, slot);
        VbdCmdPutPtr(&b, VBD_MIRROR_CONFIG, read.data());
        VbdCmdPutPtr(&b, VBD_MIRROR_ENABLED_OUT, &enabled);
        EXPECT_EQ(Send(child, G7_DIAG_71, &b), slot < 4 ? 0 : g7::kBusEINVAL);
        if (slot < 4) {
            EXPECT_EQ(read, config);
            EXPECT_EQ(enabled, 1u);
            EXPECT_TRUE(child.MirrorSlotEnabled(slot));
        }
    }
    // Slot 0 was not written, so enabling slot 2 must not have reached it.
    EXPECT_FALSE(child.MirrorSlotEnabled(0));
}

}  // namespace

// The g7bus stand-in: the interface query of a child's PDO, the identities of the
// three chip generations, attach and detach, the record of commands, replaceable
// answers and injected failures, and the callbacks a test fires.
#include "g7/bus.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "g7/bus_dump.h"
#include "g7/iomgr.h"
#include "g7/machine.h"
#include "system_threads.h"

namespace {

// Each test runs on a machine of its own, and the fixture turns what that machine still holds at
// the end into test failures. A test must therefore detach every record it attached, as most do
// with a last G7_FREE_CHILD_RESOURCES.
class BusChildTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The order matters: children are destroyed while the machine's scope is still in place,
        // then the scope ends, and only then does Shutdown look for what is left. Clearing the
        // children later would have them reported or torn down outside their machine.
        children_.clear();
        scope_.reset();
        auto findings = machine_.Shutdown();
        // ADD_FAILURE does not stop at the first finding, so one run lists them all.
        for (const auto& f : findings) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    g7::BusChild& NewChild(g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9))
    {
        // The vector owns the child through a pointer, so the reference returned stays valid when
        // later calls make the vector grow. It dies when the test itself pops or clears children_.
        children_.push_back(std::make_unique<g7::BusChild>(std::move(config)));
        return *children_.back();
    }

    // The command entry as a driver gets it from the PDO.
    VbdCommandEntry QueryEntry(g7::BusChild& child)
    {
        VbdBusInterface iface;
        // Zeroed so that CommandEntry reads as null if the query fills nothing in. The check after
        // it is an EXPECT because ASSERT macros cannot be used in a function that returns a value;
        // a failed query is noted and the caller goes on with what it got.
        memset(&iface, 0, sizeof(iface));
        g7::IrpResult r = g7::SendQueryInterface(child.pdo(), GUID_G7BUS_INTERFACE, sizeof(iface),
                                                 G7BUS_INTERFACE_VERSION, &iface.Header);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        return iface.CommandEntry;
    }

    // Builds the smallest record the bus accepts for an attach; all that the bus fills in starts
    // as zero, ChildHandle included.
    VbdChildRecord NewRecord(ULONG wanted = 0, ULONG minimum = 0)
    {
        VbdChildRecord r;
        memset(&r, 0, sizeof(r));
        r.Kind = VBD_CHILD_KIND_ADAPTER;
        r.Version = VBD_CHILD_RECORD_VERSION;
        r.Size = VBD_CHILD_RECORD_SIZE_FIELD;
        // The wanted count sits in the high 16 bits and the minimum in the low 16: 20 wanted with
        // a minimum of 6 gives 0x00140006. A minimum above 0xFFFF would spill into the wanted
        // count. With both at 0 the bus grants all it has.
        r.VectorRequest = wanted << 16 | minimum;
        return r;
    }

    // Attaches through the child's own entry.
    void AttachTo(g7::BusChild& child, VbdChildRecord* r)
    {
        // The entry is stored in the record first because the tests send their later commands
        // through r->CommandEntry. The ASSERT below leaves only this helper, so after a failed
        // attach the calling test still runs on.
        r->CommandEntry = QueryEntry(child);
        ASSERT_EQ(r->CommandEntry(G7_ALLOC_CHILD_RESOURCES, r), 0);
    }

    // Call this only after the attach, which is what puts the handle into the record. The rest of
    // the block is zero, and several tests lean on that: a function pointer they do not set is
    // null, which is how a callback is withdrawn.
    static VbdCmdBlock BlockFor(const VbdChildRecord& r)
    {
        VbdCmdBlock b;
        memset(&b, 0, sizeof(b));
        b.ChildHandle = r.ChildHandle;
        return b;
    }

    // Members are built in this order and destroyed in reverse, so the machine exists before the
    // scope that names it and outlives the children. The scope is an optional so that TearDown can
    // end it ahead of Shutdown.
    g7::Machine machine_;
    std::optional<g7::MachineScope> scope_{std::in_place, machine_};
    std::vector<std::unique_ptr<g7::BusChild>> children_;
};

TEST_F(BusChildTest, QueryInterfaceAnswersOnlyTheBusInterfaceOfTheRightShape)
{
    g7::BusChild& child = NewChild();
    struct Case {
        const char* what;
        USHORT size;
        USHORT version;
        NTSTATUS status;
    };
    // Size is a lower bound, since 48 passes and 39 does not, while the version must match
    // exactly: both 1 and 3 are refused. The two faults also have different status codes.
    const Case cases[] = {
        {"as the drivers ask", 40, 2, STATUS_SUCCESS},
        {"room for more", 48, 2, STATUS_SUCCESS},
        {"too small", 39, 2, STATUS_INVALID_PARAMETER},
        {"older version", 40, 1, STATUS_NOT_SUPPORTED},
        {"newer version", 40, 3, STATUS_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A raw buffer of 48 bytes gives the "room for more" case the space it claims. It is
        // zeroed so that the refused cases can show that no command entry was written.
        UCHAR buffer[48];
        memset(buffer, 0, sizeof(buffer));
        g7::IrpResult r = g7::SendQueryInterface(child.pdo(), GUID_G7BUS_INTERFACE, c.size, c.version,
                                                 reinterpret_cast<PINTERFACE>(buffer));
        EXPECT_EQ(r.status, c.status);
        VbdBusInterface iface;
        // Copied into a real structure before its fields are read, as a byte array need not have
        // the alignment the structure wants.
        memcpy(&iface, buffer, sizeof(iface));
        if (c.status == STATUS_SUCCESS) {
            // The answer states the interface's own size, so the caller that offered 48 bytes also
            // reads 40 here.
            EXPECT_EQ(iface.Header.Size, 40);
            EXPECT_EQ(iface.Header.Version, 2);
            EXPECT_NE(iface.Header.InterfaceReference, nullptr);
            EXPECT_NE(iface.Header.InterfaceDereference, nullptr);
            EXPECT_EQ(iface.CommandEntry, child.command_entry());
        } else {
            EXPECT_EQ(iface.CommandEntry, nullptr);
        }
    }

    // Another interface is not the bus's to answer: the status stays as sent.
    GUID other = GUID_G7BUS_INTERFACE;
    // Flipping one bit is enough to make a different GUID, so this also shows that the whole of
    // Data1 takes part in the comparison down to its lowest bit.
    other.Data1 ^= 1;
    VbdBusInterface iface;
    memset(&iface, 0, sizeof(iface));
    EXPECT_EQ(g7::SendQueryInterface(child.pdo(), other, 40, 2, &iface.Header).status, STATUS_NOT_SUPPORTED);

    // A test can make the query fail, and answer again.
    child.FailQueryInterface(STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(g7::SendQueryInterface(child.pdo(), GUID_G7BUS_INTERFACE, 40, 2, &iface.Header).status,
              STATUS_DEVICE_NOT_READY);
    // STATUS_SUCCESS is the value that ends the injected failure; until then the failure applies
    // to each query.
    child.FailQueryInterface(STATUS_SUCCESS);
    EXPECT_EQ(g7::SendQueryInterface(child.pdo(), GUID_G7BUS_INTERFACE, 40, 2, &iface.Header).status,
              STATUS_SUCCESS);
    // Eight queries were sent: five from the table, one for the other GUID and two around the
    // injected failure. The expected count is seven, which fits the query for the foreign GUID
    // being left out.
    EXPECT_EQ(child.QueryInterfaceCount(), 7u);
}

TEST_F(BusChildTest, EachGenerationAttachesWithItsIdentity)
{
    struct Case {
        g7::ChipGeneration chip;
        ULONG generation;  // bits 4-7 of the identity words and of the PCI device id's top nibble
    };
    for (Case c : {Case{g7::ChipGeneration::G7, 4}, Case{g7::ChipGeneration::G8, 5}, Case{g7::ChipGeneration::G9, 6}}) {
        SCOPED_TRACE(g7::ChipGenerationName(c.chip));
        g7::BusChild& child = NewChild(g7::DefaultBusChildConfig(c.chip));
        VbdChildRecord r = NewRecord();
        AttachTo(child, &r);
        // The shift by 12 leaves the top hex digit of a 16-bit device id, so a G9 child must show
        // 6 here and the same 6 in bits 4-7 of ChipIdentity.
        EXPECT_EQ(r.PciDeviceId >> 12, c.generation);
        EXPECT_EQ((r.ChipIdentity >> 4) & 0xF, c.generation);
        EXPECT_EQ(r.ProcessorCount, (ULONG)machine_.processor_count());
        EXPECT_GT(r.IngressQueuesGranted, 0);
        EXPECT_GT(r.VectorsGranted, 0);
        EXPECT_NE(r.RegisterBase, 0u);
        EXPECT_NE(r.DoorbellBase, r.RegisterBase);

        // The identity block that command 51 (selector 2) copies out.
        UCHAR identity[VBD_IDENTITY_BLOCK_SIZE];
        // The fill makes a missing copy visible: an untouched version word would be 0xCCCCCCCC,
        // whose bits 4-7 give 12, which is none of the generations 4, 5 and 6.
        memset(identity, 0xCC, sizeof(identity));
        VbdCmdBlock b = BlockFor(r);
        VbdCmdPut32(&b, VBD_QINFO_SELECTOR, VBD_QINFO_SELECTOR_IDENTITY);
        VbdCmdPutPtr(&b, VBD_QINFO_OUTPUT, identity);
        ASSERT_EQ(r.CommandEntry(G7_QUERY_INFO, &b), 0);
        ULONG version;
        memcpy(&version, identity + VBD_IDENTITY_CHIP_VERSION, sizeof(version));
        EXPECT_EQ((version >> 4) & 0xF, c.generation);
        // The same nibble tested as a threshold: of 4, 5 and 6 only the G9's 6 is above 5. The
        // inner parentheses are needed because > binds tighter than &.
        EXPECT_EQ((version >> 4 & 0xF) > 5, c.chip == g7::ChipGeneration::G9);

        // The register window is the device's, reaches past the G9 VXLAN port register
        // and holds writes made through the register accessors.
        ASSERT_GE(r.RegisterLength, 0x12000u);
        EXPECT_EQ(r.RegisterMapping, child.register_window());
        ULONG value = 0x10000 | 4789;
        // Written through the mapping the record hands to the function and read back through the
        // child's own pointer, so the value 0x112B5 returns only if both reach the same memory.
        WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(static_cast<PUCHAR>(r.RegisterMapping) + 0x11234), value);
        EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(child.register_window() + 0x11234)), value);
        EXPECT_EQ(r.CommandEntry(G7_FREE_CHILD_RESOURCES, &r), 0);
    }
}

TEST_F(BusChildTest, VectorsGrantedAreWhatTheBusHasUpToWhatWasWanted)
{
    struct Case {
        ULONG wanted;
        USHORT available;
        USHORT granted;
    };
    // The grant is the smaller of the two numbers, and 0 wanted means no upper limit: 20 of 32
    // gives 20, 40 of 32 gives 32, and 0 of 32 gives all 32.
    for (Case c : {Case{0, 32, 32}, Case{20, 32, 20}, Case{40, 32, 32}, Case{8, 8, 8}}) {
        g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
        // The count has to be set before NewChild, which hands the configuration to the child's
        // constructor.
        config.vectors_granted = c.available;
        g7::BusChild& child = NewChild(config);
        // The minimum of 6 stays below the smallest supply in the table, 8, so each of these
        // attaches can be met.
        VbdChildRecord r = NewRecord(c.wanted, 6);
        AttachTo(child, &r);
        EXPECT_EQ(r.VectorsGranted, c.granted) << "wanted " << c.wanted << " available " << c.available;
        EXPECT_EQ(r.CommandEntry(G7_FREE_CHILD_RESOURCES, &r), 0);
    }
}

TEST_F(BusChildTest, AttachChecksTheRecordAndHappensOnce)
{
    g7::BusChild& child = NewChild();
    VbdCommandEntry entry = QueryEntry(child);
    struct Case {
        const char* what;
        void (*spoil)(VbdChildRecord*);
    };
    // Each case starts from a good record and spoils one field, so a refusal can only come from
    // that field. The lambdas capture nothing and so convert to the plain function pointer in
    // Case.
    const Case cases[] = {
        {"kind", [](VbdChildRecord* r) { r->Kind = 3; }},
        {"version", [](VbdChildRecord* r) { r->Version = 0x61008000; }},
        {"size", [](VbdChildRecord* r) { r->Size = 352; }},
    };
    for (const Case& c : cases) {
        VbdChildRecord r = NewRecord();
        c.spoil(&r);
        // The entry is called directly because AttachTo asserts success. A refused attach must
        // leave the child free, or the good attach after the loop would get kBusEBUSY.
        EXPECT_EQ(entry(G7_ALLOC_CHILD_RESOURCES, &r), g7::kBusEINVAL) << c.what;
        EXPECT_FALSE(child.attached());
    }
    VbdChildRecord r = NewRecord();
    ASSERT_EQ(entry(G7_ALLOC_CHILD_RESOURCES, &r), 0);
    // A second, equally valid record, so that only the existing attachment can be the reason for
    // the refusal. The check that follows shows that the bus still points at the first record
    // itself, not at a copy, so a record must outlive its attachment.
    VbdChildRecord again = NewRecord();
    EXPECT_EQ(entry(G7_ALLOC_CHILD_RESOURCES, &again), g7::kBusEBUSY);
    EXPECT_EQ(child.attached_record(), &r);
    EXPECT_EQ(entry(G7_FREE_CHILD_RESOURCES, &r), 0);
}

TEST_F(BusChildTest, CommandsNeedAnAttachedChildAndItsHandle)
{
    g7::BusChild& child = NewChild();
    VbdCommandEntry entry = QueryEntry(child);
    VbdCmdBlock b;
    memset(&b, 0, sizeof(b));
    // The right handle is used even before the attach, so kBusENODEV here is about the missing
    // attachment and not about a wrong handle.
    b.ChildHandle = child.child_handle();
    EXPECT_EQ(entry(G7_STOP_CHILD, &b), g7::kBusENODEV);

    VbdChildRecord r = NewRecord();
    AttachTo(child, &r);
    b = BlockFor(r);
    // Flipping a bit is sure to give a handle other than the child's own, whatever value the bus
    // chose.
    b.ChildHandle ^= 0x100;
    EXPECT_EQ(entry(G7_REGISTER_CALLBACK, &b), g7::kBusEINVAL);
    b = BlockFor(r);
    EXPECT_EQ(entry(G7_STOP_CHILD, &b), 0);
    EXPECT_EQ(entry(G7_STOP_CHILD, nullptr), g7::kBusEINVAL);

    // Every command is on record with a copy of its block as sent and its result.
    b = BlockFor(r);
    VbdCmdPut32(&b, 0x08, 0x1234);
    entry(G7_FLUSH_FILTERS, &b);
    VbdCmdPut32(&b, 0x08, 0x9999);  // later changes do not reach the record
    auto commands = child.Commands();
    // In order: stop before the attach (11), the attach (0), the callback with the wrong handle
    // (78), the good stop and the stop with a null block (11, 11), then the filter flush (109).
    // Refused commands are recorded just like those that succeed.
    EXPECT_EQ(child.CommandCodes(), (std::vector<ULONG>{11, 0, 78, 11, 11, 109}));
    EXPECT_EQ(commands.back().block.size(), 128u);
    EXPECT_EQ(commands.back().Handle(), r.ChildHandle);
    EXPECT_EQ(commands.back().U32(0x08), 0x1234u);
    EXPECT_EQ(commands.back().result, 0);
    // Index 1 is the attach, whose argument is a child record and not a command block, so the copy
    // kept has the record's size instead of 128 bytes.
    EXPECT_EQ(commands[1].block.size(), sizeof(VbdChildRecord));
    // The three are the stop before the attach, the good one and the one with a null block.
    EXPECT_EQ(child.CommandCount(G7_STOP_CHILD), 3u);
    child.ClearCommands();
    EXPECT_TRUE(child.Commands().empty());
    EXPECT_EQ(entry(G7_FREE_CHILD_RESOURCES, &r), 0);
    // The first detach ended the attachment, so the second finds no attached child, the same
    // answer as for a command sent before any attach.
    EXPECT_EQ(entry(G7_FREE_CHILD_RESOURCES, &r), g7::kBusENODEV);
}

TEST_F(BusChildTest, QueryInfoCopiesTheIdentityBlockBySelector)
{
    g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G8);
    // A pattern in which neighbouring bytes differ, so a copy shifted by a few bytes does not
    // match. Bytes 0, 1 and 2 are 1, 8 and 15; byte 37 would be 260 and wraps to 4.
    for (size_t i = 0; i < config.identity_block.size(); i++) config.identity_block[i] = (uint8_t)(i * 7 + 1);
    g7::BusChild& child = NewChild(config);
    VbdChildRecord r = NewRecord();
    AttachTo(child, &r);
    struct Case {
        ULONG selector;
        int result;
        size_t copied;
    };
    // Selectors 2 and 516 copy the whole block, 1 copies only the first kIdentityRecordSize bytes,
    // and 3 is refused without touching the output.
    for (Case c : {Case{2, 0, VBD_IDENTITY_BLOCK_SIZE}, Case{516, 0, VBD_IDENTITY_BLOCK_SIZE},
                   Case{1, 0, g7::kIdentityRecordSize}, Case{3, g7::kBusEINVAL, 0}}) {
        SCOPED_TRACE(c.selector);
        // The 16 bytes past the block are a guard: the loop below expects them to hold 0xEE still,
        // so a copy that runs too long is caught.
        std::vector<uint8_t> out(VBD_IDENTITY_BLOCK_SIZE + 16, 0xEE);
        VbdCmdBlock b = BlockFor(r);
        VbdCmdPut32(&b, VBD_QINFO_SELECTOR, c.selector);
        VbdCmdPutPtr(&b, VBD_QINFO_OUTPUT, out.data());
        EXPECT_EQ(r.CommandEntry(G7_QUERY_INFO, &b), c.result);
        // The child's block: the adapter's free-list doorbell mask, offload set-up,
        // filter configuration and firmware version are written into it.
        const std::vector<uint8_t>& identity = child.config().identity_block;
        // True for the byte offsets that the child fills in itself. These are excused from the
        // comparison with the configuration the test passed in, but not from the comparison with
        // what the command copied out.
        auto adapters = [](size_t i) {
            return (i >= VBD_IDENTITY_FL_DB_MASK && i < VBD_IDENTITY_FL_DB_MASK + 4) ||
                   (i >= VBD_IDENTITY_MTU_TABLE && i < VBD_IDENTITY_OFLD_CONN_MODE + 4) ||
                   (i >= VBD_IDENTITY_FILTER_MODE && i < VBD_IDENTITY_INGRESS_CONFIG + 4) ||
                   (i >= VBD_IDENTITY_FW_VERSION && i < VBD_IDENTITY_FW_VERSION + 4) ||
                   (i >= VBD_IDENTITY_DUMP_SIZE && i < VBD_IDENTITY_DUMP_SIZE + 4);
        };
        // Two checks for each byte: the output must equal the child's block up to the copied
        // length and 0xEE after it, and the child's block must equal the test's configuration
        // outside the adapter's own fields. For selector 3 the copied length is 0, so all of the
        // output must be untouched.
        for (size_t i = 0; i < out.size(); i++) {
            uint8_t expected = i < c.copied ? identity[i] : 0xEE;
            if (i < c.copied && !adapters(i)) {
                ASSERT_EQ(identity[i], config.identity_block[i]) << "byte " << i;
            }
            ASSERT_EQ(out[i], expected) << "byte " << i;
        }
    }
    // A fresh block, as the one in the loop carried an output pointer; here that field stays null
    // from BlockFor.
    VbdCmdBlock b = BlockFor(r);
    VbdCmdPut32(&b, VBD_QINFO_SELECTOR, 2);
    EXPECT_EQ(r.CommandEntry(G7_QUERY_INFO, &b), g7::kBusEINVAL);  // no output buffer
    EXPECT_EQ(r.CommandEntry(G7_FREE_CHILD_RESOURCES, &r), 0);
}

TEST_F(BusChildTest, TestsReplaceAnswersAndInjectFailures)
{
    g7::BusChild& child = NewChild();
    VbdChildRecord r = NewRecord();
    AttachTo(child, &r);
    UCHAR identity[VBD_IDENTITY_BLOCK_SIZE];
    VbdCmdBlock b = BlockFor(r);
    VbdCmdPut32(&b, VBD_QINFO_SELECTOR, 2);
    VbdCmdPutPtr(&b, VBD_QINFO_OUTPUT, identity);

    // A fixed answer, then a handler that falls back on the bus's own answer.
    child.SetCommandResult(G7_QUERY_INFO, -5);
    memset(identity, 0xAB, sizeof(identity));
    EXPECT_EQ(r.CommandEntry(G7_QUERY_INFO, &b), -5);
    EXPECT_EQ(identity[0], 0xAB);
    int calls = 0;
    // The handler supersedes the fixed -5 set before it. By calling DefaultAnswer it can watch or
    // alter a command and still have the bus do the real work, here the identity copy.
    child.SetCommandHandler(G7_QUERY_INFO, [&calls](g7::BusChild& bus, ULONG code, void* block) {
        calls++;
        return bus.DefaultAnswer(code, block);
    });
    EXPECT_EQ(r.CommandEntry(G7_QUERY_INFO, &b), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_NE(identity[0], 0xAB);
    // A null handler brings back the bus's own answer, not the earlier -5; calls staying at 1
    // shows that the old handler no longer runs.
    child.SetCommandHandler(G7_QUERY_INFO, nullptr);
    EXPECT_EQ(r.CommandEntry(G7_QUERY_INFO, &b), 0);
    EXPECT_EQ(calls, 1);

    // Injected failures: after `skip` calls, `count` calls fail (0: every one).
    child.InjectCommandFailure(G7_QUERY_INFO, -110, 1, 2);
    std::vector<int> results;
    for (int i = 0; i < 5; i++) results.push_back(r.CommandEntry(G7_QUERY_INFO, &b));
    EXPECT_EQ(results, (std::vector<int>{0, -110, -110, 0, 0}));
    // With a count of 0 the failure does not run out, so it lasts until another injection replaces
    // it, as the one below does. Injected results also appear in the command record.
    child.InjectCommandFailure(G7_QUERY_INFO, -5, 0, 0);
    for (int i = 0; i < 3; i++) EXPECT_EQ(r.CommandEntry(G7_QUERY_INFO, &b), -5);
    EXPECT_EQ(child.Commands().back().result, -5);
    child.InjectCommandFailure(G7_QUERY_INFO, 0, 0, 1);  // one call answers 0 without the copy, then normal
    EXPECT_EQ(r.CommandEntry(G7_QUERY_INFO, &b), 0);
    EXPECT_EQ(r.CommandEntry(G7_FREE_CHILD_RESOURCES, &r), 0);
}

TEST_F(BusChildTest, ChildrenHaveTheirOwnEntriesAndAGoneChildsEntryFails)
{
    g7::BusChild& a = NewChild();
    g7::BusChild& b = NewChild(g7::DefaultBusChildConfig(g7::ChipGeneration::G7));
    // An entry takes only a command code and a block, with no pointer to the child, so each child
    // needs an entry of its own for a call to reach the right one.
    EXPECT_NE(a.command_entry(), b.command_entry());
    EXPECT_NE(a.child_handle(), b.child_handle());
    VbdChildRecord ra = NewRecord(), rb = NewRecord();
    AttachTo(a, &ra);
    AttachTo(b, &rb);
    VbdCmdBlock block = BlockFor(ra);
    ra.CommandEntry(G7_STOP_CHILD, &block);
    EXPECT_EQ(a.CommandCount(G7_STOP_CHILD), 1u);
    EXPECT_EQ(b.CommandCount(G7_STOP_CHILD), 0u);
    // A's handle at B's entry is refused.
    EXPECT_EQ(rb.CommandEntry(G7_STOP_CHILD, &block), g7::kBusEINVAL);

    // A driver can hold on to the entry longer than the child exists. The pointer must stay
    // callable after that and answer kBusENODEV.
    VbdCommandEntry stale = rb.CommandEntry;
    EXPECT_EQ(stale(G7_FREE_CHILD_RESOURCES, &rb), 0);
    // This destroys the second child, so the reference b must not be used from here on.
    children_.pop_back();
    // The block now carries the gone child's own handle, still in the test's record, so the
    // refusal is not the kBusEINVAL of a foreign handle.
    block = BlockFor(rb);
    EXPECT_EQ(stale(G7_STOP_CHILD, &block), g7::kBusENODEV);
    EXPECT_EQ(ra.CommandEntry(G7_FREE_CHILD_RESOURCES, &ra), 0);
}


// A function driver keys per-bus state on its PDO's driver object: every child of a
// machine belongs to the one g7bus driver, which outlives its children; another
// machine has its own.
TEST_F(BusChildTest, ChildrenOfAMachineArePdosOfItsOneBusDriver)
{
    PDRIVER_OBJECT bus = NewChild().pdo()->DriverObject;
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(NewChild(g7::DefaultBusChildConfig(g7::ChipGeneration::G7)).pdo()->DriverObject, bus);
    // NextDevice links the driver's devices with the newest at the head: the second child comes
    // first and leads to the first child.
    EXPECT_EQ(bus->DeviceObject, children_[1]->pdo()) << "the driver lists its devices, newest first";
    EXPECT_EQ(bus->DeviceObject->NextDevice, children_[0]->pdo());
    children_.clear();
    EXPECT_EQ(bus->DeviceObject, nullptr);
    EXPECT_EQ(NewChild().pdo()->DriverObject, bus) << "the bus driver stays while the machine runs";

    g7::Machine other;
    {
        // This scope nests inside the fixture's, and BusChild takes no machine argument: it joins
        // the one whose scope is current. The braces destroy the child first and then the scope,
        // so that both are gone before other.Shutdown looks for leftovers.
        g7::MachineScope on_other(other);
        g7::BusChild elsewhere;
        EXPECT_NE(elsewhere.pdo()->DriverObject, bus);
    }
    EXPECT_TRUE(other.Shutdown().empty());
}
// Notes the kind and the IRQL at which the bus made the call. The context must be a vector of such
// pairs, and the 0 returned is what FireEvent passes back to the test.
int CountingEvent(ULONG kind, PVOID context, PVOID data)
{
    UNREFERENCED_PARAMETER(data);
    auto* seen = static_cast<std::vector<std::pair<ULONG, KIRQL>>*>(context);
    seen->push_back({kind, KeGetCurrentIrql()});
    return 0;
}

TEST_F(BusChildTest, EveryCallbackKindCanBeRegisteredAndFired)
{
    g7::BusChild& child = NewChild();
    VbdChildRecord r = NewRecord();
    AttachTo(child, &r);
    std::vector<std::pair<ULONG, KIRQL>> seen;
    for (ULONG kind = 0; kind < VBD_CALLBACK_KIND_COUNT; kind++) {
        VbdCmdBlock b = BlockFor(r);
        VbdCmdPut32(&b, VBD_REGCB_KIND, kind);
        VbdCmdPutPtr(&b, VBD_REGCB_FN, reinterpret_cast<const void*>(&CountingEvent));
        VbdCmdPutPtr(&b, VBD_REGCB_CONTEXT, &seen);
        // The loop registers the same function and context for each kind, so the kind noted by the
        // callback is what tells the calls apart.
        ASSERT_EQ(r.CommandEntry(G7_REGISTER_CALLBACK, &b), 0) << kind;
    }
    VbdCmdBlock b = BlockFor(r);
    // Kinds run from 0 to VBD_CALLBACK_KIND_COUNT - 1, so this is the first value out of range.
    VbdCmdPut32(&b, VBD_REGCB_KIND, VBD_CALLBACK_KIND_COUNT);
    VbdCmdPutPtr(&b, VBD_REGCB_FN, reinterpret_cast<const void*>(&CountingEvent));
    EXPECT_EQ(r.CommandEntry(G7_REGISTER_CALLBACK, &b), g7::kBusEINVAL);

    // Even kinds are fired at PASSIVE_LEVEL and odd ones at DISPATCH_LEVEL, so a bus that ignored
    // the requested level would fail on every second kind. An optional holding 0 is the callback's
    // own answer; nullopt means that no callback was there to call.
    for (ULONG kind = 0; kind < VBD_CALLBACK_KIND_COUNT; kind++)
        EXPECT_EQ(child.FireEvent(kind, nullptr, kind % 2 ? DISPATCH_LEVEL : PASSIVE_LEVEL), std::optional<int>(0));
    ASSERT_EQ(seen.size(), (size_t)VBD_CALLBACK_KIND_COUNT);
    for (ULONG kind = 0; kind < VBD_CALLBACK_KIND_COUNT; kind++) {
        EXPECT_EQ(seen[kind].first, kind);
        EXPECT_EQ(seen[kind].second, kind % 2 ? DISPATCH_LEVEL : PASSIVE_LEVEL);
    }
    // FireEvent raises the IRQL only for the length of the call and must put it back.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(child.FireEvent(VBD_CALLBACK_KIND_COUNT, nullptr), std::nullopt);
    // Only event callbacks were registered here. The doorbell, link and upper-layer control
    // callbacks have registrations of their own, so firing those reaches nobody.
    EXPECT_FALSE(child.FireDoorbell(g7::DoorbellEvent::Hold));
    EXPECT_EQ(child.FireLink(1000, 1, 0), std::nullopt);
    EXPECT_EQ(child.FireUldControl(1), std::nullopt);
    EXPECT_EQ(r.CommandEntry(G7_FREE_CHILD_RESOURCES, &r), 0);
    // The detach drops the registrations, although the function did not withdraw them.
    for (ULONG kind = 0; kind < VBD_CALLBACK_KIND_COUNT; kind++) EXPECT_EQ(child.FireEvent(kind, nullptr), std::nullopt);
}

// These stand in as addresses to register; the test below does not have them called.
int NoLink(PVOID, ULONG, UCHAR, UCHAR) { return 0; }
void NoDoorbell(PVOID) {}
int NoUldControl(PVOID, int) { return 0; }

// A function that detaches with callbacks still registered would have a real bus call
// them on a context it frees: each detach names what it found, and what the function
// withdrew is not named.
TEST_F(BusChildTest, ADetachNamesTheCallbacksTheFunctionLeftRegistered)
{
    g7::BusChild& child = NewChild();
    VbdChildRecord r = NewRecord();
    // CountingEvent expects a vector as its context and this is an int, so these registrations
    // must not be fired while the child is attached. The test fires only after the last detach,
    // when nothing is called.
    int context = 0;
    // A withdrawal is the same command with the function pointer left null. The block is built
    // inside the lambda, at each call, because the handle is in the record only after AttachTo.
    auto registerEvent = [&](ULONG kind, bool withdraw) {
        VbdCmdBlock b = BlockFor(r);
        VbdCmdPut32(&b, VBD_REGCB_KIND, kind);
        if (!withdraw) VbdCmdPutPtr(&b, VBD_REGCB_FN, reinterpret_cast<const void*>(&CountingEvent));
        VbdCmdPutPtr(&b, VBD_REGCB_CONTEXT, &context);
        ASSERT_EQ(r.CommandEntry(G7_REGISTER_CALLBACK, &b), 0);
    };
    auto registerOthers = [&](bool withdraw) {
        VbdCmdBlock link = BlockFor(r);
        if (!withdraw) VbdCmdPutPtr(&link, VBD_LINKCB_FN, reinterpret_cast<const void*>(&NoLink));
        VbdCmdPutPtr(&link, VBD_LINKCB_CONTEXT, &context);
        ASSERT_EQ(r.CommandEntry(G7_REGISTER_LINK_CALLBACK, &link), 0);
        VbdCmdBlock doorbell = BlockFor(r);
        if (!withdraw) VbdCmdPutPtr(&doorbell, VBD_DBCB_HOLD, reinterpret_cast<const void*>(&NoDoorbell));
        VbdCmdPutPtr(&doorbell, VBD_DBCB_CONTEXT, &context);
        ASSERT_EQ(r.CommandEntry(G7_REGISTER_DB_CALLBACKS, &doorbell), 0);
        VbdCmdBlock control = BlockFor(r);
        if (!withdraw) VbdCmdPutPtr(&control, VBD_ULDCTL_FN, reinterpret_cast<const void*>(&NoUldControl));
        VbdCmdPutPtr(&control, VBD_ULDCTL_CONTEXT, &context);
        ASSERT_EQ(r.CommandEntry(G7_REGISTER_ULD_CONTROL, &control), 0);
    };

    // Everything withdrawn: the detach finds nothing.
    AttachTo(child, &r);
    registerEvent(2, false);
    registerOthers(false);
    registerEvent(2, true);
    registerOthers(true);
    ASSERT_EQ(r.CommandEntry(G7_FREE_CHILD_RESOURCES, &r), 0);
    EXPECT_TRUE(child.RegisteredAtDetach().empty());

    // The next attachment leaves two event kinds and the rest.
    AttachTo(child, &r);
    registerEvent(1, false);
    registerEvent(3, false);
    // Kind 4 is registered and withdrawn again, so it must be missing from the list. Kinds 1 and 3
    // and the three other callbacks remain, which makes five entries.
    registerEvent(4, false);
    registerEvent(4, true);
    registerOthers(false);
    ASSERT_EQ(r.CommandEntry(G7_FREE_CHILD_RESOURCES, &r), 0);
    const std::vector<std::string> left = child.RegisteredAtDetach();
    ASSERT_EQ(left.size(), 5u);
    // The order is part of what is checked: event kinds in rising order, then link, doorbell and
    // upper-layer control.
    const char* expected[] = {"event callback of kind 1", "event callback of kind 3", "link callback",
                              "doorbell callbacks", "upper-layer control callback"};
    // rfind with position 0 matches only at the start of the string, so the text may go on after
    // the expected words.
    for (size_t i = 0; i < left.size(); i++) EXPECT_EQ(left[i].rfind(expected[i], 0), 0u) << left[i];
    // The bus calls none of them after the detach.
    EXPECT_EQ(child.FireEvent(1, nullptr), std::nullopt);
    EXPECT_EQ(child.FireLink(1000, 1, 0), std::nullopt);
}

// A dump callback that holds the bus's call until the test lets it go.
struct HeldDump {
    KEVENT entered;
    KEVENT release;
    volatile LONG ended = 0;
    g7::BusChild* child = nullptr;
    std::optional<std::vector<char>> answer;

    static int Callback(ULONG, PVOID context, PVOID)
    {
        auto* self = static_cast<HeldDump*>(context);
        // Signalled before the wait, so that once the test sees it the bus is known to be inside
        // the call. The ended flag is set only after the wait, as the callback's last act.
        KeSetEvent(&self->entered, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&self->release, Executive, KernelMode, FALSE, nullptr);
        InterlockedExchange(&self->ended, 1);
        return 0;
    }
    static void Run(PVOID context)
    {
        auto* self = static_cast<HeldDump*>(context);
        // Written by the system thread, so the test may read the answer only after joining it.
        self->answer = g7::BusDebugDumpBuffer(*self->child, VbdCallbackNicDump, 0);
        PsTerminateSystemThread(STATUS_SUCCESS);
    }
};

// The bus copies a registration before it calls it: a withdrawal that returned while
// the call still ran would let the function free what the dump walks.
TEST_F(BusChildTest, AWithdrawalWaitsForADumpInProgressOfItsKind)
{
    g7::BusChild& child = NewChild();
    VbdChildRecord r = NewRecord();
    AttachTo(child, &r);
    HeldDump dump;
    dump.child = &child;
    // Notification events stay set once signalled, so it does not matter whether the wait or the
    // signal comes first.
    KeInitializeEvent(&dump.entered, NotificationEvent, FALSE);
    KeInitializeEvent(&dump.release, NotificationEvent, FALSE);
    auto registerDump = [&](bool withdraw) {
        VbdCmdBlock b = BlockFor(r);
        VbdCmdPut32(&b, VBD_REGCB_KIND, VbdCallbackNicDump);
        if (!withdraw) VbdCmdPutPtr(&b, VBD_REGCB_FN, reinterpret_cast<const void*>(&HeldDump::Callback));
        VbdCmdPutPtr(&b, VBD_REGCB_CONTEXT, &dump);
        return r.CommandEntry(G7_REGISTER_CALLBACK, &b);
    };
    ASSERT_EQ(registerDump(false), 0);
    PKTHREAD thread = g7_test::StartSystemThread(&HeldDump::Run, &dump);
    // Without this wait the withdrawal could run before the dump had begun, and the test would
    // show nothing about waiting.
    KeWaitForSingleObject(&dump.entered, Executive, KernelMode, FALSE, nullptr);

    // Another kind's withdrawal does not wait for it.
    VbdCmdBlock other = BlockFor(r);
    VbdCmdPut32(&other, VBD_REGCB_KIND, VbdCallbackIwarpDump);
    EXPECT_EQ(r.CommandEntry(G7_REGISTER_CALLBACK, &other), 0);

    // The dump is let go a millisecond into the withdrawal of its own kind, which
    // returns only after it ended.
    KTIMER timer;
    KeInitializeTimer(&timer);
    KDPC dpc;
    KeInitializeDpc(
        &dpc, [](PKDPC, PVOID event, PVOID, PVOID) { KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE); },
        &dump.release);
    LARGE_INTEGER due;
    // KeSetTimer takes a negative due time as relative to now.
    due.QuadPart = -g7::Milliseconds(1);
    KeSetTimer(&timer, due, &dpc);
    const g7::Ticks start = machine_.Now();
    EXPECT_EQ(registerDump(true), 0);
    // Exchanging 0 for 0 reads the flag atomically and leaves it as it is. It must be read before
    // the join: after that it would be 1 even if the withdrawal had not waited.
    EXPECT_EQ(InterlockedCompareExchange(&dump.ended, 0, 0), 1);
    EXPECT_GE(machine_.Now() - start, g7::Milliseconds(1));
    g7_test::JoinSystemThread(thread);
    EXPECT_TRUE(dump.answer.has_value());
    // After it the bus takes no dump of that kind.
    EXPECT_EQ(g7::BusDebugDumpBuffer(child, VbdCallbackNicDump, 0), std::nullopt);
    ASSERT_EQ(r.CommandEntry(G7_FREE_CHILD_RESOURCES, &r), 0);
    EXPECT_TRUE(child.RegisteredAtDetach().empty());
}

// A link, doorbell or upper-layer control callback that holds the bus's call until the
// test lets it go (fired at PASSIVE_LEVEL from a system thread, so that it may wait).
struct HeldCall {
    enum Kind { Link, Doorbell, Control } kind;
    KEVENT entered;
    KEVENT release;
    volatile LONG ended = 0;
    g7::BusChild* child = nullptr;

    // The shared body of the three callbacks: tell the test that the call is under way, wait to be
    // let go, then mark the end. A withdrawal that returns with ended still 0 did not wait.
    void Hold()
    {
        KeSetEvent(&entered, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
        InterlockedExchange(&ended, 1);
    }
    static int OnLink(PVOID context, ULONG, UCHAR, UCHAR)
    {
        static_cast<HeldCall*>(context)->Hold();
        return 0;
    }
    static void OnDoorbell(PVOID context) { static_cast<HeldCall*>(context)->Hold(); }
    static int OnControl(PVOID context, int)
    {
        static_cast<HeldCall*>(context)->Hold();
        return 0;
    }
    static void Run(PVOID context)
    {
        auto* self = static_cast<HeldCall*>(context);
        // The level is given explicitly because Hold waits without a timeout, which is not allowed
        // at DISPATCH_LEVEL. The results are dropped, as the test judges by the ended flag.
        if (self->kind == Link) (void)self->child->FireLink(1000, 1, 0, PASSIVE_LEVEL);
        if (self->kind == Doorbell) (void)self->child->FireDoorbell(g7::DoorbellEvent::Hold, PASSIVE_LEVEL);
        if (self->kind == Control) (void)self->child->FireUldControl(1, PASSIVE_LEVEL);
        PsTerminateSystemThread(STATUS_SUCCESS);
    }
};

// As for the event kinds: the function frees the context these callbacks name once the
// withdrawal returns, so a call the bus already made must end first.
TEST_F(BusChildTest, AWithdrawalWaitsForALinkDoorbellOrControlCallInProgress)
{
    for (HeldCall::Kind kind : {HeldCall::Link, HeldCall::Doorbell, HeldCall::Control}) {
        SCOPED_TRACE(static_cast<int>(kind));
        g7::BusChild& child = NewChild();
        VbdChildRecord r = NewRecord();
        AttachTo(child, &r);
        // Made anew in each round, so ended starts at 0. The system thread uses this object on the
        // test's stack, so the join has to come before the round ends.
        HeldCall call;
        call.kind = kind;
        call.child = &child;
        KeInitializeEvent(&call.entered, NotificationEvent, FALSE);
        KeInitializeEvent(&call.release, NotificationEvent, FALSE);
        // Each of the three callbacks has its own command and its own fields in the block, so the
        // kind selects both. The context is passed on a withdrawal too; only the missing function
        // pointer makes it one.
        auto registerIt = [&](bool withdraw) {
            VbdCmdBlock b = BlockFor(r);
            ULONG code = 0;
            if (kind == HeldCall::Link) {
                code = G7_REGISTER_LINK_CALLBACK;
                if (!withdraw) VbdCmdPutPtr(&b, VBD_LINKCB_FN, reinterpret_cast<const void*>(&HeldCall::OnLink));
                VbdCmdPutPtr(&b, VBD_LINKCB_CONTEXT, &call);
            } else if (kind == HeldCall::Doorbell) {
                code = G7_REGISTER_DB_CALLBACKS;
                if (!withdraw) VbdCmdPutPtr(&b, VBD_DBCB_HOLD, reinterpret_cast<const void*>(&HeldCall::OnDoorbell));
                VbdCmdPutPtr(&b, VBD_DBCB_CONTEXT, &call);
            } else {
                code = G7_REGISTER_ULD_CONTROL;
                if (!withdraw) VbdCmdPutPtr(&b, VBD_ULDCTL_FN, reinterpret_cast<const void*>(&HeldCall::OnControl));
                VbdCmdPutPtr(&b, VBD_ULDCTL_CONTEXT, &call);
            }
            return r.CommandEntry(code, &b);
        };
        ASSERT_EQ(registerIt(false), 0);
        PKTHREAD thread = g7_test::StartSystemThread(&HeldCall::Run, &call);
        KeWaitForSingleObject(&call.entered, Executive, KernelMode, FALSE, nullptr);

        KTIMER timer;
        KeInitializeTimer(&timer);
        KDPC dpc;
        KeInitializeDpc(
            &dpc,
            [](PKDPC, PVOID event, PVOID, PVOID) { KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE); },
            &call.release);
        LARGE_INTEGER due;
        due.QuadPart = -g7::Milliseconds(1);
        // Armed before the withdrawal, which blocks this thread until the DPC has set the release
        // event.
        KeSetTimer(&timer, due, &dpc);
        const g7::Ticks start = machine_.Now();
        EXPECT_EQ(registerIt(true), 0);
        // Checked ahead of the join, so that a 1 is owed to the withdrawal's waiting and not to
        // the join's.
        EXPECT_EQ(InterlockedCompareExchange(&call.ended, 0, 0), 1);
        EXPECT_GE(machine_.Now() - start, g7::Milliseconds(1));
        g7_test::JoinSystemThread(thread);
        ASSERT_EQ(r.CommandEntry(G7_FREE_CHILD_RESOURCES, &r), 0);
        EXPECT_TRUE(child.RegisteredAtDetach().empty());
    }
}

TEST_F(BusChildTest, LogEventNeedsAFormatAndItsArguments)
{
    g7::BusChild& child = NewChild();
    VbdChildRecord r = NewRecord();
    AttachTo(child, &r);
    VbdCmdBlock b = BlockFor(r);
    // Only the level is set and the format pointer stays null, so the command must be refused and
    // must not leave a line in the log.
    VbdCmdPut32(&b, VBD_LOGEV_LEVEL, 2);
    EXPECT_EQ(r.CommandEntry(G7_LOG_EVENT, &b), g7::kBusEINVAL);
    EXPECT_TRUE(child.LogLines().empty());
    EXPECT_EQ(r.CommandEntry(G7_FREE_CHILD_RESOURCES, &r), 0);
}

TEST_F(BusChildTest, CommandSixtyThreeAnswersTheLinkTheAdapterHasNow)
{
    g7::BusChild& child = NewChild();
    VbdChildRecord r = NewRecord();
    AttachTo(child, &r);
    const struct {
        bool up;
        ULONG speed;
        UCHAR pause;
    } steps[] = {{false, 25'000, 0}, {true, 25'000, 3}, {true, 100'000, 1}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.speed);
        // Nothing registered for command 10: the change is kept, nobody is told.
        EXPECT_EQ(child.SetPortLink(step.up, step.speed, step.pause), std::nullopt);
        VbdLinkBlock link{};
        VbdCmdBlock b = BlockFor(r);
        VbdCmdPutPtr(&b, 0x30, &link);
        ASSERT_EQ(r.CommandEntry(G7_GET_PORT_STATUS, &b), 0);
        EXPECT_EQ(link.LinkUp, step.up ? 1 : 0);
        // A link that is down reports speed 0 even though SetPortLink was given a speed: the first
        // step sets 25,000 and must read 0, the second sets the same number with the link up and
        // must read 25,000.
        EXPECT_EQ(link.SpeedMbps, step.up ? step.speed : 0u);
        EXPECT_EQ(link.PauseBits, step.pause);
    }
    EXPECT_EQ(r.CommandEntry(G7_FREE_CHILD_RESOURCES, &r), 0);
}

}  // namespace

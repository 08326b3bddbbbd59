// The test controller's model without a transport: what it refuses (one table, each case
// one thing wrong on an otherwise good controller), what each profile answers, and the
// NVM commands on the in-memory namespaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "controller_model.h"

namespace {

using namespace nvmfctl;

// Drives a ControllerModel by plain calls, with no network in between. The helpers build
// submission entries and pass them to Run, which takes each one through Admit, Execute and Finish
// against a QueueState and returns the completion and data. Most tests call Up first, since Admin
// and Rw work on the admin_ and io_ queues that it connects; the tests that check bring-up itself
// do those steps by hand. Time is the counter now_, moved forward by the tests, so the readiness
// delays are checked without waiting.
const uint8_t kHostId[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const char kHostNqn[] = "nqn.2026-12.io.qv.test:host-a";

// What one command came to. When held is true the model has kept the command, Finish was not
// called and cqe carries no result, so check held before reading a status.
struct Answer {
    Cqe cqe;
    std::vector<uint8_t> data;
    bool held = false;
};

// The helpers are public: the refusal table's cases call them on the fixture.
class ModelTest : public ::testing::Test {
public:
    // Replaces the whole controller but leaves admin_, io_ and cntlid_ as they were. Those still
    // describe the old controller, so run Up, or Queue and Connect, again before sending commands.
    void Use(Profile p) { model_ = std::make_unique<ControllerModel>(std::move(p)); }
    ControllerModel& m()
    {
        // A test that names no profile gets the rich one, and clearing model_ yields a fresh
        // controller at the next call.
        if (model_ == nullptr) Use(RichProfile());
        return *model_;
    }

    // One command through Admit, Execute and Finish; `in` is the host's data.
    Answer Run(QueueState& q, const uint8_t* e, const std::vector<uint8_t>& in = {})
    {
        Answer a;
        const Admission ad = m().Admit(q, e, now_);
        if (ad.refused) {
            // A refused command is completed too, with the status and DW0 from Admit. The last
            // argument is false for a command id conflict: the id belongs to the earlier command,
            // and releasing it here would drop that command from the outstanding set.
            a.cqe = m().Finish(q, e, ad.status, ad.dw0, 0, !ad.cid_conflict);
            return a;
        }
        std::vector<uint8_t> data = in;
        // Grows the buffer with zeros to the length Admit reported, so a command sent with little
        // or no `in` still hands Execute a full transfer. Taking the maximum means that longer
        // input is not cut.
        if (ad.direction == Direction::FromHost) data.resize(std::max<size_t>(data.size(), ad.length));
        const Outcome o = m().Execute(q, e, data.empty() ? nullptr : data.data(), static_cast<uint32_t>(data.size()), now_);
        a.held = o.hold;
        a.data = o.data;
        // A held command has no completion yet, so Finish must not run for it.
        if (!o.hold) a.cqe = m().Finish(q, e, o.status, o.dw0, o.dw1);
        return a;
    }
    // The address and key are placeholders that no adapter resolves; what the cases vary is the
    // descriptor's length and type.
    static void Keyed(uint8_t* e, uint32_t length) { WriteKeyedSgl(e, 0x10000, length, 0x1234, true); }

    QueueState Queue(uint16_t qid, uint16_t hsqsize)
    {
        QueueState q;
        q.qid = qid;
        q.hsqsize = hsqsize;
        // Queue sizes in the Connect fields count from zero, so hsqsize 31 means 32 entries, and
        // the receive queue must be at least hsqsize + 1. CheckRequest refuses a smaller one.
        q.hrqsize = static_cast<uint16_t>(hsqsize + 1);
        return q;
    }
    // Builds a valid Connect for q, using the model's own subsystem name when subnqn is empty.
    // `change` runs last, on the finished entry (first argument) and connect data (second), so a
    // case can spoil one field without the builders overwriting it. sqsize is separate from
    // q.hsqsize so that the two can disagree.
    Answer Connect(QueueState& q, uint16_t sqsize, uint16_t cntlid, const std::string& subnqn = "",
                   const std::function<void(uint8_t*, uint8_t*)>& change = {})
    {
        uint8_t e[kSqeSize];
        BuildConnect(e, cid_++, ConnectFields{q.qid, sqsize, 0, 0});
        Keyed(e, kConnectDataSize);
        std::vector<uint8_t> d(kConnectDataSize);
        BuildConnectData(d.data(), kHostId, cntlid, subnqn.empty() ? m().profile().subnqn : subnqn, kHostNqn);
        if (change) change(e, d.data());
        return Run(q, e, d);
    }
    // `value` matters only for a set and `eight` only for a get, where it asks for an 8-byte
    // property.
    Answer Prop(QueueState& q, bool set, uint32_t offset, uint64_t value = 0, bool eight = false)
    {
        uint8_t e[kSqeSize];
        if (set) BuildPropertySet(e, cid_++, offset, value);
        else BuildPropertyGet(e, cid_++, offset, eight);
        return Run(q, e);
    }
    Answer Admin(uint8_t opcode, uint32_t nsid, uint32_t cdw10, uint32_t cdw11 = 0, uint32_t length = 0)
    {
        uint8_t e[kSqeSize];
        BuildCommand(e, opcode, cid_++, nsid);
        SetCdw(e, sqe::kCdw10, cdw10);
        SetCdw(e, sqe::kCdw11, cdw11);
        // Length 0 leaves the descriptor as BuildCommand made it, for commands that carry no data.
        if (length != 0) Keyed(e, length);
        return Run(admin_, e);
    }
    Answer Rw(uint8_t opcode, uint32_t nsid, uint64_t lba, uint32_t blocks, const std::vector<uint8_t>& in = {},
              uint32_t block_size = 512)
    {
        uint8_t e[kSqeSize];
        BuildCommand(e, opcode, cid_++, nsid);
        PutLe64(e + sqe::kCdw10, lba);
        // The block count in CDW12 is zero-based: 4 blocks are sent as 3. Passing blocks as 0
        // would wrap to 0xFFFFFFFF, so callers give at least 1, and block_size must match the
        // namespace for the descriptor length to fit.
        SetCdw(e, sqe::kCdw12, blocks - 1);
        Keyed(e, blocks * block_size);
        return Run(io_, e, in);
    }
    // The admin queue connected, the controller enabled and ready, queue 1 connected.
    void Up()
    {
        // The order matters: properties need a connected admin queue, and an I/O Connect needs a
        // ready controller and the controller id from the admin Connect. A failed ASSERT leaves
        // only this helper, not the test that called it.
        admin_ = Queue(0, 31);
        // Controller id 0xFFFF asks the controller to allocate one; the id comes back in the low
        // 16 bits of DW0.
        const Answer c = Connect(admin_, 31, 0xFFFF);
        ASSERT_EQ(c.cqe.status, kScSuccess);
        cntlid_ = static_cast<uint16_t>(c.cqe.dw0);
        // In CC, bit 0 enables the controller, the 6 in bits 19:16 sets 64-byte submission entries
        // (2^6) and the 4 in bits 23:20 sets 16-byte completions (2^4).
        ASSERT_EQ(Prop(admin_, true, kPropCc, 0x460001).cqe.status, kScSuccess);
        ASSERT_EQ(Prop(admin_, false, kPropCsts).cqe.dw0 & kCstsRdy, kCstsRdy);
        io_ = Queue(1, 127);
        // A profile without I/O queues, such as the discovery one, stops here with io_ set up but
        // not connected. Otherwise SQSIZE is cut to the profile's limit, so the 63-entry profile
        // connects with 63.
        if (m().profile().max_io_queues != 0) {
            ASSERT_EQ(Connect(io_, std::min<uint16_t>(127, m().profile().mqes), cntlid_).cqe.status, kScSuccess);
        }
    }

    std::unique_ptr<ControllerModel> model_;
    QueueState admin_, io_;
    uint16_t cntlid_ = 0;
    // Counts up for each command the helpers build, so a new command does not clash with one still
    // outstanding.
    uint16_t cid_ = 1;
    // The time handed to Admit and Execute, in microseconds. It moves only when a test adds to it.
    uint64_t now_ = 1000;
};

// Each case breaks one thing of an otherwise good command on a ready controller.
TEST_F(ModelTest, RefusesWhatARealControllerRefuses)
{
    struct Case {
        const char* name;
        std::function<Answer(ModelTest&)> run;
        uint16_t status;
        // Stays 0 except for the invalid-parameter refusals of Connect, where it gives the offset
        // of the offending field and whether that lies in the entry or in the data.
        uint32_t dw0 = 0;
    };
    // Makes a case from a good read of 8 blocks: CDW12 is 7 and the descriptor covers 8 * 512 =
    // 4096 bytes. `change` is applied last and is captured by value, because the returned lambda
    // outlives this call.
    auto read = [](std::function<void(uint8_t*)> change) {
        return [change](ModelTest& t) {
            uint8_t e[kSqeSize];
            BuildCommand(e, kOpRead, t.cid_++, 1);
            SetCdw(e, sqe::kCdw12, 7);
            Keyed(e, 4096);
            change(e);
            return t.Run(t.io_, e);
        };
    };
    // Uses queue 2 because Up has already connected queue 1. The private data announces 127, so
    // SQSIZE 127 is good until a case changes something.
    auto connect_io = [](uint16_t sqsize, std::function<void(uint8_t*, uint8_t*)> change) {
        return [sqsize, change](ModelTest& t) {
            QueueState q = t.Queue(2, 127);
            return t.Connect(q, sqsize, t.cntlid_, "", change);
        };
    };
    // The LBA near 2^64 checks for overflow: the read starts at 2^64 - 4 and is 8 blocks long, so
    // its end wraps to 4 in 64 bits and a simple comparison of that sum with the capacity would
    // accept it.
    const Case cases[] = {
        {"a command before Connect", [](ModelTest& t) {
             QueueState q = t.Queue(2, 127);
             uint8_t e[kSqeSize];
             BuildCommand(e, kOpFlush, 1, 1);
             return t.Run(q, e);
         }, kScCommandSequence},
        {"a second Connect", [](ModelTest& t) { return t.Connect(t.io_, 127, t.cntlid_); }, kScCommandSequence},
        {"PRPs (PSDT 00)", read([](uint8_t* e) { e[sqe::kFlags] = 0; }), kScInvalidField},
        {"PSDT 11", read([](uint8_t* e) { e[sqe::kFlags] = 0xC0; }), kScInvalidField},
        {"a fused command", read([](uint8_t* e) { e[sqe::kFlags] |= 1; }), kScInvalidField},
        {"CDW2 set", read([](uint8_t* e) { e[sqe::kCdw2] = 1; }), kScInvalidField},
        {"a metadata pointer", read([](uint8_t* e) { e[sqe::kMptr + 7] = 1; }), kScInvalidField},
        {"protection information asked", read([](uint8_t* e) { e[sqe::kCdw12 + 3] = 0x04; }), kScInvalidField},
        {"an SGL segment descriptor", read([](uint8_t* e) { e[sqe::kSgl + 15] = 0x20; }), kScSglTypeInvalid},
        {"keyed sub-type 1", read([](uint8_t* e) { e[sqe::kSgl + 15] = 0x41; }), kScSglTypeInvalid},
        {"in-capsule data", read([](uint8_t* e) { e[sqe::kSgl + 15] = 0x01; }), kScSglLengthInvalid},
        {"an SGL one byte short", read([](uint8_t* e) { PutLe24(e + sqe::kSgl + 8, 4095); }), kScSglLengthInvalid},
        {"an LBA range past the end", read([](uint8_t* e) { PutLe64(e + sqe::kCdw10, 8190); }), kScLbaOutOfRange},
        {"an LBA near 2^64", read([](uint8_t* e) { PutLe64(e + sqe::kCdw10, ~0ull - 3); }), kScLbaOutOfRange},
        {"an inactive namespace", read([](uint8_t* e) { PutLe32(e + sqe::kNsid, 9); }), kScInvalidNamespace},
        {"more than MDTS", read([](uint8_t* e) {
             SetCdw(e, sqe::kCdw12, 511);
             // 512 blocks of 512 bytes are 262144 bytes. The descriptor is raised to match, so the
             // transfer size is what gets refused and not a length mismatch.
             PutLe24(e + sqe::kSgl + 8, 512 * 512);
         }), kScInvalidField},
        {"an unknown I/O opcode", read([](uint8_t* e) { e[sqe::kOpcode] = 0x7E; }), kScInvalidOpcode},
        {"an unknown admin opcode", [](ModelTest& t) { return t.Admin(0xC0, 0, 0); }, kScInvalidOpcode},
        {"an unknown Fabrics type", [](ModelTest& t) {
             uint8_t e[kSqeSize];
             BuildPropertyGet(e, t.cid_++, kPropCc, false);
             e[sqe::kFctype] = 0x07;
             return t.Run(t.admin_, e);
         }, kScInvalidOpcode},
        {"a Fabrics reserved byte", [](ModelTest& t) {
             uint8_t e[kSqeSize];
             BuildPropertyGet(e, t.cid_++, kPropCc, false);
             e[5] = 1;
             return t.Run(t.admin_, e);
         }, kScInvalidField},
        {"a property on an I/O queue", [](ModelTest& t) { return t.Prop(t.io_, false, kPropCsts); }, kScInvalidField},
        {"CAP read as 4 bytes", [](ModelTest& t) { return t.Prop(t.admin_, false, kPropCap); }, kScInvalidField},
        {"an unknown property", [](ModelTest& t) { return t.Prop(t.admin_, false, 0x30); }, kScInvalidField},
        {"Identify CNS 0x55", [](ModelTest& t) { return t.Admin(kOpIdentify, 0, 0x55, 0, 4096); }, kScInvalidField},
        {"Identify NSID 0", [](ModelTest& t) { return t.Admin(kOpIdentify, 0, 0, 0, 4096); }, kScInvalidNamespace},
        {"Identify into 4095 bytes", [](ModelTest& t) { return t.Admin(kOpIdentify, 0, 1, 0, 4095); },
         kScSglLengthInvalid},
        {"a saved feature", [](ModelTest& t) { return t.Admin(kOpSetFeatures, 0, 0x80000004u, 0x150); },
         kScFeatureNotSaveable},
        {"Reservation Persistence read of no namespace", [](ModelTest& t) { return t.Admin(kOpGetFeatures, 0, 0x83); },
         kScInvalidField},
        {"Reservation Persistence read of every namespace",
         [](ModelTest& t) { return t.Admin(kOpGetFeatures, 0xFFFFFFFF, 0x83); }, kScInvalidField},
        {"Reservation Persistence of an inactive namespace",
         [](ModelTest& t) { return t.Admin(kOpGetFeatures, 9, 0x83); }, kScInvalidNamespace},
        {"Reservation Persistence set for no namespace",
         [](ModelTest& t) { return t.Admin(kOpSetFeatures, 0, 0x83, 1); }, kScInvalidField},
        {"a known host NQN with another host id", [](ModelTest& t) {
             QueueState q = t.Queue(0, 31);
             // Up has connected this host NQN with kHostId. Changing the last id byte from 16 to
             // 17 keeps the name but breaks the pairing.
             return t.Connect(q, 31, 0xFFFF, "", [](uint8_t*, uint8_t* d) { d[kCdHostId + 15] ^= 0x01; });
         }, kScConnectInvalidHost},
        {"65535 queues asked", [](ModelTest& t) { return t.Admin(kOpSetFeatures, 0, 7, 0xFFFF); }, kScInvalidField},
        {"queues asked again once they exist", [](ModelTest& t) { return t.Admin(kOpSetFeatures, 0, 7, 0x00030003); },
         kScCommandSequence},
        {"Connect SQSIZE above MQES", connect_io(128, {}), kScConnectInvalidParameters,
         ConnectInvalidDw0(kConnectSqsize, false)},
        {"Connect SQSIZE above the private data's", [](ModelTest& t) {
             // 64 is below the 127 that this controller accepts elsewhere, so only the smaller
             // size in this queue's private data can refuse it.
             QueueState q = t.Queue(2, 63);
             return t.Connect(q, 64, t.cntlid_);
         }, kScConnectInvalidParameters, ConnectInvalidDw0(kConnectSqsize, false)},
        {"Connect for another queue than the connection's",
         connect_io(127, [](uint8_t* e, uint8_t*) { PutLe16(e + kConnectQid, 3); }), kScConnectInvalidParameters,
         ConnectInvalidDw0(kConnectQid, false)},
        {"Connect RECFMT 1", connect_io(127, [](uint8_t* e, uint8_t*) { PutLe16(e + kConnectRecfmt, 1); }),
         kScConnectIncompatibleFormat},
        {"Connect reserved byte 47", connect_io(127, [](uint8_t* e, uint8_t*) { e[47] = 1; }), kScInvalidField},
        {"Connect of an unknown controller", connect_io(127, [](uint8_t*, uint8_t* d) { PutLe16(d + kCdCntlid, 77); }),
         kScConnectInvalidParameters, ConnectInvalidDw0(kCdCntlid, true)},
        {"Connect from another host id", connect_io(127, [](uint8_t*, uint8_t* d) { d[kCdHostId] ^= 0xFF; }),
         kScConnectInvalidParameters, ConnectInvalidDw0(kCdCntlid, true)},
        {"Connect to another subsystem", connect_io(127, [](uint8_t*, uint8_t* d) { d[kCdSubNqn + 5] = 'X'; }),
         kScConnectInvalidParameters, ConnectInvalidDw0(kCdSubNqn, true)},
        {"Connect with an unterminated host NQN",
         connect_io(127, [](uint8_t*, uint8_t* d) { std::memset(d + kCdHostNqn, 'a', kNqnField); }),
         kScConnectInvalidParameters, ConnectInvalidDw0(kCdHostNqn, true)},
        {"admin Connect asking for controller 1", [](ModelTest& t) {
             QueueState q = t.Queue(0, 31);
             return t.Connect(q, 31, 1);
         }, kScConnectInvalidParameters, ConnectInvalidDw0(kCdCntlid, true)},
        {"admin Connect of 16 entries", [](ModelTest& t) {
             QueueState q = t.Queue(0, 31);
             // SQSIZE 15 means 16 entries, fewer than the 32 that an admin queue must have; Up
             // uses 31.
             return t.Connect(q, 15, 0xFFFF);
         }, kScConnectInvalidParameters, ConnectInvalidDw0(kConnectSqsize, false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts on a new controller, since Up reaches m(), which builds one. A case
        // that connects a queue or changes a feature cannot affect the next.
        model_.reset();
        Up();
        const Answer a = c.run(*this);
        EXPECT_EQ(a.cqe.status, c.status) << StatusName(a.cqe.status);
        EXPECT_EQ(a.cqe.dw0, c.dw0);
        EXPECT_TRUE(a.data.empty()) << "a refused command moves no data";
    }
}

TEST_F(ModelTest, ReservationPersistenceIsKeptPerNamespace)
{
    Up();
    ASSERT_EQ(Admin(kOpSetFeatures, 1, 0x83, 1).cqe.status, kScSuccess);
    EXPECT_EQ(Admin(kOpGetFeatures, 1, 0x83).cqe.dw0, 1u);
    EXPECT_EQ(Admin(kOpGetFeatures, 2, 0x83).cqe.dw0, 0u);
    // A set with NSID 0xFFFFFFFF reaches every namespace, as namespace 2 shows after reading 0
    // before it. A get with that NSID is refused, since there would be no single value to return.
    ASSERT_EQ(Admin(kOpSetFeatures, 0xFFFFFFFF, 0x83, 1).cqe.status, kScSuccess);
    EXPECT_EQ(Admin(kOpGetFeatures, 2, 0x83).cqe.dw0, 1u);
}

TEST_F(ModelTest, NothingButFabricsBeforeReadyAndIoConnectOnlyWhenReady)
{
    Use(SlowReadyProfile(300000));
    admin_ = Queue(0, 31);
    const Answer c = Connect(admin_, 31, 0xFFFF);
    ASSERT_EQ(c.cqe.status, kScSuccess);
    cntlid_ = static_cast<uint16_t>(c.cqe.dw0);
    EXPECT_EQ(Admin(kOpIdentify, 0, 1, 0, 4096).cqe.status, kScCommandSequence);
    // DW0 holds the low half of CAP, with TO in bits 31:24 in units of 500 ms. The delay of 300000
    // microseconds is 300 ms, so TO must be at least 1 or a host would give up too early.
    EXPECT_GE(Prop(admin_, false, kPropCap, 0, true).cqe.dw0 >> 24, 1u) << "CAP.TO covers the delay";
    ASSERT_EQ(Prop(admin_, true, kPropCc, 0x460001).cqe.status, kScSuccess);
    // One microsecond short of the delay. Adding the last one below makes the controller ready, so
    // the limit is inclusive.
    now_ += 299999;
    EXPECT_EQ(Prop(admin_, false, kPropCsts).cqe.dw0 & kCstsRdy, 0u);
    io_ = Queue(1, 127);
    // This refusal must leave io_ unconnected, because the same queue state connects successfully
    // once the controller is ready.
    EXPECT_EQ(Connect(io_, 127, cntlid_).cqe.status, kScCommandSequence);
    now_ += 1;
    EXPECT_EQ(Prop(admin_, false, kPropCsts).cqe.dw0 & kCstsRdy, kCstsRdy);
    EXPECT_EQ(Connect(io_, 127, cntlid_).cqe.status, kScSuccess);
    EXPECT_EQ(Admin(kOpIdentify, 0, 1, 0, 4096).cqe.status, kScSuccess);
}

TEST_F(ModelTest, ConfigurationItCannotRunIsFatalAndNeverReadyStaysSo)
{
    Use(RichProfile());
    admin_ = Queue(0, 31);
    ASSERT_EQ(Connect(admin_, 31, 0xFFFF).cqe.status, kScSuccess);
    // I/O submission entries of 32 bytes.
    ASSERT_EQ(Prop(admin_, true, kPropCc, 0x450001).cqe.status, kScSuccess);
    // The property write itself succeeds and the failure appears only here. The whole register is
    // compared, so RDY must be clear as well.
    EXPECT_EQ(Prop(admin_, false, kPropCsts).cqe.dw0, kCstsCfs);
    // Disabled again, then enabled well.
    ASSERT_EQ(Prop(admin_, true, kPropCc, 0x450000).cqe.status, kScSuccess);
    ASSERT_EQ(Prop(admin_, true, kPropCc, 0x460001).cqe.status, kScSuccess);
    EXPECT_EQ(Prop(admin_, false, kPropCsts).cqe.dw0, kCstsRdy);
    // Shutdown: SHST complete.
    ASSERT_EQ(Prop(admin_, true, kPropCc, 0x464001).cqe.status, kScSuccess);
    // The write above sets bit 14 of CC, a normal shutdown notice; mask 0xC picks the shutdown
    // status in bits 3:2 of CSTS.
    EXPECT_EQ(Prop(admin_, false, kPropCsts).cqe.dw0 & 0xC, kCstsShstComplete);

    Profile p = RichProfile();
    p.never_ready = true;
    Use(p);
    // The new controller needs a new queue state, since the old one is already marked as
    // connected.
    admin_ = Queue(0, 31);
    ASSERT_EQ(Connect(admin_, 31, 0xFFFF).cqe.status, kScSuccess);
    ASSERT_EQ(Prop(admin_, true, kPropCc, 0x460001).cqe.status, kScSuccess);
    // One hour in microseconds.
    now_ += 3600ull * 1000000;
    EXPECT_EQ(Prop(admin_, false, kPropCsts).cqe.dw0 & kCstsRdy, 0u);
}

// Command ids: a duplicate of one in flight is refused and leaves the first its id; more
// commands than the queue holds are refused; SQHD follows the entries taken and wraps.
TEST_F(ModelTest, CommandIdsQueueDepthAndHead)
{
    Up();
    uint8_t first[kSqeSize], dup[kSqeSize];
    BuildCommand(first, kOpFlush, 42, 1);
    std::memcpy(dup, first, kSqeSize);
    // Admitted but not finished, so id 42 stays in flight while the duplicate arrives.
    ASSERT_FALSE(m().Admit(io_, first, now_).refused);
    const Answer conflict = Run(io_, dup);
    EXPECT_EQ(conflict.cqe.status, kScCidConflict);
    EXPECT_EQ(io_.outstanding.count(42), 1u) << "the first keeps its id";
    m().Execute(io_, first, nullptr, 0, now_);
    EXPECT_EQ(m().Finish(io_, first, kScSuccess, 0, 0).status, kScSuccess);
    EXPECT_TRUE(io_.outstanding.empty());

    // SQSIZE 127 holds 127 commands; the 128th is one too many.
    std::vector<std::array<uint8_t, kSqeSize>> held(128);
    for (uint16_t i = 0; i < 127; i++) {
        BuildCommand(held[i].data(), kOpFlush, i, 1);
        ASSERT_FALSE(m().Admit(io_, held[i].data(), now_).refused) << i;
    }
    // Id 127 is not in use, so the refusal comes from the number of commands and not from an id
    // conflict.
    BuildCommand(held[127].data(), kOpFlush, 127, 1);
    const Admission over = m().Admit(io_, held[127].data(), now_);
    EXPECT_TRUE(over.refused);
    EXPECT_EQ(over.status, kScCommandSequence);
    // Heads: 2 entries taken above, then 128 more on a queue of 128 entries.
    const Cqe c = m().Finish(io_, held[127].data(), over.status, 0, 0);
    // 130 modulo 128 gives 2. The 127 held commands count although none has been finished, so the
    // head moves when an entry is taken and not when it completes; refused entries count too.
    EXPECT_EQ(c.sqhd, (2 + 128) % 128);
    EXPECT_EQ(c.sqid, 1);

    // Flow control disabled at Connect: SQHD 0xFFFF.
    QueueState q = Queue(2, 127);
    // Bit 2 of CATTR is the host's request to turn off submission queue flow control.
    ASSERT_EQ(Connect(q, 127, cntlid_, "", [](uint8_t* e, uint8_t*) { e[kConnectCattr] = 0x04; }).cqe.sqhd, 0xFFFF);
}

TEST_F(ModelTest, RichProfileIdentifiesNamespacesAndRanges)
{
    Up();
    const Answer ctrl = Admin(kOpIdentify, 0, 1, 0, 4096);
    ASSERT_EQ(ctrl.data.size(), kIdentifySize);
    EXPECT_EQ(Le32(ctrl.data.data() + 516), 3u);
    EXPECT_EQ(Le16(ctrl.data.data() + 256) & 0x8, 0x8) << "namespace management";
    EXPECT_EQ(ctrl.data[525], 1) << "VWC";
    EXPECT_EQ(Le16(ctrl.data.data() + 78), cntlid_);
    // The field counts units of 16 bytes: 4 * 16 = 64.
    EXPECT_EQ(Le32(ctrl.data.data() + 1792), 4u) << "IOCCSZ: a 64-byte capsule";
    // The active list (0x02) and the allocated list (0x10) must agree here. Both hold the ids
    // above the given NSID in rising order, and a zero entry ends them.
    for (uint8_t cns : {0x02, 0x10}) {
        const Answer list = Admin(kOpIdentify, 0, cns, 0, 4096);
        ASSERT_EQ(list.cqe.status, kScSuccess);
        EXPECT_EQ(Le32(list.data.data()), 1u);
        EXPECT_EQ(Le32(list.data.data() + 4), 2u);
        EXPECT_EQ(Le32(list.data.data() + 8), 3u);
        EXPECT_EQ(Le32(list.data.data() + 12), 0u);
    }
    const Answer ns2 = Admin(kOpIdentify, 2, 0, 0, 4096);
    EXPECT_EQ(Le64(ns2.data.data()), 2048u);
    // The block size is a power of two: 2^12 = 4096 bytes, and the 2048 blocks checked above are
    // therefore 8 MiB.
    EXPECT_EQ(ns2.data[130], 12) << "LBADS";
    EXPECT_NE(Le64(ns2.data.data() + 104), 0u) << "NGUID";
    EXPECT_NE(Le64(ns2.data.data() + 120), 0u) << "EUI64";
    const Answer range = Admin(kOpGetFeatures, 1, 3, 0, 64);
    ASSERT_EQ(range.cqe.status, kScSuccess);
    ASSERT_EQ(range.data.size(), 64u);
    EXPECT_EQ(range.data[1] & 3, 1) << "writable, not hidden";
    const Answer noq = Admin(kOpGetFeatures, 0, 7);
    // Both counts are zero-based: 63 means 64 submission queues in the low half and 64 completion
    // queues in the high half.
    EXPECT_EQ(noq.cqe.dw0, 63u | 63u << 16);
}

TEST_F(ModelTest, NvmetLikeProfile)
{
    Use(NvmetLikeProfile());
    Up();
    const Answer ctrl = Admin(kOpIdentify, 0, 1, 0, 4096);
    // This is the highest valid NSID, not the number of namespaces. Hence 700 is valid but
    // inactive and returns zeros, while 1025 is refused.
    EXPECT_EQ(Le32(ctrl.data.data() + 516), 1024u);
    EXPECT_EQ(Le16(ctrl.data.data() + 256) & 0x8, 0) << "no namespace management";
    const Answer inactive = Admin(kOpIdentify, 700, 0, 0, 4096);
    EXPECT_EQ(inactive.cqe.status, kScSuccess);
    ASSERT_EQ(inactive.data.size(), kIdentifySize);
    EXPECT_EQ(std::count(inactive.data.begin(), inactive.data.end(), 0), 4096) << "zeroed, not refused";
    EXPECT_EQ(Admin(kOpIdentify, 1025, 0, 0, 4096).cqe.status, kScInvalidNamespace);
    EXPECT_EQ(Admin(kOpIdentify, 0, 0x10, 0, 4096).cqe.status, kScInvalidField);
    EXPECT_EQ(Admin(kOpGetFeatures, 1, 3).cqe.status, kScInvalidField) << "LBA Range Type unsupported";
    // The request for 16 queues of each kind is refused for its timing: Up has already connected
    // an I/O queue.
    EXPECT_EQ(Admin(kOpSetFeatures, 0, 7, 0x000F000F, 0).cqe.status, kScCommandSequence) << "I/O queue 1 exists";
}

TEST_F(ModelTest, DiscoveryProfileServesTheLogAndNoIoQueues)
{
    Use(DiscoveryProfile());
    // The address is stored in the model, so it must be set after Use; the log entry below reports
    // it.
    m().SetPort("10.9.0.2", 4420);
    Up();
    const Answer ctrl = Admin(kOpIdentify, 0, 1, 0, 4096);
    EXPECT_EQ(Le32(ctrl.data.data() + 516), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ctrl.data.data() + 768)), kDiscoveryNqn);
    // Header and one entry: 2048 bytes, NUMDL 511.
    const Answer log = Admin(kOpGetLogPage, 0, 0x70 | 511u << 16, 0, 2048);
    ASSERT_EQ(log.cqe.status, kScSuccess);
    ASSERT_EQ(log.data.size(), 2048u);
    EXPECT_EQ(Le64(log.data.data() + 8), 1u) << "NUMREC";
    const uint8_t* e = log.data.data() + 1024;
    EXPECT_EQ(e[0], 1) << "RDMA";
    EXPECT_EQ(e[2], 2) << "an NVM subsystem";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e + 256)), RichProfile().subnqn);
    // Only the first 4 characters are compared, so whatever pads the fixed-width field does not
    // matter; the address below is treated the same way.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e + 32), 4), "4420");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e + 512), 8), "10.9.0.2");
    EXPECT_EQ(e[770], 1) << "RDMA_CMS: the connection manager";
    // Only the header, from offset 0; an offset past the page is refused.
    EXPECT_EQ(Le64(Admin(kOpGetLogPage, 0, 0x70 | 255u << 16, 0, 1024).data.data() + 8), 1u);
    uint8_t off[kSqeSize];
    BuildCommand(off, kOpGetLogPage, cid_++, 0);
    SetCdw(off, sqe::kCdw10, 0x70 | 255u << 16);
    // The log is a 1024-byte header and one 1024-byte entry, so offset 4096 lies beyond its end.
    SetCdw(off, sqe::kCdw12, 4096);
    Keyed(off, 1024);
    EXPECT_EQ(Run(admin_, off).cqe.status, kScInvalidField);
    // NUMD 0xFFFFFFFF asks 2^32 dwords (a 32-bit count wrapped to 0 bytes before).
    EXPECT_EQ(Admin(kOpGetLogPage, 0, 0x70 | 0xFFFFu << 16, 0xFFFF, 1024).cqe.status, kScInvalidField);
    EXPECT_EQ(Admin(kOpSetFeatures, 0, 7, 0).cqe.status, kScInvalidField);
    RdmaRequest r;
    uint8_t pd[kPrivateDataSize];
    WriteRdmaRequest(pd, RdmaRequest{0, 1, 32, 31});
    EXPECT_EQ(m().CheckRequest(pd, sizeof(pd), &r), kRejectInvalidQid) << "no I/O queue on a discovery controller";
    // Other controllers have no discovery log.
    Use(RichProfile());
    Up();
    EXPECT_EQ(Admin(kOpGetLogPage, 0, 0x70 | 255u << 16, 0, 1024).cqe.status, kScInvalidField);
}

TEST_F(ModelTest, Mqes63Profile)
{
    Use(Mqes63Profile());
    Up();
    const Answer cap = Prop(admin_, false, kPropCap, 0, true);
    EXPECT_EQ(cap.cqe.dw0 & 0xFFFF, 63u);
    // The private data allows 127, so the limit of 63 in CAP is what refuses SQSIZE 64 below. The
    // refused queue can then connect with 63.
    QueueState q = Queue(2, 127);
    EXPECT_EQ(Connect(q, 64, cntlid_).cqe.status, kScConnectInvalidParameters);
    EXPECT_EQ(Connect(q, 63, cntlid_).cqe.status, kScSuccess);
}

TEST_F(ModelTest, NamespaceCommandsInMemory)
{
    Up();
    std::vector<uint8_t> in(4 * 512);
    for (size_t i = 0; i < in.size(); i++) in[i] = static_cast<uint8_t>(i ^ 0x5A);
    EXPECT_EQ(Rw(kOpWrite, 1, 10, 4, in).cqe.status, kScSuccess);
    const Answer r = Rw(kOpRead, 1, 10, 4);
    EXPECT_EQ(r.data, in);
    EXPECT_EQ(Rw(kOpCompare, 1, 10, 4, in).cqe.status, kScSuccess);
    std::vector<uint8_t> other = in;
    // Byte 700 falls in the second of the four blocks, so the Compare has to look past the first
    // one to fail.
    other[700] ^= 1;
    EXPECT_EQ(Rw(kOpCompare, 1, 10, 4, other).cqe.status, kScCompareFailure);
    // Unwritten blocks: the pattern; namespace 2 has 4 KiB blocks.
    const Answer p = Rw(kOpRead, 2, 5, 1, {}, 4096);
    ASSERT_EQ(p.data.size(), 4096u);
    EXPECT_EQ(p.data[4095], PatternByte(2, 5, 4095));
    // Write Uncorrectable until written again; Write Zeroes.
    EXPECT_EQ(Rw(kOpWriteUncorrectable, 1, 11, 1).cqe.status, kScSuccess);
    // Only block 11 is marked, yet the read of blocks 10 to 13 fails as a whole. Write Zeroes then
    // counts as a write and clears the mark.
    EXPECT_EQ(Rw(kOpRead, 1, 10, 4).cqe.status, kScUnrecoveredRead);
    EXPECT_EQ(Rw(kOpWriteZeroes, 1, 11, 1).cqe.status, kScSuccess);
    const Answer z = Rw(kOpRead, 1, 11, 1);
    EXPECT_EQ(z.cqe.status, kScSuccess);
    EXPECT_EQ(std::count(z.data.begin(), z.data.end(), 0), 512);
    uint8_t flush[kSqeSize];
    // NSID 0xFFFFFFFF flushes all namespaces.
    BuildCommand(flush, kOpFlush, cid_++, 0xFFFFFFFF);
    EXPECT_EQ(Run(io_, flush).cqe.status, kScSuccess);
}

TEST_F(ModelTest, AsyncEventsAreHeld)
{
    Up();
    EXPECT_TRUE(Admin(kOpAsyncEvent, 0, 0).held);
    // The held event request does not block the admin queue; later commands are still answered.
    EXPECT_EQ(Admin(kOpKeepAlive, 0, 0).cqe.status, kScSuccess);
}

TEST_F(ModelTest, ConnectionRequestChecks)
{
    struct Case {
        const char* name;
        uint32_t length;
        RdmaRequest r;
        uint16_t sts;
    };
    // The request fields are RECFMT, QID, HRQSIZE and HSQSIZE, and each bad case keeps the others
    // valid. For HSQSIZE 4096 the receive size is 4097, so the + 1 rule holds and only the queue
    // limit fails. QID 65 is one past the 64 I/O queues.
    const Case cases[] = {
        {"admin", 32, {0, 0, 32, 31}, 0},
        {"I/O", 32, {0, 1, 128, 127}, 0},
        {"longer than 32", 40, {0, 1, 128, 127}, 0},
        {"31 bytes", 31, {0, 0, 32, 31}, kRejectInvalidLength},
        {"RECFMT 1", 32, {1, 0, 32, 31}, kRejectInvalidRecfmt},
        {"QID 65", 32, {0, 65, 32, 31}, kRejectInvalidQid},
        {"HSQSIZE 0", 32, {0, 1, 32, 0}, kRejectInvalidHsqsize},
        {"HSQSIZE 4096", 32, {0, 1, 4097, 4096}, kRejectInvalidHsqsize},
        {"HRQSIZE below HSQSIZE + 1", 32, {0, 1, 127, 127}, kRejectInvalidHrqsize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Larger than the longest length in the table (40), so the check stays inside the buffer;
        // the bytes after the request are zero.
        uint8_t pd[64] = {};
        WriteRdmaRequest(pd, c.r);
        RdmaRequest out;
        // Up is not called: the request is judged from the profile alone, before any Connect.
        EXPECT_EQ(m().CheckRequest(pd, c.length, &out), c.sts);
    }
}

}  // namespace

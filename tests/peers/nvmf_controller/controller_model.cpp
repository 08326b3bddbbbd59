// The controller behind the test controller's queues.
#include "controller_model.h"

#include <algorithm>
#include <cstring>

namespace nvmfctl {

namespace {

// Models an NVMe over Fabrics controller in memory and does no network I/O itself. A connection
// request goes through CheckRequest; after that each submission entry passes Admit, which decides
// whether it may run and what data must move, then Execute, which does the work, and Finish, which
// builds the completion. QueueGone takes a closed queue out again. Per-queue state sits in the
// QueueState the caller passes in, while controller registers, features, namespaces and
// associations are held once in the model and shared by its queues. Written blocks are stored; the
// others are computed by PatternByte. Time comes in as now_us, so readiness is worked out on
// demand and needs no timer.
constexpr uint16_t kVendorId = 0x1E4B;  // made up for the tests
constexpr uint32_t kVersion = 0x00010400;
constexpr uint32_t kNsidAll = 0xFFFFFFFF;
constexpr uint8_t kFidReservationPersistence = 0x83;

// Text longer than the field is cut and no terminator is written, so a field that is filled
// exactly has no trailing space or zero.
void PutText(uint8_t* at, size_t size, const std::string& text)
{
    // Identify's ASCII fields are space-padded.
    std::memset(at, ' ', size);
    std::memcpy(at, text.data(), std::min(size, text.size()));
}

// The range is half open, from included and to excluded, and an empty range counts as zero. The
// Admit methods use it to refuse entries whose reserved bytes are set.
bool Zero(const uint8_t* p, size_t from, size_t to)
{
    for (size_t i = from; i < to; i++)
        if (p[i] != 0) return false;
    return true;
}

// lbads is the block size as a power of two: 9 means 512 bytes, 12 means 4096.
NamespaceLayout Ns(uint32_t nsid, uint64_t blocks, uint8_t lbads, bool ids)
{
    NamespaceLayout s;
    s.nsid = nsid;
    s.blocks = blocks;
    s.lbads = lbads;
    s.identifiers = ids;
    return s;
}

}  // namespace

// Namespace 2 differs from the others in block size, so code that assumes 512 bytes shows up: its
// 2048 blocks of 4096 bytes make 8 MiB, while namespace 1 has 8192 blocks of 512 bytes, 4 MiB.
Profile RichProfile()
{
    Profile p;
    p.name = "rich";
    p.namespaces = {Ns(1, 8192, 9, true), Ns(2, 2048, 12, true), Ns(3, 4096, 9, true)};
    return p;
}

// nn is far above the number of namespaces present: ids 2 to 1024 are valid but inactive, so
// Identify answers them with a page of zeros and not with an error.
Profile NvmetLikeProfile()
{
    Profile p;
    p.name = "nvmet";
    p.nn = 1024;
    p.ns_management = false;
    p.lba_range = false;
    p.vwc = true;
    p.reservations = false;
    p.namespaces = {Ns(1, 8192, 9, true)};
    return p;
}

Profile DiscoveryProfile()
{
    Profile p;
    p.name = "discovery";
    p.subnqn = kDiscoveryNqn;
    p.discovery = true;
    p.nn = 0;
    p.ns_management = false;
    p.lba_range = false;
    p.vwc = false;
    p.reservations = false;
    // With zero here CheckRequest rejects a connection for any queue but the admin queue.
    p.max_io_queues = 0;
    // The log names the subsystem of the rich profile, so a host that follows the entry asks for
    // the NQN a model built from RichProfile accepts.
    p.discovery_subsystems = {RichProfile().subnqn};
    return p;
}

Profile SlowReadyProfile(uint64_t ready_after_us)
{
    Profile p = RichProfile();
    p.name = "slow-ready";
    p.ready_delay_us = ready_after_us;
    // CAP.TO counts units of 500 ms, and the two extra units keep the advertised limit above the
    // real delay: 3,000,000 us gives 6 + 2 = 8 units, 4 seconds. The minimum is taken in 64 bits
    // before the cast, since 256 cut to one byte would advertise 0.
    p.cap_to = static_cast<uint8_t>(std::min<uint64_t>(255, ready_after_us / 500000 + 2));
    return p;
}

Profile Mqes63Profile()
{
    Profile p = RichProfile();
    p.name = "mqes63";
    // MQES is 0's based, so 63 allows queues of 64 entries. Connect refuses a larger SQSIZE.
    p.mqes = 63;
    return p;
}

// Several names may select the same profile. On an unknown name the result is false and *out keeps
// its old value.
bool ProfileByName(const std::string& name, Profile* out)
{
    if (name == "rich") *out = RichProfile();
    else if (name == "nvmet" || name == "nvmet-like" || name == "nn1024") *out = NvmetLikeProfile();
    else if (name == "discovery") *out = DiscoveryProfile();
    else if (name == "slow-ready") *out = SlowReadyProfile();
    else if (name == "mqes63") *out = Mqes63Profile();
    else return false;
    return true;
}

// The content of a block never written depends on nothing but its position, so it reads the same
// each time without being stored. For namespace 1, block 0, offset 0 gives 0x51 and offset 1 gives
// 0x51 + 31 = 0x70. Changing the formula changes what every unwritten block reads as. The products
// wrap as unsigned arithmetic, which is harmless here.
uint8_t PatternByte(uint32_t nsid, uint64_t lba, uint32_t offset)
{
    const uint64_t x = lba * 0x9E3779B1ull + offset * 31ull + nsid * 0x51ull;
    return static_cast<uint8_t>(x ^ (x >> 11) ^ (offset >> 7));
}

// The parameter has been moved from by the time the body runs, so the body reads profile_. The
// keys put into features_ also define which plain features exist: SetFeatures and GetFeatures
// refuse an id that has no entry, and SetFeatures never adds one.
ControllerModel::ControllerModel(Profile profile) : profile_(std::move(profile))
{
    for (const NamespaceLayout& s : profile_.namespaces) namespaces_[s.nsid].layout = s;
    features_[0x02] = 0;      // power state
    features_[0x04] = 0x157;  // temperature threshold (343 K)
    features_[0x0B] = 0;      // asynchronous event configuration
    features_[0x0F] = 0;      // keep alive timer
    // Without a volatile write cache the entry is left out altogether, so reading or setting
    // feature 0x06 then fails as an invalid field.
    if (profile_.vwc) features_[0x06] = 1;
}

// The address and port are used for the entries of DiscoveryLog, so they have to be set before a
// host reads that log.
void ControllerModel::SetPort(const std::string& traddr, uint16_t trsvcid)
{
    traddr_ = traddr;
    trsvcid_ = trsvcid;
}

// Judges the private data of an RDMA connection request before any queue exists. Returns 0 to
// accept or the reject code of the first check that fails, so the order of the checks decides
// which code the host sees. *request is filled on acceptance only. HSQSIZE is 0's based and
// HRQSIZE is not: with HSQSIZE 31 the host must offer at least 32 receives.
uint16_t ControllerModel::CheckRequest(const uint8_t* data, uint32_t length, RdmaRequest* request) const
{
    if (length < kPrivateDataSize) return kRejectInvalidLength;
    const RdmaRequest r = ReadRdmaRequest(data);
    if (r.recfmt != 0) return kRejectInvalidRecfmt;
    if (r.qid > profile_.max_io_queues) return kRejectInvalidQid;
    // A queue of one entry holds nothing; the Connect's SQSIZE is checked against MQES.
    if (r.hsqsize == 0 || r.hsqsize > 4095) return kRejectInvalidHsqsize;
    // Every command may need its response: the host must be able to take them all.
    if (r.hrqsize < static_cast<uint32_t>(r.hsqsize) + 1 || r.hrqsize > 4096) return kRejectInvalidHrqsize;
    *request = r;
    return 0;
}

// Builds the capabilities register from the profile. With mqes 63 and cap_to 2 the value is
// 0x200201003F: 0x3F for the queue size, bit 16, 2 at bit 24 and bit 37.
uint64_t ControllerModel::cap() const
{
    return static_cast<uint64_t>(profile_.mqes) | 1ull << 16 /* CQR */ | static_cast<uint64_t>(profile_.cap_to) << 24 |
           1ull << 37 /* CSS: NVM */;
}

// Readiness is derived at each call from the enable bit and the time of enabling, so now_us must
// come from the same clock as the value given to PropertySet. A fatal state or the never_ready
// profile setting holds it off however long the host waits.
bool ControllerModel::ready(uint64_t now_us) const
{
    return (cc_ & kCcEn) != 0 && !fatal_ && !profile_.never_ready && now_us >= enabled_at_us_ + profile_.ready_delay_us;
}

// The bits are independent: a fatal controller reports CFS without RDY, and a finished shutdown
// can be reported beside either state.
uint32_t ControllerModel::csts(uint64_t now_us) const
{
    uint32_t v = ready(now_us) ? kCstsRdy : 0;
    if (fatal_) v |= kCstsCfs;
    if (shutdown_) v |= kCstsShstComplete;
    return v;
}

// Refusals made while admitting go through here to be counted by status; the duplicate command id
// in Admit is the exception and counts itself. Nothing is taken out of the queue's outstanding
// set, so the refused command keeps its id until Finish releases it.
Admission ControllerModel::Refuse(uint16_t status, uint32_t dw0)
{
    Admission a;
    a.refused = true;
    a.status = status;
    a.dw0 = dw0;
    refusals[status]++;
    return a;
}

// Decides whether an entry may run, from the general rules to those of its command set. The head
// moves even for an entry that is refused; SQSIZE is 0's based, so with 31 the ring has 32 slots
// and the head goes from 31 back to 0. Before Connect the size is not known and the head stays
// put. Fabrics commands branch off before the connected and ready checks, because Connect and the
// property commands are what bring the controller up.
Admission ControllerModel::Admit(QueueState& q, const uint8_t* e, uint64_t now_us)
{
    const uint16_t cid = Le16(e + sqe::kCid);
    // The entry was taken from the queue whatever follows.
    if (q.connected) q.sqhd = static_cast<uint16_t>((q.sqhd + 1) % (q.sqsize + 1u));
    // A command id still in use cannot be told apart in the answers.
    if (q.outstanding.count(cid) != 0) {
        // Counted by hand because this admission needs cid_conflict set. The caller has to answer
        // it without releasing the id, since the id still belongs to the earlier command.
        refusals[kScCidConflict]++;
        Admission a;
        a.refused = true;
        a.status = kScCidConflict;
        a.cid_conflict = true;
        return a;  // not recorded again: the first keeps the id
    }
    // The id is recorded before the remaining checks, so a command refused below also occupies a
    // place until its completion. The count that follows includes this command: with SQSIZE 31, 31
    // may be open and the 32nd is refused, as a ring of 32 slots is full at 31.
    q.outstanding.insert(cid);
    // More commands than the queue holds: the host broke the queue's flow control.
    if (q.connected && q.outstanding.size() > q.sqsize) return Refuse(kScCommandSequence);
    const uint8_t flags = e[sqe::kFlags];
    if ((flags & 0x3F) != 0) return Refuse(kScInvalidField);  // fused operations and reserved bits
    const uint8_t psdt = flags & kPsdtMask;
    // A fabric carries data by SGLs only.
    if (psdt != kPsdtSglData && psdt != kPsdtSglSegment) return Refuse(kScInvalidField);
    if (e[sqe::kOpcode] == kOpFabrics) return AdmitFabrics(q, e, now_us);
    if (!q.connected) return Refuse(kScCommandSequence);
    if (!ready(now_us)) return Refuse(kScCommandSequence);
    // CDW2-3 and the metadata pointer: no metadata and no protection information here.
    if (!Zero(e, sqe::kCdw2, sqe::kSgl)) return Refuse(kScInvalidField);
    // The queue id chooses the command set, because the same opcode value can mean different
    // commands on the admin queue and on an I/O queue.
    return q.qid == 0 ? AdmitAdmin(q, e) : AdmitIo(q, e);
}

// Ends the admission of an accepted command: reads its SGL descriptor and records how many bytes
// move and which way. The descriptor type is checked even when nothing moves, so a malformed one
// is refused on a command without data too. A descriptor longer than needed passes, a shorter one
// does not.
Admission ControllerModel::WithData(Direction d, uint32_t length, const uint8_t* e)
{
    Admission a;
    a.sgl = ReadSgl(e);
    // A length of zero overrides the direction asked for, so the caller sees Direction::None and
    // has no transfer to start.
    a.direction = length == 0 ? Direction::None : d;
    a.length = length;
    const Sgl& s = a.sgl;
    const bool keyed = s.type == kSglKeyedDataBlock && (s.subtype == kSglSubAddress || s.subtype == kSglSubInvalidate);
    const bool in_capsule = s.type == kSglDataBlock && s.subtype == kSglSubOffset;
    if (!keyed && !in_capsule) return Refuse(kScSglTypeInvalid);
    // This must come before the in-capsule refusal below, since an in-capsule descriptor is
    // acceptable as long as it carries no data.
    if (length == 0) return a;
    // No room for data in a 64-byte capsule (IOCCSZ 4).
    if (in_capsule) return Refuse(kScSglLengthInvalid);
    if (s.length < length) return Refuse(kScSglLengthInvalid);
    return a;
}

// Admits Connect and the two property commands. Connect is taken once per queue and before
// anything else; the property commands need a connected admin queue. Whether the values themselves
// make sense is left to Connect, PropertyGet and PropertySet.
Admission ControllerModel::AdmitFabrics(QueueState& q, const uint8_t* e, uint64_t now_us)
{
    const uint8_t fctype = e[sqe::kFctype];
    if (!Zero(e, 5, sqe::kSgl)) return Refuse(kScInvalidField);
    if (fctype == kFcConnect) {
        if (q.connected) return Refuse(kScCommandSequence);
        // These are the reserved bytes around the Connect fields.
        if (!Zero(e, 47, 48) || !Zero(e, 52, 64)) return Refuse(kScInvalidField);
        // An I/O queue joins a controller that is up.
        if (Le16(e + kConnectQid) != 0 && !ready(now_us)) return Refuse(kScCommandSequence);
        return WithData(Direction::FromHost, kConnectDataSize, e);
    }
    if (!q.connected) return Refuse(kScCommandSequence);
    if (fctype == kFcPropertyGet || fctype == kFcPropertySet) {
        // Properties are the admin queue's.
        if (q.qid != 0) return Refuse(kScInvalidField);
        if (!Zero(e, 41, 44)) return Refuse(kScInvalidField);
        // The low three bits of the attribute give the property size: 0 is four bytes, 1 is eight.
        // Larger values are refused on the next line.
        const bool eight = (e[kPropAttrib] & 7) == 1;
        if ((e[kPropAttrib] & 0xF8) != 0 || (e[kPropAttrib] & 7) > 1) return Refuse(kScInvalidField);
        if (fctype == kFcPropertyGet && !Zero(e, 48, 64)) return Refuse(kScInvalidField);
        // The value begins at byte 48, so the reserved part begins at 52 for four bytes and at 56
        // for eight. An eight-byte Set passes here and is refused in PropertySet, which takes CC
        // alone.
        if (fctype == kFcPropertySet && !Zero(e, eight ? 56 : 52, 64)) return Refuse(kScInvalidField);
        return WithData(Direction::None, 0, e);
    }
    return Refuse(kScInvalidOpcode);
}

// Works out the transfer of each admin command and refuses what can be judged from the entry.
// Checks that depend on the controller's state, such as whether a feature or namespace exists,
// wait until Execute.
Admission ControllerModel::AdmitAdmin(QueueState& q, const uint8_t* e)
{
    (void)q;
    const uint32_t cdw10 = Le32(e + sqe::kCdw10);
    const uint32_t cdw11 = Le32(e + sqe::kCdw11);
    switch (e[sqe::kOpcode]) {
    case kOpIdentify:
        if ((cdw10 & 0xFF00) != 0) return Refuse(kScInvalidField);
        return WithData(Direction::ToHost, kIdentifySize, e);
    case kOpGetLogPage: {
        // NUMD is a 0's based 32-bit count: 0xFFFFFFFF asks 2^32 dwords, not 0.
        const uint64_t dwords = static_cast<uint64_t>((cdw10 >> 16) | (cdw11 & 0xFFFF) << 16) + 1;
        if (dwords > max_transfer() / 4) return Refuse(kScInvalidField);
        return WithData(Direction::ToHost, static_cast<uint32_t>(dwords * 4), e);
    }
    case kOpSetFeatures:
        // Feature 0x03 is the one feature that brings 64 bytes of data from the host; the others
        // carry their value in CDW11.
        return WithData((cdw10 & 0xFF) == 0x03 ? Direction::FromHost : Direction::None,
                        (cdw10 & 0xFF) == 0x03 ? 64 : 0, e);
    case kOpGetFeatures:
        // When the profile lacks feature 0x03 no transfer is set up, and GetFeatures then refuses
        // the command.
        return WithData(Direction::ToHost, (cdw10 & 0xFF) == 0x03 && profile_.lba_range ? 64 : 0, e);
    case kOpAbort:
    case kOpAsyncEvent:
    case kOpKeepAlive: return WithData(Direction::None, 0, e);
    case kOpNamespaceManagement:
        if (!profile_.ns_management) return Refuse(kScInvalidOpcode);
        // Selector 0 creates a namespace from an Identify structure sent by the host; selector 1
        // deletes one and needs no data.
        if ((cdw10 & 0xF) == 0) return WithData(Direction::FromHost, kIdentifySize, e);
        if ((cdw10 & 0xF) == 1) return WithData(Direction::None, 0, e);
        return Refuse(kScInvalidField);
    case kOpNamespaceAttachment:
        if (!profile_.ns_management) return Refuse(kScInvalidOpcode);
        if ((cdw10 & 0xF) > 1) return Refuse(kScInvalidField);
        // The controller list: its count and at least one identifier.
        return WithData(Direction::FromHost, 4, e);
    case kOpFormatNvm:
        if (!profile_.ns_management) return Refuse(kScInvalidOpcode);
        return WithData(Direction::None, 0, e);
    default: return Refuse(kScInvalidOpcode);
    }
}

// Checks namespace, block range and size here, before any data moves, because Io relies on them
// and does not repeat them.
Admission ControllerModel::AdmitIo(QueueState& q, const uint8_t* e)
{
    (void)q;
    const uint8_t op = e[sqe::kOpcode];
    const uint32_t nsid = Le32(e + sqe::kNsid);
    switch (op) {
    case kOpFlush:
        if (nsid != kNsidAll && Find(nsid) == nullptr) return Refuse(kScInvalidNamespace);
        return WithData(Direction::None, 0, e);
    case kOpRead:
    case kOpWrite:
    case kOpCompare:
    case kOpWriteZeroes:
    case kOpWriteUncorrectable: {
        const Namespace* ns = Find(nsid);
        if (ns == nullptr) return Refuse(kScInvalidNamespace);
        const uint64_t slba = Le64(e + sqe::kCdw10);
        // The block count is 0's based, so a field of 7 means 8 blocks and a request for zero
        // blocks cannot be expressed.
        const uint32_t nlb = (Le32(e + sqe::kCdw12) & 0xFFFF) + 1u;
        // Protection information asked of a namespace that has none.
        if ((Le32(e + sqe::kCdw12) >> 26 & 0xF) != 0) return Refuse(kScInvalidField);
        // The start is compared first so that the subtraction cannot go below zero, and
        // subtracting avoids slba + nlb, which could wrap for a start near 2^64. With 8192 blocks,
        // start 8190 allows 2 blocks and refuses 3.
        if (slba >= ns->layout.blocks || nlb > ns->layout.blocks - slba) return Refuse(kScLbaOutOfRange);
        const uint64_t bytes = static_cast<uint64_t>(nlb) << ns->layout.lbads;
        // These two move no data, so they return before the transfer limit and may cover more
        // blocks than one read or write.
        if (op == kOpWriteZeroes || op == kOpWriteUncorrectable) return WithData(Direction::None, 0, e);
        if (bytes > max_transfer()) return Refuse(kScInvalidField);
        return WithData(op == kOpRead ? Direction::ToHost : Direction::FromHost, static_cast<uint32_t>(bytes), e);
    }
    case kOpDatasetManagement: {
        if (Find(nsid) == nullptr) return Refuse(kScInvalidNamespace);
        // The number of ranges is 0's based and each takes 16 bytes: a field of 0 brings 16 bytes,
        // 255 brings 4096.
        const uint32_t ranges = (Le32(e + sqe::kCdw10) & 0xFF) + 1u;
        return WithData(Direction::FromHost, ranges * 16, e);
    }
    default: return Refuse(kScInvalidOpcode);
    }
}

// Runs an entry that Admit accepted, with the data fetched for it in `in`. The default branches
// count on that admission: among Fabrics commands only PropertySet is left there, and Keep Alive
// falls to the last one, which succeeds with an empty outcome.
Outcome ControllerModel::Execute(QueueState& q, const uint8_t* e, const uint8_t* in, uint32_t in_length,
                                 uint64_t now_us)
{
    const uint8_t op = e[sqe::kOpcode];
    if (op == kOpFabrics) {
        switch (e[sqe::kFctype]) {
        // Data shorter than the Connect structure is passed on as null, which Connect answers as
        // an invalid SGL parameter without reading any of it.
        case kFcConnect: return Connect(q, e, in_length >= kConnectDataSize ? in : nullptr, now_us);
        case kFcPropertyGet: return PropertyGet(e, now_us);
        default: return PropertySet(e, now_us);
        }
    }
    if (q.qid != 0) return Io(e, in, in_length);
    Outcome o;
    switch (op) {
    case kOpIdentify: return Identify(e);
    case kOpGetLogPage: return GetLogPage(e);
    case kOpSetFeatures: return SetFeatures(q, e, in_length >= 64 ? in : nullptr);
    case kOpGetFeatures: return GetFeatures(e);
    case kOpAbort: o.dw0 = 1; return o;  // the transport aborts what it holds
    // The event request gets no result here; the hold flag tells the caller that this outcome is
    // not one to complete at once.
    case kOpAsyncEvent: o.hold = true; return o;
    case kOpNamespaceManagement: return NamespaceManagement(e, in, in_length);
    case kOpNamespaceAttachment: return NamespaceAttachment(q, e, in, in_length);
    case kOpFormatNvm: return Format(e);
    default: return o;
    }
}

// Builds the completion and, when release is set, frees the command id for reuse. Release must be
// false for a duplicate id, or the first command would lose its place in the outstanding set.
Cqe ControllerModel::Finish(QueueState& q, const uint8_t* e, uint16_t status, uint32_t dw0, uint32_t dw1,
                            bool release)
{
    Cqe c;
    c.cid = Le16(e + sqe::kCid);
    c.dw0 = dw0;
    c.dw1 = dw1;
    c.status = status;
    c.sqid = q.qid;
    // With flow control switched off by the host's Connect the head has no meaning, and 0xFFFF is
    // reported in its place.
    c.sqhd = q.sq_flow_control ? q.sqhd : 0xFFFF;
    if (release) q.outstanding.erase(c.cid);
    return c;
}

// To be called when a queue's connection ends; a queue that never completed Connect leaves nothing
// to undo. Once the admin queue has gone its association is erased, so I/O queues of the same
// controller that end later find none and return early. Namespaces, their contents, the features
// and the known hosts outlive the reset.
void ControllerModel::QueueGone(const QueueState& q)
{
    if (!q.connected) return;
    auto it = associations_.find(q.cntlid);
    if (it == associations_.end()) return;
    if (q.qid != 0) {
        it->second.io_queues--;
        return;
    }
    // The admin queue's end is the association's: the controller resets.
    associations_.erase(it);
    cc_ = 0;
    fatal_ = false;
    shutdown_ = false;
    queues_set_ = false;
    granted_sq_ = granted_cq_ = 0;
}

// Binds a queue to an association: the admin queue creates one with a new controller id, an I/O
// queue joins one by that id. The refusals in both branches come before the first change to the
// queue or the association, so a refused Connect leaves nothing behind but its count.
Outcome ControllerModel::Connect(QueueState& q, const uint8_t* e, const uint8_t* d, uint64_t now_us)
{
    (void)now_us;
    Outcome o;
    // Reports the offending field to the host: its byte offset goes into dword 0, with a flag that
    // says whether it lies in the Connect data or in the command.
    auto invalid = [&](uint16_t offset, bool in_data) {
        o.status = kScConnectInvalidParameters;
        o.dw0 = ConnectInvalidDw0(offset, in_data);
        refusals[o.status]++;
        return o;
    };
    if (d == nullptr) return invalid(sqe::kSgl, false);
    if (Le16(e + kConnectRecfmt) != 0) {
        o.status = kScConnectIncompatibleFormat;
        refusals[o.status]++;
        return o;
    }
    const uint16_t qid = Le16(e + kConnectQid);
    const uint16_t sqsize = Le16(e + kConnectSqsize);
    // The Connect names the queue the connection was made for.
    if (qid != q.qid) return invalid(kConnectQid, false);
    // SQSIZE may not exceed MQES or the size announced in the connection request, since the host
    // sized its side from that request.
    if (sqsize == 0 || sqsize > profile_.mqes || sqsize > q.hsqsize) return invalid(kConnectSqsize, false);
    // An admin queue needs at least 32 entries, which is 31 as a 0's based value.
    if (qid == 0 && sqsize < 31) return invalid(kConnectSqsize, false);
    // Bit 2 asks for a queue without submission flow control and is read again below; the other
    // attribute bits are refused.
    if ((e[kConnectCattr] & ~0x04u) != 0) return invalid(kConnectCattr, false);
    bool sub_ok = false, host_ok = false;
    const std::string subnqn = NqnField(d + kCdSubNqn, &sub_ok);
    const std::string hostnqn = NqnField(d + kCdHostNqn, &host_ok);
    if (!sub_ok || subnqn != profile_.subnqn) return invalid(kCdSubNqn, true);
    if (!host_ok || hostnqn.empty()) return invalid(kCdHostNqn, true);
    if (!profile_.hostnqn.empty() && hostnqn != profile_.hostnqn) {
        o.status = kScConnectInvalidHost;
        refusals[o.status]++;
        return o;
    }
    if (!Zero(d, 18, kCdSubNqn)) return invalid(18, true);
    const uint16_t cntlid = Le16(d + kCdCntlid);
    if (qid == 0) {
        // Dynamic controllers only: the host asks for any with 0xFFFF.
        if (cntlid != 0xFFFF) return invalid(kCdCntlid, true);
        std::array<uint8_t, 16> hostid;
        std::memcpy(hostid.data(), d + kCdHostId, 16);
        // A host NQN is tied to the host id of its first accepted admin Connect. The same NQN with
        // another id is refused later on, even after the first association has ended, because
        // nothing here removes the record.
        auto known = known_hosts_.find(hostnqn);
        if (known != known_hosts_.end() && known->second != hostid) {
            o.status = kScConnectInvalidHost;
            refusals[o.status]++;
            return o;
        }
        known_hosts_[hostnqn] = hostid;
        Association a;
        a.hostnqn = hostnqn;
        std::memcpy(a.hostid, d + kCdHostId, 16);
        q.cntlid = next_cntlid_++;
        associations_[q.cntlid] = a;
    } else {
        auto it = associations_.find(cntlid);
        // An I/O queue must come from the host that owns the association, so a correct controller
        // id is not enough without the same NQN and host id.
        if (it == associations_.end() || it->second.hostnqn != hostnqn ||
            std::memcmp(it->second.hostid, d + kCdHostId, 16) != 0)
            return invalid(kCdCntlid, true);
        // The discovery controller has no I/O queues; others only those granted.
        const uint16_t limit = queues_set_ ? granted_sq_ : profile_.max_io_queues;
        if (qid > limit) return invalid(kConnectQid, false);
        q.cntlid = cntlid;
        // This count is what makes SetFeatures refuse a new queue negotiation; QueueGone takes it
        // down again.
        it->second.io_queues++;
    }
    q.connected = true;
    q.sqsize = sqsize;
    q.sq_flow_control = (e[kConnectCattr] & 0x04) == 0;
    q.sqhd = 0;
    o.dw0 = q.cntlid;
    return o;
}

// CAP is read as eight bytes and the other properties as four; a size that does not fit is refused
// at the common exit, after the value has been picked. The high dword is zero for the four-byte
// ones.
Outcome ControllerModel::PropertyGet(const uint8_t* e, uint64_t now_us)
{
    Outcome o;
    const bool eight = (e[kPropAttrib] & 7) == 1;
    const uint32_t offset = Le32(e + kPropOffset);
    uint64_t v = 0;
    switch (offset) {
    case kPropCap:
        if (!eight) o.status = kScInvalidField;
        v = cap();
        break;
    case kPropVs: v = kVersion; break;
    case kPropCc: v = cc_; break;
    case kPropCsts: v = csts(now_us); break;
    default: o.status = kScInvalidField;
    }
    if (offset != kPropCap && eight) o.status = kScInvalidField;
    if (o.status != kScSuccess) {
        refusals[o.status]++;
        return o;
    }
    o.dw0 = static_cast<uint32_t>(v);
    o.dw1 = static_cast<uint32_t>(v >> 32);
    return o;
}

// Takes writes to CC and acts on the change of its enable bit, so cc_ must keep the old value
// until the end. A write that leaves the controller enabled does not check the configuration
// again.
Outcome ControllerModel::PropertySet(const uint8_t* e, uint64_t now_us)
{
    Outcome o;
    const uint32_t offset = Le32(e + kPropOffset);
    if (offset != kPropCc || (e[kPropAttrib] & 7) != 0) {
        o.status = kScInvalidField;
        refusals[o.status]++;
        return o;
    }
    const uint32_t value = Le32(e + kPropValue);
    const bool was = (cc_ & kCcEn) != 0, now = (value & kCcEn) != 0;
    if (!was && now) {
        // Entry sizes 2^6 and 2^4, the NVM command set, 4 KiB pages: anything else is a
        // configuration the controller cannot run.
        const uint32_t iosqes = value >> 16 & 0xF, iocqes = value >> 20 & 0xF, css = value >> 4 & 7,
                       mps = value >> 7 & 0xF, ams = value >> 11 & 7;
        // A host configuring 64-byte and 16-byte entries writes for example 0x00460001, which
        // gives iosqes 6 and iocqes 4. The discovery controller has no I/O queues, so their entry
        // sizes are not checked. The write itself still succeeds; the host learns of the failure
        // from CSTS.
        if ((!profile_.discovery && (iosqes != 6 || iocqes != 4)) || css != 0 || mps != 0 || ams != 0) fatal_ = true;
        // ready() counts the profile's delay from this moment, so enabling again after a reset
        // starts the wait over.
        enabled_at_us_ = now_us;
        shutdown_ = false;
    }
    if (was && !now) {
        disables++;
        // A reset: the queue count is negotiated again.
        fatal_ = false;
        queues_set_ = false;
        granted_sq_ = granted_cq_ = 0;
    }
    // This follows the enable step, which clears shutdown_, so a write that enables and also asks
    // for a shutdown ends with the shutdown reported. The flag then stays until the next enable or
    // the end of an admin queue; disabling does not clear it.
    if ((value & kCcShnMask) != 0) {
        shutdown_ = true;
        shutdown_notifications++;
    }
    cc_ = value;
    return o;
}

// Fills in the fields a host reads and leaves the rest zero. Several values have to agree with
// checks made elsewhere in this class, so a change to one side needs a change to the other.
std::vector<uint8_t> ControllerModel::IdentifyController() const
{
    std::vector<uint8_t> d(kIdentifySize, 0);
    uint8_t* p = d.data();
    PutLe16(p + 0, kVendorId);
    PutLe16(p + 2, kVendorId);
    PutText(p + 4, 20, "QVTC" + std::to_string(1000 + profile_.mqes));
    PutText(p + 24, 40, profile_.discovery ? "QV Test Discovery Controller" : "QV Test Controller");
    PutText(p + 64, 8, "1.0");
    p[73] = 0x33;  // IEEE OUI, least significant byte first
    p[74] = 0x22;
    p[75] = 0x11;
    p[77] = profile_.mdts;
    PutLe16(p + 78, next_cntlid_ > 1 ? static_cast<uint16_t>(next_cntlid_ - 1) : 1);
    PutLe32(p + 80, kVersion);
    PutLe16(p + 256, profile_.ns_management ? 0x000A : 0x0000);  // OACS: namespace management, Format NVM
    p[258] = 3;                                                // ACL, 0's based
    p[259] = profile_.aerl;
    p[260] = 0x02;  // FRMW: one slot
    p[261] = 0x04;  // LPA: extended data for Get Log Page
    p[264] = 0x01;  // AVSCC
    // The low half is the required entry size and the high half the largest, both as powers of
    // two: 2^6 is 64 bytes. PropertySet accepts this size alone, and 2^4 for completions below.
    p[512] = 0x66;  // SQES
    p[513] = 0x44;  // CQES
    // MQES is 0's based and this field is a plain count, hence the added one: 63 becomes 64.
    PutLe16(p + 514, static_cast<uint16_t>(profile_.mqes + 1));  // MAXCMD
    PutLe32(p + 516, profile_.nn);
    uint16_t oncs = 0;
    if (!profile_.discovery) oncs = 0x0001 | 0x0002 | 0x0004 | 0x0008;  // Compare, Write Unc., DSM, Write Zeroes
    if (profile_.reservations) oncs |= 0x0020;
    PutLe16(p + 520, oncs);
    p[525] = profile_.vwc ? 1 : 0;
    p[530] = 0x01;  // NVSCC
    PutLe32(p + 536, 0x00000005);  // SGLS: SGLs, keyed data blocks
    // At most one byte less than the field is copied, so the zeroed buffer keeps a terminator
    // after the NQN.
    std::memcpy(p + 768, profile_.subnqn.data(), std::min<size_t>(profile_.subnqn.size(), kNqnField - 1));
    // The unit is 16 bytes, so 4 is exactly the submission entry. WithData refuses in-capsule data
    // for the same reason; raising this value means changing both.
    PutLe32(p + 1792, 4);  // IOCCSZ: 64-byte capsules, no in-capsule data
    PutLe32(p + 1796, 1);  // IORCSZ
    p[1803] = 1;           // MSDBD
    return d;
}

// Find hides detached namespaces, so these read as zeros just like ids that were never allocated.
std::vector<uint8_t> ControllerModel::IdentifyNamespace(uint32_t nsid) const
{
    std::vector<uint8_t> d(kIdentifySize, 0);
    const Namespace* ns = Find(nsid);
    if (ns == nullptr) return d;  // an inactive NSID reads as zeros
    uint8_t* p = d.data();
    PutLe64(p + 0, ns->layout.blocks);
    PutLe64(p + 8, ns->layout.blocks);
    // Utilisation is the number of blocks stored, so it starts at 0, grows with writes and write
    // zeroes, and returns to 0 after Format.
    PutLe64(p + 16, ns->written.size());
    p[25] = 0;  // one LBA format
    p[26] = 0;
    if (profile_.reservations) p[31] = 0x7F;  // RESCAP
    if (ns->layout.identifiers) {
        // The identifiers are derived from the namespace id and so repeat from run to run:
        // namespace 1 gets 0xB0 to 0xBF here and 0xE1 to 0xE8 in the eight-byte one.
        for (int i = 0; i < 16; i++) p[104 + i] = static_cast<uint8_t>(0xA0 + nsid * 16 + i);
        for (int i = 0; i < 8; i++) p[120 + i] = static_cast<uint8_t>(0xE0 + nsid + i);
    }
    PutLe16(p + 128, ns->layout.metadata);
    p[130] = ns->layout.lbads;
    return d;
}

// The page is a header with the generation and entry count, then one fixed-size entry per
// subsystem; with no subsystems the header stands alone. It is rebuilt at each read, so a host
// that reads it in pieces compares the generation to notice a change.
std::vector<uint8_t> ControllerModel::DiscoveryLog() const
{
    const size_t n = profile_.discovery_subsystems.size();
    std::vector<uint8_t> d(kDiscoveryHeaderSize + n * kDiscoveryEntrySize, 0);
    PutLe64(d.data(), generation_);
    PutLe64(d.data() + 8, n);
    for (size_t i = 0; i < n; i++) {
        uint8_t* e = d.data() + kDiscoveryHeaderSize + i * kDiscoveryEntrySize;
        e[0] = 1;  // TRTYPE: RDMA
        e[1] = 1;  // ADRFAM: IPv4
        e[2] = 2;  // SUBTYPE: an NVM subsystem
        e[3] = 0;  // TREQ: secure channel not specified
        PutLe16(e + 4, 1);       // PORTID
        PutLe16(e + 6, 0xFFFF);  // CNTLID: dynamic
        PutLe16(e + 8, 32);      // ASQSZ
        PutText(e + 32, 32, std::to_string(trsvcid_));
        std::memset(e + 256, 0, 256);
        // Unlike the space-padded address fields around it the NQN ends with a zero, so no more
        // than 255 of its 256 bytes are used.
        std::memcpy(e + 256, profile_.discovery_subsystems[i].data(),
                    std::min<size_t>(profile_.discovery_subsystems[i].size(), 255));
        PutText(e + 512, 256, traddr_);
        e[768] = 1;  // RDMA_QPTYPE: reliable connected
        e[769] = 1;  // RDMA_PRTYPE: no provider specified
        e[770] = 1;  // RDMA_CMS: the RDMA connection manager
    }
    return d;
}

Outcome ControllerModel::Identify(const uint8_t* e)
{
    Outcome o;
    const uint8_t cns = static_cast<uint8_t>(Le32(e + sqe::kCdw10));
    const uint32_t nsid = Le32(e + sqe::kNsid);
    auto refuse = [&](uint16_t s) {
        o.status = s;
        refusals[s]++;
        return o;
    };
    switch (cns) {
    case 0x00:
        // An id above nn is an error, while one within nn that has no namespace passes and gets a
        // page of zeros.
        if (nsid == 0 || (nsid > profile_.nn && nsid != kNsidAll)) return refuse(kScInvalidNamespace);
        o.data = IdentifyNamespace(nsid);
        return o;
    case 0x01: o.data = IdentifyController(); return o;
    case 0x02:
    case 0x10: {
        if (cns == 0x10 && !profile_.ns_management) return refuse(kScInvalidField);
        // The list holds ids above the given one, and no valid id can follow these last two
        // values.
        if (nsid >= 0xFFFFFFFE) return refuse(kScInvalidNamespace);
        // Unused entries stay zero and mark the end of the list. A host passes the last id it got
        // to continue: with the rich profile's three namespaces attached, nsid 1 lists 2 and 3.
        o.data.assign(kIdentifySize, 0);
        size_t at = 0;
        // CNS 2 lists the attached namespaces, CNS 0x10 every allocated one.
        for (const auto& [id, ns] : namespaces_)
            if (id > nsid && at < kIdentifySize / 4 && (cns == 0x10 || ns.attached)) {
                PutLe32(o.data.data() + at * 4, id);
                at++;
            }
        return o;
    }
    default: return refuse(kScInvalidField);
    }
}

// Builds the whole page first and then cuts out the piece asked for by offset and length, so the
// pages need not deal with partial reads themselves.
Outcome ControllerModel::GetLogPage(const uint8_t* e)
{
    Outcome o;
    const uint32_t cdw10 = Le32(e + sqe::kCdw10);
    const uint32_t cdw11 = Le32(e + sqe::kCdw11);
    const uint8_t lid = static_cast<uint8_t>(cdw10);
    const uint64_t offset = Le32(e + sqe::kCdw12) | static_cast<uint64_t>(Le32(e + sqe::kCdw13)) << 32;
    const uint64_t length = (static_cast<uint64_t>((cdw10 >> 16) | (cdw11 & 0xFFFF) << 16) + 1) * 4;
    if (length > max_transfer()) {
        o.status = kScInvalidField;
        refusals[o.status]++;
        return o;
    }
    std::vector<uint8_t> page;
    switch (lid) {
    case 0x01: page.assign(64 * 4, 0); break;  // error information: no errors
    case 0x02:
        page.assign(512, 0);
        PutLe16(page.data() + 1, 311);  // composite temperature, kelvin
        page[3] = 100;                  // available spare
        page[4] = 10;                   // its threshold
        break;
    case 0x03:
        page.assign(512, 0);
        page[0] = 1;  // AFI: slot 1 active
        PutText(page.data() + 8, 8, "1.0");
        break;
    case 0x70:
        if (!profile_.discovery) {
            o.status = kScInvalidField;
            refusals[o.status]++;
            return o;
        }
        page = DiscoveryLog();
        break;
    default:
        o.status = kScInvalidField;
        refusals[o.status]++;
        return o;
    }
    // An offset equal to the page size is allowed and yields zeros; beyond it the subtraction
    // below would wrap, so it is refused.
    if (offset % 4 != 0 || offset > page.size()) {
        o.status = kScInvalidField;
        refusals[o.status]++;
        return o;
    }
    // The host always gets the length it asked for, with zeros past the end of the page. For a
    // 512-byte page, offset 508 and length 16 copy 4 bytes and leave 12 zeros.
    o.data.assign(length, 0);
    const size_t n = std::min<size_t>(length, page.size() - offset);
    if (n != 0) std::memcpy(o.data.data(), page.data() + offset, n);
    return o;
}

Outcome ControllerModel::SetFeatures(const QueueState& q, const uint8_t* e, const uint8_t* in)
{
    Outcome o;
    const uint32_t cdw10 = Le32(e + sqe::kCdw10);
    const uint32_t cdw11 = Le32(e + sqe::kCdw11);
    const uint8_t fid = static_cast<uint8_t>(cdw10);
    auto refuse = [&](uint16_t s) {
        o.status = s;
        refusals[s]++;
        return o;
    };
    // The top bit asks for the value to be saved across resets. No feature here is saveable, so it
    // is refused before the feature id is looked at.
    if (cdw10 & 0x80000000u) return refuse(kScFeatureNotSaveable);
    if (fid == 0x07) {
        if (profile_.discovery) return refuse(kScInvalidField);
        const uint32_t nsqr = cdw11 & 0xFFFF, ncqr = cdw11 >> 16;
        // The counts are 0's based, and 0xFFFF is refused as out of range; this also keeps the
        // addition of one below within 16 bits.
        if (nsqr == 0xFFFF || ncqr == 0xFFFF) return refuse(kScInvalidField);
        // Once the controller's I/O queues exist their number stands; another host's
        // association (a controller of its own) asks for its own.
        auto own = associations_.find(q.cntlid);
        if (own != associations_.end() && own->second.io_queues > 0) return refuse(kScCommandSequence);
        // Capping the floor by the maximum keeps a profile with a large minimum from granting more
        // queues than CheckRequest lets connect.
        const uint32_t least = std::min<uint32_t>(profile_.min_io_queues, profile_.max_io_queues);
        // With at most 4 queues and a minimum of 1, a request of 7, meaning 8 queues, is granted 4
        // and reported back as 3. A grant can also exceed the request when the floor is higher.
        // Connect holds queue ids to this submission count.
        granted_sq_ = static_cast<uint16_t>(std::max(std::min<uint32_t>(nsqr + 1, profile_.max_io_queues), least));
        granted_cq_ = static_cast<uint16_t>(std::max(std::min<uint32_t>(ncqr + 1, profile_.max_io_queues), least));
        queues_set_ = true;
        o.dw0 = static_cast<uint32_t>(granted_sq_ - 1) | static_cast<uint32_t>(granted_cq_ - 1) << 16;
        return o;
    }
    if (fid == 0x03) {
        if (!profile_.lba_range) return refuse(kScInvalidField);
        (void)in;
        return o;
    }
    if (fid == kFidReservationPersistence) {
        // A feature of each namespace: the NSID names one, or all of them at once.
        const uint32_t nsid = Le32(e + sqe::kNsid);
        if (!profile_.reservations || nsid == 0) return refuse(kScInvalidField);
        if (nsid == kNsidAll) {
            // This reaches detached namespaces as well, whereas naming one of them by its id fails
            // because Find does not see it.
            for (auto& [id, ns] : namespaces_) ns.persistence = cdw11 & 1;
            return o;
        }
        Namespace* ns = Find(nsid);
        if (ns == nullptr) return refuse(kScInvalidNamespace);
        ns->persistence = cdw11 & 1;
        return o;
    }
    auto it = features_.find(fid);
    if (it == features_.end()) return refuse(kScInvalidField);
    it->second = cdw11;
    return o;
}

Outcome ControllerModel::GetFeatures(const uint8_t* e)
{
    Outcome o;
    const uint32_t cdw10 = Le32(e + sqe::kCdw10);
    const uint8_t fid = static_cast<uint8_t>(cdw10);
    auto refuse = [&](uint16_t s) {
        o.status = s;
        refusals[s]++;
        return o;
    };
    if (fid == 0x07) {
        if (profile_.discovery) return refuse(kScInvalidField);
        // Before any negotiation the profile's maximum is reported, which is also the limit
        // Connect applies then.
        const uint16_t sq = queues_set_ ? granted_sq_ : profile_.max_io_queues;
        const uint16_t cq = queues_set_ ? granted_cq_ : profile_.max_io_queues;
        o.dw0 = static_cast<uint32_t>(sq - 1) | static_cast<uint32_t>(cq - 1) << 16;
        return o;
    }
    if (fid == 0x03) {
        if (!profile_.lba_range) return refuse(kScInvalidField);
        const Namespace* ns = Find(Le32(e + sqe::kNsid));
        if (ns == nullptr) return refuse(kScInvalidNamespace);
        // The single range is made from the namespace's layout and covers all its blocks; it does
        // not reflect data sent with SetFeatures.
        o.data.assign(64, 0);
        o.data[0] = 0x01;  // type: filesystem
        o.data[1] = 0x01;  // attributes: writable, visible
        PutLe64(o.data.data() + 16, 0);
        PutLe64(o.data.data() + 24, ns->layout.blocks);
        o.dw0 = 0;  // one range, 0's based
        return o;
    }
    if (fid == kFidReservationPersistence) {
        // Read of one namespace only.
        const uint32_t nsid = Le32(e + sqe::kNsid);
        if (!profile_.reservations || nsid == 0 || nsid == kNsidAll) return refuse(kScInvalidField);
        const Namespace* ns = Find(nsid);
        if (ns == nullptr) return refuse(kScInvalidNamespace);
        o.dw0 = ns->persistence;
        return o;
    }
    auto it = features_.find(fid);
    if (it == features_.end()) return refuse(kScInvalidField);
    o.dw0 = it->second;
    return o;
}

// Creates or deletes a namespace, by the selector in CDW10. Deleting is handled first because it
// brings no data. A new namespace starts detached, so I/O to it is refused until
// NamespaceAttachment attaches it.
Outcome ControllerModel::NamespaceManagement(const uint8_t* e, const uint8_t* in, uint32_t in_length)
{
    Outcome o;
    auto refuse = [&](uint16_t s) {
        o.status = s;
        refusals[s]++;
        return o;
    };
    const uint32_t nsid = Le32(e + sqe::kNsid);
    if ((Le32(e + sqe::kCdw10) & 0xF) == 1) {
        // Erasing works on attached and detached namespaces alike and drops the stored blocks with
        // them.
        if (namespaces_.erase(nsid) == 0) return refuse(kScInvalidNamespace);
        generation_++;
        return o;
    }
    if (in == nullptr || in_length < kIdentifySize) return refuse(kScInvalidField);
    const uint64_t nsze = Le64(in);
    const uint8_t flbas = in[26];
    // The low four bits of this byte choose an LBA format, and format 0 is the one on offer. A
    // namespace of no blocks is refused as well.
    if (nsze == 0 || (flbas & 0xF) != 0) return refuse(kScInvalidField);
    // The lowest free id is taken, so ids of deleted namespaces are used again: with 1, 2 and 3
    // present the new one is 4, and after deleting 2 it is 2.
    uint32_t id = 1;
    while (id <= profile_.nn && namespaces_.count(id) != 0) id++;
    if (id > profile_.nn) return refuse(kScNamespaceIdUnavailable);
    Namespace ns;
    ns.layout.nsid = id;
    ns.layout.blocks = nsze;
    ns.layout.lbads = 9;
    ns.attached = false;
    namespaces_.emplace(id, ns);
    generation_++;
    o.dw0 = id;
    return o;
}

Outcome ControllerModel::NamespaceAttachment(const QueueState& q, const uint8_t* e, const uint8_t* in,
                                             uint32_t in_length)
{
    Outcome o;
    auto refuse = [&](uint16_t s) {
        o.status = s;
        refusals[s]++;
        return o;
    };
    // Looks in the map directly, because Find hides detached namespaces and attaching one could
    // then never succeed.
    auto it = namespaces_.find(Le32(e + sqe::kNsid));
    if (it == namespaces_.end()) return refuse(kScInvalidNamespace);
    // The list must name this controller (the only one here).
    if (in == nullptr || in_length < 4 || Le16(in) == 0 || Le16(in + 2) != q.cntlid)
        return refuse(kScControllerListInvalid);
    const bool attach = (Le32(e + sqe::kCdw10) & 0xF) == 0;
    // Repeating the state a namespace already has is an error with a status of its own, and the
    // generation then stays as it was.
    if (attach && it->second.attached) return refuse(kScNamespaceAlreadyAttached);
    if (!attach && !it->second.attached) return refuse(kScNamespaceNotAttached);
    it->second.attached = attach;
    generation_++;
    return o;
}

// Drops the stored blocks and the uncorrectable marks, after which the blocks read as PatternByte
// again and not as zeros. Detached namespaces are passed over when all are formatted.
Outcome ControllerModel::Format(const uint8_t* e)
{
    Outcome o;
    const uint32_t nsid = Le32(e + sqe::kNsid);
    if ((Le32(e + sqe::kCdw10) & 0xF) != 0) {
        o.status = kScInvalidField;  // one LBA format only
        refusals[o.status]++;
        return o;
    }
    if (nsid != kNsidAll && Find(nsid) == nullptr) {
        o.status = kScInvalidNamespace;
        refusals[o.status]++;
        return o;
    }
    for (auto& [id, ns] : namespaces_) {
        if (!ns.attached || (nsid != kNsidAll && id != nsid)) continue;
        ns.written.clear();
        ns.uncorrectable.clear();
    }
    return o;
}

// A detached namespace is treated as missing, which is how I/O, Format and the feature commands
// come to refuse it.
const ControllerModel::Namespace* ControllerModel::Find(uint32_t nsid) const
{
    auto it = namespaces_.find(nsid);
    return it == namespaces_.end() || !it->second.attached ? nullptr : &it->second;
}

ControllerModel::Namespace* ControllerModel::Find(uint32_t nsid)
{
    auto it = namespaces_.find(nsid);
    return it == namespaces_.end() || !it->second.attached ? nullptr : &it->second;
}

// Gives the stored block or, if it was never written, its computed pattern. It takes no account of
// uncorrectable marks, which Io checks before calling it for a read. On failure *out is left
// alone.
bool ControllerModel::ReadBlock(uint32_t nsid, uint64_t lba, std::vector<uint8_t>* out) const
{
    const Namespace* ns = Find(nsid);
    if (ns == nullptr || lba >= ns->layout.blocks) return false;
    auto it = ns->written.find(lba);
    if (it != ns->written.end()) {
        *out = it->second;
        return true;
    }
    out->resize(ns->block_size());
    for (uint32_t i = 0; i < ns->block_size(); i++) (*out)[i] = PatternByte(nsid, lba, i);
    return true;
}

// Carries out I/O that AdmitIo has checked, so the namespace must still be attached and the range
// within it. Errors found here are results of the medium or the transfer and are not counted in
// refusals.
Outcome ControllerModel::Io(const uint8_t* e, const uint8_t* in, uint32_t in_length)
{
    Outcome o;
    const uint8_t op = e[sqe::kOpcode];
    // Writes take effect at once, so a flush has nothing left to do. It returns before the
    // namespace lookup because it may name all namespaces.
    if (op == kOpFlush) return o;
    const uint32_t nsid = Le32(e + sqe::kNsid);
    Namespace* ns = Find(nsid);
    // The ranges are hints by the standard, so the command succeeds and the blocks keep their
    // contents.
    if (op == kOpDatasetManagement) return o;
    const uint64_t slba = Le64(e + sqe::kCdw10);
    const uint32_t nlb = (Le32(e + sqe::kCdw12) & 0xFFFF) + 1u;
    const uint32_t bs = ns->block_size();
    switch (op) {
    case kOpRead:
        o.data.resize(static_cast<size_t>(nlb) * bs);
        for (uint32_t i = 0; i < nlb; i++) {
            if (ns->uncorrectable.count(slba + i) != 0) {
                // One bad block fails the whole read, and the blocks gathered before it are
                // dropped so that no partial data goes to the host.
                o.data.clear();
                o.status = kScUnrecoveredRead;
                return o;
            }
            std::vector<uint8_t> block;
            ReadBlock(nsid, slba + i, &block);
            std::memcpy(o.data.data() + static_cast<size_t>(i) * bs, block.data(), bs);
        }
        return o;
    case kOpWrite:
        // The length is checked before the first block is stored, so a short transfer changes
        // nothing.
        if (in == nullptr || in_length < static_cast<uint64_t>(nlb) * bs) {
            o.status = kScDataTransferError;
            return o;
        }
        for (uint32_t i = 0; i < nlb; i++) {
            ns->written[slba + i].assign(in + static_cast<size_t>(i) * bs, in + static_cast<size_t>(i + 1) * bs);
            // Writing a block makes it readable again, as Write Zeroes does below.
            ns->uncorrectable.erase(slba + i);
        }
        return o;
    case kOpCompare:
        for (uint32_t i = 0; i < nlb; i++) {
            std::vector<uint8_t> block;
            // Blocks never written are compared with their computed pattern, so a host that sends
            // back what it read gets a match.
            ReadBlock(nsid, slba + i, &block);
            if (in == nullptr || std::memcmp(block.data(), in + static_cast<size_t>(i) * bs, bs) != 0) {
                o.status = kScCompareFailure;
                return o;
            }
        }
        return o;
    case kOpWriteZeroes:
        for (uint32_t i = 0; i < nlb; i++) {
            // The zeros have to be stored, since a block without an entry would read as its
            // pattern.
            ns->written[slba + i].assign(bs, 0);
            ns->uncorrectable.erase(slba + i);
        }
        return o;
    case kOpWriteUncorrectable:
        // Only the mark is added and stored data stays in place; reads of the block fail until a
        // write, a write zeroes or Format removes the mark.
        for (uint32_t i = 0; i < nlb; i++) ns->uncorrectable.insert(slba + i);
        return o;
    default: o.status = kScInvalidOpcode; return o;
    }
}

}  // namespace nvmfctl

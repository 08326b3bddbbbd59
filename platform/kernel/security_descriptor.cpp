// Security descriptors: the Rtl builders, the well-known SIDs, and the conversions an
// object that keeps a descriptor needs (self-relative bytes, and SDDL for the check).
#include "kernel/security_descriptor.h"

#include <cstdio>
#include <cstring>

namespace {

// Builds ACLs and absolute security descriptors in the caller's memory, and converts either
// descriptor form into one self-relative byte vector that holds a header and at most a DACL. A
// caller creates an ACL, appends ACEs to it and attaches it to an initialized descriptor;
// SecurityDescriptorBytes then packs the result and SecurityDescriptorSddl renders the packed
// bytes as text. SidLengthWithin and AclValid do the bounds checks, and the packing runs them
// before it writes its output. The well-known SIDs are shared by all callers through SeExports.
struct WellKnownSid {
    UCHAR revision;
    UCHAR count;
    UCHAR authority[6];
    ULONG sub[2];
};

// Authority bytes run from most to least significant, so the last one carries the value and this
// SID reads S-1-1-0. With a count of 1 the second sub-authority is only padding: the SID's length
// is 12 bytes, not 16.
WellKnownSid g_world = {SID_REVISION, 1, {0, 0, 0, 0, 0, 1}, {0, 0}};
WellKnownSid g_system = {SID_REVISION, 1, {0, 0, 0, 0, 0, 5}, {18, 0}};
WellKnownSid g_admins = {SID_REVISION, 2, {0, 0, 0, 0, 0, 5}, {32, 544}};
WellKnownSid g_users = {SID_REVISION, 2, {0, 0, 0, 0, 0, 5}, {32, 545}};
// Filled by position, so the order here has to stay the field order of SE_EXPORTS.
SE_EXPORTS g_exports = {&g_world, &g_system, &g_admins, &g_users};

// The SID at `sid` within `available` bytes; its length, or 0 when it is malformed.
ULONG SidLengthWithin(const void* sid, size_t available)
{
    if (sid == nullptr || available < 8) return 0;
    const auto* s = static_cast<const UCHAR*>(sid);
    if (s[0] != SID_REVISION || s[1] > SID_MAX_SUB_AUTHORITIES) return 0;
    // Eight fixed bytes (revision, count, six of authority) plus four for each sub-authority: a
    // count of 2 gives 16.
    const ULONG length = 8 + 4 * static_cast<ULONG>(s[1]);
    return length <= available ? length : 0;
}

// Checks an ACL of `available` bytes: header, every ACE within AclSize, each an allowed
// or denied ACE with a whole SID.
bool AclValid(const ACL* acl, size_t available)
{
    // The order of the tests matters: the header's fields are read only once `available` is known
    // to cover them. AclSize, once accepted, is the bound for every ACE below.
    if (acl == nullptr || available < sizeof(ACL) || acl->AclRevision != ACL_REVISION || acl->AclSize < sizeof(ACL) ||
        acl->AclSize > available)
        return false;
    const auto* base = reinterpret_cast<const UCHAR*>(acl);
    size_t at = sizeof(ACL);
    for (USHORT i = 0; i < acl->AceCount; i++) {
        if (at + sizeof(ACE_HEADER) > acl->AclSize) return false;
        ACE_HEADER h;
        std::memcpy(&h, base + at, sizeof(h));
        // An ACE is a 4-byte header, a 4-byte mask and then the SID. The minimum of 8 keeps
        // `h.AceSize - 8` below from going negative and turning into a huge size.
        if (h.AceSize < 8 || at + h.AceSize > acl->AclSize) return false;
        if (h.AceType != ACCESS_ALLOWED_ACE_TYPE && h.AceType != ACCESS_DENIED_ACE_TYPE) return false;
        if (SidLengthWithin(base + at + 8, h.AceSize - 8) == 0) return false;
        at += h.AceSize;
    }
    return true;
}

// Appends one ACE behind those already there; it does not sort, so the order of the calls is the
// order of the ACEs. The ACL must already hold AceCount whole ACEs, as RtlCreateAcl and earlier
// calls leave it, because the walk to the end relies on their sizes.
NTSTATUS AddAce(PACL acl, ULONG revision, UCHAR type, ACCESS_MASK mask, PSID sid)
{
    if (acl == nullptr || revision != ACL_REVISION || acl->AclRevision != ACL_REVISION) return STATUS_INVALID_ACL;
    const ULONG sidLength = SidLengthWithin(sid, 8 + 4 * SID_MAX_SUB_AUTHORITIES);
    if (sidLength == 0) return STATUS_INVALID_SID;
    auto* base = reinterpret_cast<UCHAR*>(acl);
    size_t at = sizeof(ACL);
    for (USHORT i = 0; i < acl->AceCount; i++) {
        ACE_HEADER h;
        std::memcpy(&h, base + at, sizeof(h));
        at += h.AceSize;
    }
    // For the administrators SID this is 8 + 16 = 24, so an ACL created with 32 bytes (8 of
    // header) takes exactly one such ACE.
    const ULONG size = 8 + sidLength;
    if (at + size > acl->AclSize) return STATUS_ALLOTTED_SPACE_EXCEEDED;
    ACE_HEADER h = {type, 0, static_cast<USHORT>(size)};
    std::memcpy(base + at, &h, sizeof(h));
    std::memcpy(base + at + 4, &mask, sizeof(mask));
    std::memcpy(base + at + 8, sid, sidLength);
    // Counted only after the bytes are in place; the failures above return before anything is
    // written, so they leave the ACL as it was.
    acl->AceCount++;
    return STATUS_SUCCESS;
}

// Turns each byte into one UTF-16 unit, which is right only for ASCII; the callers here pass
// digits, hex and punctuation.
std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The SDDL account of a SID: its alias when it has one, else its "S-1-..." string.
std::u16string AccountOf(const UCHAR* sid)
{
    const ULONG count = sid[1];
    ULONG sub[SID_MAX_SUB_AUTHORITIES] = {};
    for (ULONG i = 0; i < count; i++) std::memcpy(&sub[i], sid + 8 + 4 * i, 4);
    ULONG64 authority = 0;
    // Big-endian, unlike the sub-authorities, which are copied in host order: bytes 0 0 0 0 0 5
    // give 5.
    for (int i = 0; i < 6; i++) authority = authority << 8 | sid[2 + i];
    if (authority == 1 && count == 1 && sub[0] == 0) return u"WD";
    if (authority == 5 && count == 1 && sub[0] == 18) return u"SY";
    if (authority == 5 && count == 2 && sub[0] == 32 && sub[1] == 544) return u"BA";
    if (authority == 5 && count == 2 && sub[0] == 32 && sub[1] == 545) return u"BU";
    // Authority 5 with sub-authorities 32 and 546 matches no alias above and becomes
    // "S-1-5-32-546".
    std::string text = "S-1-" + std::to_string(authority);
    for (ULONG i = 0; i < count; i++) text += "-" + std::to_string(sub[i]);
    return Widen(text);
}

}  // namespace

PSE_EXPORTS SeExports = &g_exports;

NTSTATUS RtlCreateSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, ULONG Revision)
{
    if (Revision != SECURITY_DESCRIPTOR_REVISION) return STATUS_UNKNOWN_REVISION;
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(SecurityDescriptor);
    std::memset(sd, 0, sizeof(*sd));
    sd->Revision = SECURITY_DESCRIPTOR_REVISION;
    return STATUS_SUCCESS;
}

NTSTATUS RtlCreateAcl(PACL Acl, ULONG AclLength, ULONG AclRevision)
{
    if (AclRevision != ACL_REVISION) return STATUS_INVALID_PARAMETER;
    if (AclLength < sizeof(ACL) || AclLength > 0xFFFC) return STATUS_BUFFER_TOO_SMALL;
    std::memset(Acl, 0, sizeof(ACL));
    Acl->AclRevision = ACL_REVISION;
    // Rounded down to a multiple of 4, so 30 becomes 28 and the ACL never claims bytes the caller
    // did not give. 0xFFFC is the largest such multiple that a USHORT holds.
    Acl->AclSize = static_cast<USHORT>(AclLength & ~3u);
    return STATUS_SUCCESS;
}

NTSTATUS RtlAddAccessAllowedAce(PACL Acl, ULONG AceRevision, ACCESS_MASK AccessMask, PSID Sid)
{
    return AddAce(Acl, AceRevision, ACCESS_ALLOWED_ACE_TYPE, AccessMask, Sid);
}

NTSTATUS RtlAddAccessDeniedAce(PACL Acl, ULONG AceRevision, ACCESS_MASK AccessMask, PSID Sid)
{
    return AddAce(Acl, AceRevision, ACCESS_DENIED_ACE_TYPE, AccessMask, Sid);
}

// Stores the pointer and copies nothing, so the ACL must outlive the descriptor's use. DaclPresent
// with a null Dacl gives a present but null DACL, which is distinct from an empty ACL with no
// ACEs.
NTSTATUS RtlSetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, BOOLEAN DaclPresent, PACL Dacl,
                                      BOOLEAN DaclDefaulted)
{
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(SecurityDescriptor);
    if (sd->Revision != SECURITY_DESCRIPTOR_REVISION) return STATUS_UNKNOWN_REVISION;
    // A self-relative descriptor holds an offset where this form holds a pointer, so it cannot be
    // edited in place here.
    if (sd->Control & SE_SELF_RELATIVE) return STATUS_INVALID_SECURITY_DESCR;
    sd->Control &= static_cast<USHORT>(~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
    sd->Dacl = nullptr;
    if (DaclPresent) {
        sd->Control |= SE_DACL_PRESENT;
        sd->Dacl = Dacl;
        if (DaclDefaulted) sd->Control |= SE_DACL_DEFAULTED;
    }
    return STATUS_SUCCESS;
}

ULONG RtlLengthSid(PSID Sid) { return SidLengthWithin(Sid, 8 + 4 * SID_MAX_SUB_AUTHORITIES); }

BOOLEAN RtlValidSid(PSID Sid) { return RtlLengthSid(Sid) != 0; }

// Packs the descriptor and measures the result, so an absolute descriptor reports its
// self-relative size: 20 bytes without a DACL, 48 with an ACL of 28. A malformed one gives 0.
ULONG RtlLengthSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor)
{
    std::vector<uint8_t> bytes;
    return g7::SecurityDescriptorBytes(SecurityDescriptor, &bytes) ? static_cast<ULONG>(bytes.size()) : 0;
}

namespace g7 {

// Every failure returns before `out` is touched. The descriptor must not lie inside `*out`,
// because the assign overwrites that vector before the ACL is copied.
bool SecurityDescriptorBytes(PSECURITY_DESCRIPTOR descriptor, std::vector<uint8_t>* out)
{
    if (descriptor == nullptr) return false;
    const auto* head = static_cast<const UCHAR*>(descriptor);
    if (head[0] != SECURITY_DESCRIPTOR_REVISION) return false;
    SECURITY_DESCRIPTOR_CONTROL control;
    std::memcpy(&control, head + 2, sizeof(control));
    const ACL* dacl = nullptr;
    size_t available = 0;
    if (control & SE_DACL_PRESENT) {
        if (control & SE_SELF_RELATIVE) {
            SECURITY_DESCRIPTOR_RELATIVE r;
            std::memcpy(&r, head, sizeof(r));
            // A zero offset is the present but null DACL, so `dacl` stays null while the control
            // bit is kept. An offset below the header's size would overlap the header and is
            // refused.
            if (r.Dacl != 0) {
                if (r.Dacl < sizeof(r)) return false;
                dacl = reinterpret_cast<const ACL*>(head + r.Dacl);
                available = 0xFFFF;  // bounded by the ACL's own size, checked below
            }
        } else {
            dacl = static_cast<const SECURITY_DESCRIPTOR*>(descriptor)->Dacl;
            available = 0xFFFF;
        }
        if (dacl != nullptr && !AclValid(dacl, available)) return false;
    }
    SECURITY_DESCRIPTOR_RELATIVE r = {};
    r.Revision = SECURITY_DESCRIPTOR_REVISION;
    r.Control = static_cast<USHORT>(SE_SELF_RELATIVE | (control & (SE_DACL_PRESENT | SE_DACL_DEFAULTED)));
    out->assign(sizeof(r), 0);
    if (dacl != nullptr) {
        r.Dacl = sizeof(r);
        const auto* bytes = reinterpret_cast<const uint8_t*>(dacl);
        // Copies AclSize bytes, including any unused space after the last ACE, so the copied
        // AclSize still matches what is there.
        out->insert(out->end(), bytes, bytes + dacl->AclSize);
    }
    // Written last, because the DACL offset is settled only above and the insert may have moved
    // the vector's storage.
    std::memcpy(out->data(), &r, sizeof(r));
    return true;
}

bool SecurityDescriptorFromSelfRelative(const uint8_t* data, size_t size, std::vector<uint8_t>* out)
{
    SECURITY_DESCRIPTOR_RELATIVE r;
    if (data == nullptr || size < sizeof(r)) return false;
    std::memcpy(&r, data, sizeof(r));
    if (r.Revision != SECURITY_DESCRIPTOR_REVISION || (r.Control & SE_SELF_RELATIVE) == 0) return false;
    if ((r.Control & SE_DACL_PRESENT) != 0 && r.Dacl != 0) {
        // With the offset known to be below `size`, the subtraction on the next line cannot wrap.
        // The ACL is read in place through a cast pointer, hence the alignment test.
        if (r.Dacl < sizeof(r) || r.Dacl >= size || r.Dacl % sizeof(ULONG) != 0) return false;
        if (!AclValid(reinterpret_cast<const ACL*>(data + r.Dacl), size - r.Dacl)) return false;
    }
    // Checked: the kept form is made by the one converter.
    return SecurityDescriptorBytes(const_cast<uint8_t*>(data), out);
}

// Expects bytes made by SecurityDescriptorBytes: the ACEs are walked by their own sizes without a
// second check. An ACL with no ACEs yields "D:", not the empty string; one allowed ACE for
// administrators with mask 0x1F0003 yields "D:(A;;0x1F0003;;;BA)".
std::u16string SecurityDescriptorSddl(const std::vector<uint8_t>& bytes)
{
    SECURITY_DESCRIPTOR_RELATIVE r;
    if (bytes.size() < sizeof(r)) return u"";
    std::memcpy(&r, bytes.data(), sizeof(r));
    if ((r.Control & SE_DACL_PRESENT) == 0) return u"";
    // A present but null DACL: nobody is refused either.
    if (r.Dacl == 0) return u"";
    const auto* acl = reinterpret_cast<const ACL*>(bytes.data() + r.Dacl);
    std::u16string sddl = u"D:";
    size_t at = sizeof(ACL);
    for (USHORT i = 0; i < acl->AceCount; i++) {
        const UCHAR* ace = bytes.data() + r.Dacl + at;
        ACE_HEADER h;
        std::memcpy(&h, ace, sizeof(h));
        ACCESS_MASK mask;
        std::memcpy(&mask, ace + 4, sizeof(mask));
        char rights[16];
        std::snprintf(rights, sizeof(rights), "0x%X", mask);
        // AclValid admits only allowed and denied ACEs, so whatever is not allowed is denied.
        sddl += h.AceType == ACCESS_ALLOWED_ACE_TYPE ? u"(A;;" : u"(D;;";
        sddl += Widen(rights) + u";;;" + AccountOf(ace + 8) + u")";
        at += h.AceSize;
    }
    return sddl;
}

}  // namespace g7

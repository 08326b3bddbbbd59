// The data qvnvmfx64 answers SCSI with: INQUIRY and its vital product data pages, READ
// CAPACITY, MODE SENSE and MODE SELECT, LOG SENSE. Multi-byte SCSI fields are big-endian.
#include "trace.h"

#include "scsi_translation.h"

namespace {

inline ULONG _Be16(const UCHAR* p) { return static_cast<ULONG>(p[0]) << 8 | p[1]; }
inline ULONG _Be32(const UCHAR* p) { return _Be16(p) << 16 | _Be16(p + 2); }
// Each write keeps just the low bits that fit, which lets _PutBe32 pass the whole value for its
// lower half: 0x12345678 becomes 12 34 by way of the shift, then 56 78 by truncation.
inline void _PutBe16(PUCHAR p, ULONG v) { p[0] = static_cast<UCHAR>(v >> 8); p[1] = static_cast<UCHAR>(v); }
inline void _PutBe32(PUCHAR p, ULONG v) { _PutBe16(p, v >> 16); _PutBe16(p + 2, v); }
inline void _PutBe64(PUCHAR p, ULONG64 v) { _PutBe32(p, static_cast<ULONG>(v >> 32)); _PutBe32(p + 4, static_cast<ULONG>(v)); }

// A reply longer than the allocation length is cut, which is not an error. Length fields inside
// the data still give the full size, so the initiator can ask again with a larger buffer.
ULONG _Answer(PSCSI_REQUEST_BLOCK srb, const void* data, ULONG size, ULONG allocation)
{
    NVMeReturnData(srb, data, size < allocation ? size : allocation);
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    srb->ScsiStatus = SCSISTAT_GOOD_;
    return NVME_XLAT_ANSWERED;
}

ULONG _Refuse(PSCSI_REQUEST_BLOCK srb, ULONG kind)
{
    srb->DataTransferLength = 0;
    NVMeSetTranslationError(srb, kind);
    return NVME_XLAT_FAILED;
}

// Sense key 5 with code 0x20 reports an invalid operation code, unlike _Refuse, which leaves the
// choice of sense to NVMeSetTranslationError.
ULONG _RefuseOpcode(PSCSI_REQUEST_BLOCK srb)
{
    srb->DataTransferLength = 0;
    srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    NVMeSetSenseData(srb, SCSISTAT_CHECK_CONDITION_, 0x5, 0x20, 0);
    return NVME_XLAT_FAILED;
}

bool _NonZero(const UCHAR* p, ULONG n)
{
    for (ULONG i = 0; i < n; i++)
        if (p[i] != 0) return true;
    return false;
}

// Holds at most 8 bytes; with more, the leading ones would be shifted out. The bytes 12 34 give
// 0x1234.
ULONG64 _BytesBe(const UCHAR* p, ULONG n)
{
    ULONG64 v = 0;
    for (ULONG i = 0; i < n; i++) v = v << 8 | p[i];
    return v;
}

// The 16 NGUID bytes as 32 hex digits, with the underscores of the unit serial number.
ULONG _NguidHex(char* out, const UCHAR* nguid, bool separated)
{
    // The first half never asks for the final dot, so its trailing underscore joins the two
    // halves. Separated output is 2 * (16 + 4) = 40 characters, plain output 32.
    ULONG n = NVMeFormatHex(out, _BytesBe(nguid, 8), 16, separated, FALSE);
    n += NVMeFormatHex(out + n, _BytesBe(nguid + 8, 8), 16, separated, separated);
    return n;
}

// Bits written from the top of a designator's bytes.
struct BitWriter {
    PUCHAR Bytes;
    // Position of the next bit, counted from the top bit of Bytes[0]; it carries over from one Put
    // to the next, so fields need not end on a byte boundary.
    ULONG Bit;
    // Only one bits are written, so the target must be zeroed beforehand. Put(6, 4) at bit 0 skips
    // the first bit, sets 0x40 and 0x20, and leaves 0x60 with Bit at 4.
    void Put(ULONG64 value, ULONG bits)
    {
        for (ULONG i = bits; i-- > 0;) {
            if ((value >> i) & 1) Bytes[Bit / 8] |= static_cast<UCHAR>(0x80 >> (Bit % 8));
            Bit++;
        }
    }
};

// Writes the 4-byte designator header and returns where the body starts. The caller must put
// exactly length bytes there, and length must fit in one byte.
ULONG _Designator(PUCHAR page, ULONG at, UCHAR codeSet, UCHAR type, ULONG length)
{
    page[at] = codeSet;
    page[at + 1] = type;
    page[at + 2] = 0;
    page[at + 3] = static_cast<UCHAR>(length);
    return at + 4;
}

// Borrows the identify data of the controller and the namespace; nothing here is owned or copied.
// The two flags mean that the EUI-64 at byte 120 or the NGUID at byte 104 is not all zero.
struct Identity {
    const UCHAR* Controller;
    const UCHAR* Namespace;
    ULONG Nsid;
    bool HasEui;
    bool HasNguid;
};

// Both branches must fill exactly 128 bits to match the announced 16 bytes: 4 + 24 + 64 + 36 with
// an EUI-64, or 4 + 24 + 16 + 48 + 4 + 32 without one.
ULONG _AddNaa(PUCHAR page, ULONG at, const Identity& id)
{
    const ULONG body = _Designator(page, at, 1, 3, 16);
    BitWriter w{page + body, 0};
    w.Put(6, 4);
    w.Put(id.Controller[73], 8);
    w.Put(id.Controller[74], 8);
    w.Put(id.Controller[75], 8);
    if (id.HasEui) {
        w.Put(_BytesBe(id.Namespace + 120, 8), 64);
        w.Put(0, 36);
    } else {
        w.Put(NVMeGet16(id.Controller, 0), 16);
        w.Put(_BytesBe(id.Controller + 4, 6), 48);
        // With the six bytes before it, this upper nibble completes the first 13 hex digits of the
        // serial number, the same digits _AddT10 prints in its controller form.
        w.Put(id.Controller[10] >> 4, 4);
        w.Put(id.Nsid, 32);
    }
    return body + 16;
}

// Selects which identifier a text designator is built from. ControllerForm combines controller
// data with the namespace id, for use when no namespace identifier is chosen.
enum Form { ControllerForm, NguidForm, EuiForm };

// The text starts with 8 + 16 fixed characters and grows to 49 in the controller form, 56 with an
// NGUID and 40 with an EUI-64, so the 64-byte buffer holds each form. Zero bytes in the model
// number become spaces to keep the text printable.
ULONG _AddT10(PUCHAR page, ULONG at, const Identity& id, Form form)
{
    char text[64];
    RtlCopyMemory(text, "NVMe    ", 8);
    for (ULONG i = 0; i < 16; i++) text[8 + i] = id.Controller[24 + i] == 0 ? ' ' : static_cast<char>(id.Controller[24 + i]);
    ULONG n = 24;
    if (form == ControllerForm) {
        n += NVMeFormatHex(text + n, NVMeGet16(id.Controller, 0), 4, FALSE, FALSE);
        // The top 13 digits of the first 8 serial-number bytes.
        n += NVMeFormatHex(text + n, _BytesBe(id.Controller + 4, 8) >> 12, 13, FALSE, FALSE);
        n += NVMeFormatHex(text + n, id.Nsid, 8, FALSE, FALSE);
    } else if (form == NguidForm) {
        n += _NguidHex(text + n, id.Namespace + 104, false);
    } else {
        n += NVMeFormatHex(text + n, _BytesBe(id.Namespace + 120, 8), 16, FALSE, FALSE);
    }
    const ULONG body = _Designator(page, at, 2, 1, n);
    RtlCopyMemory(page + body, text, n);
    return body + n;
}

// The controller form is the longest at 20 + 4 + 40 + 4 = 68 characters, within the 72 available.
// It has room for only four digits of the namespace id, so the id's upper 16 bits are dropped.
ULONG _AddScsiName(PUCHAR page, ULONG at, const Identity& id, Form form)
{
    char text[72];
    ULONG n = 0;
    if (form == ControllerForm) {
        RtlCopyMemory(text, id.Controller + 4, 20);
        n = 20;
        n += NVMeFormatHex(text + n, id.Nsid & 0xFFFF, 4, FALSE, FALSE);
        RtlCopyMemory(text + n, id.Controller + 24, 40);
        n += 40;
        n += NVMeFormatHex(text + n, NVMeGet16(id.Controller, 0), 4, FALSE, FALSE);
    } else {
        RtlCopyMemory(text, "EUI.", 4);
        n = 4;
        if (form == NguidForm)
            n += _NguidHex(text + n, id.Namespace + 104, false);
        else
            n += NVMeFormatHex(text + n, _BytesBe(id.Namespace + 120, 8), 16, FALSE, FALSE);
    }
    const ULONG body = _Designator(page, at, 3, 8, n);
    RtlCopyMemory(page + body, text, n);
    return body + n;
}

// When both identifiers exist the NGUID wins; just one of them is written.
ULONG _AddEui(PUCHAR page, ULONG at, const Identity& id)
{
    const ULONG n = id.HasNguid ? 16 : 8;
    const ULONG body = _Designator(page, at, 1, 2, n);
    RtlCopyMemory(page + body, id.Namespace + (id.HasNguid ? 104 : 120), n);
    return body + n;
}

// Designators are appended one after another, each helper returning the offset for the next. Even
// with each at its largest the page takes 4 + 20 + 60 + 72 + 20 = 176 bytes, so 256 suffices. A
// new designator has to be added to that sum.
ULONG _DeviceIdPage(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, NvmeNamespaceRecord* ns, ULONG allocation)
{
    const NvmeTargetSlot* slot = &extension->Targets[srb->TargetId];
    Identity id{slot->ControllerData, ns->Identify, ns->Nsid, _NonZero(ns->Identify + 120, 8),
                _NonZero(ns->Identify + 104, 16)};
    // The upper 16 bits of the version are the major number. Major version 1 controllers get the
    // NAA designator and the controller form of the T10 text even when the namespace has its own
    // identifiers.
    const bool v1 = (extension->ControllerVersion >> 16) == 1;
    UCHAR page[256];
    RtlZeroMemory(page, sizeof(page));
    page[1] = 0x83;
    ULONG at = 4;
    // Without either identifier a controller of a later version names nothing.
    if (v1 || id.HasEui || id.HasNguid) {
        if (v1 || id.HasEui) at = _AddNaa(page, at, id);
        at = _AddT10(page, at, id, v1 ? ControllerForm : (id.HasNguid ? NguidForm : EuiForm));
        at = _AddScsiName(page, at, id, id.HasNguid ? NguidForm : (id.HasEui ? EuiForm : ControllerForm));
        if (id.HasEui || id.HasNguid) at = _AddEui(page, at, id);
    }
    // The page length leaves out the 4-byte page header.
    _PutBe16(page + 2, at - 4);
    return _Answer(srb, page, at, allocation);
}

ULONG _BlockShiftOrRefuse(PSCSI_REQUEST_BLOCK srb, const NvmeNamespaceRecord* ns, ULONG* shift)
{
    *shift = NVMeNamespaceFormatShift(ns);
    // The lower bound is a 512-byte block, and the upper bound keeps 1u << shift within 32 bits. A
    // result of 0 means the caller may go on; otherwise the request has already been refused.
    if (*shift < 9 || *shift > 31) return _Refuse(srb, NVME_XLAT_ERROR_INTERNAL);
    return 0;
}

// The mode data length does not count its own field, which is one byte in the 6-byte command and
// two in the 10-byte one: 96 bytes in total are announced as 95, and 100 as 98. The announced
// length is that of the full data, even when fewer bytes are returned.
ULONG _ModeTotal(PSCSI_REQUEST_BLOCK srb, PUCHAR buffer, ULONG total, ULONG allocation)
{
    if (srb->Cdb[0] == 0x1A)
        buffer[0] = static_cast<UCHAR>(total - 1);
    else
        _PutBe16(buffer, total - 2);
    return total < allocation ? total : allocation;
}

// Header, block descriptor and the pages asked for; returns the total length and where
// the caching page's WCE byte lies (0: none).
ULONG _BuildModeData(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, NvmeNamespaceRecord* ns, PUCHAR buffer,
                     ULONG page, ULONG* wceAt)
{
    UNREFERENCED_PARAMETER(extension);
    const bool ten = srb->Cdb[0] == 0x5A;
    const bool dbd = (srb->Cdb[1] & 0x08) != 0;
    // The descriptor written is the short 8-byte one, so that is the length announced.
    const ULONG descriptor = dbd ? 0 : 8;
    // The running offset starts after the header, 8 bytes for MODE SENSE (10) and 4 for MODE SENSE
    // (6). The buffer must arrive zeroed, because fields that are zero are mostly not written.
    ULONG at = ten ? 8 : 4;
    if (ten)
        _PutBe16(buffer + 6, descriptor);
    else
        buffer[3] = static_cast<UCHAR>(descriptor);
    if (descriptor != 0) {
        const ULONG64 ncap = NVMeGet64(ns->Identify, NVME_IDNS_NCAP);
        // The short descriptor has a 24-bit block count, so a larger capacity is reported as
        // 0xFFFFFF.
        const ULONG blocks = ncap < 0x1000000 ? static_cast<ULONG>(ncap) : 0xFFFFFF;
        buffer[at + 1] = static_cast<UCHAR>(blocks >> 16);
        buffer[at + 2] = static_cast<UCHAR>(blocks >> 8);
        buffer[at + 3] = static_cast<UCHAR>(blocks);
        const ULONG size = 1u << NVMeNamespaceFormatShift(ns);
        buffer[at + 5] = static_cast<UCHAR>(size >> 16);
        buffer[at + 6] = static_cast<UCHAR>(size >> 8);
        buffer[at + 7] = static_cast<UCHAR>(size);
        at += 8;
    }
    *wceAt = 0;
    // Page code 0x3F asks for all pages, so each block here also tests for it, and the pages
    // follow in ascending order. The length byte excludes the two bytes before it: 0x12 is 18, and
    // 18 + 2 gives the step of 20. In MODE SENSE (6) with a descriptor the page begins at 12 and
    // WCE lies in byte 14.
    if (page == 0x08 || page == 0x3F) {
        buffer[at] = 0x08;
        buffer[at + 1] = 0x12;
        *wceAt = at + 2;
        at += 20;
    }
    if (page == 0x0A || page == 0x3F) {
        // D_SENSE stays clear: the sense this driver writes is fixed-format.
        static const UCHAR control[12] = {0x0A, 0x0A, 0x02, 0x12, 0x00, 0xC0, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00};
        RtlCopyMemory(buffer + at, control, sizeof(control));
        at += 12;
    }
    if (page == 0x1A || page == 0x3F) {
        buffer[at] = 0x1A;
        buffer[at + 1] = 0x26;
        // 0x26 is 38 bytes after the two-byte page header. They stay zero from the cleared buffer.
        at += 40;
    }
    if (page == 0x1C || page == 0x3F) {
        buffer[at] = 0x1C;
        buffer[at + 1] = 0x0A;
        at += 12;
    }
    return at;
}

}  // namespace

// Writes no terminating zero and returns the number of characters, so callers can append at the
// returned offset. Leading zeros are kept. The value 0x12AB with 4 digits, underscores and a final
// dot gives "12AB.", which is 5 characters.
ULONG NVMeFormatHex(char* destination, ULONG64 value, ULONG digits, BOOLEAN underscores, BOOLEAN finalDot)
{
    static const char kHex[] = "0123456789ABCDEF";
    // A 64-bit value has 16 nibbles; a higher count would make the shift below reach 64 or more,
    // which is undefined.
    if (digits > 16) digits = 16;
    // The value's low `digits` nibbles, most significant first.
    ULONG n = 0;
    for (ULONG i = 0; i < digits; i++) {
        destination[n++] = kHex[(value >> (4 * (digits - 1 - i))) & 0xF];
        if (underscores && (i % 4) == 3) destination[n++] = '_';
    }
    if (finalDot) {
        // The dot replaces a trailing underscore instead of following it, so a grouped number does
        // not grow: 16 digits stay at 20 characters.
        if (n > 0 && destination[n - 1] == '_')
            destination[n - 1] = '.';
        else
            destination[n++] = '.';
    }
    return n;
}

// The EVPD bit selects between the standard inquiry data and the vital product data pages. A page
// that is not implemented is refused as a bad CDB field.
ULONG NVMeTranslateInquiry(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, NvmeNamespaceRecord* ns)
{
    const bool evpd = (srb->Cdb[1] & 1) != 0;
    const UCHAR page = srb->Cdb[2];
    const ULONG allocation = _Be16(srb->Cdb + 3);
    const UCHAR* controller = extension->Targets[srb->TargetId].ControllerData;
    if (!evpd) {
        // A page code has a meaning only together with EVPD, so it must be zero here.
        if (page != 0) return _Refuse(srb, NVME_XLAT_ERROR_FIELD_IN_CDB);
        UCHAR data[36] = {};
        data[2] = 0x06;
        data[3] = 0x12;
        // The additional length counts the bytes after this one: 36 - 5 = 31.
        data[4] = 31;
        data[7] = 0x02;
        RtlCopyMemory(data + 8, "NVMe    ", 8);
        RtlCopyMemory(data + 16, controller + 24, 16);
        const UCHAR* fr = controller + 64;
        // Picks the last four characters of the firmware revision's leading printable run, but no
        // earlier than its first four. For "1.0.23" padded with spaces, k stops at 6 and bytes 2
        // to 5, "0.23", are returned.
        ULONG k = 4;
        while (k < 8 && fr[k] >= 0x21 && fr[k] <= 0x7E) k++;
        RtlCopyMemory(data + 32, fr + k - 4, 4);
        return _Answer(srb, data, sizeof(data), allocation);
    }
    if (page == 0x00) {
        // The list and its count must be kept in step with the pages answered below.
        static const UCHAR pages[7] = {0x00, 0x00, 0x00, 0x03, 0x00, 0x80, 0x83};
        return _Answer(srb, pages, sizeof(pages), allocation);
    }
    if (page == 0x80) {
        // The longest serial number is the separated NGUID at exactly 40 characters. The EUI-64
        // form takes 20, and the fallback 20 + 1 + 8 + 1 = 30.
        UCHAR data[4 + 40] = {};
        data[1] = 0x80;
        char* text = reinterpret_cast<char*>(data + 4);
        ULONG n;
        // The namespace's own identifiers come first, NGUID before EUI-64. The controller's serial
        // number is shared by its namespaces, so the fallback adds the namespace id to tell them
        // apart.
        if (_NonZero(ns->Identify + 104, 16)) {
            n = _NguidHex(text, ns->Identify + 104, true);
        } else if (_NonZero(ns->Identify + 120, 8)) {
            n = NVMeFormatHex(text, _BytesBe(ns->Identify + 120, 8), 16, TRUE, TRUE);
        } else {
            RtlCopyMemory(text, controller + 4, 20);
            text[20] = '_';
            n = 21 + NVMeFormatHex(text + 21, ns->Nsid, 8, FALSE, TRUE);
        }
        data[3] = static_cast<UCHAR>(n);
        return _Answer(srb, data, n + 4, allocation);
    }
    if (page == 0x83) return _DeviceIdPage(extension, srb, ns, allocation);
    return _Refuse(srb, NVME_XLAT_ERROR_FIELD_IN_CDB);
}

// Serves READ CAPACITY (10), opcode 0x25, and the 16-byte form, which is a service action of
// opcode 0x9E. Both report the address of the last block, not the number of blocks.
ULONG NVMeTranslateReadCapacity(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, NvmeNamespaceRecord* ns)
{
    UNREFERENCED_PARAMETER(extension);
    if (srb->Cdb[0] == 0x9E && (srb->Cdb[1] & 0x1F) != 0x10) {
        NVME_TRACE(TRACE_LEVEL_VERBOSE, NVME_TRACE_IO, "SERVICE ACTION IN (16) action %#x not supported",
                   srb->Cdb[1] & 0x1F);
        srb->DataTransferLength = 0;
        NVMeSetTranslationError(srb, NVME_XLAT_ERROR_FIELD_IN_CDB);
        // Other service actions get their own return code, so the caller can tell them from a READ
        // CAPACITY that failed. The sense data is already set.
        return NVME_XLAT_UNSUPPORTED;
    }
    ULONG shift = 0;
    if (const ULONG refused = _BlockShiftOrRefuse(srb, ns, &shift); refused != 0) return refused;
    const ULONG64 nsze = NVMeGet64(ns->Identify, NVME_IDNS_NSZE);
    if (srb->Cdb[0] == 0x25) {
        UCHAR data[8];
        // A last address that does not fit is reported as 0xFFFFFFFF, which tells the initiator to
        // use the 16-byte command. This command has no allocation length, so the full 8 bytes are
        // passed as the limit.
        _PutBe32(data, nsze < 0x100000000ull ? static_cast<ULONG>(nsze - 1) : 0xFFFFFFFF);
        _PutBe32(data + 4, 1u << shift);
        return _Answer(srb, data, sizeof(data), sizeof(data));
    }
    UCHAR data[32] = {};
    _PutBe64(data, nsze - 1);
    _PutBe32(data + 8, 1u << shift);
    // Bit 0 of the result says protection is enabled and the bits above it hold the type minus
    // one, so type 2 gives (1 << 1) | 1 = 3 and type 3 gives 5. The default covers type 1 and also
    // the values 4 to 7.
    switch (ns->Identify[29] & 7) {
    case 0: data[12] = 0x00; break;
    case 2: data[12] = 0x03; break;
    case 3: data[12] = 0x05; break;
    default: data[12] = 0x01; break;
    }
    data[14] = 0x40;
    return _Answer(srb, data, sizeof(data), _Be32(srb->Cdb + 10));
}

// Answers at once unless the caching page is wanted and the controller has a volatile write cache.
// In that case the reply is stored first and a Get Features command fetches the live WCE state,
// which NVMeModeSenseComplete patches in.
ULONG NVMeTranslateModeSense(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, NvmeCommandContext* context,
                             NvmeNamespaceRecord* ns)
{
    const ULONG pc = srb->Cdb[2] >> 6;
    const ULONG page = srb->Cdb[2] & 0x3F;
    // Page control 3 asks for saved values, which are not offered. Controls 1 and 2 are not told
    // apart from current values.
    if (pc == 3 || (page != 0x08 && page != 0x0A && page != 0x1A && page != 0x1C && page != 0x3F))
        return _RefuseOpcode(srb);
    const ULONG allocation = srb->Cdb[0] == 0x1A ? srb->Cdb[4] : _Be16(srb->Cdb + 7);
    UCHAR buffer[256];
    RtlZeroMemory(buffer, sizeof(buffer));
    ULONG wceAt = 0;
    const ULONG total = _BuildModeData(extension, srb, ns, buffer, page, &wceAt);
    const ULONG returned = _ModeTotal(srb, buffer, total, allocation);
    // Bit 0 of identify controller byte 525 says whether a volatile write cache is present.
    const bool cache = (extension->Targets[srb->TargetId].ControllerData[525] & 1) != 0;
    // Without a volatile write cache WCE is 0 whatever the controller would say.
    if (page == 0x0A || page == 0x1A || page == 0x1C || !cache)
        return _Answer(srb, buffer, returned, returned);
    // The data go to the request now; the Get Features answer sets WCE in them.
    NVMeReturnData(srb, buffer, returned);
    NvmeTranslationArea* area = NVMeTranslation(context);
    // ModeCopied carries the offset of the WCE byte to the completion step, not a count of bytes
    // copied.
    area->ModeCopied = wceAt;
    area->ModeStage = page == 0x3F ? 2 : 1;
    context->Completion = NVMeTranslationCompletion;
    // Feature 0x06 is the volatile write cache; bit 0 of its answer is the enable flag.
    NVMeBuildGetFeatures(context, 0x06);
    return NVME_XLAT_SUBMIT;
}

ULONG NVMeModeSenseComplete(NvmeDeviceExtension* extension, NvmeCommandContext* context)
{
    UNREFERENCED_PARAMETER(extension);
    PSCSI_REQUEST_BLOCK srb = context->Srb;
    NvmeTranslationArea* area = NVMeTranslation(context);
    const ULONG wceAt = area->ModeCopied;
    // The offset is checked against the transfer length, so a reply cut short before the WCE byte
    // is left alone instead of being written past its end.
    if (wceAt != 0 && wceAt < srb->DataTransferLength && srb->DataBuffer != NULL) {
        auto* data = static_cast<PUCHAR>(srb->DataBuffer);
        // WCE is bit 2 of its byte, so the feature's bit 0 moves up by two and the neighbouring
        // bits are kept.
        data[wceAt] = static_cast<UCHAR>((data[wceAt] & ~0x04) | ((context->ResponseDw0 & 1) << 2));
    }
    area->ModeStage = 0;
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    srb->ScsiStatus = SCSISTAT_GOOD_;
    return NVME_STEP_DONE;
}

// Looks at the first mode page in the parameter list and ignores any that follow. Just the caching
// page can lead to a command for the controller; the control and power condition pages are
// accepted without effect.
ULONG NVMeTranslateModeSelect(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, NvmeCommandContext* context)
{
    const bool ten = srb->Cdb[0] == 0x55;
    const ULONG length = ten ? _Be16(srb->Cdb + 7) : srb->Cdb[4];
    // An empty parameter list is valid and changes nothing, so it succeeds.
    if (length == 0) {
        srb->DataTransferLength = 0;
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        srb->ScsiStatus = SCSISTAT_GOOD_;
        return NVME_XLAT_ANSWERED;
    }
    // Only the bytes both the CDB and the buffer describe are read.
    const ULONG size = srb->DataBuffer == NULL ? 0 : (length < srb->DataTransferLength ? length : srb->DataTransferLength);
    const auto* data = static_cast<const UCHAR*>(srb->DataBuffer);
    const ULONG header = ten ? 8 : 4;
    if (size < header) return _Refuse(srb, NVME_XLAT_ERROR_FIELD_IN_CDB);
    // Skips the block descriptors, whose length is one byte in the 6-byte header and two in the
    // 10-byte one. With data[3] = 8 the page starts at 4 + 8 = 12. A list that ends before any
    // page falls through to the refusal at the end.
    const ULONG at = header + (ten ? _Be16(data + 6) : data[3]);
    if (at < size) {
        const ULONG pageBytes = size - at;
        // The mask removes the two flag bits above the page code.
        const ULONG code = data[at] & 0x3F;
        // Cleared only now because size, and with it pageBytes, was derived from this field.
        srb->DataTransferLength = 0;
        if (code == 0x08 && pageBytes >= 20) {
            // Without a volatile write cache there is nothing to switch, so the request succeeds
            // whatever WCE value it carries.
            if ((extension->Targets[srb->TargetId].ControllerData[525] & 1) == 0) {
                srb->SrbStatus = SRB_STATUS_SUCCESS;
                srb->ScsiStatus = SCSISTAT_GOOD_;
                return NVME_XLAT_ANSWERED;
            }
            // The reply needs no patching afterwards, so unlike MODE SENSE no completion routine
            // is set.
            context->Completion = NULL;
            NVMeBuildSetFeatures(context, 0x06, (data[at + 2] >> 2) & 1);
            return NVME_XLAT_SUBMIT;
        }
        if (code == 0x0A || (code == 0x1A && pageBytes >= 40)) {
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            srb->ScsiStatus = SCSISTAT_GOOD_;
            return NVME_XLAT_ANSWERED;
        }
    }
    return _Refuse(srb, NVME_XLAT_ERROR_FIELD_IN_CDB);
}

// Page 0x00 is answered at once. The two temperature pages need the SMART / Health log first, so
// this step just starts the command and NVMeLogSenseComplete builds the reply.
ULONG NVMeTranslateLogSense(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, NvmeCommandContext* context,
                            NvmeNamespaceRecord* ns)
{
    UNREFERENCED_PARAMETER(extension);
    UNREFERENCED_PARAMETER(ns);
    const ULONG page = srb->Cdb[2] & 0x3F;
    // Refuses the save-parameters bit and accepts only page control 1, the cumulative values.
    if ((srb->Cdb[1] & 1) || (srb->Cdb[2] >> 6) != 1) return _Refuse(srb, NVME_XLAT_ERROR_FIELD_IN_CDB);
    const ULONG allocation = _Be16(srb->Cdb + 7);
    if (page == 0x00) {
        static const UCHAR pages[7] = {0x00, 0x00, 0x00, 0x03, 0x00, 0x0D, 0x2F};
        return _Answer(srb, pages, sizeof(pages), allocation);
    }
    if (page != 0x0D && page != 0x2F) return _Refuse(srb, NVME_XLAT_ERROR_FIELD_IN_CDB);
    NvmeTranslationArea* area = NVMeTranslation(context);
    // The completion step fills in selected bytes, so the rest must already be zero.
    RtlZeroMemory(area->LogData, sizeof(area->LogData));
    if (NVMeAllocateTranslationBuffer(context, 512) == NULL) {
        srb->DataTransferLength = 0;
        NVMeSetTranslationError(srb, NVME_XLAT_ERROR_INTERNAL);
        // Replaces the status but keeps the autosense flag, so that sense data already stored for
        // the request remains marked as valid.
        srb->SrbStatus = SRB_STATUS_ERROR | (srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID);
        return NVME_XLAT_FAILED;
    }
    context->Completion = NVMeTranslationCompletion;
    NVMeBuildGetLogPage(context, 2);
    return NVME_XLAT_SUBMIT;
}

// Runs once for page 0x2F and twice for page 0x0D. A buffer still attached means the health log
// has just arrived; without one the call handles the Get Features answer, and LogData carries the
// half-built page from the first call to the second.
ULONG NVMeLogSenseComplete(NvmeDeviceExtension* extension, NvmeCommandContext* context)
{
    PSCSI_REQUEST_BLOCK srb = context->Srb;
    NvmeTranslationArea* area = NVMeTranslation(context);
    const ULONG page = srb->Cdb[2] & 0x3F;
    const ULONG allocation = _Be16(srb->Cdb + 7);
    PUCHAR log = area->LogData;
    if (area->Buffer != NULL) {
        // The SMART / Health answer: the composite temperature in kelvins at bytes 1-2.
        const ULONG kelvin = NVMeGet16(area->Buffer, 1);
        // The temperature is taken out before this call because the buffer is given up here.
        NVMeQueueTranslationBufferFree(extension, context);
        if (page == 0x2F) {
            log[0] = 0x2F;
            // Eight bytes follow the 4-byte page header, a 4-byte parameter header and 4 bytes of
            // data, which makes the 12 bytes returned.
            log[3] = 0x08;
            log[6] = 0x23;
            log[7] = 4;
            // Converts kelvins to whole degrees Celsius: 300 gives 27.
            log[10] = static_cast<UCHAR>(kelvin - 273);
            _Answer(srb, log, 12, allocation);
            return NVME_STEP_DONE;
        }
        log[0] = 0x0D;
        // The page length of 12 covers two parameters of 4 + 2 bytes: parameter 0, the current
        // temperature, and parameter 1, the reference temperature, whose value at byte 15 is still
        // to come.
        log[3] = 0x0C;
        log[4] = 0x00; log[5] = 0x00; log[6] = 0x01; log[7] = 2;
        log[9] = static_cast<UCHAR>(kelvin - 273);
        log[10] = 0x00; log[11] = 0x01; log[12] = 0x01; log[13] = 2;
        // The context is reused for a command that transfers no data, so the description of the
        // health log's buffer must be removed before the next command is built.
        context->HasData = 0;
        context->DataMdl = NULL;
        NVMeBuildGetFeatures(context, 0x04);
        NVMeSubmitNextCommand(extension, context, FALSE, FALSE);
        // The request is still in progress; reporting it as done here would complete it before the
        // reference temperature is known.
        return NVME_STEP_SUBMITTED;
    }
    // The low 16 bits of the answer hold the temperature threshold in kelvins, so 343 is reported
    // as 70 degrees. This fills the last byte of the 16-byte page.
    log[15] = static_cast<UCHAR>((context->ResponseDw0 & 0xFFFF) - 273);
    _Answer(srb, log, 16, allocation);
    return NVME_STEP_DONE;
}

// Security descriptors in SDDL and the open-time access check.
#include <string>
#include <vector>

#include "g7/security.h"
#include "nt/ob.h"

namespace g7 {

namespace {

// The rights the check tells apart.
constexpr ULONG kRead = 0x1;
constexpr ULONG kWrite = 0x2;
constexpr ULONG kExecute = 0x4;
constexpr ULONG kAll = kRead | kWrite | kExecute;

// One entry of the DACL, with its access already reduced to the three rights above so that it can
// be tested against a request by bit mask.
struct Ace {
    bool allow;
    ULONG rights;
    std::u16string account;  // an alias or a SID string, upper case
};

// Folds ASCII letters only, which is enough for rights codes, account aliases and the S of a SID.
std::u16string Upper(std::u16string_view s)
{
    std::u16string out(s);
    for (auto& c : out)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 0x20);
    return out;
}

// Access bits (generic and file-specific) as the check's rights.
ULONG RightsOfMask(ULONG mask)
{
    ULONG rights = 0;
    if (mask & 0x10000000) rights |= kAll;                  // GENERIC_ALL
    // The whole pattern must be present, since single bits of it mean much less: 0x120089 contains
    // FILE_READ_DATA and gives kRead alone.
    if ((mask & 0x1F01FF) == 0x1F01FF) rights |= kAll;     // FILE_ALL_ACCESS
    if (mask & (0x80000000 | 0x1)) rights |= kRead;         // GENERIC_READ, FILE_READ_DATA
    if (mask & (0x40000000 | 0x2 | 0x4)) rights |= kWrite;  // GENERIC_WRITE, FILE_WRITE_DATA, FILE_APPEND_DATA
    if (mask & (0x20000000 | 0x20)) rights |= kExecute;     // GENERIC_EXECUTE, FILE_EXECUTE
    return rights;
}

// Accepts either a hexadecimal mask or a run of two-letter codes. An empty field is valid and
// yields no rights. On failure *rights may hold a partial result, so it counts only when true is
// returned.
bool ParseRights(std::u16string_view text, ULONG* rights)
{
    *rights = 0;
    if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
        ULONG mask = 0;
        for (size_t i = 2; i < text.size(); i++) {
            char16_t c = text[i];
            int digit = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10
                                                          : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                                                                    : -1;
            // Index 9 is the eighth digit after "0x"; a ninth would shift bits out of the 32-bit
            // mask.
            if (digit < 0 || i > 9) return false;
            mask = mask << 4 | static_cast<ULONG>(digit);
        }
        *rights = RightsOfMask(mask);
        return true;
    }
    if (text.size() % 2 != 0) return false;
    // The codes add up: "GRGX" gives kRead | kExecute, which is 0x5.
    for (size_t i = 0; i < text.size(); i += 2) {
        const std::u16string code = Upper(text.substr(i, 2));
        if (code == u"GA" || code == u"FA") *rights |= kAll;
        else if (code == u"GR" || code == u"FR") *rights |= kRead;
        else if (code == u"GW" || code == u"FW") *rights |= kWrite;
        else if (code == u"GX" || code == u"FX") *rights |= kExecute;
        else if (code == u"RC" || code == u"SD" || code == u"WD" || code == u"WO") continue;  // not checked here
        else return false;
    }
    return true;
}

bool KnownAccount(const std::u16string& account)
{
    for (const char16_t* alias : {u"SY", u"BA", u"BU", u"WD", u"AU", u"IU", u"NS", u"LS"})
        if (account == alias) return true;
    return account.size() > 4 && account.compare(0, 4, u"S-1-") == 0;
}

// The DACL's ACEs; false when the descriptor is not understood. *hasDacl tells a
// descriptor without a DACL (everyone may open) from an empty one (nobody may).
bool Parse(std::u16string_view sddl, std::vector<Ace>* aces, bool* hasDacl)
{
    aces->clear();
    *hasDacl = false;
    size_t i = 0;
    while (i < sddl.size()) {
        if (i + 1 >= sddl.size() || sddl[i + 1] != u':') return false;
        const char16_t part = sddl[i];
        i += 2;
        // The values are skipped because the access check does not use them. In "O:SYG:BAD:" the
        // owner ends at the G, the first character followed by a colon.
        if (part == u'O' || part == u'G') {
            // Owner and group: up to the next part.
            while (i < sddl.size() && !(i + 1 < sddl.size() && sddl[i + 1] == u':')) i++;
            continue;
        }
        // A second DACL, or a part other than O, G and D, makes the whole descriptor count as not
        // understood.
        if (part != u'D' || *hasDacl) return false;
        *hasDacl = true;
        // Flags (P, AI, AR, ...) up to the first ACE.
        while (i < sddl.size() && sddl[i] != u'(') {
            if (!(sddl[i] >= u'A' && sddl[i] <= u'Z')) return false;
            i++;
        }
        while (i < sddl.size() && sddl[i] == u'(') {
            const size_t close = sddl.find(u')', i);
            if (close == std::u16string_view::npos) return false;
            std::vector<std::u16string_view> fields;
            size_t start = i + 1;
            // Runs up to and including the closing parenthesis so that the last field is stored as
            // well. "(A;;GR;;;BU)" splits into A, empty, GR, empty, empty, BU; type, rights and
            // account are then at 0, 2 and 5.
            for (size_t j = start; j <= close; j++) {
                if (j == close || sddl[j] == u';') {
                    fields.push_back(sddl.substr(start, j - start));
                    start = j + 1;
                }
            }
            if (fields.size() != 6) return false;
            Ace ace;
            if (fields[0] == u"A") ace.allow = true;
            else if (fields[0] == u"D") ace.allow = false;
            else return false;
            if (!ParseRights(fields[2], &ace.rights)) return false;
            ace.account = Upper(fields[5]);
            if (!KnownAccount(ace.account)) return false;
            aces->push_back(std::move(ace));
            i = close + 1;
        }
    }
    return true;
}

// Group membership is fixed per account. LocalSystem counts as BA but not as BU or IU. The alias
// must already be upper case, which Parse sees to.
bool IsMember(Account account, const std::u16string& alias)
{
    if (alias == u"WD" || alias == u"AU") return true;
    switch (account) {
    case Account::LocalSystem:
        return alias == u"SY" || alias == u"BA";
    case Account::Administrator:
        return alias == u"BA" || alias == u"BU" || alias == u"IU";
    case Account::User:
        return alias == u"BU" || alias == u"IU";
    }
    return false;
}

}  // namespace

// Returns string literals, so the caller has nothing to free; a value outside the cases gives "?".
const char* AccountName(Account account)
{
    switch (account) {
    case Account::LocalSystem:
        return "LocalSystem";
    case Account::Administrator:
        return "Administrator";
    case Account::User:
        return "User";
    }
    return "?";
}

bool SddlValid(std::u16string_view sddl)
{
    std::vector<Ace> aces;
    bool hasDacl;
    return Parse(sddl, &aces, &hasDacl);
}

bool SddlGrants(std::u16string_view sddl, Account account, ULONG desired)
{
    if (sddl.empty()) return true;
    std::vector<Ace> aces;
    bool hasDacl;
    // A descriptor that cannot be understood refuses access.
    if (!Parse(sddl, &aces, &hasDacl)) return false;
    if (!hasDacl) return true;
    // The request goes through the same reduction as hexadecimal ACE masks, so both use the same
    // bits.
    const ULONG wanted = RightsOfMask(desired);
    ULONG granted = 0;
    // ACEs in order: a deny that meets a right still wanted ends the check.
    for (const Ace& ace : aces) {
        if (!IsMember(account, ace.account)) continue;
        if (!ace.allow) {
            // Rights already granted are masked out, so a later deny cannot take them back. For a
            // User asking to write, (D;;GW;;;BU)(A;;GA;;;WD) fails at the first ACE, while the
            // reverse order succeeds there.
            if ((ace.rights & wanted & ~granted) != 0) return false;
            continue;
        }
        granted |= ace.rights;
        // Rights add up over several ACEs, so one may supply read and another write.
        if ((granted & wanted) == wanted) return true;
    }
    // The list is exhausted: a wanted right that no ACE granted is refused.
    return (granted & wanted) == wanted;
}

}  // namespace g7

// The IP helper's records per machine and the test interface that shapes them.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>

#include "g7/machine.h"
#include "netio_state.h"

namespace g7::netio {

namespace {

// One entry per machine, keyed by the address of its MachineState and guarded by Lock(). The entry
// has to go when the machine does, or a later machine placed at the same address would inherit its
// interfaces and routes.
std::map<MachineState*, std::unique_ptr<State>>& States()
{
    // The map is built at first use and not deleted, so it still exists while other static objects
    // are being destroyed.
    static auto* states = new std::map<MachineState*, std::unique_ptr<State>>();
    return *states;
}

// Drops the machine's records when it goes. find() is used rather than StateOf, which would build
// a fresh state only to throw it away.
void ForgetMachine(MachineState& m)
{
    std::lock_guard<std::mutex> lk(Lock());
    auto it = States().find(&m);
    if (it == States().end()) return;
    // The deliveries are dropped while the State still exists; the erase below destroys it.
    ForgetDeliveries(*it->second);
    States().erase(it);
}

// Turns each registration still on the machine's list into one finding for the shutdown check. A
// machine that never got a State yields an empty list, and looking does not create one.
std::vector<VerifierFinding> RegistrationsLeftOpen(MachineState& m)
{
    std::vector<VerifierFinding> findings;
    std::lock_guard<std::mutex> lk(Lock());
    auto it = States().find(&m);
    if (it == States().end()) return findings;
    for (auto& r : it->second->registrations) {
        char text[160];
        // The registration's own address is printed along with the context, which tells apart two
        // registrations sharing one context. snprintf cuts the text at 159 characters.
        snprintf(text, sizeof(text), "%s notification %p (callback context %p) never cancelled",
                 r->kind == NotifyKind::Route ? "NotifyRouteChange2" : "NotifyUnicastIpAddressChange",
                 static_cast<void*>(r.get()), r->context);
        findings.push_back({"netio notification", text});
    }
    return findings;
}

// The constructor of the single static instance below installs both hooks during static
// initialisation, so no explicit setup call is needed.
struct RegisterHooks {
    RegisterHooks()
    {
        RegisterMachineGoneHook(ForgetMachine);
        RegisterShutdownCheck(RegistrationsLeftOpen);
    }
} register_hooks;

LONGLONG SystemTimeNow(MachineState& m) { return m.clock->boot_system_time() + m.clock->Now(); }

// The LUID index only counts up, so a removed interface's LUID is not handed out again. Interface
// numbers differ: AddNetInterface may give a freed one to the next interface, which then has the
// old index under a new LUID.
NET_LUID MakeLuid(State& s, USHORT if_type)
{
    NET_LUID luid{};
    luid.Info.IfType = if_type;
    luid.Info.NetLuidIndex = s.next_luid_index++;
    return luid;
}

// Fills a new State with the loopback interface, its two addresses and their routes. The lists are
// written directly, without the Queue functions, so no notification announces them.
void AddLoopback(State& s)
{
    Interface lo;
    lo.index = kLoopbackInterfaceIndex;
    lo.if_type = IF_TYPE_SOFTWARE_LOOPBACK;
    lo.luid = MakeLuid(s, lo.if_type);
    lo.alias = u"Loopback Pseudo-Interface 1";
    lo.mtu = 0xFFFFFFFF;
    lo.metric = 75;
    s.interfaces.push_back(lo);
    const LONGLONG now = SystemTimeNow(*s.machine);
    for (const char* text : {"127.0.0.1", "::1"}) {
        SOCKADDR_INET a = InetAddress(text);
        const UINT8 length = a.si_family == AF_INET ? 8 : 128;
        s.addresses.push_back({lo.index, a, length, false, now});
        Route r;
        r.index = lo.index;
        r.prefix = a;
        r.prefix_length = length;
        if (a.si_family == AF_INET) r.prefix.Ipv4.sin_addr.s_addr = 0x0000007F;  // 127.0.0.0 in network order
        r.next_hop = Unspecified(a.si_family);
        r.metric = 256;
        r.protocol = RouteProtocolLocal;
        r.origin = NlroWellKnown;
        r.loopback = true;
        s.routes.push_back(r);
    }
}

// Runs fn with the machine's records locked, from a thread bound to the machine (the
// notification work items are the machine's).
template <typename Fn>
auto WithState(Machine& machine, Fn fn)
{
    // The scope is entered before the lock is taken, so on the way out, by return or by exception,
    // the lock is released first and the thread's binding undone after it.
    MachineScope scope(machine);
    std::lock_guard<std::mutex> lk(Lock());
    // fn runs with Lock() held, and that mutex is not recursive: fn must not call WithState or
    // anything else that takes Lock(). The result is returned by value; a pointer or reference
    // into the State should not leave fn.
    return fn(StateOf(machine.state()));
}

// Throwing suits the WithState callers: the exception unwinds through the lock guard. Called
// before the first change, it leaves the records as they were.
Interface& RequireInterface(State& s, NET_IFINDEX index)
{
    Interface* i = FindInterface(s, index);
    if (i == nullptr) throw std::invalid_argument("no network interface with index " + std::to_string(index));
    return *i;
}

// AddressBytes and AddressLength treat everything but AF_INET as IPv6, so a foreign family has to
// be turned away before its bytes are read, masked or stored.
void RequireFamily(const SOCKADDR_INET& a)
{
    if (!IsKnownFamily(a.si_family)) throw std::invalid_argument("address family is neither AF_INET nor AF_INET6");
}

SOCKADDR_INET NormalisedNextHop(const SOCKADDR_INET& prefix, const SOCKADDR_INET& next_hop)
{
    if (next_hop.si_family == AF_UNSPEC) return Unspecified(prefix.si_family);
    if (next_hop.si_family != prefix.si_family) throw std::invalid_argument("next hop of another family");
    SOCKADDR_INET n = next_hop;
    if (n.si_family == AF_INET) n.Ipv4.sin_port = 0;
    else n.Ipv6.sin6_port = 0;
    return n;
}

// Clears the host bits so that equal prefixes compare equal. A length beyond the address is
// harmless to the loop, because the bit count per byte is clamped to 0 to 8.
SOCKADDR_INET MaskedPrefix(const SOCKADDR_INET& prefix, UINT8 length)
{
    SOCKADDR_INET p = Unspecified(prefix.si_family);
    // The cast only lifts the const AddressBytes adds; p itself is a writable local.
    auto* out = const_cast<UCHAR*>(AddressBytes(p));
    const UCHAR* in = AddressBytes(prefix);
    const size_t bytes = AddressLength(prefix.si_family);
    for (size_t i = 0; i < bytes; i++) {
        const int bits = std::clamp(static_cast<int>(length) - static_cast<int>(i * 8), 0, 8);
        out[i] = static_cast<UCHAR>(in[i] & (0xFF00 >> bits));
    }
    return p;
}

// The caller holds Lock(). Equal routes are not looked for here; AddUnicastAddress makes that
// check itself before calling.
void AddRouteLocked(State& s, const Route& r)
{
    s.routes.push_back(r);
    QueueRouteNotification(s, RouteRow(s, r), MibAddInstance);
}

// Removes every route that match accepts, with one delete notification each. The caller holds
// Lock(), and finding no match is not an error here.
void RemoveRoutesLocked(State& s, const std::function<bool(const Route&)>& match)
{
    for (auto it = s.routes.begin(); it != s.routes.end();) {
        if (match(*it)) {
            // The row is built before the erase, while the route can still be read. RouteRow also
            // looks the LUID up in the interface list, so the interface must still be there.
            QueueRouteNotification(s, RouteRow(s, *it), MibDeleteInstance);
            it = s.routes.erase(it);
        } else {
            ++it;
        }
    }
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Accepts exactly four decimal parts. out may be partly written when the result is false, so
// callers use it only on success.
bool ParseIpv4(std::string_view text, UCHAR out[4])
{
    int part = 0;
    size_t i = 0;
    while (part < 4) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
        int value = 0, digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + (text[i] - '0');
            // Checking after each digit keeps value small: it is at most 255 before a digit is
            // added, so at most 2559 after. "256" fails at its third digit, "0001" at its fourth.
            if (++digits > 3 || value > 255) return false;
            i++;
        }
        out[part++] = static_cast<UCHAR>(value);
        if (part < 4) {
            if (i >= text.size() || text[i] != '.') return false;
            i++;
        }
    }
    // Text after the fourth part, as in "1.2.3.4.", makes the address invalid.
    return i == text.size();
}

// Groups before "::" collect in head and groups after it in tail; the gap between them is filled
// with zeros at the end. For "fe80::1" head holds FE 80, tail holds 00 01, and twelve zero bytes
// separate them. out is written only when the text is valid.
bool ParseIpv6(std::string_view text, UCHAR out[16])
{
    UCHAR head[16] = {}, tail[16] = {};
    size_t head_len = 0, tail_len = 0;
    bool compressed = false;
    size_t pos = 0;
    // A leading "::" is consumed here, because the loop expects each group to start with a digit
    // and rejects an empty one. A single leading colon thus fails as an empty group.
    if (text.substr(0, 2) == "::") {
        compressed = true;
        pos = 2;
    }
    while (pos < text.size()) {
        UCHAR* dest = compressed ? tail : head;
        size_t& len = compressed ? tail_len : head_len;
        size_t end = text.find(':', pos);
        std::string_view group = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (group.find('.') != std::string_view::npos) {
            if (end != std::string_view::npos || len + 4 > 16 || !ParseIpv4(group, dest + len)) return false;
            len += 4;
            pos = text.size();
            break;
        }
        if (group.empty() || group.size() > 4 || len + 2 > 16) return false;
        int value = 0;
        for (char c : group) {
            const int d = HexDigit(c);
            if (d < 0) return false;
            value = value * 16 + d;
        }
        dest[len++] = static_cast<UCHAR>(value >> 8);
        dest[len++] = static_cast<UCHAR>(value);
        if (end == std::string_view::npos) {
            pos = text.size();
            break;
        }
        pos = end + 1;
        // pos is just past one colon, so another colon here means "::". It may occur once, since
        // two gaps would leave their sizes undecided. "1::" ends the loop here with an empty tail.
        if (pos < text.size() && text[pos] == ':') {
            if (compressed) return false;
            compressed = true;
            pos++;
        } else if (pos == text.size()) {
            return false;  // a trailing single colon
        }
    }
    // Without "::" all 16 bytes must be given; with it at least one group must be left for it to
    // stand for, so eight written groups plus "::" are refused.
    if (head_len + tail_len > 16 || (!compressed && head_len != 16) || (compressed && head_len + tail_len == 16))
        return false;
    memset(out, 0, 16);
    memcpy(out, head, head_len);
    memcpy(out + 16 - tail_len, tail, tail_len);
    return true;
}

}  // namespace

// One mutex serves the records of all machines. It is a plain std::mutex, so a thread that already
// holds it must not ask again.
std::mutex& Lock()
{
    static auto* mu = new std::mutex();
    return *mu;
}

// Returns the machine's State, making it with its loopback at first use. The caller must hold
// Lock(), since this may insert into the shared map.
State& StateOf(MachineState& m)
{
    auto& slot = States()[&m];
    if (!slot) {
        slot = std::make_unique<State>();
        // This comes before AddLoopback, which reads the clock through s.machine.
        slot->machine = &m;
        AddLoopback(*slot);
    }
    return *slot;
}

bool IsKnownFamily(ADDRESS_FAMILY family) { return family == AF_INET || family == AF_INET6; }

const UCHAR* AddressBytes(const SOCKADDR_INET& a)
{
    return a.si_family == AF_INET ? reinterpret_cast<const UCHAR*>(&a.Ipv4.sin_addr) : a.Ipv6.sin6_addr.u.Byte;
}

size_t AddressLength(ADDRESS_FAMILY family) { return family == AF_INET ? 4 : 16; }

// Only family and address bytes count; port and scope id are ignored. Two addresses of an unknown
// family are not the same, even when their bytes agree.
bool SameAddress(const SOCKADDR_INET& a, const SOCKADDR_INET& b)
{
    return a.si_family == b.si_family && IsKnownFamily(a.si_family) &&
           memcmp(AddressBytes(a), AddressBytes(b), AddressLength(a.si_family)) == 0;
}

bool IsUnspecified(const SOCKADDR_INET& a)
{
    const UCHAR* p = AddressBytes(a);
    return std::all_of(p, p + AddressLength(a.si_family), [](UCHAR c) { return c == 0; });
}

int CommonPrefixLength(const SOCKADDR_INET& a, const SOCKADDR_INET& b)
{
    if (a.si_family != b.si_family) return 0;
    const UCHAR* x = AddressBytes(a);
    const UCHAR* y = AddressBytes(b);
    int bits = 0;
    for (size_t i = 0; i < AddressLength(a.si_family); i++) {
        const UCHAR diff = static_cast<UCHAR>(x[i] ^ y[i]);
        if (diff == 0) {
            bits += 8;
            continue;
        }
        for (int bit = 7; bit >= 0 && (diff & (1 << bit)) == 0; bit--) bits++;
        break;
    }
    return bits;
}

// The family test is needed besides the length: CommonPrefixLength gives 0 for different families,
// which would satisfy a prefix length of 0. Within a family, length 0 matches every address.
bool InPrefix(const SOCKADDR_INET& address, const SOCKADDR_INET& prefix, UINT8 prefix_length)
{
    return address.si_family == prefix.si_family && CommonPrefixLength(address, prefix) >= prefix_length;
}

bool IsLinkLocal(const SOCKADDR_INET& a)
{
    if (a.si_family == AF_INET) {
        const UCHAR* p = AddressBytes(a);
        return p[0] == 169 && p[1] == 254;
    }
    return a.Ipv6.sin6_addr.u.Byte[0] == 0xFE && (a.Ipv6.sin6_addr.u.Byte[1] & 0xC0) == 0x80;
}

SOCKADDR_INET Unspecified(ADDRESS_FAMILY family)
{
    SOCKADDR_INET a{};
    a.si_family = family;
    return a;
}

Interface* FindInterface(State& s, NET_IFINDEX index)
{
    for (auto& i : s.interfaces)
        if (i.index == index) return &i;
    return nullptr;
}

// A nonzero LUID decides alone: if it matches nothing the result is null, even where index names
// an existing interface. The index is used only when the LUID is zero.
Interface* FindInterface(State& s, const NET_LUID& luid, NET_IFINDEX index)
{
    if (luid.Value != 0) {
        for (auto& i : s.interfaces)
            if (i.luid.Value == luid.Value) return &i;
        return nullptr;
    }
    return FindInterface(s, index);
}

// Builds the row from the stored address and the interface list. If no interface has the index,
// the LUID stays zero, so a row for a removed interface has to be built before the interface goes.
MIB_UNICASTIPADDRESS_ROW AddressRow(const State& s, const Address& a)
{
    MIB_UNICASTIPADDRESS_ROW row{};
    row.Address = a.address;
    row.InterfaceIndex = a.index;
    for (auto& i : s.interfaces)
        if (i.index == a.index) row.InterfaceLuid = i.luid;
    const bool loopback = a.index == kLoopbackInterfaceIndex;
    row.PrefixOrigin = loopback ? IpPrefixOriginWellKnown : IpPrefixOriginManual;
    row.SuffixOrigin = loopback ? IpSuffixOriginWellKnown : IpSuffixOriginManual;
    row.ValidLifetime = 0xFFFFFFFF;
    row.PreferredLifetime = 0xFFFFFFFF;
    row.OnLinkPrefixLength = a.prefix_length;
    row.SkipAsSource = a.skip_as_source;
    row.DadState = IpDadStatePreferred;
    // An IPv6 link-local address has meaning only together with its interface, so the row carries
    // the index as scope id. Only the row's copy is changed.
    if (a.address.si_family == AF_INET6 && IsLinkLocal(a.address)) {
        row.ScopeId.Value = a.index;
        row.Address.Ipv6.sin6_scope_id = a.index;
    }
    row.CreationTimeStamp.QuadPart = a.created;
    return row;
}

MIB_IPFORWARD_ROW2 RouteRow(const State& s, const Route& r)
{
    MIB_IPFORWARD_ROW2 row{};
    row.InterfaceIndex = r.index;
    for (auto& i : s.interfaces)
        if (i.index == r.index) row.InterfaceLuid = i.luid;
    row.DestinationPrefix.Prefix = r.prefix;
    row.DestinationPrefix.PrefixLength = r.prefix_length;
    row.NextHop = r.next_hop;
    row.ValidLifetime = 0xFFFFFFFF;
    row.PreferredLifetime = 0xFFFFFFFF;
    row.Metric = r.metric;
    row.Protocol = r.protocol;
    row.Loopback = r.loopback;
    row.Origin = r.origin;
    return row;
}

}  // namespace g7::netio

namespace g7 {

using namespace netio;

NET_IFINDEX AddNetInterface(Machine& machine, const NetInterfaceConfig& config)
{
    return WithState(machine, [&](State& s) {
        NET_IFINDEX index = config.index;
        if (index == 0) {
            // Takes the lowest free number from 2 up: with 2 and 3 in use the new interface gets
            // 4, and once 2 is removed the next one gets 2.
            index = 2;
            while (FindInterface(s, index) != nullptr) index++;
        } else if (FindInterface(s, index) != nullptr) {
            throw std::invalid_argument("network interface index " + std::to_string(index) + " is taken");
        }
        Interface i;
        i.index = index;
        i.if_type = config.if_type;
        i.luid = MakeLuid(s, config.if_type);
        if (config.alias.empty()) {
            for (char c : "Ethernet " + std::to_string(index)) i.alias += static_cast<char16_t>(c);
        } else {
            i.alias = config.alias;
        }
        i.mtu = config.mtu;
        i.metric = config.metric;
        i.connected = config.connected;
        i.mac = config.mac;
        s.interfaces.push_back(i);
        return index;
    });
}

// Takes everything tied to the index away with the interface. Address deletions are queued first,
// then route deletions; neighbours, paths and the interface itself go without a notification.
void RemoveNetInterface(Machine& machine, NET_IFINDEX index)
{
    WithState(machine, [&](State& s) {
        RequireInterface(s, index);
        for (auto it = s.addresses.begin(); it != s.addresses.end();) {
            if (it->index == index) {
                QueueAddressNotification(s, AddressRow(s, *it), MibDeleteInstance);
                it = s.addresses.erase(it);
            } else {
                ++it;
            }
        }
        RemoveRoutesLocked(s, [&](const Route& r) { return r.index == index; });
        std::erase_if(s.neighbours, [&](const Neighbour& n) { return n.index == index; });
        std::erase_if(s.paths, [&](const Path& p) { return p.index == index; });
        // The interface goes last, because AddressRow and RouteRow above take its LUID from the
        // list.
        std::erase_if(s.interfaces, [&](const Interface& i) { return i.index == index; });
    });
}

// Only the flag changes; addresses and routes stay and no notification is queued here.
void SetNetInterfaceConnected(Machine& machine, NET_IFINDEX index, bool connected)
{
    WithState(machine, [&](State& s) { RequireInterface(s, index).connected = connected; });
}

NET_LUID NetInterfaceLuid(Machine& machine, NET_IFINDEX index)
{
    return WithState(machine, [&](State& s) { return RequireInterface(s, index).luid; });
}

// An unknown index gives nullopt here, where NetInterfaceLuid throws.
std::optional<MacAddress> NetInterfaceMacAddress(Machine& machine, NET_IFINDEX index)
{
    return WithState(machine, [&](State& s) -> std::optional<MacAddress> {
        const Interface* i = FindInterface(s, index);
        if (i == nullptr) return std::nullopt;
        return i->mac;
    });
}

SOCKADDR_INET InetAddress(std::string_view text, USHORT port)
{
    SOCKADDR_INET a{};
    // Swaps the port into network order by hand: 80 is 0x0050 and becomes 0x5000. The cast drops
    // the bits that port << 8 pushes beyond 16.
    const USHORT net_port = static_cast<USHORT>((port >> 8) | (port << 8));
    // One colon anywhere selects IPv6. Text without one, the empty string included, is judged as
    // IPv4, and its error message says so.
    if (text.find(':') == std::string_view::npos) {
        UCHAR bytes[4];
        if (!ParseIpv4(text, bytes)) throw std::invalid_argument("not an IPv4 address: " + std::string(text));
        a.Ipv4.sin_family = AF_INET;
        a.Ipv4.sin_port = net_port;
        memcpy(&a.Ipv4.sin_addr, bytes, 4);
    } else {
        if (!ParseIpv6(text, a.Ipv6.sin6_addr.u.Byte))
            throw std::invalid_argument("not an IPv6 address: " + std::string(text));
        a.Ipv6.sin6_family = AF_INET6;
        a.Ipv6.sin6_port = net_port;
    }
    return a;
}

// IPv6 is written as eight hex groups without "::", so ::1 reads 0:0:0:0:0:0:0:1. The longest such
// text has 39 characters and fits the buffer, and InetAddress can read it back.
std::string InetAddressText(const SOCKADDR_INET& address)
{
    char text[48];
    const UCHAR* p = AddressBytes(address);
    if (address.si_family == AF_INET) {
        snprintf(text, sizeof(text), "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
    } else if (address.si_family == AF_INET6) {
        int n = 0;
        for (int i = 0; i < 16; i += 2)
            n +=
                snprintf(text + n, sizeof(text) - static_cast<size_t>(n), "%s%x", i ? ":" : "", (p[i] << 8) | p[i + 1]);
    } else {
        snprintf(text, sizeof(text), "(family %u)", address.si_family);
    }
    return text;
}

void AddUnicastAddress(Machine& machine, NET_IFINDEX index, const SOCKADDR_INET& address, UINT8 prefix_length,
                       bool skip_as_source)
{
    RequireFamily(address);
    if (prefix_length > AddressLength(address.si_family) * 8) throw std::invalid_argument("prefix length too long");
    WithState(machine, [&](State& s) {
        RequireInterface(s, index);
        Address a{index, address, prefix_length, skip_as_source, SystemTimeNow(machine.state())};
        if (a.address.si_family == AF_INET) a.address.Ipv4.sin_port = 0;
        else a.address.Ipv6.sin6_port = 0;
        // The same address may sit on two interfaces but only once on each. The check comes before
        // the first change, so a refused call adds and queues nothing.
        for (auto& existing : s.addresses)
            if (existing.index == index && SameAddress(existing.address, address))
                throw std::invalid_argument("address already on the interface: " + InetAddressText(address));
        s.addresses.push_back(a);
        QueueAddressNotification(s, AddressRow(s, a), MibAddInstance);
        // As Windows does, an address brings its on-link prefix route.
        Route r;
        r.index = index;
        r.prefix = MaskedPrefix(address, prefix_length);
        r.prefix_length = prefix_length;
        r.next_hop = Unspecified(address.si_family);
        r.metric = 256;
        r.protocol = RouteProtocolLocal;
        r.origin = NlroWellKnown;
        const bool present = std::any_of(s.routes.begin(), s.routes.end(), [&](const Route& e) {
            return e.index == index && e.prefix_length == r.prefix_length && SameAddress(e.prefix, r.prefix) &&
                   SameAddress(e.next_hop, r.next_hop);
        });
        if (!present) AddRouteLocked(s, r);
    });
}

void RemoveUnicastAddress(Machine& machine, NET_IFINDEX index, const SOCKADDR_INET& address)
{
    WithState(machine, [&](State& s) {
        auto it = std::find_if(s.addresses.begin(), s.addresses.end(), [&](const Address& a) {
            return a.index == index && SameAddress(a.address, address);
        });
        if (it == s.addresses.end())
            throw std::invalid_argument("address not on the interface: " + InetAddressText(address));
        // A copy, because the erase below ends the element while its address and prefix length are
        // still needed.
        const Address gone = *it;
        QueueAddressNotification(s, AddressRow(s, gone), MibDeleteInstance);
        s.addresses.erase(it);
        // The on-link route goes with the last address of its prefix.
        const SOCKADDR_INET prefix = MaskedPrefix(gone.address, gone.prefix_length);
        const bool still_used = std::any_of(s.addresses.begin(), s.addresses.end(), [&](const Address& a) {
            return a.index == index && a.prefix_length == gone.prefix_length && InPrefix(a.address, prefix, a.prefix_length);
        });
        if (!still_used)
            RemoveRoutesLocked(s, [&](const Route& r) {
                // Protocol and unspecified next hop narrow the match to the on-link route; a route
                // to the same prefix through a gateway stays.
                return r.index == index && r.protocol == RouteProtocolLocal && r.prefix_length == gone.prefix_length &&
                       SameAddress(r.prefix, prefix) && IsUnspecified(r.next_hop);
            });
    });
}

void AddRoute(Machine& machine, NET_IFINDEX index, const SOCKADDR_INET& prefix, UINT8 prefix_length,
              const SOCKADDR_INET& next_hop, ULONG metric)
{
    RequireFamily(prefix);
    if (prefix_length > AddressLength(prefix.si_family) * 8) throw std::invalid_argument("prefix length too long");
    WithState(machine, [&](State& s) {
        RequireInterface(s, index);
        Route r;
        r.index = index;
        // Stored masked, so a prefix given with host bits set and the bare one name the same route
        // when it is removed.
        r.prefix = MaskedPrefix(prefix, prefix_length);
        r.prefix_length = prefix_length;
        r.next_hop = NormalisedNextHop(prefix, next_hop);
        r.metric = metric;
        AddRouteLocked(s, r);
    });
}

void RemoveRoute(Machine& machine, NET_IFINDEX index, const SOCKADDR_INET& prefix, UINT8 prefix_length,
                 const SOCKADDR_INET& next_hop)
{
    RequireFamily(prefix);
    WithState(machine, [&](State& s) {
        const SOCKADDR_INET p = MaskedPrefix(prefix, prefix_length);
        const SOCKADDR_INET n = NormalisedNextHop(prefix, next_hop);
        // RemoveRoutesLocked does not report what it found, so the change in size shows whether
        // anything matched. Several equal routes go together, and the metric plays no part.
        const size_t before = s.routes.size();
        RemoveRoutesLocked(s, [&](const Route& r) {
            return r.index == index && r.prefix_length == prefix_length && SameAddress(r.prefix, p) &&
                   SameAddress(r.next_hop, n);
        });
        if (s.routes.size() == before) throw std::invalid_argument("no such route");
    });
}

void SetNeighbour(Machine& machine, NET_IFINDEX index, const SOCKADDR_INET& address, const NeighbourConfig& config)
{
    RequireFamily(address);
    WithState(machine, [&](State& s) {
        RequireInterface(s, index);
        // An entry for the same interface and address is replaced, so each pair has at most one
        // entry. No notification is queued.
        for (auto& n : s.neighbours) {
            if (n.index == index && SameAddress(n.address, address)) {
                n.config = config;
                return;
            }
        }
        s.neighbours.push_back({index, address, config});
    });
}

void SetPathMtu(Machine& machine, NET_IFINDEX index, const SOCKADDR_INET& destination, ULONG mtu)
{
    RequireFamily(destination);
    WithState(machine, [&](State& s) {
        RequireInterface(s, index);
        // As with neighbours, a second call for the same destination changes the MTU already
        // stored.
        for (auto& p : s.paths) {
            if (p.index == index && SameAddress(p.destination, destination)) {
                p.mtu = mtu;
                return;
            }
        }
        s.paths.push_back({index, destination, mtu});
    });
}

// Queues a notification without touching the records, so a test can announce a change that did not
// happen. The interface need not exist; the row's LUID is then zero.
void RaiseUnicastAddressNotification(Machine& machine, NET_IFINDEX index, const SOCKADDR_INET& address,
                                     MIB_NOTIFICATION_TYPE type)
{
    RequireFamily(address);
    WithState(machine, [&](State& s) {
        Address a{index, address, 0, false, 0};
        for (auto& existing : s.addresses)
            if (existing.index == index && SameAddress(existing.address, address)) a = existing;
        QueueAddressNotification(s, AddressRow(s, a), type);
    });
}

void RaiseRouteNotification(Machine& machine, NET_IFINDEX index, const SOCKADDR_INET& prefix, UINT8 prefix_length,
                            const SOCKADDR_INET& next_hop, MIB_NOTIFICATION_TYPE type)
{
    RequireFamily(prefix);
    WithState(machine, [&](State& s) {
        // Stored routes are not consulted: metric, protocol and origin in the row are whatever a
        // default Route holds, even if such a route exists.
        Route r;
        r.index = index;
        r.prefix = MaskedPrefix(prefix, prefix_length);
        r.prefix_length = prefix_length;
        r.next_hop = NormalisedNextHop(prefix, next_hop);
        QueueRouteNotification(s, RouteRow(s, r), type);
    });
}

// Reads the count under Lock() without binding the thread to the machine, as no work is queued.
// StateOf creates the records if there are none yet.
size_t NetioNotificationRegistrations(Machine& machine)
{
    std::lock_guard<std::mutex> lk(Lock());
    return StateOf(machine.state()).registrations.size();
}

}  // namespace g7

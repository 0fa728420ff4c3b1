#include "netcmds.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "commands.h"
#include "k7utils.h"
#include "plat/iphlpapi.h"
#include "plat/registry.h"
#include "plat/text.h"
#include "plat/winsock.h"
#include "shell.h"

namespace k7shell {
namespace {

bool adapterList(std::vector<char>* buf) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        ULONG size = static_cast<ULONG>(buf->size());
        DWORD rc = GetAdaptersInfo(buf->empty() ? nullptr : reinterpret_cast<IP_ADAPTER_INFO*>(buf->data()), &size);
        if (rc == NO_ERROR) return true;
        if (rc != ERROR_BUFFER_OVERFLOW) return false;
        buf->assign(size, 0);  // adapters may come and go between the two calls
    }
    return false;
}

enum class Mode { Address, Gateway, Mask };

const WCHAR* valueName(Mode m) {
    switch (m) {
    case Mode::Address: return u"IPAddress";
    case Mode::Gateway: return u"DefaultGateway";
    case Mode::Mask: return u"SubnetMask";
    }
    return u"";
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

int ipCommand(CSession& s, const char* rest, Mode mode) {
    bool permanent = false;
    char sub[kWordMax + 1] = {};
    char value[kWordMax + 1] = {};
    int words = 0;
    const char* p = rest;
    while (*p) {
        if (isBlank(*p)) {
            ++p;
            continue;
        }
        if (*p == '-' || *p == '/') {
            if (!p[1]) break;
            if (p[1] == 'p') permanent = true;
            p += 2;
            if (*p) ++p;  // the character behind the option letter goes too
            continue;
        }
        char* target = words == 0 ? sub : words == 1 ? value : nullptr;
        int n = 0;
        while (*p && !isBlank(*p)) {
            if (target && n < kWordMax) target[n++] = *p;
            ++p;
        }
        if (target) target[n] = 0;
        ++words;
    }

    Adapter a;
    if (!AdapterFacing(s.Peer(), &a)) {
        s.Send("\r\n");
        return 1;
    }
    WCHAR keyPath[MAX_PATH];
    k7::FormatW(keyPath, MAX_PATH, u"Comm\\%S\\Parms\\TcpIP", a.name);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
        Dbg(kZoneCommand, "*** can't open TCP/IP settings of adapter %s\r\n", a.name);
        return 1;
    }
    int result = 1;
    if (SameNoCase(sub, "set")) {
        if (!IsDottedAddress(value)) {
            // A setting that is no address would leave the adapter without network at its next start.
            Dbg(kZoneCommand, "*** no IPv4 address: %s\r\n", value);
            result = 0;
        } else {
            // A multi-string of one string: its characters, its terminator and the list's end.
            WCHAR data[kWordMax + 2] = {};
            int n = c2t(data, value, kWordMax + 1);
            data[n + 1] = 0;
            LONG rc = RegSetValueExW(key, valueName(mode), 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data),
                                     static_cast<DWORD>((n + 2) * sizeof(WCHAR)));
            if (rc != ERROR_SUCCESS) Dbg(kZoneCommand, "*** can't write TCP/IP setting: %d\r\n", static_cast<int>(rc));
            // The new setting takes effect when the network next starts. With -p it should also be
            // made permanent, which needs savereg; until the shell has it the change stays live only.
            if (rc == ERROR_SUCCESS && permanent) Dbg(kZoneCommand, "*** registry not made permanent\r\n");
        }
    } else if (SameNoCase(sub, "get")) {
        const char* v = mode == Mode::Address ? a.ip : mode == Mode::Gateway ? a.gateway : a.mask;
        s.Sendf("%s\r\n", v);
    } else {
        s.Send("\r\n");
    }
    RegCloseKey(key);
    return result;
}

}  // namespace

bool AdapterFacing(const char* peer, Adapter* out) {
    ULONG addr = inet_addr(peer);
    if (!peer || !*peer || addr == INADDR_NONE) return false;
    DWORD index = 0;
    if (GetBestInterface(addr, &index) != NO_ERROR) return false;
    std::vector<char> buf;
    if (!adapterList(&buf)) return false;
    for (auto* i = reinterpret_cast<const IP_ADAPTER_INFO*>(buf.data()); i; i = i->Next) {
        if (i->Index != index) continue;
        snprintf(out->name, sizeof out->name, "%s", i->AdapterName);
        snprintf(out->ip, sizeof out->ip, "%s", i->IpAddressList.IpAddress.String);
        snprintf(out->mask, sizeof out->mask, "%s", i->IpAddressList.IpMask.String);
        snprintf(out->gateway, sizeof out->gateway, "%s", i->GatewayList.IpAddress.String);
        return true;
    }
    return false;
}

bool OwnAddressText(char* out, size_t size) {
    if (!out || size == 0) return false;
    out[0] = 0;
    std::vector<char> buf;
    if (!adapterList(&buf)) return false;
    size_t len = 0;
    for (auto* i = reinterpret_cast<const IP_ADAPTER_INFO*>(buf.data()); i; i = i->Next) {
        for (const IP_ADDR_STRING* a = &i->IpAddressList; a; a = a->Next) {
            if (!a->IpAddress.String[0]) continue;
            if (len >= 244) {
                snprintf(out + len, size - len, "...");
                return true;
            }
            int n = snprintf(out + len, size - len, "%s ", a->IpAddress.String);
            if (n < 0) return len > 0;
            len = std::min(size - 1, len + static_cast<size_t>(n));
        }
    }
    return len > 0;
}

bool IsDottedAddress(const char* text) {
    if (!text) return false;
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *p++ != '.') return false;
        int digits = 0, v = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + (*p++ - '0');
            if (++digits > 3) return false;
        }
        if (digits == 0 || v > 255) return false;
    }
    return *p == 0;
}

int CmdIp(CSession& s, const char* rest) { return ipCommand(s, rest, Mode::Address); }
int CmdGateway(CSession& s, const char* rest) { return ipCommand(s, rest, Mode::Gateway); }
int CmdSubnet(CSession& s, const char* rest) { return ipCommand(s, rest, Mode::Mask); }

}  // namespace k7shell

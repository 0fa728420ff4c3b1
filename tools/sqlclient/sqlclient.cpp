/*
 * Turns requests into packets for the request driver and received packets back into fields, and
 * carries them over one device handle. Connection::Send relies on BuildRequest and
 * Connection::Read on ParsePacket; failures pass through failed, which keeps the code and text for
 * the caller. Open must succeed before Send or Read, and a Read may return a change event instead
 * of the awaited answer, which EventOf tells apart.
 */
#include "sqlclient.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "plat/devices.h"
#include "plat/files.h"
#include "plat/reqdrv.h"
#include "plat/text.h"

namespace sqlclient {

Event EventOf(uint8_t flags) {
    // 0x84 answers a subscription and is no event, though its low bits are 4; a plain 0x04 is
    // InitialRow.
    if (flags & kFlagLast) return Event::None;
    if (flags >= 1 && flags <= 5) return static_cast<Event>(flags);
    return Event::None;
}

const char* EventName(Event e) {
    switch (e) {
    case Event::Updated: return "updated";
    case Event::Inserted: return "inserted";
    case Event::Deleted: return "deleted";
    case Event::InitialRow: return "initial row";
    case Event::FillLevel: return "fill level";
    case Event::None: break;
    }
    return "";
}

bool ExpectsAnswer(const std::string& text) {
    static const char kClose[] = "#CLOSE";
    const size_t n = sizeof kClose - 1;
    if (text.size() < n) return true;
    // "#close" and "#CLOSE x" match, "#CLOS" is too short. The cast matters because toupper is
    // undefined for negative values, which characters above 127 can be.
    for (size_t i = 0; i < n; i++)
        if (toupper(static_cast<unsigned char>(text[i])) != kClose[i]) return true;
    return false;
}

bool BuildRequest(const std::string& text, const uint8_t* tag8, std::string* out) {
    // The limit is 2999 - 16 = 2983 bytes of text; beyond it out is left untouched.
    if (text.size() > kMaxRequestText) return false;
    out->assign(kHeaderSize, '\0');
    if (tag8) memcpy(out->data() + 4, tag8, 8);
    out->append(text);
    return true;
}

bool ParsePacket(const void* data, size_t size, Packet* p) {
    if (size < kHeaderSize) return false;
    const auto* b = static_cast<const uint8_t*>(data);
    // Copied bytewise, as the buffer need not be aligned; the number is taken in the byte order of
    // the machine.
    memcpy(&p->client, b, 4);
    memcpy(p->tag, b + 4, 8);
    p->code = b[12];
    p->flags = b[13];
    p->spare[0] = b[14];
    p->spare[1] = b[15];
    p->text.assign(reinterpret_cast<const char*>(b + kHeaderSize), size - kHeaderSize);
    return true;
}

Connection::~Connection() { Close(); }

// Returns false so that callers can record a failure and return in one statement. A later success
// does not clear the stored code.
bool Connection::failed(DWORD code, const char* what) {
    err_ = code;
    const char* why;
    switch (code) {
    case ERROR_DEVICE_NOT_CONNECTED: why = "no table server is running on the request driver"; break;
    case ERROR_DEV_NOT_EXIST:
    case ERROR_FILE_NOT_FOUND: why = "the request driver is not present (no server has started)"; break;
    case ERROR_TIMEOUT: why = "no answer in time"; break;
    case ERROR_OPERATION_ABORTED: why = "closed"; break;
    case ERROR_INVALID_PARAMETER: why = "request too long or malformed"; break;
    case ERROR_MORE_DATA: why = "packet larger than the client's buffer"; break;
    case ERROR_INVALID_DATA: why = "packet shorter than its header"; break;
    default: why = nullptr; break;
    }
    errText_ = why ? k7::StrFormat("%s: %s", what, why) : k7::StrFormat("%s: error %u", what, code);
    return false;
}

bool Connection::Open(const WCHAR* device) {
    Close();
    h_ = CreateFileW(device, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h_ == INVALID_HANDLE_VALUE) return failed(GetLastError(), "open");
    // A fresh handle is taken to wait without limit. Keeping the previous handle's value here
    // could make Read skip the device call that sets the time-out.
    timeout_ = INFINITE;
    return true;
}

bool Connection::Send(const std::string& text, const uint8_t* tag8) {
    if (!IsOpen()) return failed(ERROR_INVALID_HANDLE, "send");
    std::string pkt;
    if (!BuildRequest(text, tag8, &pkt)) return failed(ERROR_INVALID_PARAMETER, "send");
    DWORD put = 0;
    if (!WriteFile(h_, pkt.data(), static_cast<DWORD>(pkt.size()), &put, nullptr)) return failed(GetLastError(), "send");
    // A request is one packet in one write, so a partial write counts as failure and is not
    // continued.
    if (put != pkt.size()) return failed(ERROR_WRITE_FAULT, "send");
    return true;
}

Connection::ReadResult Connection::Read(Packet* p, DWORD timeoutMs) {
    if (!IsOpen()) {
        failed(ERROR_INVALID_HANDLE, "read");
        return ReadResult::Failed;
    }
    // The device is told only when the value changes, and the new one is remembered only after the
    // call succeeded.
    if (timeoutMs != timeout_) {
        if (!DeviceIoControl(h_, REQDRV_IOCTL_READTIMEOUT, &timeoutMs, sizeof timeoutMs, nullptr, 0, nullptr,
                             nullptr)) {
            failed(GetLastError(), "read");
            return ReadResult::Failed;
        }
        timeout_ = timeoutMs;
    }
    std::vector<uint8_t> buf(kMaxPacket);
    DWORD got = 0;
    if (!ReadFile(h_, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
        DWORD e = GetLastError();
        failed(e, "read");
        return e == ERROR_TIMEOUT ? ReadResult::Timeout : ReadResult::Failed;
    }
    if (!ParsePacket(buf.data(), got, p)) {
        failed(ERROR_INVALID_DATA, "read");
        return ReadResult::Failed;
    }
    return ReadResult::Packet;
}

void Connection::Close() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    // Resetting the handle makes a second Close, or the destructor after it, do nothing.
    h_ = INVALID_HANDLE_VALUE;
}

}  // namespace sqlclient

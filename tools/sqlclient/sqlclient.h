// Client of the table server for local programs, over the request driver "SQL0:". A request is a
// statement or a "#" command behind a 16-byte header; the server answers with one or more packets
// (the last one flagged 0x80) and later sends change events, unasked, to clients that subscribed.
// Uses only the platform's device calls; one Connection per thread of use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "plat/types.h"

namespace sqlclient {

constexpr size_t kHeaderSize = 16;
// The table server reads at most 2999 bytes of a request packet.
constexpr size_t kMaxRequestText = 2999 - kHeaderSize;
// Answers: header and text, as large as the driver carries.
constexpr size_t kMaxPacket = 8192;

// Header byte 12: the answer code.
constexpr uint8_t kCodeData = 0xFF;  // data and result texts; any other code is an error number
// Header byte 13: the answer flags.
constexpr uint8_t kFlagLast = 0x80;          // last packet of an answer
constexpr uint8_t kFlagText = 0x40;          // with 0x80: a text result or message without number
constexpr uint8_t kFlagSubscription = 0x04;  // with 0x80: the answer to a subscription command

// Change events, sent unasked as flags 1-5 (never with 0x80).
enum class Event : uint8_t { None = 0, Updated = 1, Inserted = 2, Deleted = 3, InitialRow = 4, FillLevel = 5 };

struct Packet {
    uint32_t client = 0;   // bytes 0-3: this program's number at the server
    uint8_t tag[8] = {};   // bytes 4-11: as the request that this answer or event belongs to
    uint8_t code = 0;      // byte 12
    uint8_t flags = 0;     // byte 13
    uint8_t spare[2] = {}; // bytes 14-15
    std::string text;      // code page 1252, not terminated on the wire
};

inline bool IsLast(uint8_t flags) { return (flags & kFlagLast) != 0; }
inline bool IsTextWithoutNumber(uint8_t flags) { return (flags & (kFlagLast | kFlagText)) == (kFlagLast | kFlagText); }
inline bool IsSubscriptionAnswer(uint8_t flags) {
    return (flags & (kFlagLast | kFlagSubscription)) == (kFlagLast | kFlagSubscription);
}
inline bool IsError(uint8_t code) { return code != kCodeData; }
// The event a packet carries, or Event::None for a packet of an answer.
Event EventOf(uint8_t flags);
// "updated", "inserted", "deleted", "initial row", "fill level", or "" for Event::None.
const char* EventName(Event e);
// False for requests the server does not answer ("#CLOSE", compared as a prefix ignoring case).
bool ExpectsAnswer(const std::string& text);

// Serialises a request: header (bytes 0-3 zero, the driver fills them; bytes 4-11 the tag or zeros)
// and text. False when the text is longer than kMaxRequestText.
bool BuildRequest(const std::string& text, const uint8_t* tag8, std::string* out);
// Parses a received packet; false when it is shorter than a header.
bool ParsePacket(const void* data, size_t size, Packet* p);

class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens the device ("SQL0:" unless another is named). The server is reached on the first Send.
    bool Open(const WCHAR* device = u"SQL0:");
    bool IsOpen() const { return h_ != INVALID_HANDLE_VALUE; }
    // Sends one request; tag8 is copied into header bytes 4-11 (null: zeros).
    bool Send(const std::string& text, const uint8_t* tag8 = nullptr);

    enum class ReadResult { Packet, Timeout, Failed };
    // The next answer or event packet, waiting at most timeoutMs (INFINITE: no limit).
    ReadResult Read(Packet* p, DWORD timeoutMs);
    void Close();

    // The platform error code of the last failure, and a text for people.
    DWORD LastError() const { return err_; }
    const std::string& ErrorText() const { return errText_; }

private:
    bool failed(DWORD code, const char* what);

    HANDLE h_ = INVALID_HANDLE_VALUE;
    DWORD timeout_ = INFINITE;
    DWORD err_ = 0;
    std::string errText_;
};

}  // namespace sqlclient

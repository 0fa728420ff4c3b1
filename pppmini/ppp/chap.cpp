/*
 * Runs both roles of CHAP with MD5 digests over a PPP link. As server, SendFirst issues a
 * challenge and keeps a record of it in mChallenges; DoResponse finds that record by identifier,
 * looks up the password, recomputes the digest and answers with Success or Failure. As client,
 * DoChallenge answers with a digest of the dial parameters' password, and DoSuccess or DoFailure
 * passes the verdict to the link. DoEvent and DoFrame take the automaton lock, and the helpers
 * they call rely on it.
 */
#include "chap.h"

#include <cstring>
#include <new>

#include "ini.h"
#include "plat/debug.h"
#include "plat/files.h"
#include "pppdebug.h"

namespace {

constexpr BYTE kChallenge = 1;
constexpr BYTE kResponse = 2;
constexpr BYTE kSuccess = 3;
constexpr BYTE kFailure = 4;
constexpr DWORD kRecordLength = 9;  // identifier + 8 bytes of ticks
constexpr DWORD kMaxName = 255;
// Also sizes the password buffer in DoResponse, so whatever is read from the file fits with its
// terminating zero.
constexpr DWORD kPwFileRead = 128;

// Compares without stopping early, so the time taken tells nothing about the digest.
bool sameDigest(const BYTE* a, const BYTE* b) {
    BYTE diff = 0;
    // A differing bit stays set in diff, because later ORs cannot clear it: 41 against 43 leaves
    // 02.
    for (DWORD i = 0; i < CMd5::kDigestLength; i++) diff |= a[i] ^ b[i];
    return diff == 0;
}

}  // namespace

CChap::CChap(CPppLink* link) : CAuthenticator(link, kChap) {
    mRestartTimeout = kRestartTimeout;
    mMaxTerminate = 2;
    mMaxConfigure = 3;
    mMaxFailure = 10;
    mChallenges = new (std::nothrow) CBufferList;
    if (!mChallenges) mError = PPP_ERR_CHAP_LIST;
}

CChap::~CChap() {
    // Must come before the list is deleted and while the object is still a whole CChap: once this
    // destructor ends, virtual calls no longer reach its overrides.
    StopTimerThread();
    PppDbg("&&& --- CChap::~CChap()\r\n");
    delete mChallenges;
}

bool CChap::Reply(CBuffer* packet) {
    CFrame* frame = new (std::nothrow) CFrame(packet, mLink, PPP_PROTO_CHAP);
    if (!frame) return false;
    if (frame->GetError() || frame->GetState() == CBuffer::kNoStorage) {
        PppDbg("&&& !!! CChap::Reply() : creating reply frame failed, error #%d\r\n", frame->GetError());
        delete frame;
        return false;
    }
    // The frame is handed to the link here and must not be used afterwards.
    return mLink->Reply(frame);
}

void CChap::Finished() { mLink->State(PPP_STATE_AUTH_FAILED); }

void CChap::SendFirst() {
    // A client sends nothing and waits in SM_STATE_REQSENT for the Challenge.
    if (mLink->ISServer(0)) SendChallenge();
}

void CChap::DoEvent(DWORD event) {
    CAutomatonLock lock(mLink);
    int state = static_cast<int>(mState.load());
    switch (event) {
    case SM_EVENT_UP: PppDbg("&&& ~~~ CChap::DoEvent() : lower layer is up - state = %d\r\n", state); break;
    case SM_EVENT_DOWN: PppDbg("&&& ~~~ CChap::DoEvent() : lower layer is down - state = %d\r\n", state); break;
    case SM_EVENT_OPEN: PppDbg("&&& ~~~ CChap::DoEvent() : adminstrative open - state = %d\r\n", state); break;
    case SM_EVENT_CLOSE: PppDbg("&&& ~~~ CChap::DoEvent() : adminstrative close - state = %d\r\n", state); break;
    default:
        PppDbg("&&& ~~~ CChap::DoEvent() : external event %d - ignored\r\n", static_cast<int>(event));
        // Other events stop here and never reach RunEvent.
        return;
    }
    RunEvent(event);
    if (event == SM_EVENT_DOWN)
        PppDbg("&&& ~~~ CChap::DoEvent() : new state = %d\r\n", static_cast<int>(mState.load()));
}

void CChap::SendChallenge() {
    if (!mChallenges) return;
    CBuffer* record = new (std::nothrow) CBuffer(kRecordLength);
    if (!record || record->GetState() == CBuffer::kNoStorage) {
        delete record;
        return;
    }
    // The value: two successive tick counts, least significant byte first.
    *record << mIdentifier;
    // Fills the record exactly: 1 identifier byte and 2 times 4 tick bytes make kRecordLength. A
    // tick count of 00012345 is stored as 45 23 01 00.
    for (DWORD t : {GetTickCount(), GetTickCount()})
        for (int k = 0; k < 4; k++) *record << static_cast<BYTE>(t >> (8 * k));
    // The identifier is reused when a challenge is sent anew: the older one is void.
    for (CBuffer* b = mChallenges->First(); b;) {
        if (b->Data()[0] == mIdentifier) {
            delete mChallenges->TakeCurrent();
            // TakeCurrent has already moved the cursor on, so Next would leave one record
            // unchecked.
            b = mChallenges->Current();
        } else {
            b = mChallenges->Next();
        }
    }
    CBuffer* p = NewPacket(kChallenge, mIdentifier, 15);
    // On success the list owns the record, and the packet gets a copy of its bytes. All 9 bytes
    // are sent as the challenge value, so the value begins with the identifier.
    if (!p || !mChallenges->Append(record)) {
        delete p;
        delete record;
        return;
    }
    *p << static_cast<BYTE>(kRecordLength) << static_cast<const CBuffer*>(record) << kName;
    SetPacketLength(p);
    SendRequest(p, mMaxConfigure, kRestartTimeout);
}

bool CChap::DoFrame(CFrame* frame) {
    CAutomatonLock lock(mLink);
    if (!frame || frame->ValidPacketLength() == 0) return false;
    BYTE code = frame->GetCode();
    // Each role handles only its half of the exchange: a server never answers a Challenge (that
    // would hand out a digest of the last call's password) nor believes a Success.
    bool server = mLink->ISServer(0) != 0;
    // The role decides which codes are accepted. Codes outside 1 to 4 pass the test below and end
    // in the default branch; both kinds of discarded packet return true.
    bool mine = server ? code == kResponse : (code == kChallenge || code == kSuccess || code == kFailure);
    if (code >= kChallenge && code <= kFailure && !mine) {
        PppDbg("&&& ~~~ CChap::DoFrame() : CHAP code %02X not for this side - packet discarded\r\n", code);
        return true;
    }
    switch (code) {
    case kChallenge: DoChallenge(frame); break;
    case kResponse:
        if (DoResponse(frame)) {
            mState = SM_STATE_OPENED;
            mLink->State(PPP_STATE_AUTH_OK);
        } else {
            mLink->State(PPP_STATE_AUTH_FAILED);
        }
        break;
    case kSuccess: DoSuccess(); break;
    case kFailure: DoFailure(); break;
    default:
        PppDbg("&&& ~~~ CChap::DoFrame() : unrecognized CHAP code %02X - packet discarded\r\n", code);
        break;
    }
    return true;
}

void CChap::SendResult(BYTE code, BYTE id, const char* message) {
    DWORD ml = message ? static_cast<DWORD>(strlen(message)) : 0;
    // The size includes the four header bytes, and the text goes out without its terminating zero:
    // "access denied" gives 4 + 13 = 17 bytes.
    CBuffer* p = NewPacket(code, id, 4 + ml);
    if (!p) return;
    if (ml) p->Append(reinterpret_cast<const BYTE*>(message), ml);
    SetPacketLength(p);
    Reply(p);
}

// True makes DoFrame enter SM_STATE_OPENED and report PPP_STATE_AUTH_OK; false makes it report
// PPP_STATE_AUTH_FAILED and leaves mState alone.
bool CChap::DoResponse(CFrame* frame) {
    BYTE id = frame->GetIdentifier();
    if (mChallenges->Count() == 0 && mState == SM_STATE_OPENED) {
        // A repeated Response after Success: the peer lost our Success, tell it again.
        SendResult(kSuccess, id, nullptr);
        return true;
    }
    BYTE challenge[kRecordLength];
    bool found = false;
    for (CBuffer* b = mChallenges->First(); b && !found; b = mChallenges->Next()) {
        if (b->Data()[0] != id) continue;
        // The record is copied because the digest needs it after it has been deleted. Removing it
        // before the check means that each challenge is used for one Response, whatever the
        // outcome.
        memcpy(challenge, b->Data(), kRecordLength);
        delete mChallenges->TakeCurrent();
        found = true;
    }
    if (!found) {
        PppDbg("&&& ~~~ CChap::DoResponse() : no matching challenge found\r\n");
        return false;
    }
    PppDbg("&&& ~~~ CChap::DoResponse() : packet %d acknowledged\r\n", id);
    StopRequest();

    DWORD len = frame->ValidPacketLength();
    const BYTE* data = frame->GetData(0);
    DWORD valueSize = len > 4 ? data[0] : 0;
    // The length counts 4 header bytes, the size byte, the value and the name. A Response of 24
    // bytes with a 16-byte digest leaves 3 for the name; less than 21 is refused. The `len > 4`
    // test above keeps data[0] from being read in an empty packet.
    if (len < 5 || 5 + valueSize > len || valueSize != CMd5::kDigestLength) {
        SendResult(kFailure, id, "access denied");
        return false;
    }
    const char* name = reinterpret_cast<const char*>(data + 1 + valueSize);
    DWORD nameLen = len - 5 - valueSize;
    // Searches backwards, so the last backslash counts: DOM\bob has length 7, matches at i = 4 and
    // leaves bob with length 3. A backslash in first place is not tested and stays in the name.
    for (DWORD i = nameLen; i > 1; i--) {
        if (name[i - 1] == '\\') {
            // A domain prefix (DOMAIN\user) is dropped.
            name += i;
            nameLen -= i;
            break;
        }
    }
    char user[kMaxName + 1];
    // An overlong name, or one with a zero inside, would be shortened as a C string and could
    // match another user, so no password is looked up for it.
    bool usable = nameLen <= kMaxName && !memchr(name, 0, nameLen);
    DWORD ul = nameLen <= kMaxName ? nameLen : kMaxName;
    memcpy(user, name, ul);
    user[ul] = 0;
    PppDbg("&&& ~~~ CChap::DoResponse() : verifying user '%a'\r\n", user);
    NKDbgPrintfW(u"&&& ~~~ CChap::DoResponse() : verifying user '%a'\r\n", user);

    char password[kPwFileRead + 1];
    DWORD pl = usable ? GetPassWord(password, sizeof password, user) : 0;
    if (pl == 0) {
        memset(password, 0, sizeof password);
        SendResult(kFailure, id, "unknown user");
        return false;
    }
    BYTE expected[CMd5::kDigestLength];
    // The order is fixed by CHAP: identifier, password, challenge value. The identifier is hashed
    // twice here, since it is also the first byte of the value.
    mMd5.Update(&id, 1);
    mMd5.Update(password, pl);
    mMd5.Update(challenge, kRecordLength);
    mMd5.Final(expected);
    memset(password, 0, sizeof password);
    if (sameDigest(expected, data + 1)) {
        SendResult(kSuccess, id, nullptr);
        return true;
    }
    SendResult(kFailure, id, "access denied");
    return false;
}

// Returns the password length, or 0 when there is no usable entry, which DoResponse treats as an
// unknown user. The fallback to ras.pwd is taken when pwfile cannot be opened, not when the user
// is absent from it.
DWORD CChap::GetPassWord(char* buf, DWORD size, const char* user) {
    if (!buf || size == 0) return 0;
    buf[0] = 0;
    HANDLE h = CreateFileW(u"\\VarnFlash\\pwfile", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        PppDbg("&&& *** CChap::GetPassWord, can't open '\\VarnFlash\\pwfile', try to use 'ras.pwd'\r\n");
        CIni ini(u"\\windows\\ras.pwd");
        if (ini.GetError()) {
            PppDbg("&&& *** CChap::GetPassWord() : ERROR %08X\r\n", ini.GetError());
            return 0;
        }
        DWORD n = size < 64 ? size : 64;
        if (!ini.GetKeyValue("USERS", user, buf, &n)) return 0;
        return n;
    }
    char text[kPwFileRead + 1];
    DWORD got = 0;
    // A failed read counts as an empty file and so ends with length 0.
    if (!ReadFile(h, text, kPwFileRead, &got, nullptr)) got = 0;
    CloseHandle(h);
    text[got] = 0;
    PppDbg("&&& Passwort: read %d bytes from passwort file\r\n", static_cast<int>(got));
    DWORD idEnd = 0;
    while (idEnd < got && text[idEnd] != '\n') idEnd++;
    // The first line is the user, the second the password. For "bob\nsecret\n", got is 11, idEnd
    // 3, pwStart 4 and pwEnd 10, so the password has 6 bytes. Without a line feed, pwStart equals
    // got and the password is empty.
    DWORD pwStart = idEnd < got ? idEnd + 1 : got;
    DWORD pwEnd = pwStart;
    while (pwEnd < got && text[pwEnd] != '\n') pwEnd++;
    text[idEnd] = 0;
    PppDbg("&&& Passwort: User_ID >%s<\r\n", text);
    DWORD pl = 0;
    // The strlen test rejects a first line with a zero inside, which strcmp alone would compare
    // only up to that zero.
    if (strlen(text) == idEnd && strcmp(text, user) == 0) {
        pl = pwEnd - pwStart;
        if (pl > size - 1) pl = size - 1;
        memcpy(buf, text + pwStart, pl);
        buf[pl] = 0;
    }
    memset(text, 0, sizeof text);
    return pl;
}

void CChap::DoChallenge(CFrame* frame) {
    PppDbg("&&& +++ CChap::DoChallenge()\r\n");
    const DialParams& dp = mLink->GetDialParams();
    char user[64], password[64];
    DWORD ul = NarrowField(dp.UserName, 32, user, sizeof user);
    PppDbg("&&& ~~~ CChap::DoChallenge() User %s\r\n", user);
    DWORD len = frame->ValidPacketLength();
    const BYTE* data = frame->GetData(0);
    DWORD valueSize = len > 4 ? data[0] : 0;
    // Unlike in DoResponse, any value size is accepted as long as the value lies within the
    // packet.
    if (len < 5 || 5 + valueSize > len) {
        PppDbg("&&& --- CChap::DoChallenge()\r\n");
        return;  // not a whole Challenge
    }
    DWORD pl = NarrowField(dp.PassWord, 64, password, sizeof password);
    BYTE id = frame->GetIdentifier();
    BYTE digest[CMd5::kDigestLength];
    mMd5.Update(&id, 1);
    mMd5.Update(password, pl);
    mMd5.Update(data + 1, valueSize);
    mMd5.Final(digest);
    memset(password, 0, sizeof password);
    // Header, size byte, digest and name: for the user bob, 5 + 16 + 3 = 24 bytes.
    CBuffer* p = NewPacket(kResponse, id, 5 + CMd5::kDigestLength + ul);
    if (p) {
        *p << static_cast<BYTE>(CMd5::kDigestLength);
        p->Append(digest, CMd5::kDigestLength);
        p->Append(reinterpret_cast<const BYTE*>(user), ul);
        SetPacketLength(p);
        // Not repeated: the restart counter stays as it is.
        DropSaved();
        // Cloned before Reply, which gives the packet away.
        mSaved = p->Clone();
        Reply(p);
        mRestartTimeout = kRestartTimeout;
        StartTimer();
    }
    PppDbg("&&& --- CChap::DoChallenge()\r\n");
}

void CChap::DoSuccess() {
    PppDbg("&&& +++ CChap::DoSuccess()\r\n");
    // The outstanding request is stopped before the link is told the result.
    StopRequest();
    mState = SM_STATE_OPENED;
    mLink->State(PPP_STATE_AUTH_OK);
}

void CChap::DoFailure() {
    PppDbg("&&& +++ CChap::DoFailure()\r\n");
    StopRequest();
    mLink->State(PPP_STATE_AUTH_FAILED);
}

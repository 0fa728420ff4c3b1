/*
 * Runs the up, down, open and close automaton that the authentication protocols share, and turns
 * wide credential fields into 8-bit text. RunEvent moves mState and calls SendFirst when an event
 * brings the state to SM_STATE_REQSENT. When an event takes the automaton out of SM_STATE_OPENED,
 * the link is told PPP_STATE_AUTH_FAILED.
 */
#include "auth.h"

#include "plat/text.h"
#include "pppdebug.h"

// Takes no lock itself; CChap::DoEvent holds CAutomatonLock around the call.
void CAuthenticator::RunEvent(DWORD event) {
    switch (event) {
    case SM_EVENT_UP:
        if (mState == SM_STATE_INITIAL) {
            mState = SM_STATE_CLOSED;
        } else if (mState == SM_STATE_STARTING) {
            mState = SM_STATE_REQSENT;
            SendFirst();
        } else {
            PppDbg("&&& !!! %s::DoEvent() : INTERNAL ERROR - SM_EVENT_UP unexpected state %d\r\n", Name(),
                   static_cast<int>(mState.load()));
        }
        break;
    case SM_EVENT_DOWN:
        switch (mState) {
        case SM_STATE_CLOSED:
        case SM_STATE_CLOSING:
            mState = SM_STATE_INITIAL;
            break;
        case SM_STATE_STOPPED:
        case SM_STATE_STOPPING:
        case SM_STATE_REQSENT:
        case SM_STATE_ACKRCVD:
        case SM_STATE_ACKSENT:
            mState = SM_STATE_STARTING;
            break;
        case SM_STATE_OPENED:
            mState = SM_STATE_STARTING;
            mLink->State(PPP_STATE_AUTH_FAILED);
            break;
        default:
            PppDbg("&&& !!! %s::DoEvent() : INTERNAL ERROR - SM_EVENT_DOWN unexpected state %d\r\n", Name(),
                   static_cast<int>(mState.load()));
            break;
        }
        break;
    case SM_EVENT_OPEN:
        switch (mState) {
        case SM_STATE_INITIAL:
            mState = SM_STATE_STARTING;
            break;
        case SM_STATE_CLOSED:
            mState = SM_STATE_REQSENT;
            SendFirst();
            break;
        case SM_STATE_CLOSING:
        case SM_STATE_STOPPING:
            // CLOSING must become STOPPING first: DOWN would take CLOSING to INITIAL, and UP from
            // there reaches CLOSED without sending anything.
            mState = SM_STATE_STOPPING;
            [[fallthrough]];
        case SM_STATE_STOPPED:
        case SM_STATE_OPENED:
            // A restart is DOWN followed by UP. DOWN leads to STARTING, from which UP sends the
            // first packet again; coming from OPENED, the link hears of the failure before the new
            // exchange starts.
            RunEvent(SM_EVENT_DOWN);
            RunEvent(SM_EVENT_UP);
            break;
        default:
            break;
        }
        break;
    case SM_EVENT_CLOSE:
        switch (mState) {
        case SM_STATE_STARTING:
            mState = SM_STATE_INITIAL;
            break;
        case SM_STATE_STOPPED:
            mState = SM_STATE_CLOSED;
            break;
        case SM_STATE_STOPPING:
        case SM_STATE_REQSENT:
        case SM_STATE_ACKRCVD:
        case SM_STATE_ACKSENT:
            mState = SM_STATE_CLOSING;
            break;
        case SM_STATE_OPENED:
            // Neither protocol has a Terminate-Request.
            mState = SM_STATE_CLOSING;
            mLink->State(PPP_STATE_AUTH_FAILED);
            break;
        default:
            break;
        }
        break;
    default:
        break;
    }
}

DWORD CAuthenticator::NarrowField(const WCHAR* field, DWORD chars, char* out, DWORD size) {
    if (!out || size == 0) return 0;
    DWORD n = 0;
    // The count is tested before field[n] is read, so an unterminated field is not overrun. With
    // chars 64 and size 64, at most 63 characters are copied and the zero still fits.
    while (n < chars && field[n] && n + 1 < size) {
        out[n] = static_cast<char>(k7::WideToCp1252(field[n]));
        n++;
    }
    out[n] = 0;
    return n;
}

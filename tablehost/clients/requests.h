// Request handling common to all clients: the request driver's entry, the driver "#" commands,
// statements and their answers. Database lock held throughout.
#pragma once

#include "plat/types.h"

class CClient;
struct RequestPacket;

// A packet read by the main loop: finds or makes the client of its number and handles the text.
void handleDriverRequest(RequestPacket* packet);
// A received text of any client (behind the header of its packet).
bool handleRequest(CClient* client);
// Runs the text as a statement and sends the answer: rows, then the last packet flagged 0x80.
void answerStatement(CClient* client);
// The request-driver client of that number, or null.
CClient* findClient(DWORD id);
// Takes a request-driver client out of the client list and deletes it; the client of the request
// being handled is deleted only when that request is done, so that nobody uses it afterwards.
void removeClient(CClient* client);

/*
 * Holds the numbered German messages and builds the final text from them. FormatError passes
 * number 0 through as free text; for other numbers find walks the ascending table and expand fills
 * the arguments into the text it found. Entry 400 takes over for numbers the table lacks. The
 * tables are constant and nothing else is kept between calls.
 */
#include "sql/sqlerrors.h"

#include <cstdio>
#include <cstring>

const char kWhereIncomplete[] = "WHERE Ausdruck unvollst\xE4ndig";
const char kWhereFault[] = "Fehler im WHERE Ausdruck";

// find walks this from the top, so numbers must ascend and the closing entry must stay last. The
// literal of 28 is split because "e" is a hex digit and would otherwise be read as part of the
// escape \xDF.
const SQLMessage kSQLMessages[] = {
    {1, "Tabelle %s ist unzulaessig"},
    {2, "Feld %s ist undefiniert"},
    {3, "Befehl %s ist unvollstaendig"},
    {4, "Befehl %s ist unzulaessig"},
    {5, "Schluesselwort %s fehlt"},
    {6, "Tabellenname fehlt"},
    {7, "Semikolon fehlt"},
    {8, "Klammer auf fehlt"},
    {9, "Klammer zu fehlt"},
    {10, "Feldname fehlt"},
    {11, "Operator fehlt"},
    {12, "Unzulaessiger Typ fuer Feld %s"},
    {13, "Zu viele Parameter"},
    {14, "Unzulaessiger String fuer Feld %s"},
    {15, "Unberechtigter Zugriff auf Tabelle %s mit Befehl %s"},
    {16, "Keine Datensaetze selektiert"},
    {17, "Keine Datensaetze aktualisiert"},
    {18, "Keine Datensaetze geloescht"},
    {19, "UPDATE nicht erlaubt auf Feld %s"},
    {20, "INSERT nicht erlaubt in Tabelle %s"},
    {21, "Die Datenbank ist momentan gesperrt"},
    {27, "Wert kleiner als zulaessig fuer Feld %s"},
    {28, "Wert gr\xF6\xDF" "er als zulaessig fuer Feld %s"},
    {29, "Wert nicht eindeutig fuer Feld %s"},
    {30, "Wertepaar nicht eindeutig fuer Felder %s und %s"},
    {400, "Interner Fehler, illegale Error Nummer %d"},
    {401, "Kein Speicher mehr vorhanden"},
    {402, "Befehlsl\xE4nge fehlerhaft"},
    {0xFFFFFFFF, ""},
};

namespace {

// The table's texts know only "%s" (texts in order) and "%d" (the number); the arguments are never
// read as formats themselves.
void expand(char* out, size_t size, const char* fmt, const char* arg1, const char* arg2, DWORD number) {
    size_t n = 0;
    const char* args[2] = {arg1 ? arg1 : "", arg2 ? arg2 : ""};
    int next = 0;
    auto put = [&](const char* s) {
        while (*s && n + 1 < size) out[n++] = *s++;
    };
    // Both loops stop at size - 1, which leaves room for the terminator.
    for (const char* p = fmt; *p && n + 1 < size; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            // A third "%s" would add nothing, since there are only two arguments.
            put(next < 2 ? args[next] : "");
            ++next;
            ++p;
        } else if (p[0] == '%' && p[1] == 'd') {
            char num[16];
            snprintf(num, sizeof num, "%d", static_cast<int>(number));
            put(num);
            ++p;
        } else {
            out[n++] = *p;
        }
    }
    out[n] = 0;
}

// The first entry whose number is not below the wanted one; the closing entry stops every walk.
const SQLMessage* find(DWORD number) {
    // 23 is not in the table, so the walk for it ends at 27; the caller has to compare the number.
    const SQLMessage* m = kSQLMessages;
    while (m->number < number) ++m;
    return m;
}

}  // namespace

void FormatError(char* out, size_t size, DWORD number, const char* arg1, const char* arg2) {
    if (!out || size == 0) return;
    if (number == SQLERR_FREE_TEXT) {
        snprintf(out, size, "%s", arg1 ? arg1 : "");
        return;
    }
    const SQLMessage* m = find(number);
    // 0xFFFFFFFF matches the closing entry and gives an empty text.
    if (m->number == number) expand(out, size, m->text, arg1, arg2, number);
    else expand(out, size, find(SQLERR_ILLEGAL_NUMBER)->text, nullptr, nullptr, number);
}

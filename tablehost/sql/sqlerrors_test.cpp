// The message table and how numbers and arguments become the error text.
#include "sql/sqlerrors.h"

#include <gtest/gtest.h>

#include <string>

#include "sql/csql.h"

namespace {

// size is what FormatError is told, and must not exceed the 300 bytes of buf.
std::string Format(DWORD number, const char* a1 = nullptr, const char* a2 = nullptr, size_t size = 300) {
    char buf[300];
    FormatError(buf, size, number, a1, a2);
    return buf;
}

// Pins numbers, order and bytes of the texts, as clients see them. The closing entry is part of
// the list, so an entry added to the table without being added here shifts it and fails the test.
TEST(SqlErrors, MessageTableByteForByte) {
    const std::pair<DWORD, std::string> want[] = {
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
        {28, std::string("Wert gr\xF6\xDF") + "er als zulaessig fuer Feld %s"},
        {29, "Wert nicht eindeutig fuer Feld %s"},
        {30, "Wertepaar nicht eindeutig fuer Felder %s und %s"},
        {400, "Interner Fehler, illegale Error Nummer %d"},
        {401, "Kein Speicher mehr vorhanden"},
        {402, "Befehlsl\xE4nge fehlerhaft"},
        {0xFFFFFFFF, ""},
    };
    size_t i = 0;
    for (const auto& w : want) {
        EXPECT_EQ(kSQLMessages[i].number, w.first) << i;
        // Compared as std::string, because comparing the char pointers would only compare
        // addresses.
        EXPECT_EQ(std::string(kSQLMessages[i].text), w.second) << i;
        ++i;
    }
    EXPECT_EQ(std::string(kWhereIncomplete), "WHERE Ausdruck unvollst\xE4ndig");
    EXPECT_EQ(std::string(kWhereFault), "Fehler im WHERE Ausdruck");
}

// Covers the ways through FormatError: a table text with its arguments, the fallback to 400, the
// free text of number 0, and the cut to the buffer.
TEST(SqlErrors, FormatError) {
    EXPECT_EQ(Format(15, "T", "SELECT"), "Unberechtigter Zugriff auf Tabelle T mit Befehl SELECT");
    EXPECT_EQ(Format(30, "A", "B"), "Wertepaar nicht eindeutig fuer Felder A und B");
    // An argument without a "%s" in the text is ignored.
    EXPECT_EQ(Format(7, "unused"), "Semikolon fehlt");
    // A missing argument becomes an empty text, so the blanks on both sides of "%s" meet.
    EXPECT_EQ(Format(2), "Feld  ist undefiniert");
    // numbers that are not in the table
    EXPECT_EQ(Format(23), "Interner Fehler, illegale Error Nummer 23");
    // 31 lies in the gap between 30 and 400, so the walk stops at 400 itself, yet the message
    // still shows 31.
    EXPECT_EQ(Format(31, "x"), "Interner Fehler, illegale Error Nummer 31");
    // The number is printed as a signed int, so 0xFFFFFFFE shows as -2.
    EXPECT_EQ(Format(0xFFFFFFFE), "Interner Fehler, illegale Error Nummer -2");
    EXPECT_EQ(Format(402), "Befehlsl\xE4nge fehlerhaft");
    // number 0 is the free text itself, never read as a format
    EXPECT_EQ(Format(0, "Sort failed"), "Sort failed");
    EXPECT_EQ(Format(0, "100% %s %d"), "100% %s %d");
    // Only the table's own text is scanned for "%"; the argument is copied as it is, with its
    // "%s", "%d" and "%n".
    EXPECT_EQ(Format(1, "%s%d%n"), "Tabelle %s%d%n ist unzulaessig");
    EXPECT_EQ(Format(0), "");
    // cut to the buffer
    EXPECT_EQ(Format(5, "FROM", nullptr, 12), "Schluesselw");
    // Five bytes hold four characters and the terminator.
    EXPECT_EQ(Format(0, "Sort failed", nullptr, 5), "Sort");
}

// SetError goes through the same texts but narrows the number first and limits the length of the
// result.
TEST(SqlErrors, SetErrorKeepsEightBitsAnd130Characters) {
    CSQL sql(nullptr);
    // 400 is 0x190, and its low 8 bits are 0x90 = 144. The text names 144 as well, so the number
    // is cut before the message is looked up, and the real entry 400 is reached only as the
    // fallback.
    EXPECT_FALSE(sql.SetError(400));
    EXPECT_EQ(sql.GetErrorNumber(), 144);
    EXPECT_EQ(std::string(sql.GetErrorText()), "Interner Fehler, illegale Error Nummer 144");
    // 263 keeps 7 in its low 8 bits and so becomes the semicolon message.
    sql.SetError(256 + 7);
    EXPECT_EQ(sql.GetErrorNumber(), 7);
    EXPECT_EQ(std::string(sql.GetErrorText()), "Semikolon fehlt");
    std::string name(200, 'n');
    sql.SetError(2, name.c_str());
    // "Feld " takes 5 of the 130 characters, which leaves 125 for the name; the rest of the
    // message is cut off.
    EXPECT_EQ(std::string(sql.GetErrorText()), "Feld " + std::string(125, 'n'));
    // Number 0 is a real error with free text; SQLERR_NONE, 0xFF, is the value for no error.
    sql.SetError(0, "Update failed");
    EXPECT_EQ(sql.GetErrorNumber(), 0);
    EXPECT_EQ(std::string(sql.GetErrorText()), "Update failed");
    // a statement without a catalogue is answered, too
    EXPECT_FALSE(sql.doSQL(nullptr, "SELECT * FROM T;"));
    EXPECT_EQ(std::string(sql.GetErrorText()), "Schluesselwort ? fehlt");
}

}  // namespace

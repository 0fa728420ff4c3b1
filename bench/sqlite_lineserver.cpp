// A minimal line server in front of SQLite, with the protocol shape of the table server's TCP port:
// one statement per line ending in CR LF; the rows of the answer as TAB-separated lines, texts in
// single quotes, then an empty line; a statement without rows answers "OK"; an error is one line
// of text. Every write is durable when it is answered (WAL, synchronous FULL). One thread and one
// SQLite connection per client. For the benchmark beside tablehost only.
//
//   sqlite_lineserver DBFILE PORT [SCHEMA-SQL]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

const char* gDb = nullptr;

bool sendAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

std::string answer(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK)
        return std::string(sqlite3_errmsg(db)) + "\r\n\r\n";
    std::string out;
    bool rows = false;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        rows = true;
        int n = sqlite3_column_count(st);
        for (int i = 0; i < n; ++i) {
            if (i) out += '\t';
            const char* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
            bool quoted = sqlite3_column_type(st, i) == SQLITE_TEXT;
            if (quoted) out += '\'';
            out += t ? t : "null";
            if (quoted) out += '\'';
        }
        out += "\r\n";
    }
    if (rc != SQLITE_DONE) out = std::string(sqlite3_errmsg(db)) + "\r\n";
    else if (!rows && sqlite3_stmt_readonly(st) == 0) out = "OK\r\n";
    sqlite3_finalize(st);
    return out + "\r\n";
}

void serve(int fd) {
    sqlite3* db = nullptr;
    if (sqlite3_open(gDb, &db) != SQLITE_OK) {
        close(fd);
        return;
    }
    sqlite3_busy_timeout(db, 10000);
    sqlite3_exec(db, "PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
    std::string buf;
    char chunk[4096];
    for (;;) {
        size_t eol = buf.find("\r\n");
        if (eol == std::string::npos) {
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            buf.append(chunk, static_cast<size_t>(n));
            continue;
        }
        std::string line = buf.substr(0, eol);
        buf.erase(0, eol + 2);
        if (line.empty()) continue;
        if (!sendAll(fd, answer(db, line))) break;
    }
    sqlite3_close(db);
    close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: sqlite_lineserver DBFILE PORT [SCHEMA-SQL]\n");
        return 1;
    }
    gDb = argv[1];
    sqlite3* db = nullptr;
    if (sqlite3_open(gDb, &db) != SQLITE_OK) return 1;
    char* err = nullptr;
    if (sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, &err) != SQLITE_OK ||
        (argc > 3 && sqlite3_exec(db, argv[3], nullptr, nullptr, &err) != SQLITE_OK)) {
        fprintf(stderr, "sqlite_lineserver: %s\n", err ? err : "?");
        return 1;
    }
    sqlite3_close(db);

    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(atoi(argv[2])));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 64) != 0) {
        perror("sqlite_lineserver: bind");
        return 1;
    }
    for (;;) {
        int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::thread(serve, fd).detach();
    }
}

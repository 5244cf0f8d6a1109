// The real program serving a generated tree: reply headers and ranges, MIME
// types, index pages, default pages and redirects, archives, the built-in
// resources, the resource counters, and real clients (curl, wget).
#include "support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <csignal>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>
#include <zlib.h>

namespace {

// ---- the served tree -------------------------------------------------------------

// Everything carries one fixed old time (2001-02-03 04:05:06 local) unless a
// case needs another; archives get the same time for their members.
const char *const TREE_SCRIPT = R"PY(
import os, random, subprocess, time, zipfile
random.seed(11)
OLD = time.mktime((2001, 2, 3, 4, 5, 6, 0, 0, -1))
STAMP = (2001, 2, 3, 4, 5, 6)
def put(name, data):
    d = os.path.dirname(name)
    if d:
        os.makedirs(d, exist_ok=True)
    with open(name, 'wb') as f:
        f.write(data)
def sparse(name, size):
    os.makedirs(os.path.dirname(name), exist_ok=True)
    with open(name, 'wb') as f:
        f.truncate(size)
def text(n):
    out = []
    i = 0
    while sum(map(len, out)) < n:
        out.append('line %d %s\n' % (i, ''.join(random.choice('abcdefgh ') for _ in range(random.randint(0, 60)))))
        i += 1
    return ''.join(out).encode()[:n]
def noise(n):
    return bytes(random.getrandbits(8) for _ in range(n))
def archive(name, members):
    with zipfile.ZipFile(name, 'w') as z:
        for member, data, method in members:
            info = zipfile.ZipInfo(member, STAMP)
            info.compress_type = method
            z.writestr(info, data)
S, D, B = zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2

put('data/k1.txt', bytes(48 + i % 10 for i in range(1000)))
put('data/empty.txt', b'')
put('data/future.txt', b'from the future\n')

for name in ('README', 'a.JPG', 'a.jpeg2000', 'script.pl', 'notes.css'):
    put('mime/' + name, ('contents of ' + name + '\n').encode())

# A page of today: an ES module, an SVG image and a WebAssembly module whose
# add(a, b) it calls; the page writes what loaded into its result line.
put('web/page.html', b"""<!doctype html>
<html><body><p id="result">nothing ran</p><img id="pic" src="pic.svg">
<script type="module">
import { add } from './mod.js';
const parts = ['module ' + add(2, 3)];
const pic = document.getElementById('pic');
await pic.decode().then(() => parts.push('svg ' + pic.naturalWidth), () => parts.push('svg failed'));
await WebAssembly.instantiateStreaming(fetch('add.wasm')).then(
    (m) => parts.push('wasm ' + m.instance.exports.add(40, 2)), (e) => parts.push('wasm failed: ' + e.message));
document.getElementById('result').textContent = parts.join(', ');
</script></body></html>
""")
put('web/mod.js', b'export function add(a, b) { return a + b; }\n')
put('web/pic.svg', b'<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30">'
                   b'<rect width="40" height="30" fill="teal"/></svg>\n')
# add(a, b): magic and version, type (i32, i32) -> i32, one function, export "add", body a + b
put('web/add.wasm', bytes.fromhex('0061736d01000000 0107016002 7f7f017f 03020100 07070103616464 0000'
                                  '0a0901070020002001 6a0b'))
# The browser fetches a folder as .zip and a deflated member, which comes gzip-framed.
put('web/zip.html', b"""<!doctype html>
<html><body><p id="result">nothing ran</p>
<script>
Promise.all([fetch('/mirror/?zip').then((r) => r.arrayBuffer()), fetch('/arc.zip/docs/big.html').then((r) => r.text())])
    .then(([zip, member]) => {
        const end = new DataView(zip).getUint32(zip.byteLength - 22, true).toString(16);
        document.getElementById('result').textContent = 'zip ' + zip.byteLength + ' ' + end + ', member ' + member.length;
    }, (e) => { document.getElementById('result').textContent = 'failed: ' + e.message; });
</script></body></html>
""")
for name in ('équipe.txt', '日本語のファイル.txt', 'ñandú-ñandú-ñandú-ñandú.txt', 'back\\slash.txt'):
    put('utf8/' + name, name.encode())
put(b'utf8/latin-\xe9t\xe9.txt', b'latin-1')
put(b'utf8/' + b'x' * 17 + b'\xe9z', b'cut before an escape')

for name in ('a.zip.zip', 'A.ZIP', 'b.zip', 'x.Zip', 'sub/deep.txt', 'x.zip/in.txt',
             'n' * 19, 'm' * 20, 'o' * 21):
    put('list/' + name, b'12345')
put('list/zero.txt', b'zero!')

put('site/index.html', b'<p>the site</p>\n')
# Folders named in CJK, with markup, with a byte that is not UTF-8, with a
# "*", and a file named with a quote, a backslash and a control byte; the
# archive holds the first three (its name bytes patched after writing).
for d in ('日本語', 'a<&>b', '*x'):
    put('names/' + d + '/in.txt', b'in')
put(b'names/caf\xe9/in.txt', b'in')
put(b'names/q"uote\\back\x01.txt', b'odd')
put('names/n.zip', b'PK')
archive('names.zip', [('日本語/in.txt', b'in', S), ('a<&>b/in.txt', b'in', S), ('a<&>b/deep/x.txt', b'x', S),
                      ('cafX/in.txt', b'in', S)])
with open('names.zip', 'rb') as f:
    patched = f.read().replace(b'cafX/', b'caf\xe9/')
put('names.zip', patched)
put('sp dir/f.txt', b'spaced\n')
put('xss/<img src=x onerror=alert(1)>', b'not a script\n')

orig = {
    'readme.txt': b'stored member\n',
    'big.html': b'<html>' + text(200000) + b'</html>\n',
    'noise.bin': noise(100000),
    'index.html': b'<p>start page inside the archive</p>\n',
    'a.gif': b'GIF89a' + noise(200),
    'm12.bin': b'packed with bzip2\n' * 40,
}
with zipfile.ZipFile('inner.tmp', 'w', D) as z:
    z.writestr('x.txt', 'inside the inner archive\n')
with open('inner.tmp', 'rb') as f:
    orig['inner.zip'] = f.read()
os.remove('inner.tmp')
for name, data in orig.items():
    put('orig/' + name, data)
archive('arc.zip', [
    ('readme.txt', orig['readme.txt'], S),
    ('docs/big.html', orig['big.html'], D),
    ('docs/noise.bin', orig['noise.bin'], D),
    ('docs/empty/', b'', S),
    ('m12.bin', orig['m12.bin'], B),
    ('inner/inner.zip', orig['inner.zip'], S),
    ('site/index.html', orig['index.html'], D),
    ('pics/a.gif', orig['a.gif'], D),
    ('docs/zeros.bin', bytes(64 << 20), D),
])
with open('arc.zip', 'rb') as f:
    put('ARC2.ZIP', f.read())
archive('stored.zip', [('noise.bin', orig['noise.bin'], S)])
archive('kept.zip', [('z%03d' % i, bytes(256 << 10), D) for i in range(140)])
long_body = b''.join(bytes([i]) + orig['big.html'] for i in range(30))
put('wide/long.txt', long_body)
archive('wide/stored.zip', [('long.txt', long_body, S), ('deflated.txt', long_body, D)])

put('mirror/top.txt', b'top of the mirror\n')
put('mirror/sp ace.txt', b'a name with a space\n')
put('mirror/sub/one.bin', noise(50000))
put('mirror/sub/deeper/two.html', b'<p>two</p>\n')
os.makedirs('mirror/pack', exist_ok=True)
pack = [('p/readme.txt', b'packed readme\n', S), ('p/data.bin', noise(40000), D),
        ('q.html', b'<p>q</p>' * 500, D), ('p/r/s.txt', text(3000), D)]
for member, data, _ in pack:
    put('mirror/pack/' + member, data)
archive('mirror/pack.zip', pack)

for i in range(2000):
    put('many/f%04d.txt' % i, b'%d\n' % i)
sparse('drop/large.bin', 64 << 20)
sparse('big/max.bin', 4294967295)
sparse('big/huge.bin', 5 << 30)
with open('big/huge.bin', 'r+b') as f:
    f.seek((9 << 29) - 4)
    f.write(b'MARK')

# Info-ZIP records the time to the second in an extra field beside the DOS time.
put('ut/odd.txt', b'an odd second\n')
os.utime('ut/odd.txt', (OLD + 1, OLD + 1))
subprocess.run(['zip', '-q', '../ut.zip', 'odd.txt'], cwd='ut', check=True)

for top, dirs, files in os.walk('.'):
    for name in dirs + files:
        os.utime(os.path.join(top, name), (OLD, OLD))
os.utime('data/future.txt', (2051222400, 2051222400))
os.utime('list/zero.txt', (0, 0))

# A folder whose download leaves out a hidden name and links that lead out of it.
put('zipped/a.txt', b'a\n')
put('zipped/.hidden', b'hidden\n')
put('zipped/real/b.txt', b'b\n')
os.symlink('real', 'zipped/in')
os.symlink('..', 'zipped/up')
os.symlink('/etc', 'zipped/out')

# Folders of 5000 on disk and in an archive: h<i> holds (7 i) mod 5000 bytes
# (sparse on disk) and was modified (3 i) mod 5000 minutes after the old time;
# members are written from the last to the first.
os.makedirs('huge')
with zipfile.ZipFile('huge.zip', 'w', D) as z:
    for i in reversed(range(5000)):
        name, when = 'h%04d.txt' % i, OLD + (3 * i % 5000) * 60
        with open('huge/' + name, 'wb') as f:
            f.truncate(7 * i % 5000)
        os.utime('huge/' + name, (when, when))
        z.writestr(zipfile.ZipInfo('m/' + name, time.localtime(when)[:6]), bytes(7 * i % 5000))
)PY";

std::string g_root;

const std::string &tree()
{
    if (g_root.empty()) {
        g_root = make_temp_dir();
        write_file(g_root + "/mk.py", TREE_SCRIPT);
        if (run_shell("cd '" + g_root + "' && python3 mk.py && rm mk.py") != 0)
            g_root.clear();
    }
    return g_root;
}

std::string source(const std::string &rel)
{
    return read_file(tree() + "/" + rel);
}

// ---- HTTP over raw sockets -----------------------------------------------------------

struct reply {
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool complete = false;
};

int status_of(const reply &r)
{
    return r.status_line.size() >= 12 ? std::stoi(r.status_line.substr(9, 3)) : 0;
}

std::string header_of(const reply &r, const std::string &name)
{
    for (auto &h : r.headers)
        if (h.first == name)
            return h.second;
    return "";
}

std::vector<std::string> header_names(const reply &r)
{
    std::vector<std::string> names;
    for (auto &h : r.headers)
        names.push_back(h.first);
    return names;
}

// Splits a reply head (without its empty line) into status line and fields.
void parse_head(const std::string &head, reply &r)
{
    size_t at = head.find("\r\n");
    r.status_line = head.substr(0, at);
    while (at != std::string::npos && at + 2 < head.size()) {
        size_t next = head.find("\r\n", at + 2);
        std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        size_t colon = line.find(": ");
        if (colon != std::string::npos)
            r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        else
            r.headers.emplace_back(line, "");
        at = next;
    }
}

// One reply from a connection that may carry more; `pending` keeps bytes
// that arrived beyond it.
reply read_reply(int fd, std::string &pending, bool head_only, int timeout_ms = 10000)
{
    reply r;
    size_t end;
    char buf[65536];
    auto fill = [&]() {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return false;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        pending.append(buf, static_cast<size_t>(n));
        return true;
    };
    while ((end = pending.find("\r\n\r\n")) == std::string::npos)
        if (!fill())
            return r;
    parse_head(pending.substr(0, end), r);
    pending.erase(0, end + 4);
    size_t length = 0;
    const std::string cl = header_of(r, "Content-Length");
    if (!cl.empty())
        length = std::stoul(cl);
    if (!head_only)
        while (pending.size() < length)
            if (!fill())
                return r;
    if (!head_only) {
        r.body = pending.substr(0, length);
        pending.erase(0, length);
    }
    r.complete = true;
    return r;
}

std::string request_text(const std::string &method, const std::string &target, const std::string &extra = "",
                         bool close = true)
{
    return method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + (close ? "Connection: close\r\n" : "") + extra +
           "\r\n";
}

reply exchange(int port, const std::string &method, const std::string &target, const std::string &extra = "")
{
    int fd = connect_to(port);
    reply r;
    if (fd < 0)
        return r;
    send_all(fd, request_text(method, target, extra));
    std::string pending;
    r = read_reply(fd, pending, method == "HEAD");
    // With "Connection: close" the server ends the connection after the reply.
    if (r.complete && (!pending.empty() || recv_all(fd, 2000).size() != 0))
        r.complete = false;
    close(fd);
    return r;
}

reply get(int port, const std::string &target, const std::string &extra = "")
{
    return exchange(port, "GET", target, extra);
}

std::string shell_output(const std::string &command)
{
    const std::string out = make_temp_dir() + "/out";
    if (run_shell(command + " > '" + out + "'") != 0)
        return "(failed) " + command;
    return read_file(out);
}

// ---- dates and counters -------------------------------------------------------------

const std::regex HTTP_DATE(
    R"((Sun|Mon|Tue|Wed|Thu|Fri|Sat), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");

// Seconds since 1970 of an HTTP date, or -1 when the text is not one.
long parse_http_date(const std::string &text)
{
    if (!std::regex_match(text, HTTP_DATE))
        return -1;
    struct tm tm = {};
    if (!strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm))
        return -1;
    return static_cast<long>(timegm(&tm));
}

class Serving : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(tree().empty());
        started_after = time(nullptr);
        ASSERT_TRUE(start_server(srv, tree()));
        started_before = time(nullptr);
        port = srv.port;
        initial = stats();
    }

    void TearDown() override
    {
        if (srv.pid > 0) {
            EXPECT_EQ(stop_server(srv), 0);
        }
    }

    std::map<std::string, long> stats() { return server_stats(srv); }

    // Polls until the connections are gone and the counters are `caches`
    // entries and `files` open files; returns the last reading.
    std::map<std::string, long> settled(long caches, long files)
    {
        return wait_stats(srv,
                          [&](auto &m) { return m["tasks"] == 0 && m["caches"] == caches && m["files"] == files; });
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

    server_proc srv;
    int port = 0;
    time_t started_after = 0, started_before = 0;
    std::map<std::string, long> initial;
};

// ---- headers and ranges -------------------------------------------------------------

TEST_F(Serving, WholeFileHeaderHasExactlyTheseLinesInThisOrder)
{
    const time_t before = time(nullptr);
    reply r = get(port, "/data/k1.txt");
    const time_t after = time(nullptr);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(header_names(r), (std::vector<std::string>{"Server", "Date", "Last-Modified", "ETag", "Cache-Control",
                                                         "Accept-Ranges", "Content-Type", "Content-Length"}));
    EXPECT_EQ(header_of(r, "Server"), "Pellorwick/0.1.6");
    EXPECT_TRUE(std::regex_match(header_of(r, "ETag"), std::regex("\"[0-9a-f]{16}\"")));
    EXPECT_EQ(header_of(r, "Cache-Control"), "no-cache");
    EXPECT_EQ(header_of(r, "Accept-Ranges"), "bytes");
    EXPECT_EQ(header_of(r, "Content-Type"), "text/plain");
    EXPECT_EQ(header_of(r, "Content-Length"), "1000");
    EXPECT_EQ(r.body, source("data/k1.txt"));
    const long date = parse_http_date(header_of(r, "Date"));
    EXPECT_GE(date, before);
    EXPECT_LE(date, after);

    // On a kept HTTP/1.0 connection the reply says so after its other lines.
    const int fd = connect_to(port);
    send_all(fd, "GET /data/k1.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    std::string pending;
    const reply kept = read_reply(fd, pending, false);
    close(fd);
    EXPECT_EQ(header_names(kept),
              (std::vector<std::string>{"Server", "Date", "Last-Modified", "ETag", "Cache-Control", "Accept-Ranges",
                                        "Content-Type", "Content-Length", "Connection"}));
    EXPECT_EQ(header_of(kept, "Connection"), "keep-alive");
    EXPECT_EQ(kept.body, r.body);
}

TEST_F(Serving, PartialHeaderAddsContentRangeBeforeContentLength)
{
    reply r = get(port, "/data/k1.txt", "Range: bytes=0-99\r\n");
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.status_line, "HTTP/1.1 206 Partial Content");
    EXPECT_EQ(header_names(r), (std::vector<std::string>{"Server", "Date", "Last-Modified", "ETag", "Cache-Control",
                                                         "Accept-Ranges", "Content-Type", "Content-Range",
                                                         "Content-Length"}));
    EXPECT_EQ(header_of(r, "Content-Range"), "bytes 0-99/1000");
    EXPECT_EQ(header_of(r, "Content-Length"), "100");
    EXPECT_EQ(r.body, source("data/k1.txt").substr(0, 100));
}

// The tree's fixed old time, as the archives' DOS times read in local time.
long old_time()
{
    struct tm tm = {};
    tm.tm_year = 101, tm.tm_mon = 1, tm.tm_mday = 3, tm.tm_hour = 4, tm.tm_min = 5, tm.tm_sec = 6, tm.tm_isdst = -1;
    return static_cast<long>(mktime(&tm));
}

std::string date_text(long t)
{
    char text[64];
    const time_t seconds = t;
    struct tm tm;
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", gmtime_r(&seconds, &tm));
    return text;
}

TEST_F(Serving, LastModifiedIsTheResourcesOwnTime)
{
    const std::pair<const char *, long> cases[] = {
        {"/data/k1.txt", old_time()},      {"/data/future.txt", 2051222400}, {"/arc.zip/readme.txt", old_time()},
        {"/arc.zip/docs/big.html", old_time()}, {"/list/zero.txt", 0}, {"/ut.zip/odd.txt", old_time() + 1},
        {"/data/", 2051222400},  // a listing: its newest row
        {"/data/?O=s", 2051222400}, {"/arc.zip/docs/", old_time()},
    };
    for (const auto &[target, t] : cases) {
        const reply r = get(port, target);
        EXPECT_EQ(header_of(r, "Last-Modified"), date_text(t)) << target;
        EXPECT_TRUE(header_of(r, "Age").empty()) << target;
    }
    // Built-in resources never change while the program runs: its start.
    for (const char *target : {"/?rc=folder.gif", "/?help"}) {
        const long at = parse_http_date(header_of(get(port, target), "Last-Modified"));
        EXPECT_GE(at, started_after) << target;
        EXPECT_LE(at, started_before) << target;
    }
}

TEST_F(Serving, ConditionalRequestsFollowTheirOrderOnEveryKindOfResource)
{
    struct condition_case {
        std::string fields;  // $E the entity tag, $L the Last-Modified date, $P a second before it
        int status;
    };
    const condition_case cases[] = {
        {"If-None-Match: $E", 304},
        {"If-None-Match: W/$E", 304},
        {"If-None-Match: \"other\", $E", 304},
        {"If-None-Match: *", 304},
        {"If-None-Match: \"other\"", 200},
        {"If-Modified-Since: $L", 304},
        {"If-Modified-Since: $P", 200},
        {"If-Modified-Since: yesterday", 200},
        {"If-None-Match: \"other\"\r\nIf-Modified-Since: $L", 200},  // the tag decides alone
        {"If-Match: $E", 200},
        {"If-Match: *", 200},
        {"If-Match: \"other\"", 412},
        {"If-Match: W/$E", 412},  // strong comparison
        {"If-Unmodified-Since: $L", 200},
        {"If-Unmodified-Since: $P", 412},
        {"If-Match: $E\r\nIf-Unmodified-Since: $P", 200},
        {"If-Match: \"other\"\r\nIf-None-Match: $E", 412},
        {"If-None-Match: $E\r\nRange: bytes=0-3", 304},
        {"Range: bytes=0-3\r\nIf-Range: $E", 206},
        {"Range: bytes=0-3\r\nIf-Range: $L", 206},
        {"Range: bytes=0-3\r\nIf-Range: \"other\"", 200},
        {"Range: bytes=0-3\r\nIf-Range: W/$E", 200},
        {"Range: bytes=0-3\r\nIf-Range: $P", 200},
        {"Range: bytes=5-1\r\nIf-Range: \"other\"", 200},  // the range goes with the condition
    };
    for (const char *target :
         {"/data/k1.txt", "/arc.zip/readme.txt", "/arc.zip/docs/big.html", "/data/", "/?rc=folder.gif", "/?help"}) {
        SCOPED_TRACE(target);
        const reply plain = get(port, target);
        const std::string etag = header_of(plain, "ETag"), last = header_of(plain, "Last-Modified");
        ASSERT_FALSE(etag.empty());
        const std::string before = date_text(parse_http_date(last) - 1);
        for (const condition_case &c : cases) {
            SCOPED_TRACE(c.fields);
            std::string fields = c.fields;
            for (const auto &[var, value] : {std::pair{"$E", etag}, {"$L", last}, {"$P", before}})
                for (size_t at; (at = fields.find(var)) != std::string::npos;)
                    fields.replace(at, 2, value);
            // Sent twice on one connection: a 304 keeps it, and has no body.
            const int fd = connect_to(port);
            send_all(fd, request_text("GET", target, fields + "\r\n", false) +
                             request_text("HEAD", target, fields + "\r\n"));
            std::string pending;
            const reply r = read_reply(fd, pending, c.status == 304);
            const reply head = read_reply(fd, pending, true);
            close(fd);
            EXPECT_EQ(status_of(r), c.status);
            EXPECT_EQ(status_of(head), c.status);
            if (c.status == 304) {
                std::vector<std::string> names = {"Server", "Date", "Last-Modified", "ETag", "Cache-Control", "Vary"};
                names.resize(header_of(plain, "Vary").empty() ? 5 : 6);  // as the 200 of a folder says
                EXPECT_EQ(header_names(r), names);
                EXPECT_EQ(header_of(r, "ETag"), etag);
            } else if (c.status == 200) {
                EXPECT_EQ(r.body, plain.body);
            } else if (c.status == 206) {
                EXPECT_EQ(r.body, plain.body.substr(0, 4));
            }
        }
    }
}

TEST_F(Serving, RangesAreResolvedAgainstTheSize)
{
    struct range_case {
        const char *range;  // null: no Range header
        int status;
        const char *content_range;
        size_t first, length;
    };
    const range_case cases[] = {
        {nullptr, 200, "", 0, 1000},
        {"bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
        {"bytes=900-", 206, "bytes 900-999/1000", 900, 100},
        {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},
        {"bytes=0-", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=500-5000", 206, "bytes 500-999/1000", 500, 500},
        {"bytes=999-999", 206, "bytes 999-999/1000", 999, 1},
        {"bytes=-1000", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=0-4294967295", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=1000-", 416, "", 0, 0},
        {"bytes=5-3", 416, "", 0, 0},
        {"bytes=-0", 416, "", 0, 0},
        {"bytes=-2000", 416, "", 0, 0},
        {"bytes=-1001", 416, "", 0, 0},
        {"bytes=0-1,5-9", 416, "", 0, 0},
        {"bytes=4294967295-", 416, "", 0, 0},
        {"bytes=7", 206, "bytes 7-999/1000", 7, 993},  // a position alone runs to the end
        {"bytes= 1 - 2", 206, "bytes 1-2/1000", 1, 2},
        {"bytes=0-1,", 206, "bytes 0-1/1000", 0, 2},
        {"bytes=0-1;x", 206, "bytes 0-1/1000", 0, 2},
        {"bytes=0-99999999999999999999", 206, "bytes 0-999/1000", 0, 1000},  // positions saturate
        {"bytes=99999999999999999999-", 416, "", 0, 0},
        {"bytes=-", 416, "", 0, 0},
        {"bytes=--5", 416, "", 0, 0},
        // The last Range header in bytes counts.
        {"bytes=0-1\r\nRANGE: bytes=5-\r\nRange: BYTES=7-8", 206, "bytes 5-999/1000", 5, 995},
        {"BYTES=0-1", 200, "", 0, 1000},  // other units, or no valid range, ask for the whole file
        {"bytes=x", 200, "", 0, 1000},
        {"bytes=", 200, "", 0, 1000},
        {"bytes=,0-1", 200, "", 0, 1000},
    };
    const std::string k1 = source("data/k1.txt");
    const std::string refused = "<html><head><title>416 Requested Range Not Satisfiable</title></head>\n"
                                "<body>416 Requested Range Not Satisfiable</body></html>\n";
    for (const range_case &c : cases) {
        SCOPED_TRACE(c.range ? c.range : "(none)");
        reply r = get(port, "/data/k1.txt", c.range ? std::string("Range: ") + c.range + "\r\n" : "");
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(status_of(r), c.status);
        EXPECT_EQ(header_of(r, "Content-Range"), c.content_range);
        if (c.status == 416) {
            EXPECT_EQ(r.status_line, "HTTP/1.1 416 Requested Range Not Satisfiable");
            EXPECT_EQ(header_names(r), (std::vector<std::string>{"Content-Type", "Content-Length"}));
            EXPECT_EQ(header_of(r, "Content-Length"), " 126");
            EXPECT_EQ(r.body, refused);
            continue;
        }
        EXPECT_EQ(header_of(r, "Content-Length"), std::to_string(c.length));
        EXPECT_EQ(r.body, k1.substr(c.first, c.length));
    }
}

TEST_F(Serving, EmptyFileHasNoSatisfiableRange)
{
    reply whole = get(port, "/data/empty.txt");
    EXPECT_EQ(status_of(whole), 200);
    EXPECT_EQ(header_of(whole, "Content-Length"), "0");
    EXPECT_EQ(whole.body, "");
    for (const char *range : {"Range: bytes=0-\r\n", "Range: bytes=-1\r\n", "Range: bytes=0-0\r\n"})
        EXPECT_EQ(status_of(get(port, "/data/empty.txt", range)), 416) << range;
}

TEST_F(Serving, HeadRepliesWithTheHeaderOfTheGet)
{
    reply g = get(port, "/data/k1.txt", "Range: bytes=10-19\r\n");
    reply h = exchange(port, "HEAD", "/data/k1.txt", "Range: bytes=10-19\r\n");
    ASSERT_TRUE(h.complete);
    EXPECT_EQ(h.status_line, g.status_line);
    EXPECT_EQ(header_names(h), header_names(g));
    EXPECT_EQ(header_of(h, "Content-Range"), "bytes 10-19/1000");
    EXPECT_EQ(header_of(h, "Content-Length"), "10");
}

// The name-to-type table itself is checked in mime_test; here every kind of
// reply carries its type.
TEST_F(Serving, ContentTypesFollowTheExtension)
{
    const std::pair<const char *, const char *> cases[] = {
        {"/mime/README", "text/plain"},
        {"/mime/a.JPG", "image/jpeg"},
        {"/mime/a.jpeg2000", "application/octet-stream"},
        {"/arc.zip", "application/zip"},
        {"/arc.zip/docs/big.html", "text/html"},
        {"/arc.zip/pics/a.gif", "image/gif"},
        {"/mime/", "text/html; charset=utf-8"},
        {"/mime/?O=dN", "text/html; charset=utf-8"},
        {"/arc.zip/docs/", "text/html; charset=utf-8"},
        {"/arc.zip/?O=dN", "text/html; charset=utf-8"},
        {"/mime/?json", "application/json"},
        {"/arc.zip/docs/?O=s&json", "application/json"},
        {"/?rc=folder.gif", "image/gif"},
        {"/?help", "text/html; charset=utf-8"},
    };
    for (auto &[target, type] : cases) {
        SCOPED_TRACE(target);
        reply r = get(port, target);
        EXPECT_EQ(status_of(r), 200);
        EXPECT_EQ(header_of(r, "Content-Type"), type);
    }
}

TEST_F(Serving, ConnectionCarriesSeveralRequests)
{
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    std::string pending;
    // Two requests in one write: the second is answered after the first.
    send_all(fd, request_text("GET", "/data/k1.txt", "", false) + request_text("HEAD", "/mime/notes.css", "", false));
    reply first = read_reply(fd, pending, false);
    reply second = read_reply(fd, pending, true);
    EXPECT_EQ(first.body, source("data/k1.txt"));
    EXPECT_EQ(header_of(second, "Content-Type"), "text/css");
    send_all(fd, request_text("GET", "/arc.zip/readme.txt", "Range: bytes=7-\r\n", false));
    reply third = read_reply(fd, pending, false);
    EXPECT_EQ(third.body, "member\n");
    close(fd);
}

// ---- index pages, default pages, redirects -------------------------------------------------

const char *const PAGE_HEAD_END =
    "</h2>\n<pre>     <a href=?O=dN>NAME</a>                   <a href=?O=dT>DATE</a>         "
    "<a href=?O=dS>SIZE</a>  <a href=?O=dn>NAME(R)</a>  <a href=?zip>ALL AS .ZIP</a>\n\n";

TEST_F(Serving, IndexPageHasTitleBreadcrumbAndSortLinks)
{
    // Titles and trails show names decoded, as the rows do; only links carry escapes.
    const struct {
        const char *target, *title, *trail;
    } cases[] = {
        {"/", "/", "/"},
        {"/list/", "list", "/<a href=\"/list/\">list</a>/"},
        {"/list/sub/?O=dN", "sub", "/<a href=\"/list/\">list</a>/<a href=\"/list/sub/\">sub</a>/"},
        {"/arc.zip/docs/", "docs", "/<a href=\"/arc.zip/\">arc.zip</a>/<a href=\"/arc.zip/docs/\">docs</a>/"},
        {"/names/%E6%97%A5%E6%9C%AC%E8%AA%9E/", "日本語",
         "/<a href=\"/names/\">names</a>/<a href=\"/names/%E6%97%A5%E6%9C%AC%E8%AA%9E/\">日本語</a>/"},
        {"/names/a%3C&%3Eb/", "a&lt;&amp;&gt;b",
         "/<a href=\"/names/\">names</a>/<a href=\"/names/a%3C%26%3Eb/\">"
         "a&lt;&amp;&gt;b</a>/"},
        {"/names/caf%e9/?O=N", "caf%E9", "/<a href=\"/names/\">names</a>/<a href=\"/names/caf%E9/\">caf%E9</a>/"},
        {"/names.zip/%E6%97%A5%E6%9C%AC%E8%AA%9E/", "日本語",
         "/<a href=\"/names.zip/\">names.zip</a>/<a href=\"/names.zip/%E6%97%A5%E6%9C%AC%E8%AA%9E/\">日本語</a>/"},
        {"/names.zip/a<&>b/deep/", "deep",
         "/<a href=\"/names.zip/\">names.zip</a>/<a href=\"/names.zip/a%3C%26%3Eb/\">a&lt;&amp;&gt;b</a>/"
         "<a href=\"/names.zip/a%3C%26%3Eb/deep/\">deep</a>/"},
        {"/names.zip/caf%E9/", "caf%E9",
         "/<a href=\"/names.zip/\">names.zip</a>/<a href=\"/names.zip/caf%E9/\">caf%E9</a>/"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        reply r = get(port, c.target);
        ASSERT_EQ(status_of(r), 200);
        const std::string head = std::string("<html><head><meta name=\"viewport\" content=\"width=device-width, "
                                             "initial-scale=1\"><meta name=\"color-scheme\" content=\"light dark\">"
                                             "<title>Index of ") +
                                 c.title + "</title></head>\n<body><h2 align=justify><a href=/>HOME</a>&gt;" + c.trail;
        EXPECT_EQ(r.body.rfind(head + PAGE_HEAD_END, 0), 0u) << r.body.substr(0, 400);
        const std::string tail = "</pre>\n</body></html>\n";
        EXPECT_EQ(r.body.substr(r.body.size() - std::min(r.body.size(), tail.size())), tail);
    }
}

// The rows of a page, in order.
std::vector<std::string> rows_of(const std::string &page)
{
    std::vector<std::string> rows;
    size_t at = page.find(PAGE_HEAD_END);
    if (at == std::string::npos)
        return rows;
    at += strlen(PAGE_HEAD_END);
    const size_t end = page.find("</pre>", at);
    std::istringstream in(page.substr(at, end - at));
    std::string line;
    while (std::getline(in, line))
        rows.push_back(line);
    return rows;
}

// The visible name column of each row.
std::vector<std::string> names_of(const std::string &page)
{
    std::vector<std::string> names;
    for (const std::string &row : rows_of(page)) {
        size_t a = row.find("\">");
        size_t b = row.find("</a>", a);
        names.push_back(row.substr(a + 2, b - a - 2));
    }
    return names;
}

std::string local_row_time(int year, int mon, int day, int hour, int min, int sec)
{
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    tm.tm_isdst = -1;
    const time_t t = mktime(&tm);
    localtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%H:%M %m/%d/%y", &tm);
    return buf;
}

TEST_F(Serving, IndexRowsShowKindsWidthsSizesAndTimes)
{
    // The plain listing and a sorted one are built apart; both show the same rows.
    for (const char *target : {"/list/", "/list/?O=dN"}) {
        SCOPED_TRACE(target);
        reply r = get(port, target);
        ASSERT_EQ(status_of(r), 200);
        const std::vector<std::string> rows = rows_of(r.body);
        auto row = [&](const std::string &name) {
            for (const std::string &line : rows)
                if (line.find("<a href=\"" + name + "\">") != std::string::npos ||
                    line.find("<a href=\"" + name + "/\">") != std::string::npos)
                    return line;
            return std::string("no row for ") + name;
        };
        const std::string when = local_row_time(2001, 2, 3, 4, 5, 6);
        EXPECT_EQ(row("b.zip"), "<img src=\"/?rc=zip.gif\" width=24 height=24> <a href=\"b.zip\">b.zip</a>" +
                                    std::string(15, ' ') + " " + when +
                                    "     5 <a href=\"b.zip/\">b.zip<img border=0 "
                                    "src=\"/?rc=viewzip.gif\" width=24 height=24></a> (5)");
        EXPECT_NE(row("A.ZIP").find("viewzip.gif"), std::string::npos);
        EXPECT_EQ(row("a.zip.zip").find("viewzip.gif"), std::string::npos);
        EXPECT_EQ(row("x.Zip").find("viewzip.gif"), std::string::npos);
        EXPECT_EQ(row("x.zip"), "<img src=\"/?rc=folder.gif\" width=24 height=24> <a href=\"x.zip/\">x.zip</a>" +
                                    std::string(15, ' ') + " " + when + "       <a href=\"x.zip/\">x.zip</a>");
        // Names of 19, 20 and 21 bytes in a column of 20.
        EXPECT_NE(row(std::string(19, 'n')).find(">" + std::string(19, 'n') + "</a>  " + when), std::string::npos);
        EXPECT_NE(row(std::string(20, 'm')).find(">" + std::string(19, 'm') + "&gt;</a> " + when), std::string::npos);
        EXPECT_NE(row(std::string(21, 'o')).find(">" + std::string(19, 'o') + "&gt;</a> " + when), std::string::npos);
        // A file without a time shows blank time columns.
        EXPECT_EQ(row("zero.txt"), "<img src=\"/?rc=text.gif\" width=24 height=24> <a href=\"zero.txt\">zero.txt</a>" +
                                       std::string(12, ' ') + std::string(1 + 5 + 1 + 8 + 1, ' ') +
                                       "    5 zero.txt (5)");
    }
}

// Each key's order is checked in htmlgen_index_test; here the query reaches it.
TEST_F(Serving, SortKeysOrderTheRows)
{
    using names = std::vector<std::string>;
    const std::string n19(19, 'n'), m19 = std::string(19, 'm') + "&gt;", o19 = std::string(19, 'o') + "&gt;";
    EXPECT_EQ(names_of(get(port, "/list/?O=dN").body),
              (names{"sub", "x.zip", "A.ZIP", "b.zip", "a.zip.zip", m19, n19, o19, "x.Zip", "zero.txt"}));
    EXPECT_EQ(names_of(get(port, "/arc.zip/?O=dN").body),
              (names{"docs", "inner", "pics", "site", "m12.bin", "readme.txt"}));
}

TEST_F(Serving, DirectoryIconsInsideArchivesUseTheArchivePrefix)
{
    reply top = get(port, "/arc.zip/");
    ASSERT_EQ(status_of(top), 200);
    EXPECT_NE(top.body.find("<img src=\"/?rc=zipfolder.gif\" width=24 height=24> <a href=\"docs/\">docs</a>"),
              std::string::npos);
    EXPECT_NE(top.body.find("<img src=\"/?rc=ziptext.gif\" width=24 height=24> <a href=\"readme.txt\">"),
              std::string::npos);
    reply mime = get(port, "/mime/?O=dN");
    for (const char *row : {"<img src=\"/?rc=file.gif\" width=24 height=24> <a href=\"README\">",
                            "<img src=\"/?rc=image.gif\" width=24 height=24> <a href=\"a.JPG\">",
                            "<img src=\"/?rc=text.gif\" width=24 height=24> <a href=\"script.pl\">"})
        EXPECT_NE(mime.body.find(row), std::string::npos) << row;
}

TEST_F(Serving, DefaultPageWinsOverTheListing)
{
    EXPECT_EQ(get(port, "/site/").body, source("site/index.html"));
    EXPECT_EQ(get(port, "/arc.zip/site/").body, source("orig/index.html"));
    reply listing = get(port, "/data/");
    EXPECT_NE(listing.body.find("Index of data"), std::string::npos);
}

TEST_F(Serving, FoldersOfThousandsAreListedWholeInEverySortOrder)
{
    constexpr int N = 5000;
    // The entry at each place: sizes are 7 i mod N and times 3 i mod N, and
    // 2143 and 1667 undo those factors mod N.
    const std::pair<const char *, int (*)(int)> orders[] = {
        {"N", [](int k) { return k; }},
        {"n", [](int k) { return N - 1 - k; }},
        {"S", [](int k) { return k * 2143 % N; }},
        {"s", [](int k) { return (N - 1 - k) * 2143 % N; }},
        {"dT", [](int k) { return k * 1667 % N; }},
        {"Dt", [](int k) { return (N - 1 - k) * 1667 % N; }},
        {"", [](int k) { return N - 1 - k; }},  // no sort: member order, last written first
    };
    const std::string tail = "</pre>\n</body></html>\n";
    for (const char *folder : {"/huge/", "/huge.zip/m/"}) {
        for (auto &[keys, entry] : orders) {
            SCOPED_TRACE(std::string(folder) + keys);
            reply r = get(port, std::string(folder) + (*keys ? "?O=" : "") + keys);
            ASSERT_EQ(status_of(r), 200);
            EXPECT_EQ(r.body.substr(r.body.size() - std::min(r.body.size(), tail.size())), tail);
            std::vector<std::string> names = names_of(r.body), expected;
            for (int k = 0; k < N; ++k) {
                char name[16];
                snprintf(name, sizeof name, "h%04d.txt", entry(k));
                expected.push_back(name);
            }
            if (!*keys && std::string(folder) == "/huge/")  // a disk folder lists in the order of its scan
                std::sort(names.begin(), names.end(), std::greater<>());
            EXPECT_TRUE(names == expected) << names.size() << " rows";
        }
    }
}

TEST_F(Serving, DirectoriesWithoutSlashAreRedirectedWithTheirQuery)
{
    const std::pair<const char *, const char *> cases[] = {
        {"/site", "/site/"},
        {"/list?O=dN", "/list/?O=dN"},
        {"/list/sub?x=1&y=2", "/list/sub/?x=1&y=2"},
        {"/sp%20dir", "/sp%20dir/"},
        {"/x/../list", "/list/"},
        {"//evil.example/.../site", "/site/"},  // never another host
        {"/./site?a", "/site/?a"},
        {"/arc.zip/docs", "/arc.zip/docs/"},
        {"/arc.zip/site?a=b", "/arc.zip/site/?a=b"},
        {"/list/x.zip", "/list/x.zip/"},
    };
    for (auto &[target, location] : cases) {
        SCOPED_TRACE(target);
        reply r = get(port, target);
        EXPECT_EQ(status_of(r), 302);
        EXPECT_EQ(header_of(r, "Location"), location);
    }
    // The Location header carries the target as it is; the page escapes it.
    EXPECT_EQ(get(port, "/list/sub?x='1'&y=<b>").body,
              "<html><head><title>302 Found</title></head>\n<body>302 Move to <a "
              "href=\"/list/sub/?x=&#39;1&#39;&amp;y=&lt;b&gt;\">here</a></body></html>\n");
    EXPECT_EQ(header_of(get(port, "/list/sub?x='1'&y=<b>"), "Location"), "/list/sub/?x='1'&y=<b>");
    EXPECT_EQ(get(port, "/sp%20dir/f.txt").body, "spaced\n");
    EXPECT_EQ(
        get(port, "/site").body,
        "<html><head><title>302 Found</title></head>\n<body>302 Move to <a href=\"/site/\">here</a></body></html>\n");
}

TEST_F(Serving, NamesAndPathsReachIndexPagesEscaped)
{
    reply spaced = get(port, "/sp%20dir/");
    EXPECT_NE(spaced.body.find("&gt;/<a href=\"/sp%20dir/\">sp dir</a>/</h2>"), std::string::npos);
    EXPECT_EQ(spaced.body.find("%2520"), std::string::npos);

    reply page = get(port, "/xss/");
    EXPECT_EQ(page.body.find("<img src=x"), std::string::npos);
    EXPECT_NE(page.body.find(" &lt;img src=x onerror=alert(1)&gt; (13)"), std::string::npos);
    const size_t at = page.body.find("<a href=\"%3C");
    ASSERT_NE(at, std::string::npos);
    const std::string link = page.body.substr(at + 9, page.body.find('"', at + 9) - at - 9);
    EXPECT_EQ(get(port, "/xss/" + link).body, "not a script\n");
}

TEST_F(Serving, NamesShowWholeCharactersInTheirColumnAndOddBytesEscaped)
{
    reply r = get(port, "/utf8/?O=N");
    ASSERT_EQ(status_of(r), 200);
    const std::string when = " " + local_row_time(2001, 2, 3, 4, 5, 6);
    const struct {
        std::string link, shown;
        size_t fill;  // spaces that complete the column of 20 characters
    } cases[] = {
        {"back%5Cslash.txt", "back\\slash.txt", 6},
        {"latin-%E9t%E9.txt", "latin-%E9t%E9.txt", 3},
        {std::string(17, 'x') + "%E9z", std::string(17, 'x') + "&gt;", 2},
        {"%C3%A9quipe.txt", "équipe.txt", 10},
        {"%C3%B1and%C3%BA-%C3%B1and%C3%BA-%C3%B1and%C3%BA-%C3%B1and%C3%BA.txt", "ñandú-ñandú-ñandú-ñ&gt;", 0},
        {"%E6%97%A5%E6%9C%AC%E8%AA%9E%E3%81%AE%E3%83%95%E3%82%A1%E3%82%A4%E3%83%AB.txt", "日本語のファイル.txt", 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.link);
        EXPECT_NE(r.body.find("<a href=\"" + c.link + "\">" + c.shown + "</a>" + std::string(c.fill, ' ') + when),
                  std::string::npos);
        EXPECT_EQ(status_of(get(port, "/utf8/" + c.link)), 200);
    }
}

// ---- listings as JSON ------------------------------------------------------------------

// "mtime" and "modified" of the tree's one old time.
std::string old_time_fields()
{
    struct tm tm = {.tm_sec = 6, .tm_min = 5, .tm_hour = 4, .tm_mday = 3, .tm_mon = 1, .tm_year = 101, .tm_isdst = -1};
    const time_t t = mktime(&tm);
    gmtime_r(&t, &tm);
    char buf[96];
    strftime(buf, sizeof buf, "\"modified\":\"%Y-%m-%dT%H:%M:%SZ\"", &tm);
    return "\"mtime\":" + std::to_string(t) + "," + buf;
}

TEST_F(Serving, FolderListingsAsJsonNameEveryRowAndParse)
{
    // "$T" stands for the time fields of the tree's old time, "$0" for those of none.
    const auto times = [old = old_time_fields()](std::string text) {
        for (auto [var, value] : {std::pair{"$T", old}, {"$0", "\"mtime\":null,\"modified\":null"}})
            for (size_t at; (at = text.find(var)) != std::string::npos;)
                text.replace(at, 2, value);
        return text;
    };
    const struct {
        const char *target;
        std::string body;
    } cases[] = {
        {"/names/?json&O=N", times(R"({"path":"/names/","entries":[
{"name":"*x","type":"dir","size":0,$T,"href":"/names/%2Ax/"},
{"name":"a<&>b","type":"dir","size":0,$T,"href":"/names/a%3C%26%3Eb/"},
{"name":"caf%E9","type":"dir","size":0,$T,"href":"/names/caf%E9/"},
{"name":"n.zip","type":"archive","size":2,$T,"href":"/names/n.zip"},
{"name":"q\"uote\\back\u0001.txt","type":"file","size":3,$T,"href":"/names/q%22uote%5Cback%01.txt"},
{"name":"日本語","type":"dir","size":0,$T,"href":"/names/%E6%97%A5%E6%9C%AC%E8%AA%9E/"}
]}
)")},
        {"/names.zip/?json", times(R"({"path":"/names.zip/","entries":[
{"name":"日本語","type":"dir","size":0,$0,"href":"/names.zip/%E6%97%A5%E6%9C%AC%E8%AA%9E/"},
{"name":"a<&>b","type":"dir","size":0,$0,"href":"/names.zip/a%3C%26%3Eb/"},
{"name":"caf%E9","type":"dir","size":0,$0,"href":"/names.zip/caf%E9/"}
]}
)")},
        {"/names.zip/a%3C&%3Eb/?json&O=n", times(R"({"path":"/names.zip/a<&>b/","entries":[
{"name":"in.txt","type":"file","size":2,$T,"href":"/names.zip/a%3C%26%3Eb/in.txt"},
{"name":"deep","type":"dir","size":0,$0,"href":"/names.zip/a%3C%26%3Eb/deep/"}
]}
)")},
        {"/names/?json", ""},  // in the order of the scan, as the page
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        reply r = get(port, c.target);
        ASSERT_EQ(status_of(r), 200);
        EXPECT_EQ(header_of(r, "Content-Type"), "application/json");
        EXPECT_TRUE(c.body.empty() || r.body == c.body) << r.body;
        // Real parsers read it, names and types as listed.
        const std::string url = "'" + base() + c.target + "'";
        EXPECT_EQ(run_shell("curl -sf " + url + " | python3 -m json.tool > /dev/null"), 0);
        EXPECT_EQ(shell_output("curl -sf " + url + " | jq -r '.entries[] | .type + \" \" + .href'"),
                  shell_output("curl -sf " + url +
                               " | python3 -c 'import json, sys; "
                               "[print(e[\"type\"], e[\"href\"]) for e in json.load(sys.stdin)[\"entries\"]]'"));
    }
}

TEST_F(Serving, AcceptChoosesBetweenHtmlAndJsonAndTheDefaultPageWins)
{
    const std::string json = "application/json", html = "text/html; charset=utf-8";
    const struct {
        const char *target, *accept;
        std::string type;
    } cases[] = {
        {"/names/", "application/json", json},
        {"/names/", "text/html, application/json;q=0.9", html},
        {"/names/", "application/json, text/html;q=0.5", json},
        {"/names/", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", html},  // a browser
        {"/names/", "*/*", html},
        {"/names/", "application/*", json},
        {"/names/", "application/json;q=0", html},
        {"/names/", "text/*;q=0.2, application/json;q=0.3", json},
        {"/names.zip/?O=n", "application/json", json},
        {"/site/", "application/json", "text/html"},  // the folder's own page, not its listing
        {"/site/?json", "", json},                    // asked by name, the listing itself
        {"/data/k1.txt", "application/json", "text/plain"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.accept);
        reply r = get(port, c.target, *c.accept ? std::string("Accept: ") + c.accept + "\r\n" : "");
        ASSERT_EQ(status_of(r), 200);
        EXPECT_EQ(header_of(r, "Content-Type"), c.type);
        EXPECT_EQ(header_of(r, "Vary"), c.type == json || c.type == html ? "Accept" : "");
    }
}

TEST_F(Serving, PathsThatNameNothingAre404)
{
    for (const char *target :
         {"/missing", "/missing/", "/data/k1.txt/", "/missing.zip/x", "/mime/README.zip/x", "/arc.zip/nothing",
          "/arc.zip/nothing/", "/arc.zip/readme.txt/", "/ARC2.ZIP/docs/nothing/"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(status_of(get(port, target)), 404);
    }
}

// ---- archives ------------------------------------------------------------------

TEST_F(Serving, ArchiveFileItselfIsServedAsIs)
{
    reply r = get(port, "/arc.zip");
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.body, source("arc.zip"));
    // Also once the archive has been opened for its members.
    ASSERT_EQ(status_of(get(port, "/arc.zip/readme.txt")), 200);
    EXPECT_EQ(get(port, "/arc.zip").body, source("arc.zip"));
    EXPECT_EQ(get(port, "/arc.zip", "Range: bytes=-22\r\n").body,
              source("arc.zip").substr(source("arc.zip").size() - 22));
}

TEST_F(Serving, MembersAreTheOriginalBytes)
{
    const std::pair<const char *, const char *> cases[] = {
        {"/arc.zip/readme.txt", "orig/readme.txt"},      // stored
        {"/arc.zip/docs/big.html", "orig/big.html"},     // deflated text
        {"/arc.zip/docs/noise.bin", "orig/noise.bin"},   // deflated, incompressible
        {"/arc.zip/inner/inner.zip", "orig/inner.zip"},  // an archive inside the archive
        {"/ARC2.ZIP/docs/big.html", "orig/big.html"},    // archive named in capitals
        {"/list/x.zip/in.txt", "list/x.zip/in.txt"},     // a directory named like an archive
        {"/stored.zip/noise.bin", "orig/noise.bin"},     // stored: its first pass checks the CRC-32,
        {"/stored.zip/noise.bin", "orig/noise.bin"},     // later ones send the archive's bytes as they lie
    };
    for (auto &[target, original] : cases) {
        SCOPED_TRACE(target);
        reply r = get(port, target);
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(status_of(r), 200);
        EXPECT_EQ(r.body, source(original));
    }
    EXPECT_EQ(get(port, "/stored.zip/noise.bin", "Range: bytes=1000-99999\r\n").body,
              source("orig/noise.bin").substr(1000, 99000));
}

TEST_F(Serving, SmallDeflatedMembersAreKeptInflatedWithinTheirBudget)
{
    const std::string page = source("orig/index.html");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(get(port, "/arc.zip/site/index.html").body, page);
    EXPECT_EQ(get(port, "/arc.zip/site/index.html", "Range: bytes=1-3\r\n").body, page.substr(1, 3));
    auto m = settled(initial["caches"] + 2, initial["files"] + 1);  // the archive and the kept member
    EXPECT_EQ(m["caches"], initial["caches"] + 2);
    // 140 members of 256 KiB, each asked twice: at most 32 MiB of them stay.
    for (int i = 0; i < 140; ++i) {
        char target[32];
        snprintf(target, sizeof target, "/kept.zip/z%03d", i);
        for (int k = 0; k < 2; ++k)
            ASSERT_EQ(get(port, target).body.size(), 256u << 10);
    }
    m = stats();
    EXPECT_LE(m["caches"], initial["caches"] + 3 + 128);
    EXPECT_GE(m["caches"], initial["caches"] + 3 + 100);
    server_command(srv, "clean");
    m = settled(initial["caches"], initial["files"]);
    EXPECT_EQ(m["caches"], initial["caches"]);
}

TEST_F(Serving, RangesInsideADeflatedMember)
{
    const std::string big = source("orig/big.html");
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    std::string pending;
    // Forward, backward (decompression restarts), suffix, open end, on one connection.
    const std::pair<size_t, size_t> spans[] = {{50000, 1000}, {100, 50}, {big.size() - 300, 300}, {150000, 0}};
    const char *const ranges[] = {"bytes=50000-50999", "bytes=100-149", "bytes=-300", "bytes=150000-"};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(ranges[i]);
        send_all(fd, request_text("GET", "/arc.zip/docs/big.html", std::string("Range: ") + ranges[i] + "\r\n", false));
        reply r = read_reply(fd, pending, false);
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(status_of(r), 206);
        const size_t length = spans[i].second ? spans[i].second : big.size() - spans[i].first;
        EXPECT_EQ(header_of(r, "Content-Range"), "bytes " + std::to_string(spans[i].first) + "-" +
                                                     std::to_string(spans[i].first + length - 1) + "/" +
                                                     std::to_string(big.size()));
        EXPECT_EQ(r.body, big.substr(spans[i].first, length));
    }
    close(fd);
}

TEST_F(Serving, ArchiveDirectoriesRedirectListAndMayBeEmpty)
{
    reply docs = get(port, "/arc.zip/docs/");
    ASSERT_EQ(status_of(docs), 200);
    EXPECT_EQ(names_of(docs.body), (std::vector<std::string>{"big.html", "noise.bin", "empty", "zeros.bin"}));
    EXPECT_EQ(status_of(get(port, "/arc.zip/docs/empty/")), 404);
    reply record = get(port, "/arc.zip/docs/empty");
    EXPECT_EQ(status_of(record), 200);
    EXPECT_EQ(header_of(record, "Content-Length"), "0");
}

TEST_F(Serving, MembersOfOtherMethodsAreListedButNotServed)
{
    EXPECT_NE(get(port, "/arc.zip/").body.find("<a href=\"m12.bin\">m12.bin</a>"), std::string::npos);
    EXPECT_EQ(status_of(get(port, "/arc.zip/m12.bin")), 404);
}

TEST_F(Serving, ArchiveInsideAnArchiveIsNotOpened)
{
    EXPECT_EQ(status_of(get(port, "/arc.zip/inner/inner.zip/x.txt")), 404);
    EXPECT_EQ(status_of(get(port, "/arc.zip/inner/inner.zip/")), 404);
}

// ---- built-in resources ------------------------------------------------------------

// Every icon's bytes are checked against the table in resources_test; here
// they are served by their exact names.
// ---- archives written as they are sent -------------------------------------------------

std::string gunzip(const std::string &in)
{
    z_stream z{};
    inflateInit2(&z, 16 + MAX_WBITS);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    std::string out;
    int r;
    do {
        char buf[65536];
        z.next_out = reinterpret_cast<Bytef *>(buf);
        z.avail_out = sizeof buf;
        r = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    } while (r == Z_OK);
    inflateEnd(&z);
    return r == Z_STREAM_END && z.avail_in == 0 ? out : "(not gzip)";
}

// Every tool that reads an archive, each checking every member's CRC-32.
const char *const ZIP_TESTERS[] = {"python3 -m zipfile -t", "unzip -tqq", "7z t", "bsdtar -xOf"};

TEST_F(Serving, FoldersDownloadAsArchivesThatRealToolsReadAndResume)
{
    const struct {
        const char *target, *file_name, *same_as;
    } rows[] = {
        {"/mirror/?zip", "mirror.zip", "mirror"},                    // a disk folder, an archive in it one member
        {"/mirror/pack.zip/?zip", "pack.zip", "mirror/pack"},        // an archive
        {"/mirror/pack.zip/p/?zip", "p.zip", "mirror/pack/p"},       // a folder inside an archive
        {"/zipped/?zip", "zipped.zip", nullptr},                     // hidden names and links out left out
    };
    const std::string dir = make_temp_dir();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.target);
        const std::string url = base() + row.target, zip = dir + "/" + row.file_name;
        const reply head = exchange(port, "HEAD", row.target);
        EXPECT_EQ(header_of(head, "Content-Type"), "application/zip");
        EXPECT_EQ(header_of(head, "Content-Disposition"), std::string("attachment; filename=\"") + row.file_name + "\"");
        const size_t length = std::stoul("0" + header_of(head, "Content-Length"));
        // The first half, then the rest resumed: the CRC-32s they need are
        // learnt from the files before any whole download.
        ASSERT_EQ(run_shell("curl -sf -r 0-" + std::to_string(length / 2) + " -o '" + zip + "' '" + url +
                            "' && curl -sf -C - -o '" + zip + "' '" + url + "'"),
                  0);
        EXPECT_EQ(read_file(zip).size(), length);
        EXPECT_EQ(get(port, row.target).body, read_file(zip));
        for (const char *tester : ZIP_TESTERS)
            EXPECT_EQ(run_shell(std::string(tester) + " '" + zip + "' >/dev/null"), 0) << tester;
        const std::string out = zip + ".d";
        ASSERT_EQ(run_shell("unzip -qq '" + zip + "' -d '" + out + "'"), 0);
        if (row.same_as) {
            EXPECT_EQ(run_shell("diff -r '" + out + "' '" + tree() + "/" + row.same_as + "'"), 0);
        } else {
            EXPECT_EQ(shell_output("cd '" + out + "' && find . | sort"), ".\n./a.txt\n./in\n./in/b.txt\n./real\n./real/b.txt\n");
        }
    }
    const std::string names = shell_output("unzip -Z1 '" + dir + "/pack.zip'");
    EXPECT_NE(names.find("q.html\n"), std::string::npos);
    EXPECT_NE(names.find("p/r/s.txt\n"), std::string::npos);
    EXPECT_EQ(status_of(get(port, "/data/k1.txt/?zip")), 404);
}

TEST_F(Serving, DeflatedMembersGoToGzipClientsAsTheArchiveHoldsThem)
{
    const struct {
        const char *method, *target, *extra;
        bool gzip;
    } rows[] = {
        {"GET", "/arc.zip/docs/big.html", "Accept-Encoding: gzip, deflate, br\r\n", true},
        {"GET", "/arc.zip/docs/big.html", "Accept-Encoding: br;q=1.0, *;q=0.1\r\n", true},
        {"GET", "/arc.zip/docs/big.html", "Accept-Encoding: x-gzip\r\n", true},
        {"GET", "/arc.zip/site/index.html", "Accept-Encoding: gzip\r\n", true},
        {"GET", "/arc.zip/docs/big.html", "Accept-Encoding: gzip;q=0, *\r\n", false},
        {"GET", "/arc.zip/docs/big.html", "Accept-Encoding: identity\r\n", false},
        {"GET", "/arc.zip/docs/big.html", "", false},
        {"GET", "/arc.zip/docs/big.html", "Accept-Encoding: gzip\r\nRange: bytes=0-\r\n", false},
        {"HEAD", "/arc.zip/docs/big.html", "Accept-Encoding: gzip\r\n", false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.extra);
        const reply r = exchange(port, row.method, row.target, row.extra);
        EXPECT_EQ(header_of(r, "Vary"), "Accept-Encoding");
        EXPECT_EQ(header_of(r, "Content-Encoding"), row.gzip ? "gzip" : "");
        const std::string original = source(strstr(row.target, "index") ? "orig/index.html" : "orig/big.html");
        EXPECT_EQ(row.gzip ? gunzip(r.body) : r.body, *row.method == 'G' ? original : "");
    }
    const std::string etag = header_of(get(port, "/arc.zip/docs/big.html"), "ETag");
    ASSERT_EQ(etag.size(), 18u);
    EXPECT_EQ(header_of(get(port, "/arc.zip/docs/big.html", "Accept-Encoding: gzip\r\n"), "ETag"),
              etag.substr(0, 17) + "-gz\"");
    // A stored member has one form only.
    EXPECT_EQ(header_of(get(port, "/arc.zip/readme.txt", "Accept-Encoding: gzip\r\n"), "Vary"), "");
}

TEST(FolderDownloads, CountsAndSizesBeyondThirtyTwoBitsGiveZip64)
{
    const std::string root = make_temp_dir();
    ASSERT_EQ(run_shell("cd '" + root +
                        "' && python3 -c \"import os\nos.makedirs('many/d')\nfor i in range(70000): "
                        "open('many/d/%05d' % i, 'w').write(str(i))\nos.makedirs('large')\n"
                        "f = open('large/huge.bin', 'wb'); f.truncate(5 << 30); f.seek((5 << 30) - 4); f.write(b'MARK')\""),
              0);
    server_proc srv;
    ASSERT_TRUE(start_server(srv, root));
    const std::string url = "http://127.0.0.1:" + std::to_string(srv.port);
    for (const char *folder : {"many", "large"}) {
        SCOPED_TRACE(folder);
        const std::string zip = root + "/" + folder + ".zip";
        ASSERT_EQ(run_shell("curl -sf -o '" + zip + "' '" + url + "/" + folder + "/?zip'"), 0);
        // The ZIP64 end record and its locator come before the end record.
        EXPECT_EQ(shell_output("tail -c 98 '" + zip + "' | head -c 4 | od -An -tx1"), " 50 4b 06 06\n");
        for (const char *tester : ZIP_TESTERS) {
            if (*folder == 'l' && strncmp(tester, "unzip", 5) == 0)
                continue;  // ten times slower than the others on 5 GiB
            EXPECT_EQ(run_shell(std::string(tester) + " '" + zip + "' >/dev/null"), 0) << tester;
        }
    }
    EXPECT_EQ(shell_output("unzip -p '" + root + "/many.zip' d/69999"), "69999");
    EXPECT_EQ(shell_output("python3 -c \"import sys, zipfile\nm = zipfile.ZipFile(sys.argv[1]).open('huge.bin')\n"
                           "m.seek((5 << 30) - 4)\nprint(m.read().decode(), end='')\" '" + root + "/large.zip'"),
              "MARK");
    EXPECT_EQ(stop_server(srv), 0);
    unlink((root + "/large.zip").c_str());
}

TEST_F(Serving, IconsAreServedByTheirExactNames)
{
    for (const char *name : {"folder", "zipzip", "viewzip"}) {
        SCOPED_TRACE(name);
        reply r = get(port, std::string("/?rc=") + name + ".gif");
        ASSERT_EQ(status_of(r), 200);
        EXPECT_EQ(header_of(r, "Content-Type"), "image/gif");
        EXPECT_EQ(r.body.substr(0, 10), std::string("GIF89a\x18\x00\x18\x00", 10));
    }
    EXPECT_EQ(get(port, "/?rc=zipzip.gif").body, get(port, "/?rc=zip.gif").body);
    // Names compare exactly; anything else is an ordinary request for "/".
    EXPECT_NE(get(port, "/?rc=Folder.gif").body.find("<title>Index of /</title>"), std::string::npos);
}

TEST_F(Serving, HelpPageIsServedAndEachRequestCachesOnePage)
{
    reply r = get(port, "/?help");
    ASSERT_EQ(status_of(r), 200);
    EXPECT_NE(r.body.find("<title>Pellorwick HTTP 1.1 Server version 0.1</title>"), std::string::npos);
    EXPECT_NE(get(port, "//?help").body.find("Pellorwick HTTP Server 0.1"), std::string::npos);
    EXPECT_EQ(settled(initial["caches"] + 2, initial["files"])["caches"], initial["caches"] + 2);
    server_command(srv, "clean");
    EXPECT_EQ(stats()["caches"], initial["caches"]);
}

// ---- counters ------------------------------------------------------------------

TEST_F(Serving, CountersFollowEachKindOfRequest)
{
    const long caches = initial["caches"], files = initial["files"], blocks = initial["blocks"];
    EXPECT_EQ(caches, 21);  // the icons
    EXPECT_EQ(initial["tasks"], 0);

    // A file is closed and forgotten once sent.
    ASSERT_EQ(status_of(get(port, "/data/k1.txt")), 200);
    auto m = settled(caches, files);
    EXPECT_EQ(m["caches"], caches);
    EXPECT_EQ(m["files"], files);

    // A listing stays cached and answers again; its directory scan is closed.
    ASSERT_EQ(status_of(get(port, "/list/")), 200);
    ASSERT_EQ(status_of(get(port, "/list/")), 200);
    m = settled(caches + 1, files);
    EXPECT_EQ(m["caches"], caches + 1);
    EXPECT_EQ(m["files"], files);

    // Two sort orders, one asked again: one snapshot and two pages.
    get(port, "/list/?O=dN");
    get(port, "/list/?O=dT");
    get(port, "/list/?O=dN");
    m = settled(caches + 4, files);
    EXPECT_EQ(m["caches"], caches + 4);

    // A member: the member stream goes, the archive stays open.
    ASSERT_EQ(status_of(get(port, "/arc.zip/docs/big.html")), 200);
    m = settled(caches + 5, files + 1);
    EXPECT_EQ(m["caches"], caches + 5);
    EXPECT_EQ(m["files"], files + 1);

    // An archive listing adds its page only.
    ASSERT_EQ(status_of(get(port, "/arc.zip/")), 200);
    m = settled(caches + 6, files + 1);
    EXPECT_EQ(m["caches"], caches + 6);

    // Errors and redirects cache nothing new.
    get(port, "/missing");
    get(port, "/list");
    m = settled(caches + 6, files + 1);
    EXPECT_EQ(m["caches"], caches + 6);
    EXPECT_EQ(m["files"], files + 1);

    server_command(srv, "clean");
    m = stats();
    EXPECT_EQ(m["caches"], caches);
    EXPECT_EQ(m["files"], files);
    EXPECT_EQ(m["blocks"], blocks);
    EXPECT_EQ(m["tasks"], 0);
}

// ---- faults that stay mended ------------------------------------------------------------

TEST_F(Serving, HeadRequestsLeaveNoFileOpen)
{
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    std::string pending;
    for (int i = 0; i < 2000; ++i) {
        char target[32];
        snprintf(target, sizeof target, "/many/f%04d.txt", i);
        ASSERT_TRUE(send_all(fd, request_text("HEAD", target, "", false)));
        reply r = read_reply(fd, pending, true);
        ASSERT_TRUE(r.complete) << target;
        ASSERT_EQ(status_of(r), 200) << target;
        ASSERT_EQ(header_of(r, "Content-Length"), std::to_string(std::to_string(i).size() + 1)) << target;
    }
    auto m = settled(initial["caches"], initial["files"]);
    EXPECT_EQ(m["files"], initial["files"]);
    EXPECT_EQ(m["caches"], initial["caches"]);
    // Members too: only their archive stays open.
    for (int i = 0; i < 50; ++i) {
        send_all(fd, request_text("HEAD", "/arc.zip/docs/noise.bin", "", false));
        ASSERT_TRUE(read_reply(fd, pending, true).complete);
    }
    close(fd);
    m = settled(initial["caches"] + 1, initial["files"] + 1);
    EXPECT_EQ(m["files"], initial["files"] + 1);
    EXPECT_EQ(m["caches"], initial["caches"] + 1);
    server_command(srv, "clean");
    m = stats();
    EXPECT_EQ(m["files"], initial["files"]);
    EXPECT_EQ(m["caches"], initial["caches"]);
}

TEST_F(Serving, DroppedTransfersLeaveNoFileOpen)
{
    for (const char *target : {"/drop/large.bin", "/arc.zip/docs/zeros.bin"}) {
        SCOPED_TRACE(target);
        // A small receive window keeps most of the body in the server.
        const int fd = connect_to(port, 4096);
        ASSERT_GE(fd, 0);
        send_all(fd, request_text("GET", target));
        char buf[1000];
        ASSERT_GT(recv(fd, buf, sizeof buf, 0), 0);
        auto during = stats();
        EXPECT_EQ(during["tasks"], 1);
        EXPECT_GE(during["files"], initial["files"] + 1);
        close(fd);
    }
    auto m = settled(initial["caches"] + 1, initial["files"] + 1);
    EXPECT_EQ(m["files"], initial["files"] + 1);  // the archive alone
    EXPECT_EQ(m["caches"], initial["caches"] + 1);
    EXPECT_EQ(m["tasks"], 0);
}

// Long bodies leave in pieces larger than the output buffer; a reader that
// keeps its socket nearly full makes the server take back what did not go,
// and still every byte arrives once and in order.
TEST_F(Serving, LongBodiesReachASlowReaderWhole)
{
    const std::string big = source("wide/long.txt");
    for (const char *target : {"/wide/long.txt", "/wide/stored.zip/long.txt", "/wide/stored.zip/deflated.txt"}) {
        SCOPED_TRACE(target);
        const int fd = connect_to(port, 4096);
        ASSERT_GE(fd, 0);
        // First, while the connection is fresh and its send buffer small, a
        // reply whose rest leaves in one piece that the socket cannot take.
        const std::pair<const char *, std::string> asks[] = {
            {"Range: bytes=100000-159999\r\n", big.substr(100000, 60000)},
            {"", big},
            {"Range: bytes=70000-5180000\r\n", big.substr(70000, 5110001)},
            {"Range: bytes=1-\r\n", big.substr(1)},
        };
        for (auto &[range, want] : asks) {
            SCOPED_TRACE(range);
            send_all(fd, request_text("GET", target, range, false));
            usleep(50000);  // let the socket fill before reading
            std::string got;
            char buf[1500];
            size_t end = std::string::npos;
            size_t length = 0;
            for (int reads = 0; reads < 1000000; ++reads) {
                if (end != std::string::npos && got.size() >= end + 4 + length)
                    break;
                pollfd p = {fd, POLLIN, 0};
                ASSERT_GT(poll(&p, 1, 5000), 0);
                const ssize_t n = recv(fd, buf, reads % 3 ? sizeof buf : 1, 0);
                ASSERT_GT(n, 0);
                got.append(buf, static_cast<size_t>(n));
                if (reads % 500 == 0)
                    usleep(1000);
                if (end == std::string::npos && (end = got.find("\r\n\r\n")) != std::string::npos) {
                    reply r;
                    parse_head(got.substr(0, end), r);
                    EXPECT_EQ(status_of(r), *range ? 206 : 200);
                    length = std::stoul(header_of(r, "Content-Length"));
                    ASSERT_EQ(length, want.size());
                }
            }
            ASSERT_NE(end, std::string::npos);
            ASSERT_EQ(got.size(), end + 4 + want.size());  // nothing beyond the reply
            EXPECT_TRUE(got.compare(end + 4, std::string::npos, want) == 0);
        }
        close(fd);
    }
}

// A reader slower than the idle period keeps its download while the socket
// takes bytes, though the server's large send buffer raises no write event.
TEST_F(Serving, SlowReaderKeepsItsDownloadPastTheIdlePeriod)
{
    const int fd = connect_to(port, 4096);
    ASSERT_GE(fd, 0);
    send_all(fd, request_text("GET", "/wide/long.txt"));
    std::string pending;
    char buf[1024];
    for (int i = 0; i < 50; ++i) {  // 4 KB a second for 12.5 s
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        pending.append(buf, static_cast<size_t>(n));
        usleep(250000);
    }
    const reply r = read_reply(fd, pending, false);
    close(fd);
    EXPECT_TRUE(r.complete);
    EXPECT_TRUE(r.body == source("wide/long.txt")) << r.body.size() << " bytes";
}

// A close with request bytes left unread lingers: the whole reply arrives
// although the client reads it only after the server is done with it.
TEST_F(Serving, ClosingWithUnreadInputStillDeliversTheWholeReply)
{
    const std::string head = "GET /orig/big.html HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
    for (const std::string &request :
         {head + "Content-Length: 50000\r\n\r\n" + std::string(50000, 'b'), head + "\r\n" + std::string(30000, 'j')}) {
        const int fd = connect_to(port, 16384);
        send_all(fd, request);
        usleep(300000);
        std::string pending;
        const reply r = read_reply(fd, pending, false);
        close(fd);
        EXPECT_TRUE(r.complete);
        EXPECT_TRUE(r.body == source("orig/big.html")) << r.body.size() << " bytes";
    }
}

TEST_F(Serving, GeneratedPagesStayBounded)
{
    // Each kind of page on its own: rebuilt disk and archive listings, sort
    // keys never asked before, help pages.
    const std::pair<const char *, const char *> kinds[] = {
        {"/data/?x=", ""}, {"/arc.zip/docs/?x=", ""}, {"/data/?O=", ""}, {"/arc.zip/?O=", ""}, {"/?help", nullptr}};
    for (auto &[prefix, numbered] : kinds) {
        SCOPED_TRACE(prefix);
        int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        std::string pending;
        for (int i = 0; i < 1100; ++i) {
            std::string n = std::to_string(i);
            for (char &c : n)  // sort keys: the digits spell letters, which a key keeps the first of each
                c = strchr(prefix, 'O') ? "dDnNsStTnS"[c - '0'] : c;
            const std::string target = numbered ? prefix + n : prefix;
            ASSERT_TRUE(send_all(fd, request_text("GET", target, "", false)));
            ASSERT_EQ(status_of(read_reply(fd, pending, false)), 200) << target;
        }
        close(fd);
        auto m = stats();
        EXPECT_LE(m["caches"], initial["caches"] + 2 + 1024);  // with a snapshot and an archive
        EXPECT_GT(m["caches"], initial["caches"] + 20);        // pages made since the last release
        server_command(srv, "clean");
        EXPECT_EQ(stats()["caches"], initial["caches"]);
    }
}

TEST_F(Serving, ArchiveDirectoryWithoutSlashIsOnlyEverRedirected)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        reply r = get(port, "/arc.zip/docs");
        EXPECT_EQ(status_of(r), 302);
        EXPECT_EQ(header_of(r, "Location"), "/arc.zip/docs/");
        EXPECT_EQ(r.body.find("Index of"), std::string::npos);
        // Only the archive is cached.
        EXPECT_EQ(settled(initial["caches"] + 1, initial["files"] + 1)["caches"], initial["caches"] + 1);
    }
    ASSERT_EQ(status_of(get(port, "/arc.zip/docs/")), 200);
    EXPECT_EQ(status_of(get(port, "/arc.zip/docs")), 302);
    // A relative link of the listing resolves against the slash form.
    EXPECT_EQ(get(port, "/arc.zip/docs/big.html").body, source("orig/big.html"));
}

TEST_F(Serving, FilesOfAnySizeAreServedWithTheirRanges)
{
    reply max = exchange(port, "HEAD", "/big/max.bin");
    EXPECT_EQ(status_of(max), 200);
    EXPECT_EQ(header_of(max, "Content-Length"), "4294967295");
    reply tail = get(port, "/big/max.bin", "Range: bytes=-10\r\n");
    EXPECT_EQ(header_of(tail, "Content-Range"), "bytes 4294967285-4294967294/4294967295");
    EXPECT_EQ(tail.body, std::string(10, '\0'));

    // 5 GiB, "MARK" written just before 4.5 GiB.
    reply huge = exchange(port, "HEAD", "/big/huge.bin");
    EXPECT_EQ(status_of(huge), 200);
    EXPECT_EQ(header_of(huge, "Content-Length"), "5368709120");
    const struct {
        const char *range, *content_range;
        std::string body;
    } cases[] = {
        {"bytes=4831838204-4831838209", "bytes 4831838204-4831838209/5368709120", std::string("MARK\0\0", 6)},
        {"bytes=-3", "bytes 5368709117-5368709119/5368709120", std::string(3, '\0')},
        {"bytes=5368709118-99999999999999999999", "bytes 5368709118-5368709119/5368709120", std::string(2, '\0')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.range);
        reply r = get(port, "/big/huge.bin", std::string("Range: ") + c.range + "\r\n");
        EXPECT_EQ(status_of(r), 206);
        EXPECT_EQ(header_of(r, "Content-Range"), c.content_range);
        EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(status_of(get(port, "/big/huge.bin", "Range: bytes=5368709120-\r\n")), 416);
    // The whole of it, and the traffic counter holds it.
    EXPECT_EQ(run_shell("curl -sf -o /dev/null " + base() + "/big/huge.bin"), 0);
    EXPECT_GE(stats()["sent"], 5368709120L);
    auto m = settled(initial["caches"], initial["files"]);
    EXPECT_EQ(m["files"], initial["files"]);
    EXPECT_EQ(m["caches"], initial["caches"]);
}

// The last 10 bytes of a member of 4,000,000,000 zeros, deflated to 4 MB,
// take seconds of inflating, and a folder of 70,000 files a long walk;
// other clients meanwhile are answered at once, and one that leaves during
// the walk leaves nothing behind. (The member's CRC-32 is left 0: a read
// that starts past 0 does not check it.)
TEST(ServingWhileInflating, OtherRequestsAreAnsweredWhileAFarRangeIsReached)
{
    const std::string root = make_temp_dir();
    write_file(root + "/mk.py", R"PY(
import os, struct, zlib
N, c = 4000000000, zlib.compressobj(6, zlib.DEFLATED, -15)
data = (c.compress(bytes(10**6)) + c.flush(zlib.Z_FULL_FLUSH)) * (N // 10**6) + c.flush()
name, sizes, at = b'zeros.bin', struct.pack('<HHQQ', 1, 16, N, len(data)), 59 + len(data)
cd = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014B50, 45, 45, 0, 8, 0, 0, 0, 2**32 - 1, 2**32 - 1, 9, 20,
                 0, 0, 0, 0, 0) + name + sizes
open('z.zip', 'wb').write(struct.pack('<IHHHHHIIIHH', 0x04034B50, 45, 0, 8, 0, 0, 0, 2**32 - 1, 2**32 - 1, 9, 20)
    + name + sizes + data + cd + struct.pack('<IQHHIIQQQQIIQIIHHHHIIH', 0x06064B50, 44, 45, 45, 0, 0, 1, 1,
    len(cd), at, 0x07064B50, 0, at + len(cd), 1, 0x06054B50, 0, 0, 1, 1, len(cd), at, 0))
open('k1.txt', 'wb').write(b'k' * 1000)
os.makedirs('many')
for i in range(70000):
    open('many/%05d' % i, 'w').write(str(i))
)PY");
    ASSERT_EQ(run_shell("cd '" + root + "' && python3 mk.py"), 0);
    server_proc srv;
    ASSERT_TRUE(start_server(srv, root));
    const auto base = wait_stats(srv, [](auto &m) { return m["tasks"] == 0; });
    int gone = connect_to(srv.port);
    send_all(gone, request_text("HEAD", "/many/?zip"));
    usleep(100 * 1000);
    close(gone);
    const auto after = wait_stats(srv, [&](auto &m) { return m["tasks"] == 0 && m["blocks"] == base.at("blocks"); });
    for (const char *counter : {"blocks", "files", "caches"})
        EXPECT_EQ(after.at(counter), base.at(counter)) << counter << " after a client left during a walk";
    const struct {
        const char *method, *target, *extra, *header, *value;
        std::string body;
    } rows[] = {
        {"GET", "/z.zip/zeros.bin", "Range: bytes=-10\r\n", "Content-Range", "bytes 3999999990-3999999999/4000000000",
         std::string(10, '\0')},
        {"HEAD", "/many/?zip", "", "Content-Type", "application/zip", ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.target);
        const int far = connect_to(srv.port);
        send_all(far, request_text(row.method, row.target, row.extra));
        usleep(100 * 1000);
        int quick = 0;
        for (int i = 0; i < 5; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const std::string small = http_exchange(srv.port, request_text("GET", "/k1.txt"));
            quick += std::chrono::steady_clock::now() - start < std::chrono::milliseconds(50);
            EXPECT_NE(small.find("\r\n\r\n" + std::string(1000, 'k')), std::string::npos);
            pollfd p = {far, POLLIN, 0};
            if (poll(&p, 1, 0) != 0) {
                ADD_FAILURE() << "the far request was answered before the others were measured";
                break;
            }
        }
        EXPECT_GE(quick, 3) << "of five small requests, answered within 50 ms";
        std::string pending;
        reply r = read_reply(far, pending, *row.method == 'H', 120000);
        EXPECT_EQ(header_of(r, row.header), row.value);
        EXPECT_EQ(r.body, row.body);
        close(far);
    }
    EXPECT_EQ(stop_server(srv), 0);
}

// ---- behind a caching proxy ---------------------------------------------------------------

TEST(CacheTier, NginxHoldsRevalidatesAndRenewsWhatTheProgramServes)
{
    if (run_shell("command -v nginx >/dev/null") != 0)
        GTEST_SKIP() << "nginx is not installed (scripts/install-deps installs it)";
    const std::string dir = make_temp_dir();
    ASSERT_EQ(run_shell("mkdir '" + dir + "/www'"), 0);
    write_file(dir + "/www/page.txt", "first version\n");
    server_proc srv;
    ASSERT_TRUE(start_server(srv, dir + "/www", "--max-age=1"));
    const int port = free_port();
    write_file(dir + "/nginx.conf", "daemon off; master_process off; worker_processes 1; pid " + dir +
                                        "/nginx.pid; error_log " + dir + "/error.log warn;\n"
                                        "events { worker_connections 64; }\n"
                                        "http { access_log off; proxy_temp_path " + dir + "/tmp;\n"
                                        "  proxy_cache_path " + dir + "/cache keys_zone=pw:1m;\n"
                                        "  server { listen 127.0.0.1:" + std::to_string(port) + ";\n"
                                        "    location / { proxy_pass http://127.0.0.1:" + std::to_string(srv.port) +
                                        "; proxy_cache pw; proxy_cache_revalidate on;\n"
                                        "      add_header X-Cache $upstream_cache_status; } } }\n");
    const pid_t nginx = fork();
    if (nginx == 0) {
        execlp("nginx", "nginx", "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(), nullptr);
        _exit(127);
    }
    int fd = -1;
    for (int i = 0; i < 100 && (fd = connect_to(port)) < 0; ++i)
        usleep(50000);
    ASSERT_GE(fd, 0) << read_file(dir + "/error.log");
    close(fd);
    auto fetch = [&] { return get(port, "/page.txt"); };
    const reply first = fetch(), second = fetch();
    EXPECT_EQ(header_of(first, "X-Cache"), "MISS");
    EXPECT_EQ(header_of(first, "Cache-Control"), "max-age=1");
    EXPECT_EQ(header_of(second, "X-Cache"), "HIT");
    EXPECT_EQ(second.body, "first version\n");
    sleep(2);
    const reply expired = fetch();
    EXPECT_EQ(header_of(expired, "X-Cache"), "REVALIDATED");  // the program answered 304
    EXPECT_EQ(expired.body, "first version\n");
    write_file(dir + "/www/page.txt", "second version, longer\n");
    sleep(2);
    const reply changed = fetch();
    EXPECT_EQ(header_of(changed, "X-Cache"), "EXPIRED");
    EXPECT_EQ(changed.body, "second version, longer\n");
    kill(nginx, SIGTERM);
    waitpid(nginx, nullptr, 0);
    EXPECT_EQ(stop_server(srv), 0);
}

// ---- a tree that changes while it is served ---------------------------------------------

class Freshness : public Serving {
protected:
    void SetUp() override
    {
        dir = make_temp_dir();
        ASSERT_EQ(sh("mkdir -p notes docs/sub site && echo one > notes/a.txt && echo two > notes/b.txt && "
                     "echo page > site/index.html && echo hi > docs/sub/x.txt && "
                     "python3 -c \"import zipfile; z = zipfile.ZipFile('backup.zip', 'w'); "
                     "z.writestr('m.txt', 'old member'); z.writestr('d/e.txt', 'old e')\""),
                  0);
        ASSERT_TRUE(start_server(srv, dir, extra));
        port = srv.port;
        initial = stats();
    }
    int sh(const std::string &command) { return run_shell("cd '" + dir + "' && " + command); }
    std::string body(const std::string &target) { return get(port, target).body; }
    // Writes a new archive beside the served one: members named as given, each holding "new NAME".
    void new_archive(const std::string &file)
    {
        ASSERT_EQ(sh("python3 -c \"import zipfile; z = zipfile.ZipFile('" + file +
                     "', 'w'); z.writestr('m.txt', 'new member, longer'); z.writestr('f.txt', 'new f')\""),
                  0);
    }
    std::string dir, extra;
};

TEST_F(Freshness, ListingsFilesAndArchivesShowTheTreeAsItIsNow)
{
    EXPECT_NE(body("/notes/").find("a.txt"), std::string::npos);
    EXPECT_NE(body("/notes/?O=dN").find("b.txt"), std::string::npos);
    ASSERT_EQ(body("/backup.zip/m.txt"), "old member");
    EXPECT_NE(body("/backup.zip/").find("m.txt"), std::string::npos);

    // Added, deleted and renamed names show on the next request, sorted or not.
    ASSERT_EQ(sh("echo new > notes/new.txt && rm notes/a.txt && mkdir notes/subdir"), 0);
    for (const char *target : {"/notes/", "/notes/?O=dN", "/notes/?json"}) {
        SCOPED_TRACE(target);
        const std::string page = body(target);
        EXPECT_NE(page.find("new.txt"), std::string::npos);
        EXPECT_NE(page.find("subdir"), std::string::npos);
        EXPECT_EQ(page.find("a.txt"), std::string::npos);
    }
    EXPECT_EQ(status_of(get(port, "/notes/a.txt")), 404);

    // A file changed in place shows its new size within two seconds.
    ASSERT_EQ(sh("printf 'a much longer text than before' > notes/b.txt"), 0);
    EXPECT_EQ(body("/notes/b.txt"), "a much longer text than before");
    sleep(2);
    EXPECT_NE(body("/notes/").find("   30 "), std::string::npos);

    // An archive replaced by rename, then overwritten in place: its members,
    // its listing and the archive file itself follow.
    new_archive("next.zip");
    ASSERT_EQ(sh("mv next.zip backup.zip"), 0);
    EXPECT_EQ(body("/backup.zip/m.txt"), "new member, longer");
    EXPECT_NE(body("/backup.zip/").find("f.txt"), std::string::npos);
    EXPECT_EQ(body("/backup.zip"), read_file(dir + "/backup.zip"));
    ASSERT_EQ(
        sh("python3 -c \"import zipfile; z = zipfile.ZipFile('other.zip', 'w'); z.writestr('m.txt', 'in place')\" "
           "&& cp other.zip backup.zip"),
        0);
    EXPECT_EQ(body("/backup.zip/m.txt"), "in place");
    EXPECT_EQ(status_of(get(port, "/backup.zip/f.txt")), 404);
    EXPECT_EQ(body("/backup.zip"), read_file(dir + "/backup.zip"));

    // A deleted archive, and a directory replaced by a file of its name.
    ASSERT_EQ(sh("rm backup.zip && rm -r docs && echo flat > docs"), 0);
    EXPECT_EQ(status_of(get(port, "/backup.zip/m.txt")), 404);
    EXPECT_EQ(status_of(get(port, "/docs/")), 404);
    EXPECT_EQ(body("/docs"), "flat\n");

    // Once nothing is sent, what stays cached is what the tree holds now.
    server_command(srv, "clean");
    auto m = settled(initial["caches"], initial["files"]);
    EXPECT_EQ(m["files"], initial["files"]);
    EXPECT_EQ(m["caches"], initial["caches"]);
}

TEST_F(Freshness, OldValidatorsNeverAnswerForANewVersion)
{
    // The same length and time, other bytes: the inode tells (written by rename).
    const reply file = get(port, "/notes/a.txt");
    const reply member = get(port, "/backup.zip/m.txt");
    const reply listing = get(port, "/notes/");
    ASSERT_EQ(sh("echo ONE > n.tmp && touch -r notes/a.txt n.tmp && mv n.tmp notes/a.txt && echo x > notes/c.txt"), 0);
    new_archive("next.zip");
    ASSERT_EQ(sh("mv next.zip backup.zip"), 0);
    const std::string none = "If-None-Match: ";
    const reply resumed = get(port, "/notes/a.txt", "Range: bytes=2-\r\nIf-Range: " + header_of(file, "ETag") + "\r\n");
    EXPECT_EQ(status_of(resumed), 200);  // the whole new file, never its tail after the old head
    EXPECT_EQ(resumed.body, "ONE\n");
    const reply by_date = get(port, "/notes/a.txt", "Range: bytes=2-\r\nIf-Range: " +
                                                        header_of(file, "Last-Modified") + "\r\n");
    EXPECT_EQ(status_of(by_date), 206);  // a date cannot tell: the client chose to trust it
    EXPECT_EQ(body("/notes/a.txt"), "ONE\n");
    const reply m = get(port, "/backup.zip/m.txt", none + header_of(member, "ETag") + "\r\n");
    EXPECT_EQ(status_of(m), 200);
    EXPECT_EQ(m.body, "new member, longer");
    const reply l = get(port, "/notes/", none + header_of(listing, "ETag") + "\r\n");
    EXPECT_EQ(status_of(l), 200);
    EXPECT_NE(l.body.find("c.txt"), std::string::npos);

    // Real clients: nothing is fetched again while it is unchanged; a resumed
    // download naming the old version is offered the whole new file, which
    // curl refuses to splice (exit 33) rather than appending its tail.
    const std::string out = make_temp_dir(), url = base() + "/notes/b.txt";
    const std::string wget = "cd '" + out + "' && { wget -N -S '" + url + "' 2>&1 | grep -c '200 OK'; true; }";
    EXPECT_EQ(shell_output(wget), "1\n");
    EXPECT_EQ(shell_output(wget), "0\n");
    const std::string curl = "cd '" + out + "' && curl -s -w '%{http_code}' ";
    EXPECT_EQ(shell_output(curl + "-z b.txt -o z.txt --etag-save tag '" + url + "'"), "304");
    write_file(out + "/part", "tw");
    ASSERT_EQ(sh("echo 'a new text' > n.tmp && mv n.tmp notes/b.txt"), 0);
    const std::string resume = curl + "-C - -H \"If-Range: $(cat tag)\" -o part '" + url + "'";
    EXPECT_EQ(run_shell(resume + " >/dev/null"), 33);
    EXPECT_EQ(read_file(out + "/part"), "tw");
}

TEST_F(Freshness, ArchiveReplacedDuringADownloadNeverMixesVersions)
{
    ASSERT_EQ(sh("python3 -c \"import zipfile, os; z = zipfile.ZipFile('big.zip', 'w', zipfile.ZIP_DEFLATED); "
                 "z.writestr('big.bin', os.urandom(8 << 20))\" && unzip -p big.zip big.bin > old.bin"),
              0);
    int fd = connect_to(port, 4096);
    ASSERT_GE(fd, 0);
    send_all(fd, request_text("GET", "/big.zip/big.bin"));
    usleep(200 * 1000);
    ASSERT_EQ(sh("python3 -c \"import zipfile; z = zipfile.ZipFile('n.zip', 'w'); z.writestr('big.bin', 'new')\" "
                 "&& mv n.zip big.zip"),
              0);
    EXPECT_EQ(body("/big.zip/big.bin"), "new");
    std::string pending;
    const reply old = read_reply(fd, pending, false);
    close(fd);
    if (old.complete) {
        EXPECT_EQ(old.body, read_file(dir + "/old.bin"));
    }

    // A stored member, once checked, is sent as it lies in its archive: an
    // archive overwritten in place meanwhile ends the transfer.
    ASSERT_EQ(sh("python3 -c \"import zipfile, os\nfor n in 'st', 'st2':\n"
                 "    zipfile.ZipFile(n + '.zip', 'w').writestr('m.bin', os.urandom(8 << 20))\" && "
                 "unzip -p st.zip m.bin > st.bin"),
              0);
    ASSERT_EQ(body("/st.zip/m.bin"), read_file(dir + "/st.bin"));  // the checked pass
    fd = connect_to(port, 4096);
    send_all(fd, request_text("GET", "/st.zip/m.bin"));
    usleep(200 * 1000);
    ASSERT_EQ(sh("dd if=st2.zip of=st.zip conv=notrunc status=none"), 0);
    pending.clear();
    const reply stored = read_reply(fd, pending, false);
    close(fd);
    if (stored.complete) {
        EXPECT_EQ(stored.body, read_file(dir + "/st.bin"));
    }

    // So is a folder download whose file changes while it goes, even before
    // the changed bytes: what was sent stays true, the rest never comes.
    ASSERT_EQ(sh("mkdir f && head -c 16777216 /dev/urandom > f/a.bin"), 0);
    ASSERT_EQ(get(port, "/f/?zip").body.size(), 16777216u + 30 + 5 + 16 + 46 + 5 + 22);  // learns the CRC-32
    fd = connect_to(port, 4096);
    send_all(fd, request_text("GET", "/f/?zip"));
    usleep(200 * 1000);
    ASSERT_EQ(sh("printf changed | dd of=f/a.bin bs=1 seek=15000000 conv=notrunc status=none"), 0);
    pending.clear();
    EXPECT_FALSE(read_reply(fd, pending, false).complete);
    close(fd);
}

TEST_F(Freshness, PagesNameTheCleanedPathWhateverTheRequestSpelled)
{
    for (const char *spelling : {"//evil.example/.../docs/", "/docs/%00", "/./docs//"})
        get(port, spelling);
    const std::string page = body("/docs/");
    EXPECT_EQ(page.find("evil"), std::string::npos);
    EXPECT_EQ(page.find("%00"), std::string::npos);
    EXPECT_NE(page.find("Index of docs"), std::string::npos);
    // Nor can a sort order spell the key of another folder's page.
    ASSERT_EQ(sh("mkdir '*x' && echo in > '*x/in.txt'"), 0);
    get(port, "/?O=x/");
    EXPECT_NE(body("/%2Ax/").find("Index of *x"), std::string::npos);
}

TEST_F(Freshness, ArchivesStayWithinTheirBudget)
{
    ASSERT_EQ(sh("python3 -c \"import zipfile\nfor i in range(100):\n"
                 "    zipfile.ZipFile('a%03d.zip' % i, 'w').writestr('m.txt', str(i))\""),
              0);
    for (int i = 0; i < 100; ++i) {
        char target[32];
        snprintf(target, sizeof target, "/a%03d.zip/m.txt", i);
        ASSERT_EQ(body(target), std::to_string(i));
    }
    EXPECT_LE(stats()["files"], initial["files"] + 64);
}

class FreshnessWithFewDescriptors : public Freshness {
protected:
    void SetUp() override
    {
        srv.program = "prlimit --nofile=48:48 " + program_under_test();
        Freshness::SetUp();
    }
};

TEST_F(FreshnessWithFewDescriptors, PressureOnDescriptorsIsNever404NorAnEmptyListing)
{
    // Connections press on the descriptors; requests on those the server
    // holds get their page, or 500 where none is left, never 404 or an empty
    // listing (a reserve is kept for what requests open).
    std::vector<int> conns;
    std::map<int, int> statuses;
    for (int round = 0; round < 4; ++round) {
        for (int i = 0, fd; i < 30 && (fd = connect_to(port)) >= 0; ++i)
            conns.push_back(fd);
        usleep(200 * 1000);
        for (int fd : conns)
            send_all(fd, request_text("GET", round % 2 ? "/notes/" : "/site/", "", false));
        std::vector<pollfd> polls;
        for (int fd : conns)
            polls.push_back({fd, POLLIN, 0});
        for (int waited = 0; waited < 1000 && poll(polls.data(), polls.size(), 100) >= 0; waited += 100)
            for (pollfd &p : polls) {
                char buf[4096];
                const ssize_t n = p.revents & POLLIN ? recv(p.fd, buf, sizeof buf, MSG_DONTWAIT) : 0;
                if (n >= 12 && std::string(buf, 9) == "HTTP/1.1 ") {
                    const std::string text(buf, n);
                    const int status = std::stoi(text.substr(9, 3));
                    ++statuses[status];
                    if (status == 200) {
                        EXPECT_TRUE(text.find("page\n") != std::string::npos ||
                                    text.find("b.txt") != std::string::npos);
                    }
                }
                p.events = n != 0 ? 0 : p.events;
            }
    }
    for (int fd : conns)
        close(fd);
    EXPECT_GT(statuses[200] + statuses[500], 0);
    EXPECT_EQ(statuses[404], 0);
    usleep(300 * 1000);
    EXPECT_EQ(body("/site/"), "page\n");  // the default page, not an empty listing
    EXPECT_NE(body("/notes/").find("b.txt"), std::string::npos);
}

// ---- real clients ------------------------------------------------------------------

TEST_F(Serving, CurlFetchesRangesHeadersAndReusesTheConnection)
{
    const std::string dir = make_temp_dir();
    const std::string url = base() + "/arc.zip/docs/noise.bin";
    const std::string noise = source("orig/noise.bin");

    EXPECT_EQ(shell_output("curl -sf -r 1000-1999 '" + url + "'"), noise.substr(1000, 1000));
    EXPECT_EQ(shell_output("curl -sf -r -500 '" + base() + "/data/k1.txt'"), source("data/k1.txt").substr(500));

    const std::string head = shell_output("curl -sfI '" + base() + "/mime/notes.css'");
    EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
    EXPECT_NE(head.find("Content-Type: text/css\r\n"), std::string::npos);
    EXPECT_NE(head.find("Content-Length: 22\r\n"), std::string::npos);

    // Resuming a broken download of a deflated member.
    write_file(dir + "/part", noise.substr(0, 30000));
    ASSERT_EQ(run_shell("cd '" + dir + "' && curl -sf -C - -o part '" + url + "'"), 0);
    EXPECT_EQ(read_file(dir + "/part"), noise);

    // Two addresses on one command line share one connection.
    EXPECT_EQ(shell_output("cd '" + dir + "' && curl -sf -o one -o two -w '%{num_connects}\\n' '" + base() +
                           "/data/k1.txt' '" + base() + "/arc.zip/docs/big.html'"),
              "1\n0\n");
    EXPECT_EQ(read_file(dir + "/one"), source("data/k1.txt"));
    EXPECT_EQ(read_file(dir + "/two"), source("orig/big.html"));
}

// The document headless Chromium builds from a page of the server, scripts run.
std::string chromium_dom(const std::string &url, const std::string &flags = "")
{
    return shell_output("timeout 90 /usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-quic " + flags +
                        " "
                        "--no-first-run --disable-background-networking --disable-component-update --disable-sync "
                        "--user-data-dir='" +
                        make_temp_dir() + "' --virtual-time-budget=10000 --dump-dom '" + url + "' 2>/dev/null");
}

TEST_F(Serving, ChromiumRunsModulesDrawsSvgLoadsWasmAndReadsUtf8Names)
{
    if (access("/usr/bin/chromium", X_OK) != 0)
        GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it): no check in a real browser";
    EXPECT_NE(chromium_dom(base() + "/web/page.html").find("<p id=\"result\">module 5, svg 40, wasm 42</p>"),
              std::string::npos);
    const std::string zip_length = header_of(exchange(port, "HEAD", "/mirror/?zip"), "Content-Length");
    EXPECT_NE(chromium_dom(base() + "/web/zip.html").find("<p id=\"result\">zip " + zip_length + " 6054b50, member 200014</p>"),
              std::string::npos);
    const std::string listing = chromium_dom(base() + "/utf8/?O=N");
    for (const char *name :
         {"équipe.txt", "日本語のファイル.txt", "ñandú-ñandú-ñandú-ñandú.txt", "latin-%E9t%E9.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(listing.find(std::string(" ") + name + " ("), std::string::npos);
    }
    // Titles read as the folders are named, on disk and inside an archive.
    EXPECT_NE(chromium_dom(base() + "/names/%E6%97%A5%E6%9C%AC%E8%AA%9E/").find("<title>Index of 日本語</title>"), -1);
    EXPECT_NE(chromium_dom(base() + "/names.zip/a%3C&%3Eb/").find("<title>Index of a&lt;&amp;&gt;b</title>"), -1);
}

// ---- over TLS ------------------------------------------------------------------------

// The same tree over HTTPS with the test CA's certificate, beside the plain server.
class ServingTls : public Serving {
protected:
    void SetUp() override
    {
        Serving::SetUp();
        pki = test_pki();
        ASSERT_FALSE(pki.empty());
        ASSERT_TRUE(start_server(tls, tree(), "--tls-cert " + pki + "/server.pem --tls-key " + pki + "/server.key"));
    }
    void TearDown() override
    {
        EXPECT_EQ(stop_server(tls), 0);
        Serving::TearDown();
    }
    std::string curl() const { return "curl -s --cacert '" + pki + "/ca.pem' "; }
    std::string https() const { return "https://localhost:" + std::to_string(tls.port); }
    std::string pki;
    server_proc tls;
};

// Clients of the TLS port that Python's ssl plays, one per argument (see the rows below).
const char *const TLS_CLIENTS = R"PY(
import socket, ssl, sys, time
port, ca, root = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ctx = ssl.create_default_context(cafile=ca)
ctx.set_alpn_protocols(['h2', 'http/1.1'])
def raw():
    return socket.create_connection(('127.0.0.1', port))
def until_close(s, step=65536, pause=0):
    data = b''
    try:
        while (d := s.recv(step)):
            data += d
            time.sleep(pause)
    except ConnectionResetError:
        pass
    return data
def get(paths, sources, rcvbuf=0, pause=0):
    s = raw()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s = ctx.wrap_socket(s, server_hostname='localhost')
    assert s.selected_alpn_protocol() == 'http/1.1'
    s.sendall(b''.join(b'GET %s HTTP/1.1\r\nHost: x\r\n%s\r\n' % (p.encode(), b'Connection: close\r\n' * (i == len(paths) - 1))
                       for i, p in enumerate(paths)))
    data = until_close(s, 1000 if pause else 65536, pause)
    return all(open(root + p, 'rb').read() in data for p in sources) and data.count(b'HTTP/1.1 200 OK') == len(paths)
stalled = raw()
stalled.sendall(b'\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03')  # the start of a ClientHello, never its end
opened = time.time()
for what in sys.argv[4:]:
    if what == 'pipelined':
        ok = get(['/data/k1.txt', '/mime/notes.css'], ['/data/k1.txt', '/mime/notes.css'])
    elif what.startswith('slow:'):  # slow:target:source
        ok = get([what.split(':')[1]], [what.split(':')[2]], rcvbuf=4096, pause=0.0005)
    else:
        s = raw()
        s.sendall(b'GET / HTTP/1.1\r\nHost: x\r\n\r\n' if what == 'plain' else bytes(range(256)) * 4)
        s.settimeout(5)
        ok = b'HTTP' not in until_close(s)
    print(what, 'ok' if ok else 'FAILED')
time.sleep(max(0, opened + 13 - time.time()))
stalled.settimeout(1)
print('stalled', 'ok' if until_close(stalled) == b'' else 'FAILED')
)PY";

TEST_F(ServingTls, EveryKindOfResourceComesAsFromThePlainPort)
{
    const std::string dir = make_temp_dir();
    struct row {
        std::string target, curl_args;
    } rows[] = {
        {"/data/k1.txt", ""},
        {"/wide/long.txt", ""},  // from the file by sendfile where the kernel encrypts
        {"/stored.zip/noise.bin", ""},
        {"/arc.zip/docs/noise.bin", ""},
        {"/arc.zip/docs/big.html", "-H 'Accept-Encoding: gzip'"},
        {"/arc.zip/docs/", ""},
        {"/list/?O=S", ""},
        {"/?help", ""},
        {"/?rc=folder.gif", ""},
        {"/no/such/thing", ""},
        {"/site", ""},
        {"/arc.zip/docs/noise.bin", "-r 1000-60999"},
        {"/wide/long.txt", "-r 5000000-"},
        {"/data/k1.txt", "--tlsv1.2 --tls-max 1.2"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.target + " " + r.curl_args);
        const std::string fetch = " -o '" + dir + "/%s' -w '%%{http_code} %%{size_download}' " + r.curl_args + " '";
        char plain[512], over_tls[512];
        snprintf(plain, sizeof plain, fetch.c_str(), "plain");
        snprintf(over_tls, sizeof over_tls, fetch.c_str(), "tls");
        const std::string code = shell_output("curl -s " + std::string(plain) + base() + r.target + "'");
        EXPECT_EQ(shell_output(curl() + over_tls + https() + r.target + "'"), code);
        EXPECT_EQ(read_file(dir + "/tls"), read_file(dir + "/plain"));
    }
    write_file(dir + "/clients.py", TLS_CLIENTS);
    EXPECT_EQ(shell_output("python3 '" + dir + "/clients.py' " + std::to_string(tls.port) + " '" + pki + "/ca.pem' '" +
                           tree() + "' pipelined slow:/stored.zip/noise.bin:/orig/noise.bin slow:/arc.zip/docs/big.html:/orig/big.html "
                           "slow:/mirror/sub/one.bin:/mirror/sub/one.bin plain garbage"),
              "pipelined ok\nslow:/stored.zip/noise.bin:/orig/noise.bin ok\nslow:/arc.zip/docs/big.html:/orig/big.html "
              "ok\nslow:/mirror/sub/one.bin:/mirror/sub/one.bin ok\nplain ok\ngarbage ok\nstalled ok\n");
    auto at_rest = wait_stats(tls, [](auto &m) { return m["tasks"] == 0; });
    EXPECT_EQ(at_rest["online"], 0);
}

TEST_F(ServingTls, ChromiumRunsThePageOverHttps)
{
    if (access("/usr/bin/chromium", X_OK) != 0)
        GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it): no check in a real browser";
    const std::string spki = shell_output("openssl x509 -in '" + pki + "/server.pem' -pubkey -noout | openssl pkey "
                                          "-pubin -outform der | openssl dgst -sha256 -binary | base64 | tr -d '\\n'");
    EXPECT_NE(chromium_dom(https() + "/web/page.html", "--ignore-certificate-errors-spki-list=" + spki)
                  .find("<p id=\"result\">module 5, svg 40, wasm 42</p>"),
              std::string::npos);
}

TEST_F(Serving, WgetMirrorsTheTreeAndTheArchiveThroughIndexPages)
{
    const std::string dir = make_temp_dir();
    // Sort links and icons are not part of the tree; the archive file itself
    // cannot be kept where the mirror puts the directory of its contents.
    ASSERT_EQ(
        run_shell("cd '" + dir + "' && wget -q -r -np -nH --reject-regex '[?]|/pack[.]zip$' '" + base() + "/mirror/'"),
        0);
    const std::string sources[] = {"top.txt", "sp ace.txt", "sub/one.bin", "sub/deeper/two.html"};
    for (const std::string &rel : sources) {
        SCOPED_TRACE(rel);
        EXPECT_EQ(read_file(dir + "/mirror/" + rel), source("mirror/" + rel));
        EXPECT_FALSE(source("mirror/" + rel).empty());
    }
    const std::string members[] = {"p/readme.txt", "p/data.bin", "q.html", "p/r/s.txt"};
    for (const std::string &rel : members) {
        SCOPED_TRACE(rel);
        EXPECT_EQ(read_file(dir + "/mirror/pack.zip/" + rel), source("mirror/pack/" + rel));
    }
    // The disk copy of the members came along as ordinary files too.
    for (const std::string &rel : members)
        EXPECT_EQ(read_file(dir + "/mirror/pack/" + rel), source("mirror/pack/" + rel));
    // Nothing else but index pages.
    const std::string listed = shell_output("cd '" + dir + "' && find mirror -type f ! -name index.html | sort");
    EXPECT_EQ(listed, "mirror/pack.zip/p/data.bin\nmirror/pack.zip/p/r/s.txt\nmirror/pack.zip/p/readme.txt\n"
                      "mirror/pack.zip/q.html\nmirror/pack/p/data.bin\nmirror/pack/p/r/s.txt\n"
                      "mirror/pack/p/readme.txt\nmirror/pack/q.html\nmirror/sp ace.txt\nmirror/sub/deeper/two.html\n"
                      "mirror/sub/one.bin\nmirror/top.txt\n");
    // The archive file by itself.
    ASSERT_EQ(run_shell("cd '" + dir + "' && wget -q -O pack.zip '" + base() + "/mirror/pack.zip'"), 0);
    EXPECT_EQ(read_file(dir + "/pack.zip"), source("mirror/pack.zip"));
}

// ---- what is published, and to whom ---------------------------------------------------

// A folder with hidden names and links in and out of it, beside a folder outside.
const char *const PUBLISH_SCRIPT = R"PY(
import os, sys, zipfile
def put(name, data):
    os.makedirs(os.path.dirname(name), exist_ok=True)
    with open(name, 'wb') as f:
        f.write(data)
for name in ('a.txt', '.env', '.git/config', '.dot/f.txt', 'd/f.txt'):
    put('pub/' + name, ('pub/' + name + '\n').encode())
put('out/s.txt', b'outside\n')
put('out/od/g.txt', b'outside folder\n')
with zipfile.ZipFile('pub/arc.zip', 'w') as z:
    for name in ('m.txt', '.h.txt', '.hid/x.txt'):
        z.writestr(name, 'member ' + name + '\n')
with zipfile.ZipFile('out/o.zip', 'w') as z:
    z.writestr('m.txt', 'outside member\n')
links = {'in': 'a.txt', 'indir': 'd', 'inarc.zip': 'arc.zip', 'esc': '../out/s.txt', 'escdir': '../out/od',
         'escarc.zip': '../out/o.zip', 'updown': 'd/../../out/s.txt', 'chain': 'chain2', 'chain2': '../out/s.txt',
         'around': '../pub/a.txt', 'absin': os.path.abspath('pub/a.txt')}
for name, target in links.items():
    os.symlink(target, 'pub/' + name)
)PY";

std::string publish_tree()
{
    static std::string dir;
    if (dir.empty()) {
        dir = make_temp_dir();
        write_file(dir + "/mk.py", PUBLISH_SCRIPT);
        EXPECT_EQ(run_shell("cd '" + dir + "' && python3 mk.py"), 0);
    }
    return dir;
}

// The names a listing's rows link to, sorted, each followed by a space.
std::string listed_names(const std::string &page)
{
    std::vector<std::string> names;
    const std::regex row(R"re(> <a href="([^"?]+)">)re");
    for (std::sregex_iterator it(page.begin(), page.end(), row), end; it != end; ++it)
        names.push_back((*it)[1].str());
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const std::string &n : names)
        joined += n + " ";
    return joined;
}

TEST(Publishing, HiddenNamesAndLinksOutOfTheFolderAreNeitherServedNorListedUnlessAskedFor)
{
    const std::string root = publish_tree() + "/pub";
    const char *const modes[] = {"", "--show-hidden", "--follow-links"};
    struct row {
        const char *path;
        int status[3];  // by mode
    } rows[] = {
        {"/a.txt", {200, 200, 200}},
        {"/.env", {404, 200, 404}},
        {"/.git/config", {404, 200, 404}},
        {"/.dot/f.txt", {404, 200, 404}},
        {"/.dot/", {404, 200, 404}},
        {"/arc.zip/m.txt", {200, 200, 200}},
        {"/arc.zip/.h.txt", {404, 200, 404}},
        {"/arc.zip/.hid/x.txt", {404, 200, 404}},
        {"/in", {200, 200, 200}},
        {"/indir/f.txt", {200, 200, 200}},
        {"/inarc.zip/m.txt", {200, 200, 200}},
        {"/esc", {404, 404, 200}},
        {"/escdir/g.txt", {404, 404, 200}},
        {"/escdir/", {404, 404, 200}},
        {"/escarc.zip/m.txt", {404, 404, 200}},
        {"/updown", {404, 404, 200}},
        {"/chain", {404, 404, 200}},
        {"/around", {404, 404, 200}},
        {"/absin", {404, 404, 200}},
    };
    // What the folder's listing and the archive's show, by mode.
    const std::string listings[3][2] = {
        {"a.txt arc.zip d/ in inarc.zip indir/ ", "m.txt "},
        {".dot/ .env .git/ a.txt arc.zip d/ in inarc.zip indir/ ", ".h.txt .hid/ m.txt "},
        {"a.txt absin arc.zip around chain chain2 d/ esc escarc.zip escdir/ in inarc.zip indir/ updown ", "m.txt "},
    };
    for (int m = 0; m < 3; ++m) {
        server_proc srv;
        ASSERT_TRUE(start_server(srv, root, modes[m]));
        for (const row &r : rows) {
            const reply got = get(srv.port, r.path);
            EXPECT_EQ(status_of(got), r.status[m]) << modes[m] << " " << r.path;
            // Refused, it is the page of a missing file.
            if (status_of(got) == 404) {
                EXPECT_EQ(got.body, "<html><head><title>404 Not found</title></head>\n<body>404 File " +
                                        std::string(r.path) + " not found.</body></html>\n");
            }
        }
        for (int l = 0; l < 2; ++l)
            EXPECT_EQ(listed_names(get(srv.port, l ? "/arc.zip/" : "/").body), listings[m][l])
                << modes[m] << (l ? " archive" : " folder");
        EXPECT_EQ(stop_server(srv), 0);
    }
}

TEST(Publishing, ALinkSwappedBetweenTwoRequestsIsJudgedAtTheSecond)
{
    const std::string dir = make_temp_dir();
    ASSERT_EQ(run_shell("cd '" + dir + "' && cp -a '" + publish_tree() + "/pub' '" + publish_tree() + "/out' ."), 0);
    server_proc srv;
    ASSERT_TRUE(start_server(srv, dir + "/pub"));
    auto swap = [&](const char *link, const std::string &target) {
        return run_shell("cd '" + dir + "/pub' && ln -s '" + target + "' new && mv -T new " + link);
    };
    struct step {
        const char *link, *target, *path;
        int status;
    } steps[] = {
        {nullptr, nullptr, "/in", 200},
        {"in", "ABS", "/in", 404},  // the same file, now through an absolute link
        {"in", "../out/s.txt", "/in", 404},
        {"in", "d/f.txt", "/in", 200},
        {nullptr, nullptr, "/indir/", 200},  // a listing, cached
        {"indir", "../out/od", "/indir/", 404},
        {"indir", "d", "/indir/", 200},
        {nullptr, nullptr, "/inarc.zip/m.txt", 200},
        {"inarc.zip", "../out/o.zip", "/inarc.zip/m.txt", 404},
        {"esc", "a.txt", "/esc", 200},
    };
    for (const step &s : steps) {
        if (s.link) {
            ASSERT_EQ(swap(s.link, strcmp(s.target, "ABS") == 0 ? dir + "/pub/a.txt" : s.target), 0);
        }
        EXPECT_EQ(status_of(get(srv.port, s.path)), s.status) << (s.link ? s.link : "") << " -> "
                                                              << (s.target ? s.target : "") << " " << s.path;
    }
    EXPECT_EQ(stop_server(srv), 0);
}

std::string base64(const std::string &text)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < text.size(); i += 3) {
        const size_t n = std::min<size_t>(3, text.size() - i);
        uint32_t v = 0;
        for (size_t k = 0; k < 3; ++k)
            v = v << 8 | (k < n ? static_cast<unsigned char>(text[i + k]) : 0u);
        for (size_t k = 0; k < 4; ++k)
            out += k <= n ? digits[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

// One request from the loopback address `source`.
reply get_from(int port, const char *source, const std::string &target, const std::string &extra)
{
    reply r;
    const int fd = connect_to(port, 0, "127.0.0.1", source);
    if (fd < 0)
        return r;
    send_all(fd, request_text("GET", target, extra));
    std::string pending;
    r = read_reply(fd, pending, false);
    close(fd);
    return r;
}

class Passwords : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir();
        // One user of each hash kind; mkpasswd's formats, made by the same libcrypt.
        ASSERT_EQ(run_shell("cd '" + dir + "' && python3 -W ignore -c \"import crypt\n"
                            "print('yes:' + crypt.crypt('y-pass', '\\$y\\$j9T\\$' + 'saltsaltsaltsalt' + '\\$'))\n"
                            "print('sha:' + crypt.crypt('s-pass', crypt.mksalt(crypt.METHOD_SHA512)))\n"
                            "print('bc:' + crypt.crypt('b-pass', crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16)))\""
                            " > users"),
                  0);
        srv.stderr_path = dir + "/err";
        ASSERT_TRUE(start_server(srv, publish_tree() + "/pub",
                                 "--log --auth 'bob:pa:ss' --auth 'ünï:pässwörd' --auth-file '" + dir + "/users'"));
    }
    void TearDown() override { EXPECT_EQ(stop_server(srv), 0); }

    // The user field of the next access-log line.
    std::string logged_user()
    {
        const std::string line = server_line(srv);
        const size_t a = line.find(" - "), b = line.find(" [");
        return a == std::string::npos || b == std::string::npos ? line : line.substr(a + 3, b - a - 3);
    }

    std::string dir;
    server_proc srv;
};

TEST_F(Passwords, EveryKindOfResourceAsksForAUserAndTakesTheRightOnes)
{
    const char *const resources[] = {"/a.txt", "/arc.zip/m.txt", "/", "/arc.zip/", "/?help", "/?rc=folder.gif"};
    struct row {
        const char *credentials;  // null: none sent
        const char *user;         // who the log names, "-" for none
    } rows[] = {
        {nullptr, "-"},          {"bob:wrong", "-"},       {"bob:pa:ss", "bob"},     {"bob:pa", "-"},
        {"ünï:pässwörd", "\\xc3\\xbcn\\xc3\\xaf"}, {"yes:y-pass", "yes"}, {"sha:s-pass", "sha"},
        {"bc:b-pass", "bc"},     {"bc:y-pass", "-"},       {"nobody:pa:ss", "-"},
    };
    for (const row &r : rows) {
        // Wrong credentials from an address of their own each, which they do not lock out.
        const std::string source = "127.0.0." + std::to_string(10 + (&r - rows));
        for (const char *path : resources) {
            SCOPED_TRACE(std::string(r.credentials ? r.credentials : "(none)") + " " + path);
            const std::string extra = r.credentials ? "Authorization: Basic " + base64(r.credentials) + "\r\n" : "";
            const reply got = get_from(srv.port, source.c_str(), path, extra);
            if (strcmp(r.user, "-") == 0) {
                EXPECT_EQ(status_of(got), 401);
                EXPECT_EQ(header_of(got, "WWW-Authenticate"), "Basic realm=\"Pellorwick\", charset=\"UTF-8\"");
                EXPECT_NE(got.body.find("401"), std::string::npos);
            } else {
                EXPECT_EQ(status_of(got), 200);
            }
            EXPECT_EQ(logged_user(), r.user);
        }
    }
    // Said once, at the start.
    EXPECT_EQ(read_file(dir + "/err"), "Warning: without HTTPS, user names and passwords cross the network readable "
                                       "by anyone on the way (HTTP Basic only encodes them).\n");
    // The scheme's name in any case; a second Authorization line is no credentials.
    const std::string right = base64("bob:pa:ss");
    EXPECT_EQ(status_of(get(srv.port, "/a.txt", "Authorization: bASIC  " + right + "\r\n")), 200);
    EXPECT_EQ(status_of(get_from(srv.port, "127.0.0.5", "/a.txt",
                                 "Authorization: Basic " + right + "\r\nAuthorization: Basic " + right + "\r\n")),
              401);
}

TEST_F(Passwords, TenFailuresInAMinuteLockOneAddressOutAndNoOther)
{
    const std::string wrong = "Authorization: Basic " + base64("bob:guess") + "\r\n";
    const std::string right = "Authorization: Basic " + base64("bob:pa:ss") + "\r\n";
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(status_of(get_from(srv.port, "127.0.0.3", "/a.txt", wrong)), 401) << i;
        EXPECT_NE(server_line(srv).find("\"GET /a.txt HTTP/1.1\" 401"), std::string::npos) << i;  // one line each
    }
    const reply locked = get_from(srv.port, "127.0.0.3", "/a.txt", right);
    EXPECT_EQ(status_of(locked), 429);
    const int retry = atoi(header_of(locked, "Retry-After").c_str());
    EXPECT_TRUE(retry >= 58 && retry <= 60) << header_of(locked, "Retry-After");
    const reply other = get_from(srv.port, "127.0.0.4", "/a.txt", right);
    EXPECT_EQ(status_of(other), 200);
    EXPECT_EQ(other.body, "pub/a.txt\n");
}

TEST_F(Passwords, CurlWgetAndChromiumSendTheirCredentials)
{
    const std::string url = "http://127.0.0.1:" + std::to_string(srv.port);
    EXPECT_EQ(shell_output("curl -sf -u 'bob:pa:ss' '" + url + "/arc.zip/m.txt'"), "member m.txt\n");
    EXPECT_EQ(shell_output("curl -s -o /dev/null -w '%{http_code}' '" + url + "/a.txt'"), "401");
    EXPECT_EQ(shell_output("wget -q -O - --user=ünï --password=pässwörd '" + url + "/d/f.txt'"), "pub/d/f.txt\n");
    if (access("/usr/bin/chromium", X_OK) != 0)
        GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it): no check in a real browser";
    const std::string listing = chromium_dom("http://yes:y-pass@127.0.0.1:" + std::to_string(srv.port) + "/d/");
    EXPECT_NE(listing.find("f.txt"), std::string::npos) << listing;
}

}  // namespace

// vordad benchmark: starts its own vordad on a loopback port over a
// temporary database directory and measures, each figure next to a
// reference taken in the same run on the same machine:
//   - the small-request rate (GetOption) with 1, 16 and 64 clients in
//     lock-step, next to a minimal poll-based echo server answering the
//     same bytes;
//   - reading a 64 MiB file by File Open + Read pieces (next to the echo
//     server moving the same pieces) and by File Stream (next to a raw
//     loopback TCP copy of the same bytes);
//   - the latency of a transaction of 1, 10 and 100 files written under
//     cache policy 1 and committed by Cache Close, next to a plain
//     write + fsync + rename loop over the same files;
//   - vordad's resident memory per idle connection (1000 connections).
// It prints a table with the ratio of each figure against its target. A
// missed target is reported, never a failure: the exit status is 0 unless
// the benchmark could not run at all.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_client.h"
#include "bench/support/child_process.h"
#include "bench/support/janitor.h"
#include "bench/support/reference_servers.h"
#include "tests/support/vordad_fixture.h"

namespace {

using namespace vordabench;
using VordadProtocol::dbp_destroyPacket;
using Clock = std::chrono::steady_clock;

// The read loops take a piece shorter than this as the last one, so the value has to match the
// piece size the server sends.
constexpr int kPiece = 6144;                     // bytes of one file piece
constexpr size_t kBigFileSize = 64u << 20;       // the throughput file
constexpr size_t kRawChunk = 64u << 10;          // writes and reads of the raw copy
constexpr size_t kCommitFileSize = 4096;         // bytes of each committed file
constexpr int kIdleConnections = 1000;
constexpr int kReplyTimeoutMs = 30000;
constexpr int kMaxWorkers = 8;
constexpr int kRateRounds = 3;                   // alternating rounds per rate figure
const char kBigFile[] = "/bench/big.dt";
const char kCommitDir[] = "/bench/commit";
// The same name is requested by the rate clients and stored in the server's options by main.
const char kOption[] = "dataFormatVersion";

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Zero instead of a negative value, since poll would wait forever on a negative time-out.
int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// The values are taken by copy, so sorting leaves the caller's order alone. For 10, 40, 20 and 30
// the two middle values 20 and 30 give 25. No values give 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Deleters so that packets never leak on an early return.
struct PacketDeleter {
    void operator()(dbp_packet* p) const { dbp_destroyPacket(p); }
};
using PacketPtr = std::unique_ptr<dbp_packet, PacketDeleter>;

// A request/reply round trip that must succeed; on failure `error` says why.
PacketPtr expectSuccess(Connection& c, dbp_packet* request, const char* what, std::string& error) {
    const char* err = nullptr;
    // The reply is owned from the moment it arrives, so the early return on a refusal below frees
    // it too. The request stays with the caller and can be sent again.
    PacketPtr reply(c.call(request, kReplyTimeoutMs, &err));
    if (!reply) {
        error = std::string(what) + ": " + (err ? err : "no reply");
        return nullptr;
    }
    // The error is written on failure alone and never cleared on success, so callers can test it
    // after several calls.
    std::string problem = replyProblem(reply.get());
    if (!problem.empty()) {
        error = std::string(what) + ": " + problem;
        return nullptr;
    }
    return reply;
}

// ---------------------------------------------------------------------------
// Small-request rate: worker processes, each with its share of the clients.

struct WorkerReport {
    // The report crosses a pipe as raw bytes. That works because it holds no pointers and both
    // ends are the same program; a std::string member would break it.
    uint64_t done = 0;
    char error[240] = {0};
};

bool readAll(int fd, void* out, size_t size, int timeoutMs) {
    // The time-out covers the whole read, not each part. End of file before `size` bytes counts as
    // failure, which is how a worker that died without a report is noticed.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t got = 0;
    while (got < size) {
        pollfd entry{fd, POLLIN, 0};
        int left = msLeft(deadline);
        if (left <= 0 || poll(&entry, 1, left) <= 0) return false;
        ssize_t n = read(fd, static_cast<char*>(out) + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const void* data, size_t size) {
    size_t put = 0;
    while (put < size) {
        // A pipe or file may take fewer bytes than offered, so the rest is written in further
        // rounds.
        ssize_t n = write(fd, static_cast<const char*>(data) + put, size - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        put += static_cast<size_t>(n);
    }
    return true;
}

// The body of one worker: `clients` connections, each sending the next
// GetOption as soon as the reply to the last one arrived. Replies that
// arrive in the measured window are counted.
int runWorker(int port, bool connectFirst, int clients, double warmup, double seconds, int goFd,
              int reportFd) {
    WorkerReport report;
    // The parent first waits for one ready byte and then for a report. An early failure therefore
    // sends both at once: the parent gets past its ready check and finds the reason in the report.
    auto fail = [&](const std::string& text) {
        snprintf(report.error, sizeof report.error, "%s", text.c_str());
        writeAll(reportFd, "R", 1);
        writeAll(reportFd, &report, sizeof report);
        return 1;
    };
    std::vector<std::unique_ptr<Connection>> connections;
    // All connections are set up before the worker says it is ready, so their cost stays out of
    // the measured time.
    for (int i = 0; i < clients; ++i) {
        connections.emplace_back(new Connection);
        if (const char* err = connections.back()->open(port)) return fail(std::string("open: ") + err);
        if (connectFirst) {
            std::string problem = connections.back()->connect();
            if (!problem.empty()) return fail("Connect: " + problem);
        }
    }
    writeAll(reportFd, "R", 1);
    char go = 0;
    // The worker holds here until the parent has heard from all the others. If the parent gives
    // up, it closes the pipe, the read fails and the worker leaves.
    if (!readAll(goFd, &go, 1, 120000)) return 1;

    // One packet serves all connections, because send() writes the numbers of the connection in
    // question into it each time.
    PacketPtr request(makeGetOption(kOption));
    std::vector<pollfd> fds;
    std::string error;
    // This puts one request on its way per connection; from then on each reply triggers the next.
    // Poll entries and connections share their index.
    for (auto& c : connections) {
        fds.push_back({c->fd(), POLLIN, 0});
        if (const char* err = c->send(request.get())) error = std::string("send: ") + err;
    }
    // The window opens after the warm-up and lasts `seconds`. With a warm-up of 0.5 and 2 seconds,
    // replies arriving between 0.5 s and 2.5 s after this point are counted.
    Clock::time_point measureFrom = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(warmup));
    Clock::time_point end = measureFrom + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(seconds));
    while (error.empty()) {
        Clock::time_point now = Clock::now();
        if (now >= end) break;
        // The wait never goes past the end of the window, so a silent server cannot hold the
        // worker beyond it.
        int ready = poll(fds.data(), fds.size(), msLeft(end));
        if (ready < 0 && errno != EINTR) {
            error = "poll failed";
            break;
        }
        if (ready <= 0) continue;
        // The clock is read again because the poll may have crossed an edge of the window. This
        // one reading then applies to all replies of the round, which saves a clock call per
        // reply.
        now = Clock::now();
        bool counting = now >= measureFrom && now < end;
        for (size_t i = 0; i < fds.size() && error.empty(); ++i) {
            if (!fds[i].revents) continue;
            Connection& c = *connections[i];
            // Lock-step: at most one reply is owed on each connection.
            const char* err = nullptr;
            PacketPtr reply(c.tryReceive(&err));
            if (err) {
                error = std::string("receive: ") + err;
                break;
            }
            // The socket was readable but the packet is not complete yet; the next poll brings the
            // rest.
            if (!reply) continue;
            std::string problem = replyProblem(reply.get());
            if (!problem.empty()) {
                error = "GetOption: " + problem;
                break;
            }
            if (counting) ++report.done;
            // Once the window has closed no new request goes out.
            if (now < end) {
                if (const char* sendErr = c.send(request.get())) error = std::string("send: ") + sendErr;
            }
        }
    }
    // An empty error text tells the parent that the worker succeeded. A longer text is cut to fit
    // the fixed field.
    snprintf(report.error, sizeof report.error, "%s", error.c_str());
    writeAll(reportFd, &report, sizeof report);
    return error.empty() ? 0 : 1;
}

struct Rate {
    double perSecond = 0;
    std::string error;
};

Rate measureRate(int port, bool connectFirst, int clients, double seconds) {
    // A quarter of the time, but at most half a second: rounds of 2 s warm up for 0.5 s, rounds of
    // 1 s for 0.25 s.
    const double warmup = std::min(0.5, seconds / 4);
    // The CPU count may be unknown and then reads as 0, which leads to a single worker below. With
    // 8 CPUs and 16 clients the smallest of 16, 8 and 6 gives 6 workers.
    int cpus = static_cast<int>(std::thread::hardware_concurrency());
    // The server and its reference each use one CPU; leave it to them.
    int workers = std::max(1, std::min({clients, kMaxWorkers, cpus > 2 ? cpus - 2 : 1}));
    // Workers are held through pointers because a ChildProcess can be neither copied nor moved,
    // while the pool grows.
    struct Worker {
        ChildProcess child;
        int goFd = -1;
        int reportFd = -1;
    };
    std::vector<std::unique_ptr<Worker>> pool;
    Rate rate;
    // The descriptors are plain numbers that no destructor closes, so each way out after the pool
    // is filled has to call this.
    auto closePipes = [&] {
        for (auto& w : pool) {
            if (w->goFd >= 0) close(w->goFd);
            if (w->reportFd >= 0) close(w->reportFd);
        }
    };
    for (int i = 0; i < workers; ++i) {
        // The remainder goes to the first workers, one client each: 16 clients over 6 workers make
        // 3, 3, 3, 3, 2 and 2.
        int share = clients / workers + (i < clients % workers ? 1 : 0);
        int go[2], report[2];
        if (pipe2(go, O_CLOEXEC) != 0) break;
        if (pipe2(report, O_CLOEXEC) != 0) {
            close(go[0]);
            close(go[1]);
            break;
        }
        pool.emplace_back(new Worker);
        Worker& w = *pool.back();
        int goRead = go[0], reportWrite = report[1];
        // The child keeps just its own two pipe ends. If it also held the ends of other workers, a
        // closed pipe would not show up as end of file there.
        bool started = w.child.start({goRead, reportWrite}, [=] {
            return runWorker(port, connectFirst, share, warmup, seconds, goRead, reportWrite);
        });
        // The parent must give up the child's ends, above all the writing end of the report pipe;
        // otherwise a dead worker would be noticed by time-out instead of by end of file.
        close(goRead);
        close(reportWrite);
        w.goFd = go[1];
        w.reportFd = report[0];
        if (!started) {
            rate.error = "fork failed";
            break;
        }
    }
    // A pipe that could not be made ends the loop above without an error text, so the short pool
    // reveals it here.
    if (rate.error.empty() && static_cast<int>(pool.size()) != workers) rate.error = "pipe failed";
    for (auto& w : pool) {
        char ready = 0;
        if (!rate.error.empty()) break;
        if (!readAll(w->reportFd, &ready, 1, 60000)) rate.error = "a worker did not get ready";
    }
    // Returning destroys the pool, and the ChildProcess destructors then stop and reap the workers
    // that did start.
    if (!rate.error.empty()) {
        closePipes();
        return rate;
    }
    // The go is given after all workers have reported ready, so their measured windows overlap
    // almost fully.
    for (auto& w : pool) writeAll(w->goFd, "G", 1);
    uint64_t done = 0;
    // Warm-up and measuring time in milliseconds plus a minute of slack: 0.5 s and 2 s give 2500 +
    // 60000 = 62500.
    int bound = static_cast<int>((warmup + seconds) * 1000) + 60000;
    for (auto& w : pool) {
        WorkerReport report;
        // A missing report does not end the loop, so the remaining workers are still heard. The
        // first error is the one kept.
        if (!readAll(w->reportFd, &report, sizeof report, bound)) {
            if (rate.error.empty()) rate.error = "a worker sent no report";
            continue;
        }
        done += report.done;
        if (report.error[0] && rate.error.empty()) rate.error = report.error;
    }
    // The workers end by themselves after their report; waiting here lets them leave without the
    // SIGTERM their destructors would otherwise send.
    for (auto& w : pool) w->child.wait(10000);
    closePipes();
    // The replies of all workers are divided by the measured window alone, since those of the
    // warm-up were not counted.
    rate.perSecond = static_cast<double>(done) / seconds;
    return rate;
}

// Records the exact bytes vordad answers a GetOption with.
std::string recordGetOptionReply(int port, std::string& error) {
    Connection c;
    if (const char* err = c.open(port)) {
        error = std::string("open: ") + err;
        return std::string();
    }
    // The connection must introduce itself before its request, as the measured clients do, so that
    // the recorded reply is the one they get.
    std::string problem = c.connect();
    if (!problem.empty()) {
        error = "Connect: " + problem;
        return std::string();
    }
    PacketPtr request(makeGetOption(kOption));
    // The bytes keep the id and sequence number of this connection. The echo server repeats them
    // unchanged, which works because the clients here do not compare reply numbers with their own.
    std::string reply = c.recordReply(request.get(), kReplyTimeoutMs);
    if (reply.empty()) error = "GetOption reply could not be recorded";
    return reply;
}

// ---------------------------------------------------------------------------
// 64 MiB read throughput.

struct Transfer {
    // The error decides whether the other two fields mean anything, so it has to be checked first.
    double seconds = 0;
    uint64_t bytes = 0;
    std::string error;
    // Dividing by 2^20 turns bytes into MiB: 64 MiB in 0.5 s give 128. Without a time the rate is
    // 0 instead of a division by zero.
    double mibPerSecond() const { return seconds > 0 ? bytes / seconds / (1 << 20) : 0; }
};

// Open + Read pieces until the short last piece; the handle then closes by
// itself.
Transfer openAndRead(Connection& c) {
    Transfer t;
    PacketPtr open(makeFileOpen(kBigFile, "rb", -1, 0));
    // The clock starts before the open, because the reply to it already carries the first piece.
    Clock::time_point start = Clock::now();
    PacketPtr reply = expectSuccess(c, open.get(), "File Open", t.error);
    if (!reply) return t;
    int handle = integerArg(reply.get(), 0);
    // The first piece is argument 1 of the open reply, behind the handle; in a read reply the
    // piece is argument 0.
    int length = dataLength(reply.get(), 1);
    if (length < 0) {
        t.error = "File Open: no first piece";
        return t;
    }
    t.bytes = static_cast<uint64_t>(length);
    PacketPtr read(makeFileRead(handle));
    // A guard against a server that keeps sending full pieces. The file has 10922 full pieces and
    // one of 4096 bytes; the open brings the first, so 10922 reads are needed and the bound of
    // 10924 is not reached.
    const uint64_t bound = kBigFileSize / kPiece + 2;
    for (uint64_t i = 0; length == kPiece && i < bound; ++i) {
        reply = expectSuccess(c, read.get(), "File Read", t.error);
        if (!reply) return t;
        length = dataLength(reply.get(), 0);
        if (length < 0) {
            t.error = "File Read: no piece";
            return t;
        }
        t.bytes += static_cast<uint64_t>(length);
    }
    t.seconds = secondsSince(start);
    // A short piece in the middle would end the loop early and look fast, so the total has to
    // match the file size.
    if (t.bytes != kBigFileSize) t.error = "File Read: " + std::to_string(t.bytes) + " bytes read";
    return t;
}

// The same request/reply pattern against the echo server, which answers each
// request with a recorded full Read reply.
Transfer echoPieces(int port) {
    Transfer t;
    Connection c;
    if (const char* err = c.open(port)) {
        t.error = std::string("open: ") + err;
        return t;
    }
    // The handle is of no importance, since the echo server looks at the framing of a request and
    // at nothing else.
    PacketPtr read(makeFileRead(1));
    // Rounded up, this is 10923 pieces, as many as the file has. Each echoed piece is a full one,
    // so the total comes out slightly above 64 MiB, and the rate is computed from the bytes really
    // received.
    const uint64_t pieces = (kBigFileSize + kPiece - 1) / kPiece;
    Clock::time_point start = Clock::now();
    for (uint64_t i = 0; i < pieces; ++i) {
        PacketPtr reply = expectSuccess(c, read.get(), "echo", t.error);
        if (!reply) return t;
        // The clamp keeps the -1 for a reply without data from turning into a huge unsigned
        // number.
        t.bytes += static_cast<uint64_t>(std::max(0, dataLength(reply.get(), 0)));
    }
    t.seconds = secondsSince(start);
    return t;
}

// One File Stream request: pieces arrive without further requests until the
// short last one; the Close that follows reports the total.
Transfer streamRead(Connection& c) {
    Transfer t;
    PacketPtr stream(makeFileStream(kBigFile, "rb", -1, 0));
    Clock::time_point start = Clock::now();
    if (const char* err = c.send(stream.get())) {
        t.error = std::string("File Stream: ") + err;
        return t;
    }
    // Starting with a full length lets the loop run for the first piece.
    int length = kPiece;
    const uint64_t bound = kBigFileSize / kPiece + 2;
    for (uint64_t i = 0; length == kPiece && i < bound; ++i) {
        const char* err = nullptr;
        // No request goes out inside the loop; each round takes one more packet of the same
        // stream.
        PacketPtr reply(c.receive(kReplyTimeoutMs, &err));
        if (!reply) {
            t.error = std::string("File Stream: ") + (err ? err : "no piece");
            return t;
        }
        std::string problem = replyProblem(reply.get());
        if (!problem.empty()) {
            t.error = "File Stream: " + problem;
            return t;
        }
        length = dataLength(reply.get(), 0);
        if (length < 0) {
            t.error = "File Stream: a reply without a piece";
            return t;
        }
        t.bytes += static_cast<uint64_t>(length);
    }
    // The close is part of the exchange and of the measured time. Its reply also has to be taken
    // off the connection, or the next transfer on it would read it as its own.
    PacketPtr close(makeFileClose(0));
    if (!expectSuccess(c, close.get(), "File Close after the stream", t.error)) return t;
    t.seconds = secondsSince(start);
    if (t.bytes != kBigFileSize) t.error = "File Stream: " + std::to_string(t.bytes) + " bytes read";
    return t;
}

Transfer rawCopy(int port) {
    Transfer t;
    Connection c;   // only for its plain TCP stream
    if (const char* err = c.open(port)) {
        t.error = std::string("open: ") + err;
        return t;
    }
    std::vector<char> block(kRawChunk);
    Clock::time_point start = Clock::now();
    Clock::time_point deadline = start + std::chrono::seconds(120);
    while (t.bytes < kBigFileSize) {
        ssize_t n = recv(c.fd(), block.data(), block.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        // End of stream before the whole file has arrived is an error here, as the source closes
        // after its last byte.
        if (n <= 0 || Clock::now() > deadline) {
            t.error = "raw copy ended early";
            return t;
        }
        t.bytes += static_cast<uint64_t>(n);
    }
    t.seconds = secondsSince(start);
    return t;
}

// Runs the measured and the reference transfer in turns, `runs` times each,
// so that a slow spell of the machine does not fall on one side only. Each
// gets its median throughput, or its first error (which ends the turns).
void alternate(int runs, const std::function<Transfer()>& measuredOnce,
               const std::function<Transfer()>& referenceOnce, Transfer& measured, Transfer& reference) {
    std::vector<double> measuredRates, referenceRates;
    // An error on either side stops the turns. A rate from the failed turn may still be stored,
    // which does no harm because callers look at the error before the rate.
    for (int i = 0; i < runs && measured.error.empty() && reference.error.empty(); ++i) {
        measured = measuredOnce();
        if (measured.error.empty()) reference = referenceOnce();
        measuredRates.push_back(measured.mibPerSecond());
        referenceRates.push_back(reference.mibPerSecond());
    }
    // The median is written back as a time for the full file, so that mibPerSecond() returns it
    // again. A median of 512 MiB/s is stored as 64 / 512 = 0.125 s. The error fields stay
    // untouched.
    for (auto* t : {&measured, &reference}) {
        double rate = median(t == &measured ? measuredRates : referenceRates);
        t->bytes = kBigFileSize;
        t->seconds = rate > 0 ? static_cast<double>(kBigFileSize) / (1 << 20) / rate : 0;
    }
}

// Records a full File Read reply of the big file, then closes the handle.
std::string recordReadReply(Connection& c, std::string& error) {
    PacketPtr open(makeFileOpen(kBigFile, "rb", -1, 0));
    PacketPtr reply = expectSuccess(c, open.get(), "File Open", error);
    if (!reply) return std::string();
    int handle = integerArg(reply.get(), 0);
    // The open already delivered the first piece, so this read gets the second, which is a full
    // one in a file of this size. That is the reply the echo server has to repeat.
    PacketPtr read(makeFileRead(handle));
    std::string bytes = c.recordReply(read.get(), kReplyTimeoutMs);
    if (bytes.empty()) error = "File Read reply could not be recorded";
    PacketPtr close(makeFileClose(handle));
    // The close gets its own error text, so that a failed recording is not overwritten by a
    // failure that follows from it. The handle is still open at this point, because the file was
    // not read to its end.
    std::string closeError;
    expectSuccess(c, close.get(), "File Close", closeError);
    if (error.empty()) error = closeError;
    return error.empty() ? bytes : std::string();
}

// ---------------------------------------------------------------------------
// Commit latency.

std::string commitFileName(int i) {
    char name[32];
    // The leading slash lets callers append the name to a directory directly: 7 becomes
    // "/f007.dt".
    snprintf(name, sizeof name, "/f%03d.dt", i);
    return name;
}

std::string commitContent(int round) {
    std::string text(kCommitFileSize, 'x');
    // Content depends on the round, so a file left from the round before is told apart when it is
    // read back. Round 0 starts with "ah", round 1 with "bi". The pattern repeats after 26 rounds,
    // more than a figure uses.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7 + static_cast<size_t>(round)) % 26);
    return text;
}

// One transaction: every file opened for writing under cache policy 1 (the
// first open starts the cache level afresh, the others join it), written and
// closed, then Cache Close, whose reply comes once the commit is done. The
// whole time; `commitSeconds` gets the Cache Close round trip alone.
double transaction(Connection& c, int files, const std::string& content, double& commitSeconds,
                   std::string& error) {
    Clock::time_point start = Clock::now();
    for (int i = 0; i < files; ++i) {
        std::string path = std::string(kCommitDir) + commitFileName(i);
        // Levels 0 goes with the first file and -1 with the others. Swapping them would change
        // which files belong to one commit.
        PacketPtr open(makeFileOpen(path.c_str(), "wb", i == 0 ? 0 : -1, 1));
        PacketPtr reply = expectSuccess(c, open.get(), "File Open for writing", error);
        if (!reply) return 0;
        // The handle has to be read before `reply` goes out of scope, and the write and the close
        // both need it.
        int handle = integerArg(reply.get(), 0);
        PacketPtr write(makeFileWrite(handle, content));
        if (!expectSuccess(c, write.get(), "File Write", error)) return 0;
        PacketPtr close(makeFileClose(handle));
        if (!expectSuccess(c, close.get(), "File Close", error)) return 0;
    }
    PacketPtr commit(makeCacheClose(false));
    // A second clock starts just before the commit request, which separates the commit from the
    // round trips that prepared it. The caller's value is set on success alone.
    Clock::time_point commitStart = Clock::now();
    if (!expectSuccess(c, commit.get(), "Cache Close", error)) return 0;
    commitSeconds = secondsSince(commitStart);
    return secondsSince(start);
}

// Reads a committed file back through the server: the commit must show.
bool committedContentShows(Connection& c, int i, const std::string& content, std::string& error) {
    std::string path = std::string(kCommitDir) + commitFileName(i);
    PacketPtr open(makeFileOpen(path.c_str(), "rb", -1, 1));
    PacketPtr reply = expectSuccess(c, open.get(), "File Open of a committed file", error);
    if (!reply) return false;
    // The open reply carries the first piece, and a committed file of 4096 bytes fits into one
    // piece of 6144, so no read request is needed. Kind and length are checked before the bytes
    // are compared.
    const VordadProtocol::dbp_arg* piece = VordadProtocol::dbp_getArg(reply.get(), 1);
    bool same = piece && piece->kind == VordadProtocol::DBP_ARG_DATA &&
                static_cast<size_t>(piece->length) == content.size() &&
                memcmp(piece->value.d, content.data(), content.size()) == 0;
    if (!same) error = "a committed file does not hold what was written";
    return same;
}

// The plain reference: write, fsync and rename each file, then flush the
// directory once.
double plainCommit(const std::string& dir, int files, const std::string& content, std::string& error) {
    Clock::time_point start = Clock::now();
    for (int i = 0; i < files; ++i) {
        std::string final = dir + commitFileName(i);
        // Writing goes to a second name in the same directory, so the rename can replace the old
        // file in one step.
        std::string temporary = final + ".n";
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            error = "plain loop: open failed";
            return 0;
        }
        // The data is flushed before the rename; otherwise the final name could point to unwritten
        // content after a crash.
        bool ok = writeAll(fd, content.data(), content.size()) && fsync(fd) == 0;
        // close stands first in the expression so that it also runs when writing or flushing
        // failed.
        ok = close(fd) == 0 && ok;
        if (!ok || rename(temporary.c_str(), final.c_str()) != 0) {
            error = "plain loop: write, fsync or rename failed";
            return 0;
        }
    }
    // The renames are changes to the directory, so they become durable with its own flush. One
    // flush covers all files of the round.
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0 || fsync(dirFd) != 0) error = "plain loop: directory fsync failed";
    if (dirFd >= 0) close(dirFd);
    return error.empty() ? secondsSince(start) : 0;
}

// ---------------------------------------------------------------------------
// Resident memory.

long residentKiB(pid_t pid) {
    std::string status = vordatest::readFileText("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    // The number starts behind the six characters of "VmRSS:"; strtol skips the blanks and stops
    // at the unit. A process that is gone or has no such line gives -1.
    return at == std::string::npos ? -1 : strtol(status.c_str() + at + 6, nullptr, 10);
}

// ---------------------------------------------------------------------------
// The table.

struct Row {
    // The cells hold finished text, so printTable can size and print them alike whatever the unit.
    std::string figure;
    std::string measured;
    std::string reference;
    std::string ratio;
    std::string target;
    std::string verdict;
    std::string note;   // why a figure is missing
};

std::string format(const char* fmt, double value) {
    // The format must consume exactly one double; anything beyond 63 characters is cut off.
    char text[64];
    snprintf(text, sizeof text, fmt, value);
    return text;
}

// At least `target` of the reference (ratios as fractions).
Row atLeast(const std::string& figure, const std::string& unit, const char* fmt, double measured,
            const std::string& refName, double reference, double target) {
    Row r;
    r.figure = figure;
    r.measured = format(fmt, measured) + " " + unit;
    r.reference = refName + " " + format(fmt, reference) + " " + unit;
    // For 60000 measured against 100000 with a target of 0.5 the row shows 60.0%, >= 50% and
    // "met". The verdict uses the exact ratio, so a value just under the target is missed even if
    // its rounded text looks equal.
    double ratio = reference > 0 ? measured / reference : 0;
    r.ratio = format("%.1f%%", ratio * 100);
    r.target = format(">= %.0f%%", target * 100);
    r.verdict = ratio >= target ? "met" : "MISSED";
    return r;
}

Row missing(const std::string& figure, const std::string& target, const std::string& why) {
    // The target stays visible in a row without figures, and the reason goes into the note, which
    // is printed below the table.
    Row r;
    r.figure = figure;
    r.measured = "-";
    r.reference = "-";
    r.ratio = "-";
    r.target = target;
    r.verdict = "not measured";
    r.note = why;
    return r;
}

void printTable(const std::vector<Row>& rows) {
    // The headings and both cell arrays below must keep the same order and number, since they are
    // matched by position.
    const char* heads[] = {"Figure", "vordad", "Reference", "Ratio", "Target", "Result"};
    // Each column becomes as wide as its heading or its longest cell, so all rows have to be known
    // before the first is printed.
    size_t w[6];
    for (int i = 0; i < 6; ++i) w[i] = strlen(heads[i]);
    for (const Row& r : rows) {
        const std::string* cells[] = {&r.figure, &r.measured, &r.reference, &r.ratio, &r.target, &r.verdict};
        for (int i = 0; i < 6; ++i) w[i] = std::max(w[i], cells[i]->size());
    }
    auto line = [&](const std::string* cells[]) {
        for (int i = 0; i < 6; ++i) printf("%-*s%s", static_cast<int>(w[i]), cells[i]->c_str(), i < 5 ? "  " : "\n");
    };
    // The line printer takes pointers to strings, so the headings need string objects that live
    // until the call.
    std::string headCells[6];
    const std::string* headPtrs[6];
    for (int i = 0; i < 6; ++i) {
        headCells[i] = heads[i];
        headPtrs[i] = &headCells[i];
    }
    line(headPtrs);
    // The 10 stands for the five gaps of two blanks between six columns.
    size_t total = 10;
    for (size_t x : w) total += x;
    printf("%s\n", std::string(total, '-').c_str());
    for (const Row& r : rows) {
        const std::string* cells[] = {&r.figure, &r.measured, &r.reference, &r.ratio, &r.target, &r.verdict};
        line(cells);
    }
    // Notes follow after the table because their length would stretch a column.
    for (const Row& r : rows)
        if (!r.note.empty()) printf("  %s: %s\n", r.figure.c_str(), r.note.c_str());
}

std::string fileSystemName(const std::string& path) {
    struct statfs fs;
    if (statfs(path.c_str(), &fs) != 0) return "unknown";
    static const std::map<long, const char*> names = {
        {0xEF53, "ext4"},       {0x01021994, "tmpfs"},   {0x58465342, "xfs"},
        {0x9123683E, "btrfs"},  {0x794C7630, "overlay"}, {0x2FC12FC1, "zfs"}};
    auto it = names.find(static_cast<long>(fs.f_type));
    return it == names.end() ? format("type 0x%.0f", static_cast<double>(fs.f_type)) : it->second;
}

void raiseOpenFileLimit() {
    struct rlimit limit;
    // The idle test opens 1000 sockets from this process, which a usual soft limit may not allow.
    // The soft limit is raised to the hard one, and processes started later inherit it. If it
    // cannot be raised, the run goes on with the old limit.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

bool makeBigFile(const std::string& path) {
    std::string bytes(kBigFileSize, '\0');
    // A fixed start value makes the file the same in each run. It must not be 0, because the shift
    // and xor steps below would then give nothing but zeros.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    // Eight bytes are filled per step; the file size is a multiple of 8, so no tail is left
    // unfilled.
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(&bytes[i], &x, 8);
    }
    return vordatest::writeFileText(path, bytes);
}

void usage() {
    printf("usage: bench_vordad [-t seconds]\n"
           "  -t  measuring time of each request-rate figure, over all its rounds (default 6)\n");
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 6;
    for (int i = 1; i < argc; ++i) {
        // A "-t" without a value falls through to the usage text and exit status 2, as does any
        // unknown argument; "-h" gives the same text with status 0.
        if (strcmp(argv[i], "-t") == 0 && i + 1 < argc) {
            seconds = atof(argv[++i]);
        } else {
            usage();
            return strcmp(argv[i], "-h") == 0 ? 0 : 2;
        }
    }
    // The condition is written as a negated range so that a value that is not a number fails as
    // well. Text that atof cannot read becomes 0 and is refused too.
    if (!(seconds > 0 && seconds <= 600)) {
        usage();
        return 2;
    }
    // A write to a peer or worker that has gone then returns an error that can be reported,
    // instead of ending the benchmark.
    signal(SIGPIPE, SIG_IGN);
    raiseOpenFileLimit();
    // Declared before the servers, the janitor is destroyed after them. It must also start before
    // them, because it redirects $TMPDIR for the directories they create.
    Janitor janitor;
    if (!janitor.start("vorda-bench")) {
        fprintf(stderr, "bench_vordad: cannot make a scratch directory\n");
        return 1;
    }

    // The same options serve the second server of the idle test.
    vordatest::ServerOptions options;
    options.logLevel = 1;   // minimal log: no packet traces
    options.storedOptions = {{kOption, "9"}};   // lets more than one client connect
    vordatest::VordadServer server;
    std::string benchDir = server.dataDir() + "/bench";
    // The order matters: the commit directory lies inside the bench directory. Everything is in
    // place before the server starts. The database paths double as paths below the data directory.
    if (mkdir(benchDir.c_str(), 0755) != 0 || mkdir((server.dataDir() + kCommitDir).c_str(), 0755) != 0 ||
        !makeBigFile(server.dataDir() + kBigFile)) {
        fprintf(stderr, "bench_vordad: cannot prepare the database directory %s\n", server.dataDir().c_str());
        return 1;
    }
    if (!server.start(options)) {
        fprintf(stderr, "bench_vordad: vordad did not start (%s)\n%s", VORDAD_PATH, server.stderrText().c_str());
        return 1;
    }
    // From here until forget() the server is killed even if the benchmark itself dies.
    janitor.watch(server.pid());
    printf("vordad benchmark: %u CPUs, database directory on %s, %.1f s per rate figure\n\n",
           std::thread::hardware_concurrency(), fileSystemName(server.dataDir()).c_str(), seconds);
    // The heading appears right away, before minutes of measuring without output.
    fflush(stdout);

    std::vector<Row> rows;

    // Small requests.
    std::string error;
    std::string getOptionReply = recordGetOptionReply(server.port(), error);
    EchoServer echo;
    // The echo server needs the recorded reply, so without one it is not even started, and all
    // three rate rows are reported as not measured with the same reason.
    if (getOptionReply.empty() || !echo.start(getOptionReply)) {
        if (error.empty()) error = "the echo server did not start";
        for (int clients : {1, 16, 64})
            rows.push_back(missing("GetOption, " + std::to_string(clients) + " clients", ">= 50%", error));
    } else {
        for (int clients : {1, 16, 64}) {
            std::string figure = "GetOption, " + std::to_string(clients) + (clients == 1 ? " client" : " clients");
            // Rounds alternate between the two servers, so that a slow spell
            // of the machine does not fall on one side only.
            Rate measured, reference;
            std::vector<double> measuredRates, referenceRates;
            for (int round = 0; round < kRateRounds && measured.error.empty() && reference.error.empty();
                 ++round) {
                // The time given with -t is shared out over the rounds: 6 s over 3 rounds are 2 s
                // each, for either server. The clients send Connect to vordad alone; the echo
                // server has no use for it.
                measured = measureRate(server.port(), true, clients, seconds / kRateRounds);
                reference = measureRate(echo.port(), false, clients, seconds / kRateRounds);
                measuredRates.push_back(measured.perSecond);
                referenceRates.push_back(reference.perSecond);
            }
            // The last round's result is replaced by the median of the rounds, so that one
            // disturbed round does not decide the figure.
            measured.perSecond = median(measuredRates);
            reference.perSecond = median(referenceRates);
            if (!measured.error.empty() || !reference.error.empty())
                rows.push_back(missing(figure, ">= 50%", measured.error.empty() ? "echo: " + reference.error
                                                                                : measured.error));
            else
                rows.push_back(atLeast(figure, "req/s", "%.0f", measured.perSecond, "echo",
                                       reference.perSecond, 0.5));
        }
    }
    // The echo process is gone before the next figures are taken.
    echo.stop();

    // Read throughput.
    {
        // One connection serves the recording and both read figures, so its setup is in none of
        // the timed parts.
        Connection c;
        error.clear();
        if (const char* err = c.open(server.port())) error = std::string("open: ") + err;
        if (error.empty()) error = c.connect();
        std::string readReply;
        if (error.empty()) readReply = recordReadReply(c, error);
        // An odd number of runs makes the median the result of a real run.
        const int runs = 5;
        if (!error.empty()) {
            rows.push_back(missing("Open+Read 64 MiB", ">= 60%", error));
            rows.push_back(missing("Stream 64 MiB", ">= 30%", error));
        } else {
            Transfer measured, reference;
            EchoServer pieces;
            if (!pieces.start(readReply))
                reference.error = "the echo server did not start";
            else
                alternate(runs, [&] { return openAndRead(c); }, [&] { return echoPieces(pieces.port()); },
                          measured, reference);
            pieces.stop();
            if (!measured.error.empty() || !reference.error.empty())
                rows.push_back(missing("Open+Read 64 MiB", ">= 60%",
                                       measured.error.empty() ? "echo: " + reference.error : measured.error));
            else
                rows.push_back(atLeast("Open+Read 64 MiB", "MiB/s", "%.0f", measured.mibPerSecond(),
                                       "echo pieces", reference.mibPerSecond(), 0.6));

            // The raw source sends the very bytes of the file. The size check keeps a failed read
            // from turning into a short and misleading reference.
            std::string bytes = vordatest::readFileText(server.dataDir() + kBigFile);
            RawSource raw;
            // Both results start anew, because an error left from the figure before would keep
            // alternate() from running at all.
            measured = Transfer();
            reference = Transfer();
            if (bytes.size() != kBigFileSize || !raw.start(bytes, kRawChunk))
                reference.error = "the raw TCP source did not start";
            else
                alternate(runs, [&] { return streamRead(c); }, [&] { return rawCopy(raw.port()); }, measured,
                          reference);
            raw.stop();
            if (!measured.error.empty() || !reference.error.empty())
                rows.push_back(missing("Stream 64 MiB", ">= 30%",
                                       measured.error.empty() ? "raw TCP: " + reference.error : measured.error));
            else
                rows.push_back(atLeast("Stream 64 MiB", "MiB/s", "%.0f", measured.mibPerSecond(), "raw TCP",
                                       reference.mibPerSecond(), 0.3));
        }
    }

    // Commit latency.
    {
        // Made after the janitor has redirected $TMPDIR, so the plain files lie in the run's
        // scratch directory too.
        vordatest::TempDir plainDir("vorda-bench-plain");
        Connection c;
        error.clear();
        // The error is shared by the three figures below: if connecting or a transaction fails,
        // the remaining ones are reported as not measured with that reason. Trouble in the plain
        // loop affects its own figure alone.
        if (const char* err = c.open(server.port())) error = std::string("open: ") + err;
        if (error.empty()) error = c.connect();
        for (int files : {1, 10, 100}) {
            std::string figure = "Commit, " + std::to_string(files) + (files == 1 ? " file" : " files");
            // The counts are odd so that the median is a real sample, and they fall as the number
            // of files grows to bound the run time.
            const int rounds = files == 1 ? 21 : files == 10 ? 11 : 5;
            std::vector<double> measured, reference, commitOnly;
            std::string plainError;
            // The first round creates the files on both sides and is not counted.
            for (int round = 0; round <= rounds && error.empty() && plainError.empty(); ++round) {
                std::string content = commitContent(round);
                double commitSeconds = 0;
                // Both sides write the same content in the same round, one right after the other,
                // so that they meet similar conditions.
                double t = transaction(c, files, content, commitSeconds, error);
                double p = plainCommit(plainDir.path(), files, content, plainError);
                if (round > 0 && error.empty() && plainError.empty()) {
                    measured.push_back(t);
                    reference.push_back(p);
                    commitOnly.push_back(commitSeconds);
                }
                // After the last round, outside the timed part, the last file of the set is read
                // back. A mismatch sets the error, and the figure is then not reported as a
                // success.
                if (round == rounds && error.empty()) committedContentShows(c, files - 1, content, error);
            }
            if (!error.empty() || !plainError.empty()) {
                rows.push_back(missing(figure, "<= 1.5x", error.empty() ? plainError : error));
                continue;
            }
            Row r;
            // Medians are taken in seconds and shown in milliseconds. Here a lower ratio is
            // better: 4.5 ms against 3.0 ms gives 1.50x, which still meets the target.
            double m = median(measured) * 1000, ref = median(reference) * 1000;
            r.figure = figure;
            r.measured = format("%.2f", m) + " ms";
            r.reference = "fsync loop " + format("%.2f", ref) + " ms";
            double ratio = ref > 0 ? m / ref : 0;
            r.ratio = format("%.2fx", ratio);
            r.target = "<= 1.5x";
            r.verdict = ratio <= 1.5 ? "met" : "MISSED";
            r.note = "of it the Cache Close round trip (the commit itself) " +
                     format("%.2f", median(commitOnly) * 1000) + " ms, the rest " +
                     std::to_string(3 * files) + " File Open/Write/Close round trips";
            rows.push_back(r);
        }
    }
    // The pid is withdrawn before the server stops; later the system could give it to another
    // process, which the janitor would then kill.
    janitor.forget(server.pid());
    server.stop();

    // Idle connections, on a fresh server.
    {
        // The server used so far has grown with the earlier work, which would blur the small
        // growth looked for here.
        vordatest::VordadServer idle;
        std::string figure = "Memory, " + std::to_string(kIdleConnections) + " idle connections";
        if (!idle.start(options)) {
            rows.push_back(missing(figure, "<= 16 KiB", "vordad did not start"));
        } else {
            janitor.watch(idle.pid());
            long before = residentKiB(idle.pid());
            // The connections are kept here so that they stay open until the second reading of the
            // memory.
            std::vector<std::unique_ptr<Connection>> connections;
            error.clear();
            for (int i = 0; i < kIdleConnections && error.empty(); ++i) {
                connections.emplace_back(new Connection);
                if (const char* err = connections.back()->open(idle.port())) error = std::string("open: ") + err;
                else error = connections.back()->connect();
                // The position is added to the text, counted from 1, which shows how many
                // connections were accepted before the failure.
                if (!error.empty()) error = "connection " + std::to_string(i + 1) + ": " + error;
            }
            long after = residentKiB(idle.pid());
            if (!error.empty() || before < 0 || after < 0) {
                rows.push_back(missing(figure, "<= 16 KiB", error.empty() ? "VmRSS unreadable" : error));
            } else {
                // Growth is spread evenly over the connections: from 20000 to 36000 KiB it is
                // 16000 / 1000 = 16.0 KiB each, which just meets the target.
                double per = static_cast<double>(after - before) / kIdleConnections;
                Row r;
                r.figure = figure;
                r.measured = format("%.1f", per) + " KiB/conn";
                r.reference = "VmRSS " + format("%.1f", before / 1024.0) + " -> " + format("%.1f", after / 1024.0) +
                              " MiB";
                r.ratio = "-";
                r.target = "<= 16 KiB";
                r.verdict = per <= 16 ? "met" : "MISSED";
                rows.push_back(r);
            }
            // The clients leave before the server is stopped, and the pid is withdrawn from the
            // janitor first, as above.
            connections.clear();
            janitor.forget(idle.pid());
            idle.stop();
        }
    }

    printTable(rows);
    return 0;
}

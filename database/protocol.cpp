/*
 * Builds packets, writes them to an IPC stream as one header line plus typed arguments, and reads
 * them back. dbp_returnPacket sets how many arguments a packet must have, the add functions fill
 * it, and dbp_sendPacket refuses it until that count is met. dbp_readPacket parses inside the
 * receive block of the IPC, leaves an unfinished packet there for its next call, and sizes its
 * receives so that following bytes stay in the socket. Replies can be cached in sequence order
 * until they are acknowledged. The handshake's digests and their comparison share the keys read by
 * handshakeDigestKey.
 */
#include "database/protocol.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <log4cxx/logger.h>

#include "database/handshake_defaults.h"
#include "general/VORDACrypt.h"
#include "general/VordaException.h"
#include "general/crypto_defaults.h"
#include "general/debug.h"
#include "general/error.h"
#include "general/ipc.h"
#include "general/strings.h"
#include "general/vorda_time.h"

// The address of this array marks a protocol failure, not its text: dbp_readPacket compares its
// error pointer with protocolError(), so a copy of the text would take another path there.
extern const char String_Protocol_Error_Mess_EN_PRIVATE[] = "database protocol error";
extern const char String_Protocol_Error_G11NID[] = "String_Protocol_Error";

namespace VordadProtocol {

// dbp_sendPacket and scanHeader write and read this layout by hand, so a change here must be made
// in both. "P7,3,2,FR00,0,0,2" is connection 7, sequence 3, acknowledgement 2, class F, type R, no
// reply letters, timestamp and spare 0, and two arguments.
const char packetFormat[] = "P%d,%d,%d,%c%c%c%c,%d,%d,%u\n";
const char iArgFormat[] = "%c%d\n";
const char dArgFormat[] = "%c%d\n";
// The number is the byte length of the text without the newline after it: "abc" travels as
// "S3,abc" and a newline. A data argument has its newline before the bytes and none after them.
const char sArgFormat[] = "%c%d,%s\n";
const char i64ArgFormat[] = "%c%lld\n";
const char int64ArgDebugFormatString[] = " L(%lld)";

// dbp_uncachePackets calls this for a stream reply just before destroying it, while the packet can
// still be read. Null means nobody is told.
void (*dbp_streamReplyReleased)(dbp_packet* reply) = nullptr;

int getMinimumPacketSize() { return DBP_MINIMUM_PACKET_SIZE; }

namespace {

// Three numbers, four letters and three more numbers; scanHeader counts each letter as a field of
// its own.
constexpr int kHeaderFields = 10;
// A receive buffer grown past this is given back once its packet is done,
// so one large packet does not pin memory for the life of a connection.
constexpr size_t kKeptBufferSize = 64 * 1024;
// The same text whatever the argument holds, so a trace does not show the argument's length
// either.
constexpr char kMask[] = "****************";

Debug::Logger& logger() { return Debug::Logger::getLogger(); }

// A missing log4cxx logger counts as switched off.
bool log4cxxOn() {
    log4cxx::LoggerPtr log = Debug::getLogger();
    return log && log->isDebugEnabled();
}

const char* protocolError() { return String_Protocol_Error_Mess_EN_PRIVATE; }

// Compares addresses, so it recognises the IPC layer's own catalogue text and not an equal copy.
bool isWouldBlock(const char* text) { return text == String_IpcDataNotReady_Mess_EN_PRIVATE; }

// The password argument of these requests never reaches a trace.
bool masksFirstArgument(const dbp_packet* p) {
    // In the tables of dbp_getClassAndType these are the Management requests Authorize and
    // Password.
    return p->packetClass == 'M' && (p->packetType == 'A' || p->packetType == 'P');
}

// ---- Number parsing, as the packet formats' scanf conversions read them,
// but refusing values that do not fit ----

bool isBlank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// %d / %lld: optional blanks, optional sign, at least one digit; the first
// character after the digits is left unread. False when nothing converts or
// the value is outside [low, high].
bool scanSigned(const char*& p, long long low, long long high, long long& value) {
    // Parsing moves a copy of the position, so a failed conversion leaves the caller's p where it
    // was.
    const char* q = p;
    while (isBlank(*q)) ++q;
    bool negative = false;
    if (*q == '+' || *q == '-') negative = *q++ == '-';
    if (!isdigit(static_cast<unsigned char>(*q))) return false;
    unsigned long long magnitude = 0;
    // The largest magnitude allowed. Adding one before negating keeps the lowest value from
    // overflowing: for INT_MIN, -(low + 1) is 2147483647 and the final + 1 makes 2147483648.
    const unsigned long long limit = negative ? static_cast<unsigned long long>(-(low + 1)) + 1
                                              : static_cast<unsigned long long>(high);
    while (isdigit(static_cast<unsigned char>(*q))) {
        unsigned digit = static_cast<unsigned>(*q++ - '0');
        // Tested before multiplying so that the product cannot wrap. With limit 2147483647 and
        // magnitude 214748364, the digit 7 gives (limit - 7) / 10 = 214748364 and passes, while 8
        // gives 214748363 and is refused.
        if (magnitude > (limit - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
    }
    // The magnitude of the lowest long long does not fit a long long, but one less does; it is
    // negated and the one is then subtracted again.
    value = negative ? -static_cast<long long>(magnitude - 1) - 1 : static_cast<long long>(magnitude);
    // For "-0" the magnitude - 1 above wraps around, so the result is set to zero outright.
    if (negative && magnitude == 0) value = 0;
    p = q;
    return true;
}

// %u: optional blanks, then digits only (a negative count does not fit).
bool scanUnsigned(const char*& p, unsigned& value) {
    const char* q = p;
    while (isBlank(*q)) ++q;
    if (*q == '+') ++q;
    if (!isdigit(static_cast<unsigned char>(*q))) return false;
    unsigned long long v = 0;
    while (isdigit(static_cast<unsigned char>(*q))) {
        v = v * 10 + static_cast<unsigned>(*q++ - '0');
        // Checked after each digit, so v was at most UINT_MAX before the step and the wider type
        // holds the product without wrapping.
        if (v > UINT_MAX) return false;
    }
    value = static_cast<unsigned>(v);
    p = q;
    return true;
}

// On failure both value and p are left as they were.
bool scanInt(const char*& p, int& value) {
    long long v;
    if (!scanSigned(p, INT_MIN, INT_MAX, v)) return false;
    value = static_cast<int>(v);
    return true;
}

// The letters start as '0', which dbp_getClassAndType names None. Fields that scanHeader does not
// reach keep these defaults.
struct Header {
    int connId = 0, seq = 0, ack = 0;
    char letters[4] = {'0', '0', '0', '0'};
    int timestamp = 0, spare = 0;
    unsigned count = 0;
};

// Reads the header line with packetFormat; the number of fields matched.
int scanHeader(const char* line, Header& h) {
    // Stops at the first mismatch and returns the fields read until then, which the caller logs:
    // "P7,3,x" gives 2. Each separator is checked before the next field is tried, and what follows
    // the last count is not looked at.
    const char* p = line;
    int matched = 0;
    if (*p++ != 'P') return 0;
    if (!scanInt(p, h.connId)) return matched;
    ++matched;
    if (*p++ != ',') return matched;
    if (!scanInt(p, h.seq)) return matched;
    ++matched;
    if (*p++ != ',') return matched;
    if (!scanInt(p, h.ack)) return matched;
    ++matched;
    if (*p++ != ',') return matched;
    for (char& letter : h.letters) {
        // A short line ends here; without this test the loop would take the terminator as a letter
        // and read on behind it.
        if (*p == '\0') return matched;
        letter = *p++;
        ++matched;
    }
    if (*p++ != ',') return matched;
    if (!scanInt(p, h.timestamp)) return matched;
    ++matched;
    if (*p++ != ',') return matched;
    if (!scanInt(p, h.spare)) return matched;
    ++matched;
    if (*p++ != ',') return matched;
    if (!scanUnsigned(p, h.count)) return matched;
    return ++matched;
}

// ---- The receive buffer ----

void lowerMaxbytes(int* maxbytes, size_t taken) {
    // The limit goes down to 1 and stays there, because a reader still looking for the end of a
    // number may ask for single bytes. A limit of 11 with 4 bytes used becomes 7.
    if (*maxbytes > 1) {
        long long left = static_cast<long long>(*maxbytes) - static_cast<long long>(taken);
        *maxbytes = left < 1 ? 1 : static_cast<int>(left);
    }
}

// Room for `want` more bytes at the data end: the block grows to want +
// twice its size when they would not fit. False when memory is short.
bool ensureRoom(IPC* ipc, int want) {
    // Growing may move the block. Code that calls this, directly or through a receive, must
    // therefore keep offsets or read the ipc pointers again afterwards.
    if (ipc->buffer == nullptr && !ipc->allocateReceiveBuffer()) return false;
    size_t room = static_cast<size_t>(ipc->bufferEnd - ipc->dataEnd);
    if (room >= static_cast<size_t>(want)) return true;
    return ipc->resizeReceiveBuffer(static_cast<size_t>(want) + 2 * ipc->receiveBufferSize());
}

// Receives at most *maxbytes bytes at the data end, growing the block first
// when they would not fit.
const char* fillBuffer(IPC* ipc, const int* maxbytes) {
    // The limit is read here but not lowered: it counts bytes the parser has yet to use, and goes
    // down when nextByte or takeBytes uses them. This runs when the buffer is used up, so the
    // limit is also what may still be received.
    const int want = *maxbytes < 1 ? 1 : *maxbytes;
    if (!ensureRoom(ipc, want)) return protocolError();
    int received = 0;
    const char* text = ipcReceiveString(ipc, want, reinterpret_cast<char*>(ipc->dataEnd), &received);
    if (text != nullptr) return text;
    ipc->dataEnd += received;
    return nullptr;
}

// One packet's pass over the stream. The reader parses from readPos to
// dataEnd, and dataEnd moves exactly as the byte source of dbp_getchar
// would move it (receives of at most maxbytes), so every call leaves the
// stream where that byte source leaves it: the bytes of the next packet stay
// in the socket, where the loop's poll sees them. On a stream that can peek
// the bytes come from one look at what is waiting and are taken from the
// socket once, when the call ends: a packet that is all there costs one
// peek and one receive, however many fields it has.
struct Intake {
    // Both counts are offsets from the start of the block and begin at dataEnd, because between
    // calls the block holds only bytes already taken from the socket. Construct it after kept
    // bytes have been moved to the front, or the counts would be wrong.
    explicit Intake(IPC* end) : ipc(end), peeking(end->canPeek()) { taken = ahead = received(); }

    size_t received() const { return static_cast<size_t>(ipc->dataEnd - ipc->buffer); }

    IPC* ipc;
    const bool peeking;
    // On a peeking stream taken <= received() <= ahead holds between steps. Bytes from taken to
    // received() are parsed or offered to the parser but still in the socket; bytes from there to
    // ahead have merely been seen.
    size_t taken;   // bytes of the block taken from the socket (up to dataEnd)
    size_t ahead;   // bytes of the block filled, by receives or the look
};

// The rest of an argument at least this long is received directly: it all
// belongs to the packet, and a look would copy it twice.
constexpr int kDirectReceive = 4096;

// Takes the bytes up to dataEnd from the socket; they arrive as the copy
// the block already holds. Without peeking every byte is taken already.
const char* settle(Intake& in) {
    if (!in.peeking) return nullptr;
    IPC* ipc = in.ipc;
    const size_t end = in.received();
    // A receive may return less than asked. With 40 bytes taken and dataEnd at 100 it asks for 60;
    // if 25 come, the next round asks for 35 at offset 65. They land on their own copies, so the
    // offsets found while parsing stay right.
    while (in.taken < end) {
        int received = 0;
        const char* text = ipcReceiveString(ipc, static_cast<int>(end - in.taken),
                                            reinterpret_cast<char*>(ipc->buffer + in.taken), &received);
        // The bytes were seen waiting: not finding them means the stream
        // is not what the reader saw.
        if (text != nullptr) return isWouldBlock(text) ? protocolError() : text;
        in.taken += static_cast<size_t>(received);
    }
    return nullptr;
}

// The byte source once the reader has used every byte up to dataEnd.
const char* moreBytes(Intake& in, int* maxbytes) {
    if (!in.peeking) return fillBuffer(in.ipc, maxbytes);
    IPC* ipc = in.ipc;
    // The clamp to 1 matches fillBuffer, so both kinds of stream advance by the same limits.
    const size_t want = static_cast<size_t>(*maxbytes < 1 ? 1 : *maxbytes);
    size_t end = in.received();
    if (in.ahead <= end) {
        // Nothing seen is left: what the reader went through is the
        // packet's, so it is taken before the next look (which then waits
        // only for new bytes).
        const char* text = settle(in);
        if (text != nullptr) return text;
        // settle has just emptied the socket up to dataEnd, so this receive continues exactly
        // there. Both counts are then set to dataEnd, which is right on failure too, since
        // fillBuffer moves dataEnd only after a successful receive.
        if (want >= static_cast<size_t>(kDirectReceive)) {
            text = fillBuffer(ipc, maxbytes);
            in.taken = in.ahead = in.received();
            return text;
        }
        if (!ensureRoom(ipc, static_cast<int>(want))) return protocolError();
        int seen = 0;
        // Looks at as much as the free space holds, not just want, so that later fields need no
        // further system call. A peek begins at the first byte not yet taken, so without the
        // settle above the same bytes would appear in the block twice.
        text = ipc->peekData(static_cast<int>(ipc->bufferEnd - ipc->dataEnd), ipc->dataEnd, &seen,
                             static_cast<int>(ipc->receiveTimeout));
        if (text != nullptr) return text;
        in.ahead = end + static_cast<size_t>(seen);
    }
    // Offers the parser no more than a receive of want bytes would have given. If 50 bytes were
    // seen and want is 3, dataEnd moves by 3 and the other 47 wait for later calls, which reach
    // this line without touching the socket.
    ipc->dataEnd += std::min(want, in.ahead - end);
    return nullptr;
}

// The reader's next byte, as dbp_getchar gives it.
const char* nextByte(Intake& in, int* maxbytes, int* ch) {
    IPC* ipc = in.ipc;
    // The source is asked only when the block has no unread byte, so bytes kept from an earlier
    // call are used first.
    if (ipc->readPos >= ipc->dataEnd) {
        const char* text = moreBytes(in, maxbytes);
        if (text != nullptr) return text;
    }
    *ch = *ipc->readPos++;
    // Lowered per byte used and held at 1, so the next receive asks for no more than the rest of
    // what the caller announced.
    if (*maxbytes > 1) --*maxbytes;
    return nullptr;
}

// Consumes `count` bytes exactly as `count` calls of nextByte would, and
// gives their offset in the buffer (the block may move while it fills).
const char* takeBytes(Intake& in, int* maxbytes, size_t count, size_t* offset) {
    // For a text of 10 bytes the caller passes a limit of 11, counting the newline. If 4 bytes
    // come first, they are used, the limit drops to 7 and count to 6. The next receive may bring
    // all 7; 6 are used, the limit is 1, and the newline is already in the block for nextByte.
    IPC* ipc = in.ipc;
    *offset = static_cast<size_t>(ipc->readPos - ipc->buffer);
    for (;;) {
        size_t available = static_cast<size_t>(ipc->dataEnd - ipc->readPos);
        if (available >= count) {
            ipc->readPos += count;
            lowerMaxbytes(maxbytes, count);
            return nullptr;
        }
        ipc->readPos += available;
        lowerMaxbytes(maxbytes, available);
        count -= available;
        const char* text = moreBytes(in, maxbytes);
        if (text != nullptr) return text;
    }
}

// A packet whose bytes have not all arrived: the arguments read so far and
// where the next one starts in the receive block. The next call goes on
// from there, so a packet that comes in many pieces is read (and its
// arguments made) once, not once per piece.
struct PartialPacket : IPC::PartialRead {
    // Dropping ipc->partialRead thereby frees the half-read packet and its arguments.
    // dbp_readPacket clears the pointer first when it takes the packet back.
    ~PartialPacket() override { dbp_destroyPacket(packet); }
    dbp_packet* packet = nullptr;
    // An offset, since the block may move as it grows. It stays true between calls because
    // dbp_readPacket puts readPos back to the start of the block, so the next call shifts no
    // bytes.
    size_t nextArgument = 0;   // offset of the next argument's kind letter
};

// Ends a packet, whether it was read or given up: the half-read state goes and the block counts as
// empty. The positions are reset before an oversized block is shrunk, so no bytes have to survive
// the resize.
void emptyBuffer(IPC* ipc) {
    ipc->partialRead.reset();
    ipc->readPos = ipc->dataEnd = ipc->buffer;
    if (ipc->buffer != nullptr && ipc->receiveBufferSize() > kKeptBufferSize)
        ipc->resizeReceiveBuffer(IPC_RECEIVE_BUFFER_SIZE);
}

// Reads a number text up to ',' or newline into line; false when it does
// not fit. *error receives a transport failure.
bool readNumberText(Intake& in, int* maxbytes, char* line, const char** error) {
    int length = 0;
    for (;;) {
        int ch;
        *error = nextByte(in, maxbytes, &ch);
        if (*error != nullptr) return false;
        if (ch == ',' || ch == '\n') break;
        // One place is kept for the terminator. Returning false with *error null is how the caller
        // tells an overlong number from a transport failure.
        if (length == DBP_LINE_BUFFER_SIZE - 1) return false;
        line[length++] = static_cast<char>(ch);
    }
    line[length] = '\0';
    return true;
}

// The upper bound is applied before the caller asks takeBytes for the bytes, so an announced
// length beyond DBP_MAX_ARG_LENGTH never makes the receive block grow.
bool parseLength(const char* text, int& length) {
    const char* p = text;
    long long v;
    if (!scanSigned(p, INT_MIN, INT_MAX, v) || v < 0 || v > DBP_MAX_ARG_LENGTH) return false;
    length = static_cast<int>(v);
    return true;
}

// The value is left for the caller to set, together with length and owned for a data argument.
dbp_arg* newArg(int kind) {
    dbp_arg* arg = new dbp_arg;
    arg->kind = kind;
    return arg;
}

// A string's text is null once dbp_stringValue has handed it out, and then belongs to the
// receiver. Data is freed only if bit 0 of owned is set; otherwise the bytes are someone else's.
void destroyArg(dbp_arg* arg) {
    if (arg->kind == DBP_ARG_STRING) {
        if (arg->value.s != nullptr) Str_Delete_Ex(nullptr, arg->value.s);
    } else if (arg->kind == DBP_ARG_DATA) {
        if ((arg->owned & 1) != 0 && arg->value.d != nullptr) dbp_disposeData(arg->value.d);
    }
    delete arg;
}

// ---- Trace ----

void traceLine(bool& first, unsigned level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Cuts a formatted piece at 2047 characters, which is why string arguments go through traceText.
// The flag first makes the opening piece start a log entry and later ones continue it.
void traceLine(bool& first, unsigned level, const char* fmt, ...) {
    char text[2048];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    if (first)
        logger().write(level, "%s", text);
    else
        logger().writeContinued(level, "%s", text);
    first = false;
}

// Writes a string argument's text without a length limit of its own.
void traceText(bool& first, unsigned level, const char* before, const char* text, const char* after) {
    if (first)
        logger().write(level, "%s%s%s", before, text ? text : "", after);
    else
        logger().writeContinued(level, "%s%s%s", before, text ? text : "", after);
    first = false;
}

// The level picks the form. Levels 1 to 3 give a one-line summary, with the arguments added at 3;
// level 5 prints nothing for a real packet; 4 and those above 5 give the long form. Level 0 prints
// only when log4cxx is on, and then as level 6.
void printPacket(const dbp_packet* p, bool continued) {
    unsigned level = logger().getLevel();
    if (level == 0) {
        if (!log4cxxOn()) return;
        level = 6;
    }
    bool first = !continued;
    // Tested before the letters are read, because dbp_sendPacket traces its packet before checking
    // it for null.
    if (p == nullptr) {
        traceLine(first, level <= 3 ? 2 : level, "Null packet\n");
        return;
    }
    if (level == 5) return;
    const char *className, *typeName, *replyClassName, *replyTypeName;
    dbp_getClassAndType(p->packetClass, p->packetType, &className, &typeName);
    dbp_getClassAndType(p->replyClass, p->replyType, &replyClassName, &replyTypeName);
    const bool hasReply = p->replyClass != '0' && p->replyType != '0';
    const bool mask = masksFirstArgument(p);
    if (level <= 3) {
        traceLine(first, 2, "Id=%d; Seq=%d; Ack=%d; Packet=%s,%s;", p->connId, p->seqNumber, p->ackNumber,
                  className, typeName);
        if (hasReply) traceLine(first, 2, " Return=%s,%s;", replyClassName, replyTypeName);
        traceLine(first, 2, "\n");
        // Seen for a packet whose reading broke off between arguments, or for one passed to
        // dbp_sendPacket before it was filled.
        if (p->argsAdded != p->numArgs) traceLine(first, 2, "ERROR - Wrong number of args\n");
        if (level == 3) {
            unsigned index = 0;
            for (const dbp_arg* a = p->firstArg; a != nullptr; a = a->next, ++index) {
                // Only the first argument is replaced; the others of a masked request are printed
                // as usual.
                if (index == 0 && mask) {
                    traceLine(first, 3, " S(%s)", kMask);
                    continue;
                }
                switch (a->kind) {
                case DBP_ARG_DATA: traceLine(first, 3, " D(%d)", a->length); break;
                case DBP_ARG_INTEGER: traceLine(first, 3, " I(%d)", a->value.i); break;
                case DBP_ARG_INTEGER64:
                    traceLine(first, 3, int64ArgDebugFormatString, static_cast<long long>(a->value.i64));
                    break;
                case DBP_ARG_STRING: traceText(first, 3, " S(", a->value.s, ")"); break;
                default: break;
                }
            }
            traceLine(first, 3, "\n");
        }
        return;
    }
    traceLine(first, level, "Packet connection id = %d; packet seq/ack numbers = %d/%d\n", p->connId,
              p->seqNumber, p->ackNumber);
    traceLine(first, level, "\tClass = %s; Type = %s;", className, typeName);
    if (p->replyClass == '0' && p->replyType == '0')
        traceLine(first, level, "\n");
    else
        traceLine(first, level, " replying to Class = %s; Type = %s;\n", replyClassName, replyTypeName);
    if (p->firstArg == nullptr) {
        traceLine(first, level, "\tNo args\n\n");
        return;
    }
    traceLine(first, level, "\tArguments:\n");
    unsigned index = 0;
    for (const dbp_arg* a = p->firstArg; a != nullptr; a = a->next, ++index) {
        if (index == 0 && mask) {
            traceLine(first, level, "\t\tString:  %s\n", kMask);
            continue;
        }
        switch (a->kind) {
        case DBP_ARG_DATA: traceLine(first, level, "\t\tData:    %d bytes\n", a->length); break;
        case DBP_ARG_INTEGER: traceLine(first, level, "\t\tInteger: %d\n", a->value.i); break;
        case DBP_ARG_INTEGER64:
            traceLine(first, level, "\t\tInteger64: ");
            traceLine(first, level, int64ArgDebugFormatString, static_cast<long long>(a->value.i64));
            traceLine(first, level, "\n");
            break;
        case DBP_ARG_STRING: traceText(first, level, "\t\tString:  ", a->value.s, "\n"); break;
        default: traceLine(first, level, "\t\tUnknown argument type\n"); break;
        }
    }
    traceLine(first, level, "\n");
}

// The title opens the log entry and the packet is printed as its continuation, so the two stay
// together.
void traceWith(const char* title, const dbp_packet* p) {
    logger().write(2, "%s", title);
    printPacket(p, true);
}

// ---- Writing ----

char* putInt(char* out, long long value) {
    char digits[24];
    int n = 0;
    unsigned long long magnitude =
        value < 0 ? static_cast<unsigned long long>(-(value + 1)) + 1 : static_cast<unsigned long long>(value);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) *out++ = '-';
    while (n > 0) *out++ = digits[--n];
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and release.

dbp_packet* dbp_returnPacket(char packetClass, char packetType, char replyClass, char replyType, int timestamp,
                             int spare, unsigned numArgs) {
    dbp_packet* p = new dbp_packet;
    p->packetClass = packetClass;
    p->packetType = packetType;
    p->replyClass = replyClass;
    p->replyType = replyType;
    p->timestamp = timestamp;
    p->spare = spare;
    p->numArgs = numArgs;
    return p;
}

// The reply letters repeat the request's class and type, and timestamp and spare are carried over.
// The promised arguments still have to be added. A null request gives null.
dbp_packet* dbp_successPacket(const dbp_packet* request, unsigned numArgs) {
    if (request == nullptr) return nullptr;
    return dbp_returnPacket('A', 'S', request->packetClass, request->packetType, request->timestamp,
                            request->spare, numArgs);
}

// A failure reply carries exactly one string, the shape dbp_getErrorMessage looks for. If the text
// cannot be saved, the unfinished packet is destroyed and null is returned.
dbp_packet* dbp_errorPacket(char requestClass, char requestType, const char* text) {
    dbp_packet* p = dbp_returnPacket('A', 'F', requestClass, requestType, 0, 0, 1);
    if (!dbp_addStringArg(p, text)) {
        dbp_destroyPacket(p);
        return nullptr;
    }
    return p;
}

// Each argument's successor is read before the argument is freed. The result is null on both
// paths, and a null packet is accepted, which the error path of dbp_readPacket relies on.
const char* dbp_destroyPacket(dbp_packet* packet) {
    if (packet == nullptr) return nullptr;
    dbp_arg* a = packet->firstArg;
    while (a != nullptr) {
        dbp_arg* next = a->next;
        destroyArg(a);
        a = next;
    }
    delete packet;
    return nullptr;
}

// At least one byte is requested, so a null result means memory was short and not that n was zero.
char* dbp_newData(int n) { return static_cast<char*>(malloc(n > 0 ? static_cast<size_t>(n) : 1)); }

// The counterpart of dbp_newData; data marked as owned by a packet is released through here and so
// must come from malloc.
void dbp_disposeData(char* data) { free(data); }

// ---------------------------------------------------------------------------
// Adding arguments.

bool dbp_addArg(dbp_packet* packet, dbp_arg* arg) {
    if (packet == nullptr || arg == nullptr || packet->argsAdded >= packet->numArgs) return false;
    arg->next = nullptr;
    if (packet->lastArg == nullptr)
        packet->firstArg = arg;
    else
        packet->lastArg->next = arg;
    packet->lastArg = arg;
    ++packet->argsAdded;
    return true;
}

bool dbp_addIntegerArg(dbp_packet* packet, int32_t value) {
    // Tested before allocating, so a refused value leaves no argument behind to be freed; the
    // other add functions do the same.
    if (packet == nullptr || packet->argsAdded >= packet->numArgs) return false;
    dbp_arg* arg = newArg(DBP_ARG_INTEGER);
    arg->value.i = value;
    return dbp_addArg(packet, arg);
}

bool dbp_addInteger64Arg(dbp_packet* packet, int64_t value) {
    if (packet == nullptr || packet->argsAdded >= packet->numArgs) return false;
    dbp_arg* arg = newArg(DBP_ARG_INTEGER64);
    arg->value.i64 = value;
    return dbp_addArg(packet, arg);
}

// Stores a text of the packet's own from Str_Save_Ex, so the caller keeps its text. False means
// the packet is full or the text could not be saved.
bool dbp_addStringArg(dbp_packet* packet, const char* text) {
    if (packet == nullptr || packet->argsAdded >= packet->numArgs) return false;
    char* copy = Str_Save_Ex(nullptr, text);
    if (copy == nullptr) return false;
    dbp_arg* arg = newArg(DBP_ARG_STRING);
    arg->value.s = copy;
    return dbp_addArg(packet, arg);
}

// The pointer is stored, not the bytes. With bit 0 of owned set the packet frees them later;
// without it the caller must keep them alive while the packet is in use. On false the data stays
// with the caller in either case.
bool dbp_addDataArg(dbp_packet* packet, int length, char* data, unsigned owned) {
    if (packet == nullptr || packet->argsAdded >= packet->numArgs) return false;
    dbp_arg* arg = newArg(DBP_ARG_DATA);
    arg->value.d = data;
    arg->length = length;
    arg->owned = owned;
    return dbp_addArg(packet, arg);
}

// ---------------------------------------------------------------------------
// Reading arguments.

dbp_arg* dbp_getArg(const dbp_packet* packet, unsigned n) {
    if (packet == nullptr) return nullptr;
    dbp_arg* a = packet->firstArg;
    while (a != nullptr && n > 0) {
        a = a->next;
        --n;
    }
    return a;
}

namespace {

// Null covers a missing packet, a number at or past numArgs, an argument not added yet and one of
// another kind, so the getters built on this report all of these as false.
dbp_arg* typedArg(const dbp_packet* packet, unsigned n, int kind) {
    if (packet == nullptr || n >= packet->numArgs) return nullptr;
    dbp_arg* a = dbp_getArg(packet, n);
    return a != nullptr && a->kind == kind ? a : nullptr;
}

}  // namespace

bool dbp_getIntegerArg(const dbp_packet* packet, unsigned n, int32_t* out) {
    dbp_arg* a = out ? typedArg(packet, n, DBP_ARG_INTEGER) : nullptr;
    if (a == nullptr) return false;
    *out = a->value.i;
    return true;
}

bool dbp_getInteger64Arg(const dbp_packet* packet, unsigned n, int64_t* out) {
    dbp_arg* a = out ? typedArg(packet, n, DBP_ARG_INTEGER64) : nullptr;
    if (a == nullptr) return false;
    *out = a->value.i64;
    return true;
}

// Moves the text out, and the caller becomes responsible for it. A second call for the same
// argument gives Str_NullStr. The kind is not checked here, so the argument must be known to be a
// string.
char* dbp_stringValue(dbp_arg* arg) {
    if (arg == nullptr || arg->value.s == nullptr) return Str_NullStr;
    char* text = arg->value.s;
    arg->value.s = nullptr;
    return text;
}

// Takes the text out of the packet; sent or traced afterwards, the argument would show as empty.
// dbp_getStringArgCopy leaves it in place.
bool dbp_getStringArg(dbp_packet* packet, unsigned n, char** out) {
    dbp_arg* a = out ? typedArg(packet, n, DBP_ARG_STRING) : nullptr;
    if (a == nullptr) return false;
    *out = dbp_stringValue(a);
    return true;
}

bool dbp_getStringArgCopy(const dbp_packet* packet, unsigned n, char** out) {
    dbp_arg* a = out ? typedArg(packet, n, DBP_ARG_STRING) : nullptr;
    if (a == nullptr) return false;
    *out = Str_Save_Ex(nullptr, a->value.s);
    return true;
}

bool dbp_getDataArgLength(const dbp_packet* packet, unsigned n, int* out) {
    dbp_arg* a = out ? typedArg(packet, n, DBP_ARG_DATA) : nullptr;
    if (a == nullptr) return false;
    *out = a->length;
    return true;
}

// The destination needs room for the length given by dbp_getDataArgLength. When the argument has
// no bytes, as in a cached stream reply, the result is still true and the destination stays
// untouched.
bool dbp_getDataArg(const dbp_packet* packet, unsigned n, char* destination) {
    dbp_arg* a = destination ? typedArg(packet, n, DBP_ARG_DATA) : nullptr;
    if (a == nullptr) return false;
    if (a->length > 0 && a->value.d != nullptr) memcpy(destination, a->value.d, static_cast<size_t>(a->length));
    return true;
}

// Hands out the pointer and sets who frees it. With owned 0 the packet no longer will, so the
// receiver has to release the bytes; with 1 the packet still does, and the pointer ends with it.
bool dbp_getDataArgPtr(dbp_packet* packet, unsigned n, char** out, unsigned owned) {
    dbp_arg* a = out ? typedArg(packet, n, DBP_ARG_DATA) : nullptr;
    if (a == nullptr) return false;
    *out = a->value.d;
    a->owned = owned;
    return true;
}

// A proper failure reply gives up its text to the caller, so asking again yields Str_NullStr.
// Anything else, null included, gives the static protocol error text, which is not the packet's.
char* dbp_getErrorMessage(dbp_packet* packet) {
    if (packet != nullptr && packet->packetClass == 'A' && packet->packetType == 'F' && packet->numArgs == 1) {
        char* text = nullptr;
        if (dbp_getStringArg(packet, 0, &text)) return text;
    }
    return const_cast<char*>(protocolError());
}

// The 11 is the longest int text, "-2147483648".
int dbp_stringArgSize(int n) { return n + DBP_S_OVERHEAD + 11; }

int dbp_integerArgSize() { return DBP_I_OVERHEAD + 11; }

// ---------------------------------------------------------------------------
// Transfer.

bool dbp_tracingOn() {
    unsigned level = logger().getLevel();
    return (level > 1 && level != 5) || log4cxxOn();
}

// Builds the whole packet in one block and hands it over in a single ipcSendString call. The
// packet stays with the caller, also on failure.
const char* dbp_sendPacket(const dbp_packet* packet, IPC* ipc) {
    if (dbp_tracingOn()) traceWith(" Sending packet: ", packet);
    // Since the header announces numArgs, a packet with fewer arguments linked would leave the
    // receiver waiting for the rest.
    if (packet == nullptr || ipc == nullptr || packet->argsAdded != packet->numArgs) return protocolError();

    // An upper bound for the arguments, worked out first so that the writing below needs no bounds
    // checks. Numbers count at their longest: 11 characters for an int, and 20 for
    // "-9223372036854775808". A new argument kind has to be added both here and in the writing
    // loop.
    size_t plan = 0;
    for (const dbp_arg* a = packet->firstArg; a != nullptr; a = a->next) {
        switch (a->kind) {
        case DBP_ARG_INTEGER: plan += DBP_I_OVERHEAD + 11; break;
        case DBP_ARG_INTEGER64: plan += DBP_I64_OVERHEAD + 20; break;
        case DBP_ARG_STRING: plan += (a->value.s ? strlen(a->value.s) : 0) + DBP_S_OVERHEAD + 11; break;
        case DBP_ARG_DATA:
            // Cached stream replies drop their bytes; one sent without them
            // back would read from nowhere.
            if (a->length < 0 || (a->length > 0 && a->value.d == nullptr)) return protocolError();
            plan += static_cast<size_t>(a->length) + DBP_D_OVERHEAD + 11;
            break;
        default:
            Mess_ReportNLS(nullptr, MessInternal, "Case analysis failed (%d)", __FILE__, __LINE__, a->kind);
            return protocolError();
        }
    }

    char fixed[DBP_SEND_BUFFER_SIZE];
    char* start = fixed;
    char* heap = nullptr;
    // The header's share is held back from the fixed buffer, because plan covers the arguments
    // alone. Larger packets get a heap block with the same reserve added.
    if (plan > static_cast<size_t>(DBP_SEND_BUFFER_SIZE - DBP_HEADER_RESERVE)) {
        heap = static_cast<char*>(malloc(plan + DBP_HEADER_RESERVE));
        if (heap == nullptr) return protocolError();
        start = heap;
    }

    // Formats exactly as packetFormat and the argument formats would.
    char* out = start;
    *out++ = 'P';
    out = putInt(out, packet->connId);
    *out++ = ',';
    out = putInt(out, packet->seqNumber);
    *out++ = ',';
    out = putInt(out, packet->ackNumber);
    *out++ = ',';
    *out++ = packet->packetClass;
    *out++ = packet->packetType;
    *out++ = packet->replyClass;
    *out++ = packet->replyType;
    *out++ = ',';
    // A nonzero timestamp works as a request for one: the current time goes out in its place. Zero
    // is sent as zero.
    out = putInt(out, packet->timestamp != 0 ? static_cast<long long>(timestamp()) : 0);
    *out++ = ',';
    out = putInt(out, packet->spare);
    *out++ = ',';
    out = putInt(out, packet->numArgs);
    *out++ = '\n';
    for (const dbp_arg* a = packet->firstArg; a != nullptr; a = a->next) {
        switch (a->kind) {
        case DBP_ARG_DATA:
            *out++ = 'D';
            out = putInt(out, a->length);
            *out++ = '\n';
            // The length test also guards the copy, since an empty data argument may have a null
            // pointer.
            if (a->length > 0) {
                memcpy(out, a->value.d, static_cast<size_t>(a->length));
                out += a->length;
            }
            break;
        case DBP_ARG_INTEGER:
            *out++ = 'I';
            out = putInt(out, a->value.i);
            *out++ = '\n';
            break;
        case DBP_ARG_INTEGER64:
            *out++ = 'L';
            out = putInt(out, a->value.i64);
            *out++ = '\n';
            break;
        case DBP_ARG_STRING: {
            size_t length = a->value.s ? strlen(a->value.s) : 0;
            *out++ = 'S';
            out = putInt(out, static_cast<long long>(length));
            *out++ = ',';
            if (length > 0) memcpy(out, a->value.s, length);
            out += length;
            *out++ = '\n';
            break;
        }
        default: break;
        }
    }
    const char* result = ipcSendString(ipc, static_cast<int>(out - start), start);
    // The heap block is null when the fixed buffer was used, and free accepts that.
    free(heap);
    return result;
}

// Gives one byte and refills the block when it is used up. It receives straight from the stream,
// without the look that Intake makes.
const char* dbp_getchar(IPC* ipc, int* maxbytes, int* ch) {
    if (ipc->readPos >= ipc->dataEnd) {
        const char* text = fillBuffer(ipc, maxbytes);
        if (text != nullptr) return text;
    }
    *ch = *ipc->readPos++;
    if (*maxbytes > 1) --*maxbytes;
    return nullptr;
}

// Reads one packet, going on with an unfinished one if there is any. Null with *out set is a
// packet. Null with *out null is a malformed packet that was dropped, so callers must test *out
// too; clientRules reports that case as the protocol error. The would-block text asks for another
// call once more bytes are there, and other texts are failures.
const char* dbp_readPacket(IPC* ipc, dbp_packet** out, bool clientRules) {
    if (out != nullptr) *out = nullptr;
    if (ipc == nullptr || out == nullptr) return protocolError();
    if (ipc->buffer == nullptr && !ipc->allocateReceiveBuffer()) return protocolError();

    // A packet always starts at the buffer start: bytes kept after a bad
    // header line move there.
    if (ipc->readPos != ipc->buffer) {
        // Nothing is moved for an unfinished packet, as its readPos was put back to the start; its
        // saved argument offset relies on that.
        size_t kept = static_cast<size_t>(ipc->dataEnd - ipc->readPos);
        if (kept > 0) memmove(ipc->buffer, ipc->readPos, kept);
        ipc->readPos = ipc->buffer;
        ipc->dataEnd = ipc->buffer + kept;
    }

    const bool trace = dbp_tracingOn();
    Intake in(ipc);
    dbp_packet* packet = nullptr;
    const char* error = nullptr;
    bool malformed = false;
    char line[DBP_LINE_BUFFER_SIZE];
    // The first receive asks for at most this many bytes. The limit falls with each byte used, and
    // once it reaches 1 the rest of the header line is fetched singly until the newline, so that
    // no receive runs into what follows it.
    int maxbytes = DBP_MINIMUM_PACKET_SIZE;

    // A packet begun by an earlier call goes on at its next argument.
    if (auto* partial = dynamic_cast<PartialPacket*>(ipc->partialRead.get())) {
        packet = partial->packet;
        // Taken out before partialRead is reset below, whose destructor would otherwise free the
        // packet now being continued.
        partial->packet = nullptr;
        ipc->readPos = ipc->buffer + partial->nextArgument;
    }
    ipc->partialRead.reset();

    // Header line.
    int length = 0;
    // A resumed packet has its header already, so the header loop and the scan after it are both
    // skipped.
    bool complete = packet != nullptr;
    while (packet == nullptr && length < DBP_LINE_BUFFER_SIZE - 1) {
        int ch;
        error = nextByte(in, &maxbytes, &ch);
        if (error != nullptr) {
            logger().writeLn(2, "packet header getchar failed, maxbytes=%d", maxbytes);
            break;
        }
        line[length++] = static_cast<char>(ch);
        if (ch == '\n') {
            complete = true;
            break;
        }
    }
    line[length] = '\0';

    if (error == nullptr && packet == nullptr) {
        Header h;
        int matched = scanHeader(line, h);
        // Without a transport error, an incomplete line means the line buffer filled up before a
        // newline came. Client rules let this run into the common error path, which empties the
        // receive block; the other bad headers return right below and keep what follows them.
        if (!complete && clientRules) {
            error = protocolError();
        } else if (!complete || matched != kHeaderFields) {
            logger().write(Debug::Logger::LogAlways,
                           "Received unrecognizable packet header from [%s:%d->%d] (%d of %d):[%s]\n",
                           ipc->peer ? ipc->peer : "", ipc->sd(), ipc->sd_client(), matched, kHeaderFields, line);
            // The bytes after the bad line stay for the next call.
            const char* text = settle(in);
            return text != nullptr ? text : protocolError();
        } else {
            packet = dbp_returnPacket(h.letters[0], h.letters[1], h.letters[2], h.letters[3], h.timestamp, h.spare,
                                      h.count);
            packet->connId = h.connId;
            packet->seqNumber = h.seq;
            packet->ackNumber = h.ack;
        }
    }

    // Arguments.
    size_t argumentStart = 0;
    // argsAdded is the number of arguments a resumed packet already has, so reading continues with
    // the one that was cut off. A malformed argument ends the loop through its condition, because
    // a break inside the switch leaves just the switch.
    for (unsigned index = packet != nullptr ? packet->argsAdded : 0;
         error == nullptr && !malformed && index < packet->numArgs; ++index) {
        argumentStart = static_cast<size_t>(ipc->readPos - ipc->buffer);
        // The shortest argument is three bytes, such as "I5" and its newline. For "I123" the first
        // receive may bring "I12", and the last digit and the newline then come one at a time.
        maxbytes = 3;
        int kind;
        error = nextByte(in, &maxbytes, &kind);
        if (error != nullptr) break;
        // An unknown letter is a protocol error under both rules, unlike a bad number or length,
        // which makes the packet malformed.
        if (kind != DBP_ARG_INTEGER && kind != DBP_ARG_INTEGER64 && kind != DBP_ARG_STRING && kind != DBP_ARG_DATA) {
            error = protocolError();
            break;
        }
        if (!readNumberText(in, &maxbytes, line, &error)) {
            if (error == nullptr) malformed = true;
            break;
        }
        const char* p = line;
        switch (kind) {
        case DBP_ARG_INTEGER: {
            long long v;
            if (!scanSigned(p, INT32_MIN, INT32_MAX, v)) {
                malformed = true;
                break;
            }
            dbp_addIntegerArg(packet, static_cast<int32_t>(v));
            break;
        }
        case DBP_ARG_INTEGER64: {
            long long v;
            if (!scanSigned(p, LLONG_MIN, LLONG_MAX, v)) {
                malformed = true;
                break;
            }
            dbp_addInteger64Arg(packet, v);
            break;
        }
        case DBP_ARG_STRING: {
            int n;
            if (!parseLength(line, n)) {
                malformed = true;
                break;
            }
            // The text and its newline. Larger limits would let the receive take bytes that belong
            // to the next argument or packet.
            maxbytes = n + 1;
            size_t offset;
            error = takeBytes(in, &maxbytes, static_cast<size_t>(n), &offset);
            if (error != nullptr) break;
            int ch;
            error = nextByte(in, &maxbytes, &ch);
            // A carriage return before the newline is accepted. It is not part of the announced
            // length, so the limit has reached 1 by now and the newline is fetched on its own if
            // it is not there yet.
            if (error == nullptr && ch == '\r') error = nextByte(in, &maxbytes, &ch);
            if (error != nullptr) break;
            if (ch != '\n') {
                malformed = true;
                break;
            }
            // Intern straight from the buffer: the byte after the text is
            // already checked, so it can stand in for the terminator.
            unsigned char* text = ipc->buffer + offset;
            unsigned char saved = text[n];
            text[n] = '\0';
            char* copy = Str_Save_Ex(nullptr, reinterpret_cast<char*>(text));
            text[n] = saved;
            if (copy == nullptr) {
                malformed = true;
                break;
            }
            dbp_arg* arg = newArg(DBP_ARG_STRING);
            arg->value.s = copy;
            dbp_addArg(packet, arg);
            break;
        }
        case DBP_ARG_DATA: {
            int n;
            if (!parseLength(line, n)) {
                malformed = true;
                break;
            }
            if (n == 0) {
                dbp_addDataArg(packet, 0, nullptr, 0);
                break;
            }
            // No newline follows data, so the limit is exactly the length.
            maxbytes = n;
            size_t offset;
            size_t before = static_cast<size_t>(ipc->readPos - ipc->buffer);
            error = takeBytes(in, &maxbytes, static_cast<size_t>(n), &offset);
            if (error != nullptr) {
                if (!isWouldBlock(error))
                    logger().writeLn(2, "DBP_ARG_DATA getchar failed, count/value = %d/%d, maxbytes=%d",
                                     static_cast<int>(static_cast<size_t>(ipc->readPos - ipc->buffer) - before), n,
                                     maxbytes);
                break;
            }
            // Copied only once every byte is here, so a packet that arrives
            // in pieces costs no copy per piece.
            char* data = dbp_newData(n);
            if (data == nullptr) {
                malformed = true;
                break;
            }
            memcpy(data, ipc->buffer + offset, static_cast<size_t>(n));
            dbp_addDataArg(packet, n, data, 1);
            break;
        }
        default: break;
        }
    }

    if (error == nullptr && malformed && clientRules) error = protocolError();

    // The stream gives up what the reader went through (a transport
    // failure leaves nothing to take).
    if (error == nullptr || error == protocolError()) {
        const char* text = settle(in);
        if (text != nullptr && error == nullptr) {
            // A transport failure while settling outranks a merely malformed packet, and also
            // turns a fully read packet into a failed one.
            error = text;
            malformed = false;
        }
    }

    if (error != nullptr) {
        if (isWouldBlock(error)) {
            // Not complete yet: the bytes stay; the next call starts over,
            // or, once the header was read, at the argument it stopped in.
            ipc->readPos = ipc->buffer;
            // The arguments read so far are kept together with the start of the one that was cut
            // off, whose bytes are parsed again next time. Without a packet the header was
            // incomplete and is read again from its first byte.
            if (packet != nullptr) {
                auto partial = std::make_unique<PartialPacket>();
                partial->packet = packet;
                partial->nextArgument = argumentStart;
                ipc->partialRead = std::move(partial);
                return error;
            }
        } else {
            if (trace) {
                logger().write(2, "Unable to receive packet or bad packet from [%s:%d->%d]: %s\n",
                               ipc->peer ? ipc->peer : "", ipc->sd(), ipc->sd_client(), error);
                traceWith(" Bad packet: ", packet);
            }
            // After any other error nothing in the block can be continued, so the bytes go, and
            // the packet is destroyed below.
            emptyBuffer(ipc);
        }
        dbp_destroyPacket(packet);
        return error;
    }
    if (malformed) {
        if (trace) {
            logger().write(2, "Unable to receive packet or bad packet from [%s:%d->%d]\n", ipc->peer ? ipc->peer : "",
                           ipc->sd(), ipc->sd_client());
            traceWith(" Bad packet: ", packet);
        }
        // The caller sees null for both the text and the packet here; the trace is the one place
        // that mentions it.
        emptyBuffer(ipc);
        dbp_destroyPacket(packet);
        return nullptr;
    }

    if (trace) traceWith("Received packet: ", packet);
    *out = packet;
    emptyBuffer(ipc);
    return nullptr;
}

const char* dbp_receivePacket(IPC* ipc, dbp_packet** out) {
    if (out != nullptr) *out = nullptr;
    if (ipc == nullptr) return protocolError();
    // Failures are injected on purpose at error_rate in a thousand: 5 makes about one call in 200
    // disconnect the stream, mark it broken and return the injected error text. Zero turns this
    // off.
    if (error_rate > 0 && random() % 1000 < error_rate) {
        logger().write(6, "Receive: Injecting socket error into IPC\n");
        ipcDisconnect(ipc);
        ipc->broken = 1;
        return String_IpcInjectedError_Mess_EN_PRIVATE;
    }
    return dbp_readPacket(ipc, out, false);
}

// ---------------------------------------------------------------------------
// Trace.

void dbp_printPacket(const dbp_packet* packet) { printPacket(packet, false); }

// Looks up trace names and always yields printable text: 'F','R' gives "File" and "Read", while an
// unlisted type of a known class gives the class name and "Unknown". Either result pointer may be
// null.
void dbp_getClassAndType(char packetClass, char packetType, const char** className, const char** typeName) {
    struct TypeName {
        char letter;
        const char* name;
    };
    // Each list ends at a null name, not at a zero letter, because the admin list has a real entry
    // for the letter '\0'.
    static const TypeName none[] = {{'0', "None"}, {0, nullptr}};
    static const TypeName admin[] = {
        {'\0', "LoginReply"}, {'A', "MgmtConnect"}, {'B', "Broadcast"}, {'C', "Connect"},
        {'D', "Disconnect"}, {'E', "SetOption"}, {'F', "Failure"}, {'G', "GetOption"},
        {'I', "Internals"}, {'K', "LockAvailable"}, {'L', "DeleteOption"}, {'M', "Message"},
        {'N', "GetNotificationSettings"}, {'O', "MessageFrom"}, {'R', "Reconnect"}, {'S', "Success"},
        {'T', "RegisterSessions"}, {'U', "Unicast"}, {'X', "GetClientOption"}, {'Y', "SetClientOption"},
        {'Z', "DeleteClientOption"}, {'a', "MgmtConnect-S"}, {'g', "HrvSignUsers"}, {'l', "Login"},
        {'r', "Reconnect-S"}, {'v', "HrvUserSave"}, {'y', "ChallengeResponse"}, {0, nullptr}};
    static const TypeName archive[] = {
        {'A', "Archive"}, {'B', "Server Archive"}, {'C', "Server Archive Cmd"}, {'F', "Partial Archive"},
        {'G', "Partial Server Archive"}, {'P', "Progress"}, {'R', "Restore"}, {'U', "Server UnZip file"},
        {'Z', "Server Zip file"}, {0, nullptr}};
    static const TypeName cache[] = {{'A', "Abandon"}, {'C', "Close"}, {0, nullptr}};
    static const TypeName data[] = {{'D', "SendDcn"}, {'L', "GetLockedNumber"}, {'Q', "LockQuery"},
                                    {'R', "LockRequest"}, {'T', "ModuleLock"}, {0, nullptr}};
    static const TypeName file[] = {
        {'B', "SymbolicLink"}, {'C', "Close"}, {'D', "Delete"}, {'E', "Exists"}, {'G', "DirCopy"},
        {'H', "DirList"}, {'I', "NewIndex"}, {'K', "Copy"}, {'L', "Lock"}, {'M', "DirCreate"},
        {'N', "Rename"}, {'O', "Open"}, {'R', "Read"}, {'S', "Stream"}, {'U', "Unlock"},
        {'V', "DirVersion"}, {'W', "Write"}, {'X', "DirDelete"}, {'Y', "IndexList"}, {0, nullptr}};
    static const TypeName index[] = {{'C', "Create"}, {'D', "Delete"}, {'G', "Get"}, {'L', "List"},
                                     {'R', "Rename"}, {0, nullptr}};
    static const TypeName mgmt[] = {{'A', "Authorize"}, {'B', "ServerLogging"}, {'C', "Connections"},
                                    {'K', "KillServer"}, {'L', "Locks"}, {'P', "Password"},
                                    {'T', "KillProcess"}, {'U', "Users"}, {'X', "Unlock"}, {0, nullptr}};
    static const TypeName notify[] = {{'P', "Progress"}, {'S', "Shutdown"}, {0, nullptr}};
    struct ClassName {
        char letter;
        const char* name;
        const TypeName* types;
    };
    static const ClassName classes[] = {
        {'0', "None", none},      {'A', "Admin", admin}, {'B', "Archive", archive},   {'C', "Cache", cache},
        {'D', "Data", data},      {'F', "File", file},   {'I', "Index", index},       {'M', "Management", mgmt},
        {'N', "Notify", notify}};
    const char* cname = "Unknown";
    const char* tname = "Unknown";
    for (const ClassName& c : classes) {
        if (c.letter != packetClass) continue;
        cname = c.name;
        for (const TypeName* t = c.types; t->name != nullptr; ++t) {
            if (t->letter == packetType) {
                tname = t->name;
                break;
            }
        }
        break;
    }
    if (className != nullptr) *className = cname;
    if (typeName != nullptr) *typeName = tname;
}

// ---------------------------------------------------------------------------
// Reply cache.

namespace {

// The success reply to a File Stream request, by the names in dbp_getClassAndType.
bool isStreamReply(const dbp_packet* p) {
    return p->packetClass == 'A' && p->packetType == 'S' && p->replyClass == 'F' && p->replyType == 'S';
}

}  // namespace

// On true the list owns the packet. Append in rising sequence order, since dbp_cachedResponse and
// dbp_uncachePackets stop at the first number that is too high. Timestamp and spare are cleared,
// so a reply sent again carries zeros there.
bool dbp_cachePacket(dbp_packet* packet, dbp_packetList** head, dbp_packetList** tail, int64_t offset) {
    if (packet == nullptr || head == nullptr || tail == nullptr) return false;
    packet->timestamp = 0;
    packet->spare = 0;
    if (isStreamReply(packet)) {
        dbp_arg* first = packet->firstArg;
        if (first != nullptr && first->kind == DBP_ARG_DATA && first->value.d != nullptr) {
            // The bytes are read again from the file when the reply is re-sent.
            if ((first->owned & 1) != 0) dbp_disposeData(first->value.d);
            // The length stays as it was. dbp_sendPacket refuses such a reply until bytes are put
            // back, and fileOffset records the offset the caller gave for them.
            first->value.d = nullptr;
            first->owned = 0;
            first->fileOffset = offset;
        }
    }
    dbp_packetList* node = new dbp_packetList;
    node->packet = packet;
    node->next = nullptr;
    if (*tail == nullptr || *head == nullptr)
        *head = node;
    else
        (*tail)->next = node;
    *tail = node;
    return true;
}

// The result still belongs to the list and must not be destroyed by the caller. The search ends at
// the first higher number, as the list rises.
dbp_packet* dbp_cachedResponse(int sequence, dbp_packetList* head) {
    for (dbp_packetList* node = head; node != nullptr; node = node->next) {
        if (node->packet == nullptr) continue;
        if (node->packet->seqNumber == sequence) return node->packet;
        if (node->packet->seqNumber > sequence) break;
    }
    return nullptr;
}

// Frees replies numbered below the acknowledged one. With 3, 4, 5 and 6 cached, acknowledging 5
// frees 3 and 4. A negative number empties the list.
void dbp_uncachePackets(int acknowledged, dbp_packetList** head, dbp_packetList** tail) {
    if (head == nullptr) return;
    while (*head != nullptr) {
        dbp_packetList* node = *head;
        dbp_packet* p = node->packet;
        if (acknowledged >= 0 && p != nullptr && p->seqNumber >= acknowledged) break;
        *head = node->next;
        // The hook runs before the packet is destroyed, and after the head has moved past its
        // node.
        if (p != nullptr && isStreamReply(p) && dbp_streamReplyReleased != nullptr) dbp_streamReplyReleased(p);
        dbp_destroyPacket(p);
        delete node;
    }
    // Removal is from the front, so the tail stays right until the list is empty; then it has to
    // be cleared, or it would point at a freed node.
    if (*head == nullptr && tail != nullptr) *tail = nullptr;
}

// ---------------------------------------------------------------------------
// Handshake keys and digests.

unsigned hexEncode(const unsigned char* bytes, unsigned n, char* out, unsigned size) {
    static const char digits[] = "0123456789ABCDEF";
    // Two digits per byte and the terminator must fit, so 20 bytes need a size of at least 41; 40
    // throws. The product is formed in 64 bits so that a large n cannot wrap.
    if (2ull * n >= size)
        VORDA_THROW(VordaException,
                    VordaException::ArgsDef("Internal_HexEncode", "hexEncode(%COUNT,%SIZE) buffer too small", "COUNT",
                                            static_cast<int>(n), "SIZE", static_cast<int>(size)),
                    nullptr);
    for (unsigned i = 0; i < n; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    out[2 * n] = '\0';
    return 2 * n;
}

// Each random byte becomes two hex digits, so out needs room for HANDSHAKE_KEY_LENGTH characters
// and a terminator; hexEncode throws if it is smaller.
int createHandshakeKey(char* out, unsigned size) {
    unsigned char bytes[HANDSHAKE_KEY_LENGTH / 2];
    randBytes(bytes, sizeof bytes);
    hexEncode(bytes, sizeof bytes, out, size);
    return HANDSHAKE_KEY_LENGTH;
}

const char* handshakeDigestKey(bool secondKey) {
    // Read on each use so a replaced setting takes effect; handshakes are rare.
    static std::string keys[2];
    std::string& key = keys[secondKey ? 1 : 0];
    key = secondKey ? cryptoSetting(HANDSHAKE_KEY2_SETTING, HANDSHAKE_KEY2_DEFAULT)
                    : cryptoSetting(HANDSHAKE_KEY_SETTING, HANDSHAKE_KEY_DEFAULT);
    return key.c_str();
}

// Digests first and second joined in that order with HMAC-SHA1 and writes the result as uppercase
// hex, 40 digits for the full 20 bytes. Both peers need the same order and the same key. With a
// null argument, out is left unwritten.
void encodeChallengeStr(char* out, unsigned size, const char* first, const char* second, bool secondKey) {
    if (out == nullptr || first == nullptr || second == nullptr) return;
    std::string joined(first);
    joined += second;
    const char* key = handshakeDigestKey(secondKey);
    std::string digest = cryptString_hmacSHA1(joined.data(), static_cast<int>(joined.size()), key,
                                              static_cast<int>(strlen(key)));
    hexEncode(reinterpret_cast<const unsigned char*>(digest.data()), static_cast<unsigned>(digest.size()), out,
              size);
}

// False when a digest byte is zero, which is no rare event: for evenly spread bytes it happens to
// about 7.5 percent of 20-byte digests, 1 - (255/256)^20. It joins the texts and picks the key as
// encodeChallengeStr does, so the two must change together.
bool challengeDigestComplete(const char* first, const char* second, bool secondKey) {
    if (first == nullptr || second == nullptr) return false;
    std::string joined(first);
    joined += second;
    const char* key = handshakeDigestKey(secondKey);
    unsigned char digest[20];
    cryptString_hmacSHA1(joined.data(), static_cast<int>(joined.size()), key, static_cast<int>(strlen(key)), digest,
                         static_cast<int>(sizeof digest));
    for (unsigned char byte : digest)
        if (byte == 0) return false;
    return true;
}

// The comparison is byte for byte, so hex digits in the other letter case do not match. A null on
// either side is a mismatch.
bool responsesEqual(const char* expected, const char* given) {
    if (expected == nullptr || given == nullptr) return false;
    const size_t expectedLength = strlen(expected);
    const size_t givenLength = strlen(given);
    // Every byte of the expected text is looked at whatever the answer, so
    // the time taken tells nothing about how much of it matched.
    unsigned char difference = expectedLength == givenLength ? 0 : 1;
    for (size_t i = 0; i < expectedLength; ++i) {
        // Past the end of a shorter answer a zero stands in, so the loop runs its full length
        // without reading outside the text. The length difference was already recorded above.
        unsigned char g = i < givenLength ? static_cast<unsigned char>(given[i]) : 0;
        difference |= static_cast<unsigned char>(static_cast<unsigned char>(expected[i]) ^ g);
    }
    return difference == 0;
}

}  // namespace VordadProtocol

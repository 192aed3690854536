// The packet protocol (version 10.6): the in-memory packet, its builders and
// getters, the writer and reader over an IPC connection end, the packet
// trace, the reply-cache list, and the handshake key and digest functions.
//
// Wire format: a header line "P<conn>,<seq>,<ack>,<4 letters>,<ts>,<spare>,<n>\n"
// followed by exactly n arguments: "I<int>\n", "L<int64>\n",
// "S<len>,<bytes>\n" (a "\r" before the newline is accepted) and
// "D<len>\n<raw bytes>". Input is bounded: a string or data argument over
// DBP_MAX_ARG_LENGTH bytes, a header line over 998 characters or a number
// that does not fit is malformed and refused before anything is allocated.
//
// Ownership: a packet belongs to whoever created or received it until
// dbp_destroyPacket; a packet put in a reply cache belongs to that cache.
// String arguments hold their own interned copies; data arguments hold a
// pointer, freed with the packet when the owned flag is set. Result texts
// are NULL for success, otherwise a static text or an interned text.
// Threads: single-threaded; one loop calls the codec for one connection at
// a time. Traces never show the password argument of a Management
// Authorize or Management Password packet.
#ifndef VORDA_DATABASE_PROTOCOL_H
#define VORDA_DATABASE_PROTOCOL_H

#include <cstdint>

class IPC;

// "database protocol error": the reader's and writer's failure text.
extern const char String_Protocol_Error_Mess_EN_PRIVATE[];
extern const char String_Protocol_Error_G11NID[];

namespace VordadProtocol {

constexpr int VDBP_PROTOCOL_MAJOR = 10;
constexpr int VDBP_PROTOCOL_MINOR = 6;

extern const char packetFormat[];              // "P%d,%d,%d,%c%c%c%c,%d,%d,%u\n"
extern const char iArgFormat[];                // "%c%d\n"
extern const char dArgFormat[];                // "%c%d\n"
extern const char sArgFormat[];                // "%c%d,%s\n"
extern const char i64ArgFormat[];              // "%c%lld\n"
extern const char int64ArgDebugFormatString[]; // " L(%lld)"

constexpr int DBP_I_OVERHEAD = 2;    // "I\n"
constexpr int DBP_I64_OVERHEAD = 2;  // "L\n"
constexpr int DBP_S_OVERHEAD = 3;    // "S,\n"
constexpr int DBP_D_OVERHEAD = 2;    // "D\n"

// The shortest possible packet: the header "P0,0,0,AAAA,0,0,0\n".
constexpr int DBP_MINIMUM_PACKET_SIZE = 18;
int getMinimumPacketSize();

// The send buffer on the stack; larger packets get one allocation of their
// planned size plus DBP_HEADER_RESERVE.
constexpr int DBP_SEND_BUFFER_SIZE = 7168;
constexpr int DBP_HEADER_RESERVE = 100;
// Line buffer of the reader: a header or number text holds at most
// DBP_LINE_BUFFER_SIZE - 1 characters.
constexpr int DBP_LINE_BUFFER_SIZE = 1000;
// The longest string or data argument the reader accepts (64 MiB).
constexpr int DBP_MAX_ARG_LENGTH = 64 * 1024 * 1024;

// Argument kinds.
enum : int {
    DBP_ARG_INTEGER = 'I',
    DBP_ARG_INTEGER64 = 'L',
    DBP_ARG_STRING = 'S',
    DBP_ARG_DATA = 'D'
};

struct dbp_arg {
    int kind = 0;
    union {
        int32_t i;
        int64_t i64;
        char* s;      // interned
        char* d;      // data buffer (dbp_newData when owned)
    } value{};
    int64_t fileOffset = 0;   // the data of a cached File Stream reply
    int length = 0;           // data bytes
    unsigned owned = 0;       // bit 0: the packet frees the data buffer
    dbp_arg* next = nullptr;
};

struct dbp_packet {
    int seqNumber = 0;
    int ackNumber = 0;
    int connId = 0;
    char packetClass = '0';
    char packetType = '0';
    char replyClass = '0';
    char replyType = '0';
    int timestamp = 0;        // before sending: non-zero stamps the server time
    int spare = 0;
    unsigned numArgs = 0;     // declared
    unsigned argsAdded = 0;
    dbp_arg* firstArg = nullptr;
    dbp_arg* lastArg = nullptr;
};

// A node of a reply cache (head and tail kept by the owner), in send order.
struct dbp_packetList {
    dbp_packet* packet = nullptr;
    dbp_packetList* next = nullptr;
};

// ---- Construction and release ----
dbp_packet* dbp_returnPacket(char packetClass, char packetType, char replyClass,
                             char replyType, int timestamp, int spare, unsigned numArgs);
dbp_packet* dbp_successPacket(const dbp_packet* request, unsigned numArgs);
// Failure reply carrying the text; NULL when the argument cannot be added.
dbp_packet* dbp_errorPacket(char requestClass, char requestType, const char* text);
// Frees every argument and the packet; NULL is accepted. Returns NULL.
const char* dbp_destroyPacket(dbp_packet* packet);
char* dbp_newData(int n);
void dbp_disposeData(char* data);

// ---- Adding arguments (false when the packet is NULL or already full) ----
bool dbp_addArg(dbp_packet* packet, dbp_arg* arg);   // takes arg over on success
bool dbp_addIntegerArg(dbp_packet* packet, int32_t value);
bool dbp_addInteger64Arg(dbp_packet* packet, int64_t value);
bool dbp_addStringArg(dbp_packet* packet, const char* text);   // interned copy
// Stores the pointer, not a copy; owned set: the packet frees it.
bool dbp_addDataArg(dbp_packet* packet, int length, char* data, unsigned owned);

// ---- Reading arguments (numbered from 0; false and the output untouched
// when the output is NULL, n is not below the declared count, or the
// argument is missing or of another kind) ----
dbp_arg* dbp_getArg(const dbp_packet* packet, unsigned n);
bool dbp_getIntegerArg(const dbp_packet* packet, unsigned n, int32_t* out);
bool dbp_getInteger64Arg(const dbp_packet* packet, unsigned n, int64_t* out);
// Moves the text out: the caller owns the interned text, the argument is
// left empty.
bool dbp_getStringArg(dbp_packet* packet, unsigned n, char** out);
// An interned copy for the caller; the argument stays.
bool dbp_getStringArgCopy(const dbp_packet* packet, unsigned n, char** out);
// The argument's text moved out (the shared empty text when none).
char* dbp_stringValue(dbp_arg* arg);
bool dbp_getDataArgLength(const dbp_packet* packet, unsigned n, int* out);
// Copies the bytes into a buffer the caller sized from the length.
bool dbp_getDataArg(const dbp_packet* packet, unsigned n, char* destination);
// The pointer itself; the argument's owned flag becomes `owned` (0: the
// caller takes the buffer over).
bool dbp_getDataArgPtr(dbp_packet* packet, unsigned n, char** out, unsigned owned);
// The text of a failure reply, moved out (interned); for anything else
// "database protocol error" (static).
char* dbp_getErrorMessage(dbp_packet* packet);
int dbp_stringArgSize(int n);
int dbp_integerArgSize();

// ---- Transfer ----
// One send of the whole packet; the packet stays the caller's.
const char* dbp_sendPacket(const dbp_packet* packet, IPC* ipc);
// NULL and a packet; or an error text and no packet; or, for a malformed
// argument line, NULL and no packet. "Data not ready at TCP/IP socket" means
// the packet is not complete yet: its bytes stay buffered for the next call.
const char* dbp_receivePacket(IPC* ipc, dbp_packet** out);
// The reader shared by the server and the administration client, without
// fault injection. With clientRules set, a malformed argument line is
// reported as "database protocol error" instead of NULL without a packet.
const char* dbp_readPacket(IPC* ipc, dbp_packet** out, bool clientRules);
// The reader's byte source: the next byte (0-255) of the receive buffer,
// receiving at most *maxbytes more bytes when the buffer is used up.
const char* dbp_getchar(IPC* ipc, int* maxbytes, int* ch);

// ---- Trace ----
// True when packets are traced: the logger's level is above 1 and not 5, or
// the program's log4cxx logger is enabled.
bool dbp_tracingOn();
void dbp_printPacket(const dbp_packet* packet);
// Names of a class and type letter for traces ("Unknown" when not listed).
void dbp_getClassAndType(char packetClass, char packetType, const char** className,
                         const char** typeName);

// ---- Reply cache ----
// Appends the packet (zeroing its timestamp and spare); a File Stream
// success reply keeps no data, only `offset`. False for a NULL packet or list.
bool dbp_cachePacket(dbp_packet* packet, dbp_packetList** head, dbp_packetList** tail,
                     int64_t offset);
dbp_packet* dbp_cachedResponse(int sequence, dbp_packetList* head);
// Destroys cached packets below `acknowledged` (all when it is negative).
void dbp_uncachePackets(int acknowledged, dbp_packetList** head, dbp_packetList** tail);
// Called with each File Stream success reply just before the cache destroys
// it, so the server can close a stream whose last piece was acknowledged.
// NULL (the default) does nothing.
extern void (*dbp_streamReplyReleased)(dbp_packet* reply);

// ---- Handshake keys and digests ----
// Length of a handshake key text: 32 random bytes in upper-case hex.
constexpr int HANDSHAKE_KEY_LENGTH = 64;
// Fills out (size above 64) with a new key text; returns 64.
int createHandshakeKey(char* out, unsigned size);
// 2n upper-case hex characters and a terminator; throws VordaException
// "hexEncode(n,size) buffer too small" when 2n is not below size.
unsigned hexEncode(const unsigned char* bytes, unsigned n, char* out, unsigned size);
// The response for (first, second): upper-case hex of the HMAC-SHA1 of the
// joined texts under the first digest key (the second with secondKey), cut
// before the digest's first zero byte. Nothing is written when a text is NULL.
void encodeChallengeStr(char* out, unsigned size, const char* first, const char* second,
                        bool secondKey);
// True when the digest of (first, second) has no zero byte, so its response
// is the full 40 characters. A server drawing a challenge whose digest it
// can compute draws again until this holds.
bool challengeDigestComplete(const char* first, const char* second, bool secondKey);
// Compares two responses in time that depends only on their lengths.
bool responsesEqual(const char* expected, const char* given);
// The digest key (kind 1 selects the second), from its setting or the
// built-in default (database/handshake_defaults.h).
const char* handshakeDigestKey(bool secondKey);

}  // namespace VordadProtocol

#endif

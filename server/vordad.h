// vordad: the server's process-wide settings, the connection record
// (VordadProtocol::Process), the connection list and its single poll loop,
// the connection services that request handlers use (sending, messages,
// client options, temporary directories, deferred operations, queries over
// all connections) and connection housekeeping and teardown.
//
// Ownership: the connection list owns every Process; a Process owns its
// stream, held locks, open-file list, last request, pending reply, reply
// cache, option map, temporary-directory list and cache stack, and
// KillProcess releases them. Error results are texts, null for success;
// a returned text is either a static text or an interned copy, and callers
// never free it.
//
// Threads: everything here runs on the server's one main thread, except
// where a comment says otherwise.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>

class IPC;           // general/ipc.h
struct cache_list;   // a connection's transaction cache levels

namespace SSL { class SslEnvFactory; }

namespace VordadProtocol {

struct dbp_packet;      // database/protocol.h
struct dbp_packetList;  // database/protocol.h
class DBFILE;           // database/dbfile.h

// A connection's claim on a server lock (its entry in Process::heldLocks).
struct HeldLock {
    char* name = nullptr;         // interned, owned
    unsigned char pending = 0;    // the claim is queued
    int mode = 0;                 // 1 exclusive, 2 shared
    int useCount = 0;
};

// An open file in the server's file table, by file number.
struct FileNode {
    char* name = nullptr;               // interned, owned
    DBFILE* file = nullptr;
    const char* writeResult = nullptr;  // failure of a deferred write, or null
};

// ---------------------------------------------------------------------------
// Process-wide settings, filled at start-up (vordad main) and read by the
// request handlers.

extern unsigned short portno;
extern int reconnect_timeout;            // seconds
extern int inactiveClientPollInterval;   // seconds
extern int receive_delay_ms;
extern unsigned debugLevel;
extern char* logfile;                    // interned, may be null
extern char* logxConfFile;               // interned, may be null
extern char* minClientVersion;           // interned, may be null
extern char* maxClientVersion;           // interned, may be null
extern int fileDescriptorsLimit;
extern int connectionLimit;
extern bool checkHandshake;

extern std::string dcnEnabled;
extern std::string dcnBrokerUri;
extern std::string dcnChannelName;
extern std::string ernEnabled;
extern std::string serverSecurityEnabled;
extern std::string serverSecurityBrokerHost;
extern std::string serverSecurityBrokerPort;
extern std::string serverSecurityAuthentication;

extern bool storectlpsswdreset;
extern unsigned char tempDbasepasswdhash[1000];
extern unsigned char tempDbasepasswdseed[32];

extern IPC* ipc;   // the listening end

// Set to stop the main loop (KillServer, notify Shutdown, listening error).
extern int shutdownserver;

// Work items of the current pass; code that makes a connection
// PROC_RUNNING outside the loop adds 1.
extern int runnable_procs;
// The last poll reported events.
extern bool got_io;

// Per-run handshake texts for the archive programs; never logged or stored.
struct FixedChallengeResponse {
    static char serverNotifyKey[1000];
    static char clientResponseKey[1000];
    static char calculatedHandshake[1000];
    static void init();
};

// ---------------------------------------------------------------------------
// The connection record.

enum ProcState {
    PROC_INITIALIZING = 0,
    PROC_WAIT_INPUT = 1,
    PROC_WAIT_OUTPUT = 2,
    PROC_WAIT_CHILD = 3,
    PROC_WAIT_RECONNECT = 4,
    PROC_WAIT_LOCK = 5,
    PROC_RUNNING = 6,
    PROC_HALTED = 7,
    PROC_SHUTDOWN = 8,
};

// The state's log name; "UNKNOWN" for a value outside the table.
const char* procStateName(int state);

// Deferral kinds: work a handler leaves for after its reply, or a wait.
enum DeferralKind {
    DEFER_NONE = 0,
    DEFER_CLOSE_CACHE = 1,   // commit the transaction cache after the reply
    DEFER_FILE_WRITE = 2,    // write file data after the reply
    DEFER_CHILD = 3,         // waiting for a child process
    DEFER_STREAM = 5,        // a file is being streamed
    DEFER_SECURITY = 6,      // a server-security check is outstanding
};

// Child states of DEFER_CHILD.
enum ChildState {
    CHILD_STARTING = 0,
    CHILD_RUNNING = 1,
    CHILD_FINISHED = 2,
    CHILD_END_WHEN_FINISHED = 3,
};

// The arguments of the deferral kinds; only the fields of the current kind
// mean anything. Pointers are owned as noted.
struct DeferralArgs {
    // DEFER_CLOSE_CACHE
    unsigned commitNested = 0;
    char* commitLockName = nullptr;     // interned, owned; may be null
    char* commitNotifyText = nullptr;   // interned, owned; may be null
    // DEFER_FILE_WRITE
    FileNode* writeNode = nullptr;
    int writeCount = 0;
    char* writeData = nullptr;          // owned data buffer (dbp_newData)
    // DEFER_CHILD
    int childState = CHILD_STARTING;
    // DEFER_STREAM
    DBFILE* streamFile = nullptr;
    int streamFileNumber = 0;
    int64_t streamOffset = 0;
};

class Process {
public:
    explicit Process(IPC* accepted);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    IPC* stream = nullptr;                       // owned; null while waiting to reconnect
    std::map<char*, HeldLock*> heldLocks;        // keyed by interned name (pointer order)
    std::list<int> openFiles;                    // file numbers, newest first
    int state = PROC_INITIALIZING;
    int adminAuthorisation = 0;                  // 0 none, 1 authorised, 2 refused
    dbp_packet* lastRequest = nullptr;           // owned
    dbp_packet* pendingReply = nullptr;          // owned
    dbp_packetList* replyCacheHead = nullptr;    // owned list
    dbp_packetList* replyCacheTail = nullptr;
    Process* next = nullptr;                     // connection list links
    Process* prev = nullptr;
    int connId = -1;
    int clientProtocolMajor = 0;
    int clientProtocolMinor = 0;
    cache_list* cacheStack = nullptr;
    int deferralKind = DEFER_NONE;
    DeferralArgs deferral;
    int streamPush = 0;
    int nextSendNumber = 0;
    int expectedReceiveNumber = 0;
    char* user = nullptr;                        // interned
    char* host = nullptr;                        // interned
    int lockDeadline = 0;                        // server seconds
    int childProgress = 0;
    int progressTime = 0;                        // server seconds
    int reconnectDeadline = 0;                   // server seconds
    std::set<std::string> tmpDirs;
    std::map<std::string, std::string> clientOptions;
    unsigned char handshakePending = 1;
    unsigned char handshakeFailed = 0;
    char challenge[1000] = {};
    unsigned char challengeRequested = 0;
    int keyKind = -1;
    // The key text of a handshake-style connect; the challenge is drawn so
    // that its response for this key is never shortened (see newChallenge).
    std::string clientKeyText;
    // Index of this record's entry in the current poll set, -1 when none.
    int pollIndex = -1;

    // Drops the stream and starts the reconnect wait.
    void setReconnectState(const char* reason);
    bool descriptorsValid() const;
    std::string getLogDescription() const;

    // Per-connection client options.
    const char* getOptionValue(const char* name, std::string& value) const;
    void setOptionValue(const char* name, const std::string& value);
    const char* deleteOptionValue(const char* name);

    // Per-connection temporary directories, deleted with the record.
    void addTmpDir(const char* name);
    const char* removeTmpDir(const char* name);
    static const char* deleteDirectory(const char* name);
    void deleteTmpDirs();

    // The handshake check of one response (clears handshakePending on
    // success, sets handshakeFailed otherwise). Defined in protoper.cpp.
    bool checkHandshakeResponse(const char* challengeText, const char* key,
                                const char* response);

    // Releases everything deferred; used by teardown.
    void clearDeferral();
};

// The connection list: new records at the tail; a served record moves to
// the tail so the run order rotates.
struct ProcList {
    Process* head = nullptr;
    Process* tail = nullptr;
    void append(Process* p);
    void unlink(Process* p);
    void moveToTail(Process* p);
};
extern ProcList procs;

// ---------------------------------------------------------------------------
// The loop and one step of a connection.

// Serves until shutdownserver is set (0) or the listening socket fails (1).
int mainProcessLoop(IPC* listening);
const char* RunProcess(Process* connection);

// ---------------------------------------------------------------------------
// Connection services.

const char* db_server_sendPacket(dbp_packet* packet, Process* connection, bool takeNumber);
const char* db_server_sendPacket(dbp_packet* packet, Process* connection);
const char* db_server_sendMessageFrom(const char* first, const char* second,
                                      Process* sender, Process* receiver);
const char* db_server_sendLockAvailableMessage(const char* lockName, int a, unsigned b,
                                               Process* connection);
const char* db_server_broadcastPacket(dbp_packet* request, Process* sender);

// Publishes a data-change notification given in token-stream form (the text
// a Cache Close carried); failures are logged, never returned.
void publishNotification(const char* text);

void SetDeferredFileWrite(Process* connection, FileNode* node, int count, char* data);
void SetDeferredCloseCache(Process* connection, unsigned nested, char* notifyText);
void SetDeferredCacheLockfile(Process* connection, const char* lockName);

extern const char userListFormat[];   // "%d%c%s@%s"
extern const char lockListFormat[];   // "%d:%s:%d:%d:%s"
// Size of one line buffer handed to serv_Users.
constexpr int USER_LINE_SIZE = 1024;

// Counts the connections that have been answered at least once; with
// lines, also writes one line per such connection (USER_LINE_SIZE each).
const char* serv_Users(int* count, char (*lines)[USER_LINE_SIZE]);
const char* serv_LockedFiles(int* count, std::string* lines);
const char* serv_forceUnlockFile(int connId, const char* lockName);
const char* serv_shutdownProcess(int connId);
Process* db_proc_from_procid(int connId);

// ---------------------------------------------------------------------------
// Housekeeping and teardown.

void service_periodic_timeout();
void doProcessCleanup();
void KillProcess(Process* connection);

// ---------------------------------------------------------------------------
// Start-up pieces.

int ProcessCommandLine(int argc, char** argv);
int toInt(const char* optionName, int defaultValue);
bool isTrue(const char* optionName, bool defaultValue);
void post_CL_init_notifications();
const char* serv_setLoggingLevel(const char* logFile, unsigned level,
                                 const char* xmlConfigFile, int unused);
void serv_ensureStandardHeaderLogged();

// The whole run of vordad; returns the exit status.
int vordadMain(int argc, char** argv);

}  // namespace VordadProtocol

// Global settings of the server.
extern const char* pname;
extern char* reqhome;
extern char* sys_hostname;
extern const char* secureModeEnabled;
extern const char* secureModeFilePath;
extern const char* secureModeCertLabel;
extern const char* secureModeReceiveTimeout;
extern bool sp800_131CompliantSecurity;
extern bool strictSha2Certificates;
extern bool allowTls10And11Connections;
extern bool allowSha1Certificates;

void logGlobalSecurityValues();

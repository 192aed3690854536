// IPC: one end of a byte stream between a client and the server (TCP, plain
// or inside TLS; Unix-domain variants exist but neither program uses them).
//
// An IPC owns its socket objects and the receive buffer that the packet codec
// (database/protocol.h) reads through and may grow; it knows nothing of
// packets. Every ipc* function that can fail returns a result text: NULL for
// success, otherwise a static catalogue text or an interned text (system
// error texts, exception texts) that the caller may release with
// Str_Delete_Ex (releasing a static text changes nothing).
//
// Sends block until the system took every byte, but never longer than
// IPC_SEND_PROGRESS_TIMEOUT seconds without progress ("IPC timed out"), so
// one peer that stops reading cannot stall the server. Receives wait at most
// the given time-out; 0 takes only what is already waiting.
// Threads: each program uses its connections from one thread; nothing here
// is locked.
#ifndef VORDA_GENERAL_IPC_H
#define VORDA_GENERAL_IPC_H

#include <cstdint>
#include <memory>
#include <string>

#include "general/ISocket.h"

struct BUF;
namespace SSL { class SslEnvFactory; }

// The kind of a connection end.
enum IpcType {
    IpcLocalClient = 1,
    IpcLocalServer = 2,
    IpcTcpClient = 3,
    IpcTcpServer = 4
};

// Size of the receive buffer every end starts with.
constexpr int IPC_RECEIVE_BUFFER_SIZE = 7168;
// A send that makes no progress for this many seconds fails.
constexpr int IPC_SEND_PROGRESS_TIMEOUT = SOCKET_SEND_PROGRESS_TIMEOUT;
// Receive time-outs are capped at this many seconds.
constexpr int IPC_MAX_RECEIVE_TIMEOUT = 2147483;

// Process-wide settings read here.
extern int error_rate;     // injected send/receive faults per thousand; 0 off
extern int runAsVordanet;  // listen backlog 1 instead of 5 when set

// The result texts of this unit (static catalogue texts).
extern const char String_IpcNotConnected_Mess_EN_PRIVATE[];    // "IPC is not connected"
extern const char String_IpcNotConnected_G11NID[];
extern const char String_IpcNoDataToSend_Mess_EN_PRIVATE[];    // "no data to send"
extern const char String_IpcNoDataToSend_G11NID[];
extern const char String_IpcInjectedError_Mess_EN_PRIVATE[];   // "IPC Injected Socket Error"
extern const char String_IpcInjectedError_G11NID[];
extern const char String_IpcAlreadyAccepted_Mess_EN_PRIVATE[]; // "IPC already accepted"
extern const char String_IpcAlreadyAccepted_G11NID[];
extern const char String_IpcNotAClient_Mess_EN_PRIVATE[];      // "IPC is not a client"
extern const char String_IpcNotAClient_G11NID[];
extern const char String_IpcDataNotReady_Mess_EN_PRIVATE[];    // "Data not ready at TCP/IP socket"
extern const char String_IpcDataNotReady_G11NID[];
extern const char String_IpcTimedOut_Mess_EN_PRIVATE[];        // "IPC timed out"
extern const char String_IpcTimedOut_G11NID[];

class IPC {
public:
    IPC(SSL::SslEnvFactory* factory, IpcType type);
    virtual ~IPC();
    IPC(const IPC&) = delete;
    IPC& operator=(const IPC&) = delete;

    bool isPipe() const { return type == IpcLocalClient || type == IpcLocalServer; }
    bool isSocket() const { return type == IpcTcpClient || type == IpcTcpServer; }
    bool isClient() const { return type == IpcLocalClient || type == IpcTcpClient; }
    bool isServer() const { return type == IpcLocalServer || type == IpcTcpServer; }
    // True when a factory is set and initialised: new sockets use TLS.
    bool useSecure() const;

    int sd() const;          // descriptor of sock, -1 when absent
    int sd_client() const;   // descriptor of clientSock, -1 when absent
    bool isAccepted() const { return sd_client() != -1; }
    // The data socket: sock for client kinds, clientSock for server kinds.
    ISocket* dataSocket() const;

    // Waits for and accepts one connection into clientSock of a listening end.
    const char* accept();
    // Moves the accepted socket into a new end (owned by the caller); NULL
    // when this is no server kind or holds no accepted socket.
    IPC* getClient();

    // Sends all bytes; a length of 0 sends nothing and succeeds.
    const char* sendDataEvenIfEmpty(int length, const unsigned char* data);
    // One receive of at most `length` bytes; *received (when given) is the
    // count, 0 on failure. Time-out in seconds, negative: no limit.
    const char* receiveData(int length, unsigned char* buffer, int* received, int timeout);
    // As receiveData, but the bytes stay queued in the socket (they are not
    // counted as received): the next receive or peek sees them again.
    // Only where canPeek() holds.
    const char* peekData(int length, unsigned char* buffer, int* received, int timeout);
    // True when the data socket can peek (a plain stream).
    bool canPeek() const;
    // One receive of at most 1999 bytes, delivered as an interned text.
    const char* receiveString(char** out, int timeout);
    // Empties the buffer and appends one receive of at most its capacity - 1.
    const char* receiveBuffer(BUF* buf, int timeout);
    // Receives until `length` bytes arrived; terminates the text.
    const char* receiveFixedLengthString(char* out, unsigned length, unsigned& received,
                                         int timeout);

    // False (after a log line) when a descriptor no longer names a socket.
    bool descriptorsValid() const;
    // shutdown(2) of the data socket; false when there is none or it failed.
    bool shutdownSocket(int how);
    // The data socket's description, or "void".
    std::string getTextualDescription() const;

    unsigned getReceiveTimeout() const { return receiveTimeout; }
    void setReceiveTimeout(unsigned seconds) { receiveTimeout = seconds; }

    // Resizes the receive block to `size` bytes, keeping readPos and dataEnd
    // at their offsets (size must cover dataEnd). False when memory is short;
    // the old block then stays.
    bool resizeReceiveBuffer(size_t size);
    // Size of the receive block in bytes.
    size_t receiveBufferSize() const { return static_cast<size_t>(bufferEnd - buffer); }

    std::unique_ptr<ISocket> sock;        // own socket (client, listening end)
    std::unique_ptr<ISocket> clientSock;  // accepted socket (server kinds)
    IpcType type;
    unsigned broken = 0;                  // the peer is gone or a fault was injected
    char* peer = nullptr;                 // interned: host, dotted address or path
    // Receive buffer: one heap block; the codec moves readPos and dataEnd.
    unsigned char* buffer = nullptr;
    unsigned char* readPos = nullptr;
    unsigned char* dataEnd = nullptr;
    unsigned char* bufferEnd = nullptr;
    int lastActivity = 0;                 // server seconds of the last send/receive
    uint64_t bytesReceived = 0;
    // What the packet reader keeps of a packet whose bytes have not all
    // arrived (the reader defines it); released with the end.
    struct PartialRead {
        virtual ~PartialRead() = default;
    };
    std::unique_ptr<PartialRead> partialRead;
    SSL::SslEnvFactory* envFactory;       // not owned
    unsigned receiveTimeout = 0;          // seconds

    // Allocates the standard receive block with readPos and dataEnd at its
    // start; false when memory is short.
    bool allocateReceiveBuffer();

private:
    // receiveData and peekData.
    const char* receiveOrPeek(int length, unsigned char* buffer, int* received, int timeout, bool peek);
};

// ---- Creating and destroying ----
void ipcDelete(IPC* ipc);
void ipcDeleteAndNull(IPC** ipc);
// Destroys the data socket only; the end, its buffer and peer text stay.
void ipcDisconnect(IPC* ipc);

// ---- Setting up (the new end through the last argument, NULL on failure) ----
const char* ipcServerSocket(SSL::SslEnvFactory* factory, unsigned short port, IPC** out,
                            bool reuseAddress);
// A TLS failure propagates as SecureCommsException; other failures are texts.
const char* ipcClientSocketNative(SSL::SslEnvFactory* factory, unsigned short port,
                                  const char* host, IPC** out);
// As ipcClientSocketNative, with a SecureCommsException turned into a text.
const char* ipcClientSocket(SSL::SslEnvFactory* factory, unsigned short port,
                            const char* host, IPC** out);
// Unix-domain variants.
const char* ipcServer(char* path, IPC** out);
const char* ipcClient(char* path, IPC** out);

// ---- Serving ----
const char* ipcAccept(IPC* ipc);
IPC* ipcGetServerClient(IPC* ipc);

// ---- Sending ----
const char* ipcSendDataEvenIfEmpty(IPC* ipc, int length, const unsigned char* data);
const char* ipcSendData(IPC* ipc, int length, const unsigned char* data);
const char* ipcSendString(IPC* ipc, int length, const char* text);
const char* ipcSendString(IPC* ipc, const char* text);

// ---- Receiving (the end's receiveTimeout unless a time-out is given) ----
const char* ipcReceiveString(IPC* ipc, int length, char* buffer, int* received);
const char* ipcReceiveData(IPC* ipc, int length, unsigned char* buffer, int* received);
const char* ipcReceiveString(IPC* ipc, char** out);
// The *Timeout and *FixedLength* forms wait without limit for a time-out of
// 0 or less and report a positive time-out running out as "IPC timed out".
const char* ipcReceiveTimeout(IPC* ipc, char** out, int timeout);
const char* ipcReceiveTimeout(IPC* ipc, int timeout, unsigned char* buffer, unsigned length);
const char* ipcReceiveBuffer(IPC* ipc, BUF* buf);
const char* ipcReceiveBufferTimeout(IPC* ipc, BUF* buf, int timeout);
const char* ipcReceiveFixedLengthString(IPC* ipc, char* out, unsigned length, int timeout,
                                        unsigned& received);
const char* ipcReceiveFixedLenBuffer(IPC* ipc, std::string& out, int length,
                                     unsigned& received);

// ---- Inspecting ----
// The data socket through *out (when given); its descriptor or -1.
int ipcGetSocket(IPC* ipc, ISocket** out);
// Sets *broken (when given) to 1 for ECONNRESET, else 0; sets errno; returns
// the interned system error text.
const char* ipcSocketError(int error, unsigned* broken);
bool ipcPollReady(IPC* ipc);

// ---- Name look-ups (interned results, NULL when nothing resolves) ----
char* ipcAddr(const char* name);
char* ipcHostName(char* dottedAddress);
char* getFullHostName();

#endif

// File requests (packet class 'F') on open handles: Open ('O'), Read ('R'),
// Write ('W'), Close ('C') and Stream ('S').
//
// A client opens a database file by its client path (relative to the data
// directory, beginning with a separator) and gets a handle number; it reads
// the file in pieces of FILE_PIECE_SIZE bytes (a shorter piece is the last
// and closes the handle) or writes it, and closes it. While a handle is open
// the connection holds the file's server lock: shared for reading, exclusive
// for writing. Under a cache policy a write goes to the file's new copy and
// belongs to the connection's transaction. A Write is answered at once and
// done after the reply; its failure is reported by the next Write or the
// Close of that handle. A Stream sends a read file's pieces one after
// another without further requests, or takes the Writes of a write stream
// until the Close. An Open with a cache policy above 2 carries a relational
// command instead of a path.
//
// Failures: a reported failure is the failure reply's text and the
// connection goes on; a connection-ending failure is also the handler's
// result, after which the main loop ends the connection.
// Threads: the server's main thread only.
#ifndef VORDA_SERVER_SERVERFILE_H
#define VORDA_SERVER_SERVERFILE_H

namespace VordadProtocol {

struct dbp_packet;
class Process;

// The size of every piece a read sends.
constexpr int FILE_PIECE_SIZE = 6144;

// Set once the near-descriptor-limit report has been written.
extern bool loggedDescriptors;

const char* serverProcessFilePacket(dbp_packet* request, Process* connection);

// Maps the client's mode text ("r", "w", "rb", "wb", "a", "ab") to the file
// layer's shared mode string, the lock mode (2 for reading, 1 otherwise) and
// whether it reads; lockMode and reads may be null. Null, or "protocol
// argument error" for any other text.
const char* do_access_modes(const char* mode, int* lockMode, const char** modeString, int* reads);

// Applies an Open's or Stream's cache levels: nothing for policy 0 or levels
// -1; levels above 0 push that many levels; levels 0 restarts the top level.
void do_cache_policy(Process* connection, int levels, int policy);

// Closes a registered handle: unregisters it, writes the closing bytes of a
// handle open for writing, closes the file and releases one use of its lock.
// `error` is connection-ending, `reportedError` (a write failure, owned by
// the caller) is reported.
void do_file_close(dbp_packet* request, Process* connection, const char** error,
                   const char** reportedError, int number, int length, const char* bytes,
                   int* written);

}  // namespace VordadProtocol

#endif

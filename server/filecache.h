// The server's table of open files: every database file handle a connection
// opened through a request, by its file number (the handle number of
// VordadProtocol::DBFILE), with the client path it was opened under and the
// failure of a deferred write. Each connection also lists its own file
// numbers, newest first, so that its files are closed when it ends.
//
// Ownership: the table owns its FileNode entries and their names; the file
// handles themselves belong to the code that registered them (File Close and
// the connection's teardown close them). Error results are static texts.
// Threads: the server's main thread only.
#ifndef VORDA_SERVER_FILECACHE_H
#define VORDA_SERVER_FILECACHE_H

#include "server/lockable.h"

namespace VordadProtocol {

class DBFILE;
struct FileNode;   // server/vordad.h

// File number -> FileNode, integer order.
extern filellist FileList;

void serv_initFileList();
// Frees every entry and its name; the files are not closed.
void serv_disposeFileList();

// Registers the handle under its number with an interned copy of the name
// and puts the number at the head of the connection's open-file list.
// "protocol argument error" when the number is already registered.
const char* serv_addFile(const char* name, DBFILE* file, Process* connection);
// The node of a registered number, or "protocol argument error".
const char* serv_lookupFile(int number, FileNode** out);
// Unregisters the number (the file stays the caller's) and drops it from the
// connection's list; an unknown number does nothing.
const char* serv_removeFile(int number, Process* connection);

}  // namespace VordadProtocol

#endif
